"""dbstress-watch's figures from two cumulative histograms: the quantiles
and the highest bucket of the writes between them; and how the last
minute's writes bunch. Pure functions; no
endpoint, no process."""

import math

import pytest

from dbstress_watch.stats import Bunching, bucket_deltas, highest, quantile
from dbstress_watch.units import Below

CUM = lambda *counts: [(le, c) for le, c in zip((0.001, 0.0025, 0.005, 0.01, 1.0, 60.0, math.inf), counts)]


@pytest.mark.parametrize(
    "before,after,q,want",
    [
        # no writes in the interval: no figure
        (CUM(5, 5, 5, 5, 5, 5, 5), CUM(5, 5, 5, 5, 5, 5, 5), 0.5, None),
        # everything in the first bucket, which runs from 0 to its bound: below
        # that bound, and no more is known (not 0.5 ms made up from 0)
        (CUM(0, 0, 0, 0, 0, 0, 0), CUM(4, 4, 4, 4, 4, 4, 4), 0.5, Below(0.001)),
        (CUM(0, 0, 0, 0, 0, 0, 0), CUM(4, 4, 4, 4, 4, 4, 4), 0.99, Below(0.001)),
        # earlier counts are taken away before ranking: 10 new writes in (2.5, 5] ms
        (CUM(100, 100, 100, 100, 100, 100, 100), CUM(100, 100, 110, 110, 110, 110, 110), 0.5, 0.00375),
        (CUM(100, 100, 100, 100, 100, 100, 100), CUM(100, 100, 110, 110, 110, 110, 110), 0.99, 0.004975),
        # the rank falls exactly at a bucket's top: the first's is still below it
        (CUM(0, 0, 0, 0, 0, 0, 0), CUM(1, 1, 2, 2, 2, 2, 2), 0.5, Below(0.001)),
        (CUM(0, 0, 0, 0, 0, 0, 0), CUM(0, 1, 2, 2, 2, 2, 2), 0.5, 0.0025),
        # beyond the last finite bound: that bound, as Prometheus answers
        (CUM(0, 0, 0, 0, 0, 0, 0), CUM(0, 0, 0, 0, 0, 0, 3), 0.99, 60.0),
        # a bucket read in the middle of a record, lower than the one beneath it
        (CUM(0, 0, 0, 0, 0, 0, 0), CUM(0, 4, 3, 5, 5, 5, 5), 0.99, 0.005 + 0.005 * 0.95),
    ],
)
def test_quantile_of_bucket_deltas(before, after, q, want):
    got = quantile(q, bucket_deltas(before, after))
    assert (got is None) if want is None else got == pytest.approx(want, rel=1e-9)
    assert isinstance(got, Below) == isinstance(want, Below)


@pytest.mark.parametrize(
    "after,want",
    [
        (CUM(0, 0, 0, 0, 0, 0, 0), None),
        (CUM(2, 2, 2, 2, 2, 2, 2), 0.001),
        (CUM(2, 2, 2, 3, 3, 3, 3), 0.01),
        (CUM(2, 2, 2, 3, 3, 3, 4), math.inf),
        (CUM(4, 3, 4, 4, 4, 4, 4), 0.001),  # a dip is no observation
    ],
)
def test_max_is_the_top_of_the_highest_bucket_written(after, want):
    assert highest(bucket_deltas(CUM(0, 0, 0, 0, 0, 0, 0), after)) == want


def _per_interval(writes, dt=2.0):
    """Intervals of `dt` seconds with the given writes in each."""
    import types

    return [
        types.SimpleNamespace(t=dt * (i + 1), dt=dt, succeeded_per_s=w / dt, failed_per_s=0.0)
        for i, w in enumerate(writes)
    ]


@pytest.mark.parametrize(
    "writes,want",
    [
        ([400] * 30, 1 / 6),  # 8000 writes a minute, spread evenly
        ([0] * 10 + [1600] * 5 + [0] * 15, 1.0),  # all within 10 s, as after a drained queue
        ([0] * 25 + [7799, 1] + [0] * 3 + [200], 7800 / 8000),
        ([400] * 29, None),  # less than a minute seen
        ([0] * 30, None),  # no writes
        ([5000] * 30 + [400] * 30, 1 / 6),  # only the last minute counts
    ],
)
def test_bunching_is_the_busiest_ten_seconds_share_of_the_last_minute(writes, want):
    b = Bunching()
    got = None
    for iv in _per_interval(writes):
        got = b.add(iv)
    assert got == (None if want is None else pytest.approx(want))


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_bunching_shows_through_a_jittered_clock(seed):
    # A steady run read every 2 s by a real clock: each interval a little
    # longer or shorter, its start anywhere around the minute's edge. Past
    # the first minute the share is there in every interval, near the even
    # spread's 1/6 (whole intervals of about 2 s fill 8 to 10 s of the 10).
    import random
    import types

    rnd = random.Random(seed)
    b, t, shares = Bunching(), 0.0, []
    for _ in range(150):
        dt = 2.0 + rnd.uniform(-0.15, 0.15)
        t += dt
        shares.append((t, b.add(types.SimpleNamespace(t=t, dt=dt, succeeded_per_s=200.0, failed_per_s=0.0))))
    late = [s for at, s in shares if at >= 62.5]
    assert late and None not in late
    assert all(0.12 < s < 0.18 for s in late), late
