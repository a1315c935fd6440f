"""One endpoint's scrapes fed to the watch's tracker, summary and judge as
the watch loop feeds them, without HTTP: a stand-in for the GET hands the
tracker each page in turn, or fails the round."""


from dbstress_watch import thresholds, trackers
from dbstress_watch.scrape import ScrapeError, parse
from dbstress_watch.summary import Summary
from dbstress_watch.verdict import Judge


def watched(pages, texts=("failed<1",), every=2.0, write_every=60.0, grace=30.0):
    """Feeds `pages` (exposition texts, or None for a round that failed) to
    a one-endpoint watch, `every` seconds apart; (verdict, summary, the
    messages told)."""
    scrapes = iter(enumerate(pages))

    def fetch(url, timeout):
        n, text = next(scrapes)
        if text is None:
            raise ScrapeError("did not answer within 2 s")
        return parse(text, at=n * every, wall=1.7e9 + n * every)

    tracker = trackers.OneInstance("http://127.0.0.1:1/metrics", write_every)
    summary = Summary(write_every=write_every)
    judge = Judge([thresholds.parse(t) for t in texts], summary, grace)
    wholes, told = [], []
    saved, trackers.fetch = trackers.fetch, fetch
    try:
        for n in range(len(pages)):
            try:
                whole, messages = tracker.read(2.0)
            except ScrapeError:
                judge.failed_round(n * every)
                continue
            judge.answered()
            told += messages
            if whole is not None:
                wholes.append(whole)
                summary.add(whole)
                judge.read(whole)
    finally:
        trackers.fetch = saved
    return judge.end(len(pages) * every, None, "duration", wholes), summary, told
