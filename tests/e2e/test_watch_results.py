"""dbstress-watch's results files and what reaches them, against scripted
endpoints: an output name that cannot be written is refused before the
watch starts (one line, exit 2); a result that cannot be written at the
end (something put at its name during the run) is exit 2 and the others
are still written; a symbolic link at a name is never followed; a control
character in a threshold or a name leaves the JUnit file parseable, an
escape sequence from an endpoint's name never reaches the terminal, and
$...$ in a URL or a name is not taken as mathematics by the report."""

import json
import os
import subprocess
import time
import xml.etree.ElementTree as ET

import pytest

from dbstress_testing.fake_metrics import FakeEndpoint, ramp_script
from dbstress_testing.watch import STEP, WATCH, run_watch


@pytest.fixture
def fake():
    f = FakeEndpoint(ramp_script(200, STEP)).start()
    yield f
    f.stop()


def argv(url, out, *args):
    return [
        str(WATCH),
        url,
        "--plain",
        "--interval",
        "0.5",
        "--duration",
        "2",
        "--summary-json",
        str(out / "s.json"),
        "--junit",
        str(out / "j.xml"),
        "--report",
        str(out / "r"),
        *args,
    ]


@pytest.mark.parametrize(
    "make,option,name,said",
    [
        (lambda d: (d / "s.json").symlink_to(d / "kept"), "--summary-json", "s.json", "is a symbolic link"),
        (lambda d: os.mkfifo(d / "j.xml"), "--junit", "j.xml", "is not a regular file"),
        (lambda d: (d / "r.html").symlink_to(d / "kept"), "--report", "r", "r.html: is a symbolic link"),
        (lambda d: None, "--junit", "", "--junit: an empty name"),
        (lambda d: None, "--report", "/", "--report /: names a directory, not a file"),
        (lambda d: (d / "out").mkdir(), "--report", "out/.", "names a directory, not a file"),
    ],
    ids=["json-link", "junit-fifo", "report-link", "empty", "root", "dir-dot"],
)
def test_an_output_that_cannot_be_written_is_refused_at_the_start(fake, tmp_path, make, option, name, said):
    (tmp_path / "kept").write_text("kept\n")
    make(tmp_path)
    t0 = time.monotonic()
    given = f"{tmp_path}/{name}" if name not in ("", "/") else name  # as typed: a Path drops "/."
    run = subprocess.run(
        argv(fake.url, tmp_path, option, given), capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL
    )
    assert run.returncode == 2 and run.stderr.count("\n") == 1 and said in run.stderr, run.stderr
    assert time.monotonic() - t0 < 10 and fake.scrapes == 0  # nothing watched
    assert (tmp_path / "kept").read_text() == "kept\n"


@pytest.mark.parametrize(
    "put",
    [
        lambda p: p.mkdir(),
        lambda p: p.symlink_to(p.parent / "kept"),
    ],
    ids=["a-directory", "a-link"],
)
def test_a_result_that_cannot_be_written_at_the_end_is_exit_2_and_the_others_are_written(fake, tmp_path, put):
    (tmp_path / "kept").write_text("kept\n")
    (tmp_path / "s.json").write_text("an older summary\n")
    proc = subprocess.Popen(
        argv(fake.url, tmp_path), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL
    )
    time.sleep(1.0)
    put(tmp_path / "j.xml")  # in the way once the run has started
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 2, out + err
    assert f"cannot write the JUnit file {tmp_path / 'j.xml'}" in err and "Traceback" not in err, err
    assert json.loads((tmp_path / "s.json").read_text())["verdict"] == "no thresholds"  # replaced whole
    assert (tmp_path / "r.png").stat().st_size > 0 and (tmp_path / "r.html").exists() and (tmp_path / "r.csv").exists()
    assert (tmp_path / "kept").read_text() == "kept\n"
    assert not [p.name for p in tmp_path.iterdir() if p.name.endswith(".tmp")]


def test_text_from_outside_is_escaped_for_xml_the_terminal_and_the_plots(tmp_path):
    fakes = [FakeEndpoint(ramp_script(200, STEP)).start() for _ in range(2)]
    try:
        names = ["pod-$\\alpha^{2}$", "\x1b[2J\x1b]0;owned\x07pod"]
        (tmp_path / "endpoints").write_text(
            "".join(f"127.0.0.1:{f.port}/metrics?$x$ {n}\n" for f, n in zip(fakes, names))
        )
        run = run_watch(
            "--endpoints",
            str(tmp_path / "endpoints"),
            "--plain",
            "--interval",
            "0.5",
            "--duration",
            "2.5",
            "--threshold",
            "failed\v<1000",
            "--summary-json",
            str(tmp_path / "s.json"),
            "--junit",
            str(tmp_path / "j.xml"),
            "--report",
            str(tmp_path / "r"),
        )
        one = run_watch(
            f"{fakes[0].url}?$x$",
            "--plain",
            "--interval",
            "0.5",
            "--duration",
            "1.5",
            "--report",
            str(tmp_path / "one"),
        )
    finally:
        for f in fakes:
            f.stop()
    assert run.returncode == 0, run.stdout + run.stderr
    assert one.returncode == 0 and (tmp_path / "one.png").stat().st_size > 0, one.stderr
    assert "\x1b" not in run.stdout + run.stderr and "\x07" not in run.stdout + run.stderr
    assert "\\x1b[2J\\x1b]0;owned\\x07pod" in run.stdout
    cases = ET.parse(tmp_path / "j.xml").getroot().iter("testcase")
    assert [c.get("name") for c in cases] == ["failed\\x0b<1000"]
    assert json.loads((tmp_path / "s.json").read_text())["per_instance"][1]["name"] == names[1]
    assert (tmp_path / "r.png").stat().st_size > 0 and "pod-$\\alpha^{2}$" in (tmp_path / "r.html").read_text()
