"""What the watch takes from the command line and where it writes: every
number finite and bounded, every URL encoded or refused, every output name
checked before the watch starts, each refusal one line with exit status 2
and never a traceback; a lone host:port read as with several; results
written whole, never through a symbolic link; text escaped for the
terminal, XML and matplotlib."""

import os
import xml.etree.ElementTree as ET

import pytest

from dbstress_watch import cli, escape, outputs
from dbstress_watch.scrape import usable_url


def refused(argv, capsys):
    with pytest.raises(SystemExit) as e:
        cli.parse_args(argv)
    err = capsys.readouterr().err
    assert e.value.code == 2 and err.count("\n") == 1 and "Traceback" not in err, err
    return err


@pytest.mark.parametrize(
    "argv,said",
    [
        (["--interval", "nan"], "argument --interval: 'nan': a number of seconds more than 0 and at most 3600"),
        (["--interval", "0"], "argument --interval: '0':"),
        (["--interval", "1e-400"], "argument --interval: '1e-400':"),
        (["--duration", "nan"], "argument --duration: 'nan': a number of seconds more than 0 and at most 366 days"),
        (["--duration", "inf"], "argument --duration: 'inf':"),
        (["--duration", "1e400"], "argument --duration: '1e400':"),
        (["--duration", "-5"], "argument --duration: '-5':"),
        (["--write-every", "nan"], "argument --write-every: 'nan':"),
        (["--write-every", "0"], "argument --write-every: '0':"),
        (["--grace", "-1"], "argument --grace: '-1': a number of seconds at least 0"),
        (["--grace", "nan"], "argument --grace: 'nan':"),
        (["--interval", "two"], "argument --interval: 'two' is not a number"),
        (["--pid", "0"], "argument --pid: '0' is not a process id"),
        (["--pid", "99999999999999999999"], "is not a process id"),
    ],
)
def test_every_number_is_finite_bounded_and_checked_at_the_start(argv, said, capsys):
    assert said in refused(argv, capsys)


@pytest.mark.parametrize(
    "url,said",
    [
        ("http://127.0.0.1:9464/metrics\x1b[2J", r"'http://127.0.0.1:9464/metrics\x1b[2J' is not a URL: it holds"),
        ("http://127.0.0.1:9464/a b", "it holds a space or a control character"),
        ("http://127.0.0.1:9464/\u2028", r"\u2028"),
        ("ftp://127.0.0.1/x", "is not an http URL"),
        ("http://127.0.0.1:99999/", "Port out of range"),
        ("http://[::1", "Invalid IPv6 URL"),
        ("http://u:secret@127.0.0.1:1/", "a URL with credentials is not read"),
        ("http://\u00fc..x/", "its host cannot be written in a request"),
        ("http://127.0.0.1:1/\udcff", r"\udcff"),  # a byte that is not UTF-8, as Python gives it from argv
    ],
)
def test_a_url_that_cannot_be_sent_is_refused_in_one_line(url, said, capsys):
    err = refused([url], capsys)
    assert said in err and "\x1b" not in err
    if url.startswith("ftp") is False:
        err = refused(["--prometheus", url], capsys)
        assert said in err or "is not an http URL" in err


@pytest.mark.parametrize(
    "argv,want",
    [
        # a lone host:port, as with two arguments
        (["127.0.0.1:9464"], "http://127.0.0.1:9464/metrics"),
        (["127.0.0.1:9464/"], "http://127.0.0.1:9464/metrics"),
        (["localhost:1/other"], "http://localhost:1/other"),
        (["http://127.0.0.1:9464"], "http://127.0.0.1:9464/metrics"),
        # what a request cannot write as given is encoded
        (["http://127.0.0.1:1/m\u00e9trics?q=\u00e9"], "http://127.0.0.1:1/m%C3%A9trics?q=%C3%A9"),
        (["http://b\u00fccher.example:1/metrics"], "http://xn--bcher-kva.example:1/metrics"),
        ([], cli.DEFAULT_URL),
    ],
)
def test_the_one_endpoint_as_a_request_sends_it(argv, want):
    args = cli.parse_args(argv + ["--duration", "1"])
    assert not args.many and args.url == want
    assert usable_url(want) == want


def test_several_host_ports_are_urls_too():
    args = cli.parse_args(["127.0.0.1:1", "127.0.0.1:2"])
    assert args.many and args.url == ["http://127.0.0.1:1/metrics", "http://127.0.0.1:2/metrics"]


@pytest.fixture
def places(tmp_path):
    """A directory with a regular file, a link to it, a fifo and a
    subdirectory."""
    (tmp_path / "file").write_text("kept\n")
    (tmp_path / "link").symlink_to(tmp_path / "file")
    (tmp_path / "dangling").symlink_to(tmp_path / "nowhere")
    os.mkfifo(tmp_path / "fifo")
    (tmp_path / "dir").mkdir()
    return tmp_path


@pytest.mark.parametrize("option", ["--summary-json", "--junit", "--report"])
@pytest.mark.parametrize(
    "name,said",
    [
        ("", "an empty name"),
        ("/", "names a directory, not a file"),
        ("{d}/dir/.", "names a directory, not a file"),
        ("{d}/dir/", "names a directory, not a file"),
        ("{d}/dir", "is a directory, not a file"),
        ("{d}/link", "is a symbolic link; the watch writes only regular files"),
        ("{d}/dangling", "is a symbolic link"),
        ("{d}/fifo", "is not a regular file"),
        ("{d}/file/x", "Not a directory"),
    ],
)
def test_an_output_name_is_checked_at_the_start(places, option, name, said, capsys):
    if option == "--report" and name in ("{d}/dir", "{d}/link", "{d}/dangling", "{d}/fifo"):
        # The report's name is the stem of its three files (dir.png, ...),
        # which are free: the name is taken.
        assert cli.parse_args([option, name.format(d=places)]).report == name.format(d=places)
        return
    err = refused([option, name.format(d=places)], capsys)
    assert said in err, err
    assert (places / "file").read_text() == "kept\n"


@pytest.mark.parametrize("ext", ["png", "html", "csv"])
def test_each_of_the_reports_files_is_checked_at_the_start(places, ext, capsys):
    (places / f"r.{ext}").symlink_to(places / "file")
    for name in ("r", f"r.{ext}", "r.png"):
        assert f"r.{ext}: is a symbolic link" in refused(["--report", str(places / name)], capsys)


def test_a_result_is_written_whole_and_a_link_put_in_its_place_is_not_followed(places):
    out = places / "new" / "s.json"
    outputs.write(out, "{}\n")
    assert out.read_text() == "{}\n" and oct(out.stat().st_mode & 0o777) == oct(0o666 & ~_umask())
    outputs.write(out, "[]\n")  # over a regular file: replaced
    assert out.read_text() == "[]\n" and sorted(p.name for p in out.parent.iterdir()) == ["s.json"]
    # A link that appears after the start is refused as well, its target kept.
    with pytest.raises(outputs.BadOutput):
        outputs.write(places / "link", "{}")
    assert (places / "file").read_text() == "kept\n" and (places / "link").is_symlink()
    assert sorted(p.name for p in places.iterdir() if p.name.endswith(".tmp")) == []


def _umask():
    m = os.umask(0)
    os.umask(m)
    return m


@pytest.mark.parametrize("text", ["failed\v<1", "a\x00b", "\x1b[31mred", "bell\x07", "\ud800", "\ufffe"])
def test_text_xml_cannot_hold_is_escaped_and_the_file_parses(text):
    element = ET.Element("a", b=escape.xml(text))
    element.text = escape.xml(text)
    root = ET.fromstring(ET.tostring(element, encoding="unicode"))
    assert root.text == root.get("b") and all(c.isprintable() for c in root.text)


@pytest.mark.parametrize(
    "text,want",
    [
        ("\x1b[2Jcleared", r"\x1b[2Jcleared"),
        ("a\rb\nc", r"a\rb\nc"),
        ("\u202eevil", r"\u202eevil"),
        ("caf\u00e9", "caf\u00e9"),
    ],
)
def test_text_reaches_the_terminal_without_its_escape_sequences(text, want):
    assert escape.shown(text) == want


@pytest.mark.parametrize("text", ["http://h:1/$x^2$", "pod-$\\alpha$", "$$", "a$b\\$c$", "${oops"])
def test_dollars_reach_matplotlib_as_dollars(text, tmp_path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots()
    label = ax.set_title(escape.plot_label(text))
    fig.savefig(tmp_path / "p.png")  # a mathematics parse of a bad formula fails here
    renderer = fig.canvas.get_renderer()
    assert label._preprocess_math(label.get_text())[1] is False
    assert label._preprocess_math(label.get_text())[0] == text
    plt.close(fig)
    del renderer
