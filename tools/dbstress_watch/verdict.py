"""Whether the run held: each threshold judged on the summary's figures as
the watch goes (to know when it was first crossed, and for --abort-on-fail)
and at the end, and what keeps the run from being judged at all. Fed from
the watch's one thread by the loop (loop.watch).

Exit statuses: 0 all thresholds held (or none was given); 1 one or more
crossed; 2 the run could not be judged: the endpoint never answered, an
instance (or the one endpoint) did not answer for longer than the grace,
the watch ended before its --duration (Ctrl-C, the watched process gone),
or a threshold's phase had nothing to judge (full strength never reached,
no writes). A crossing outweighs what could not be judged: a threshold
crossed is a fault of the run whatever else is missing. Without any
threshold no figure is judged: the status is 0, or 2 when the run could
not be watched as asked (the same reasons).

A figure is judged only once it can be known: while the watch goes, a
figure that can still come back (a rate, a share, a percentile, the pace)
counts as crossed only after its phase has lasted one period of the plan
since the first write, as a worker writes once a period; a count or a peak (figures.Figure.grows)
that passed an upper limit stays past it and is crossed at once, and one
below a lower limit may still reach it, so it is judged at the end only.

What keeps a run from being judged is a Reason: its kind, a value, and the
text a person reads."""

import time
from dataclasses import dataclass, field

from . import figures
from .summary import PHASE_NAMES
from .units import Below, fmt_duration

HELD, CROSSED, UNJUDGED = "held", "crossed", "not judged"
PASSED, FAILED, NOT_JUDGED, NONE = "passed", "failed", "not judged", "no thresholds"
STATUS = {PASSED: 0, NONE: 0, FAILED: 1, NOT_JUDGED: 2}

# The kinds of Reason a run cannot be judged for.
NEVER_ANSWERED = "never answered"  # the endpoint gave no answer at all
SILENT = "silent"  # the endpoint did not answer for longer than the grace
DOWN = "down"  # an instance was down for longer than the grace
NO_INTERVAL = "no interval"  # answers, but never two in a row
CUT_SHORT = "cut short"  # watched for less than the --duration asked
NO_WRITES = "no writes"  # answers, but no write was seen in the whole run
STILL = "still"  # a page stood still while its workers were due to write


@dataclass(frozen=True)
class Reason:
    """Why the run cannot be judged."""

    kind: str
    text: str

    def __str__(self):
        return self.text


@dataclass
class Judged:
    """One threshold as judged."""

    threshold: object  # thresholds.Threshold
    verdict: str = UNJUDGED
    value: float | None = None
    reason: str | None = None  # why it was not judged
    first_crossed_s: float | None = None  # seconds since the first scrape
    first_crossed_wall: float | None = None
    first_value: float | None = None  # the value then

    def line(self):
        """What a person reads: the value seen, and when it was crossed."""
        t = self.threshold
        where = {"run": "over the whole run", "ramp": "over the ramp", "full": "at full strength"}[t.phase]
        if self.verdict == UNJUDGED:
            return f"not judged: {self.reason}"
        text = f"{t.figure} {t.show(self.value)} {where}"
        if self.first_crossed_s is not None:
            at = self.first_crossed_s
            when = time.strftime("%H:%M:%S", time.localtime(self.first_crossed_wall))
            text += f"; first crossed at {at:.0f} s" if at >= 10 else f"; first crossed at {at:.1f} s"
            text += f" ({when}) with {t.show(self.first_value)}"
        return text


@dataclass
class Verdict:
    outcome: str  # PASSED, FAILED, NOT_JUDGED or NONE
    judged: list  # Judged
    reasons: list = field(default_factory=list)  # why the run could not be judged

    @property
    def status(self):
        return STATUS[self.outcome]


class Judge:
    """The thresholds over the rounds of one watch."""

    def __init__(self, thresholds, summary, grace, abort_on_fail=False):
        self.judged = [Judged(t) for t in thresholds]
        self.summary = summary
        self.grace = grace
        self.abort_on_fail = abort_on_fail
        self.failing_since = None  # monotonic, while whole rounds fail
        self.longest_failing = 0.0
        self.answered_once = False
        self.stop_reason = None  # set when --abort-on-fail ends the watch
        self.still = {}  # instance name -> the longest its page stood still while due to write

    def failed_round(self, now):
        if self.failing_since is None:
            self.failing_since = now
        self.longest_failing = max(self.longest_failing, now - self.failing_since)
        self._check_grace()

    def answered(self):
        self.failing_since = None
        self.answered_once = True

    def read(self, whole):
        """After the round's whole was added to the summary."""
        for r in whole.rows:
            if r.still_s:
                self.still[r.name] = max(self.still.get(r.name, 0.0), r.still_s)
        for j in self.judged:
            t = j.threshold
            value, _ = self._value(t)
            if value is None or j.first_crossed_s is not None or not self._known(t):
                continue
            if t.holds(value) is False:
                j.first_crossed_s, j.first_crossed_wall, j.first_value = whole.iv.t, whole.iv.wall, value
                if self.abort_on_fail and self.stop_reason is None:
                    self.stop_reason = (
                        f"threshold {t.text} crossed: {t.figure} "
                        f"{t.show(value)}; ending the watch (--abort-on-fail)"
                    )
        self._check_grace()

    def _known(self, t):
        """Whether a crossing of `t` seen now is one for good: a figure that
        grows past an upper limit, or any other once its phase has lasted a
        period of the plan with writes (each worker started by then has
        written in it; before that, the first writes alone make a rate, a
        share or a percentile, and a slow first write on a new connection
        is no fault of the run)."""
        if figures.lookup(t.figure).grows:
            return t.op in ("<", "<=")
        s = self.summary
        phase = s.phases[t.phase]
        if s.first_write_at is None or phase.end is None:
            return False
        return phase.end - max(phase.start, s.first_write_at) >= s.period()

    def _check_grace(self):
        if self.abort_on_fail and self.stop_reason is None and self.judged:
            reasons = self._grace_reasons()
            if reasons:
                self.stop_reason = f"{reasons[0]}: the run cannot be judged; ending the watch (--abort-on-fail)"

    def _grace_reasons(self):
        out = []
        if self.longest_failing > self.grace:
            kind, what = (SILENT, "did not answer") if self.answered_once else (NEVER_ANSWERED, "never answered")
            out.append(
                Reason(
                    kind,
                    f"the endpoint {what} for {self.longest_failing:.0f} s, longer than the "
                    f"grace of {self.grace:g} s",
                )
            )
        for name, inst in self.summary.instances.items():
            if inst.longest_down_s > self.grace:
                out.append(
                    Reason(
                        DOWN,
                        f"{name} was down for {inst.longest_down_s:.0f} s, longer than the grace "
                        f"of {self.grace:g} s",
                    )
                )
        # A page that stands still while workers are due to write shows
        # no write of theirs, whether they happened or not.
        still_for = self.summary.write_every + self.grace
        for name, still in self.still.items():
            if still > still_for:
                out.append(
                    Reason(
                        STILL,
                        f"the page of {name} stood still for {still:.0f} s while its workers were "
                        f"due to write, longer than the write period and the grace ({still_for:g} s)",
                    )
                )
        return out

    def _value(self, t):
        """The threshold's figure now, or None and why there is none."""
        phase = self.summary.phases[t.phase]
        if not phase.intervals:
            why = {"full": "full strength was never reached", "ramp": "no interval of the ramp was seen"}
            return None, why.get(t.phase, "no interval was seen")
        if not phase.succeeded + phase.failed and not figures.lookup(t.figure).grows:
            # Nothing was written: no figure of it tells how the writes
            # went. A count or a peak is still what it is: one that is
            # crossed stays crossed, one that would hold is not judged.
            return None, f"no writes in the {PHASE_NAMES[t.phase]}: nothing to judge"
        figure = figures.lookup(t.figure)
        value = figure.take(phase)
        if value is None:
            return None, f"{t.figure} of the {PHASE_NAMES[t.phase]}: {figure.needs or 'nothing to take it from'}"
        return value, None

    def end(self, watched_s, asked_s, ended_by, intervals):
        """The verdict at the end of the watch: `ended_by` is "duration",
        "process", "interrupt" or "abort"."""
        for j in self.judged:
            j.value, j.reason = self._value(j.threshold)
            held = None if j.value is None else j.threshold.holds(j.value)
            j.verdict = UNJUDGED if held is None else HELD if held else CROSSED
            phase = self.summary.phases[j.threshold.phase]
            if j.verdict == HELD and not phase.succeeded + phase.failed:
                # Nothing was seen to hold: a phase without writes is not judged.
                j.verdict, j.reason = UNJUDGED, f"no writes in the {PHASE_NAMES[j.threshold.phase]}: nothing to judge"
            if j.value is not None and held is None:
                t, v = j.threshold, j.value
                known = (
                    f"is below {fmt_duration(float(v))}, the histograms' first bound,"
                    if isinstance(v, Below)
                    else f"lies from {t.show(v.low)} to {t.show(v.high)} (counts are known at each scrape only),"
                )
                j.reason = (
                    f"{t.figure} of the {PHASE_NAMES[t.phase]} {known} which cannot tell it against "
                    f"{t.show(t.limit)}"
                )
        reasons = self._grace_reasons()
        if not intervals and not any(r.kind == NEVER_ANSWERED for r in reasons):
            reasons.insert(
                0,
                Reason(NO_INTERVAL, "the endpoint never answered twice: no interval to judge")
                if self.answered_once
                else Reason(NEVER_ANSWERED, "the endpoint never answered"),
            )
        elif intervals and not self.summary.phases["run"].value("writes"):
            reasons.insert(
                0, Reason(NO_WRITES, f"no write was seen in the {watched_s:.0f} s watched: nothing to judge")
            )
        if asked_s and ended_by in ("process", "interrupt") and watched_s < asked_s - 0.5:
            why = "the watched process ended" if ended_by == "process" else "it was interrupted"
            reasons.append(
                Reason(CUT_SHORT, f"the run was watched for {watched_s:.0f} s of the {asked_s:g} s asked ({why})")
            )
        if not self.judged:
            # No figure to judge, but a run that was not watched is not a
            # run that held.
            return Verdict(NOT_JUDGED if reasons else NONE, [], reasons)
        if any(j.verdict == CROSSED for j in self.judged):
            return Verdict(FAILED, self.judged, reasons)
        if reasons or any(j.verdict == UNJUDGED for j in self.judged):
            return Verdict(NOT_JUDGED, self.judged, reasons)
        return Verdict(PASSED, self.judged, reasons)
