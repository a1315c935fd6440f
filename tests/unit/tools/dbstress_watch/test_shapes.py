"""Pages that are not of the shape the watch reads its figures from: a
series served twice, a label of no dbstress series, a series missing, a
histogram that cannot be true. Each is that endpoint's error (the watch
shows no figure from it), never a figure read as 0 or as the last copy;
and the pages dbstress itself may serve (a write recorded in its histogram
a moment before its outcome is counted) are read."""


import pytest

from dbstress_watch.scrape import ScrapeError, parse
from exposition import page

GOOD = page(ok=98, failed=2)
SECOND_COPY = page(ok=0, failed=0).replace("# TYPE", "# HELP x\n# TYPE")  # the same families again, all 0


@pytest.mark.parametrize(
    "text,said",
    [
        # a family served twice, the second copy 0: the last one would win
        (GOOD + SECOND_COPY, "serves dbstress_workers_started twice"),
        (
            GOOD + '# TYPE dbstress_writes_total counter\ndbstress_writes_total{outcome="failed"} 0\n',
            'serves dbstress_writes_total{outcome="failed"} twice',
        ),
        # the failures under an extra label: read as absent, they would be 0
        (
            page(ok=98, failed=2, replace=[('{outcome="failed"}', '{outcome="failed",shard="a"}')]),
            'serves dbstress_writes_total{outcome="failed",shard="a"}: a label (shard) of no dbstress series',
        ),
        (
            page(
                ok=98, failed=2, replace=[("process_cpu_seconds_total 1.0", 'process_cpu_seconds_total{cpu="0"} 1.0')]
            ),
            "a label (cpu) of no dbstress series",
        ),
        # a series that is not there is not read as 0
        (
            page(ok=98, failed=2, replace=[('dbstress_writes_total{outcome="failed"} 2\n', "")]),
            'serves no dbstress_writes_total{outcome="failed"}',
        ),
        (
            page(ok=98, failed=2, replace=[('dbstress_write_duration_seconds_bucket{le="+Inf"} 100\n', "")]),
            'serves no dbstress_write_duration_seconds_bucket{le="+Inf"}',
        ),
        # buckets that are not cumulative: 2 % of the writes in (1, 10] s and a
        # lower count after them would put p99 in the first bucket
        (
            page(ok=98, failed=2, per_bucket=[98, 0, 0, 0, 2, 0], replace=[('{le="10"} 100\n', '{le="10"} 2\n')]),
            "whose buckets are not cumulative: le=10 holds 2, fewer than the 98 of le=1",
        ),
        (
            page(ok=98, failed=2, per_bucket=[98, 0, 0, 0, 2, 0], count=102),
            "whose +Inf bucket (100) is not its _count (102)",
        ),
        (
            page(ok=98, failed=2, replace=[('{le="+Inf"} 100', '{le="+Inf"} 98')]),
            "whose buckets are not cumulative: le=+Inf holds 98, fewer than the 100 of le=10",
        ),
        # +Inf below _count, the 2 slow writes left out of the buckets
        (
            page(ok=98, failed=2, per_bucket=[98, 0, 0, 0, 0, 0], count=100),
            "whose +Inf bucket (98) is not its _count (100)",
        ),
        # the histogram misses the 2 % slow writes dbstress_writes_total counts
        (
            page(ok=98, failed=2, per_bucket=[98, 0, 0, 0, 0, 0], count=98, replace=[("_sum 0.098", "_sum 0.1")]),
            "counting 98 writes where dbstress_writes_total counts 100",
        ),
        (
            page(ok=9000, failed=0, per_bucket=[8800, 0, 0, 0, 0, 0]),
            "counting 8800 writes where dbstress_writes_total counts 9000",
        ),
        (page(ok=98, failed=2, replace=[('{le="0.01"}', '{le="0.001"}')]), "twice"),
        (page(ok=98, failed=2, replace=[('{le="0.01"}', '{le="1e-3"}')]), "with two buckets of the bound 0.001"),
        # a kind that is not served would read as no failure of that kind
        (
            page(ok=90, failed=10, replace=[('dbstress_write_failures_total{kind="network"} 10', "")]),
            "dbstress_write_failures_total counting 0 failures by kind where dbstress_writes_total counts 10 failed",
        ),
    ],
    ids=[
        "family-twice",
        "series-twice",
        "extra-label",
        "extra-label-process",
        "no-failed",
        "no-inf",
        "not-cumulative",
        "count-above-inf",
        "inf-below-bucket",
        "inf-below-count",
        "count-below-writes",
        "count-below-writes-many",
        "bound-twice",
        "bound-twice-written-apart",
        "kind-missing",
    ],
)
def test_a_page_of_another_shape_is_the_endpoints_error(text, said):
    with pytest.raises(ScrapeError) as e:
        parse(text)
    assert said in str(e.value)


@pytest.mark.parametrize(
    "text,ok,failed,inf",
    [
        (GOOD, 98, 2, 100),
        # one write recorded in its histogram, its outcome not yet counted
        (page(ok=98, failed=2, per_bucket=[101, 0, 0, 0, 0, 0], in_flight=1), 98, 2, 101),
        # a scrape among 4000 writes a second: a few more or fewer, within 0.1 %
        (page(ok=100000, failed=0, per_bucket=[100050, 0, 0, 0, 0, 0]), 100000, 0, 100050),
        # no writes yet
        (page(), 0, 0, 0),
    ],
    ids=["good", "one-under-way", "within-a-thousandth", "no-writes"],
)
def test_a_page_dbstress_may_serve_is_read(text, ok, failed, inf):
    snap = parse(text)
    assert snap.get("dbstress_writes_total", outcome="succeeded") == ok
    assert snap.get("dbstress_writes_total", outcome="failed") == failed
    assert snap.buckets("dbstress_write_duration_seconds")[-1][1] == inf
