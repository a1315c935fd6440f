"""The installable forms: the two Debian packages packed from build/, run
from where they were extracted, and the container image's Dockerfile,
checked on paper against the set-up script, the packages and the Kubernetes
Job (test_package_install.py installs the packages on a clean Debian)."""

import email.utils
import fnmatch
import gzip
import json
import os
import re
import shlex
import shutil
import subprocess
import sys

import pytest
import yaml

from dbstress_testing.dbstress_debs import (
    BUILD,
    STARTUP_CASES,
    VERSION,
    companions,
    control,
    deb_files,
    debian_package_of,
    host_arch,
    imported_modules,
    pack,
    python_sources,
    relation_names,
    third_party,
    tool_commands,
    tool_modules,
)
from dbstress_testing.paths import ROOT
from dbstress_testing.processes import assert_init_fail


def setup_packages(name):
    """The Debian packages of the list `name` (demo, all or runtime) as
    scripts/setup.sh installs them."""
    out = subprocess.run(
        ["bash", str(ROOT / "scripts" / "setup.sh"), "--list", name], capture_output=True, text=True, timeout=60
    )
    assert out.returncode == 0 and out.stdout.strip(), out.stderr
    return out.stdout.split()


@pytest.fixture(scope="module")
def debs(tmp_path_factory):
    """{package name: .deb}, packed by CPack from build/ into a temporary directory."""
    return pack(tmp_path_factory.mktemp("deb"))


@pytest.fixture(scope="module")
def extracted(debs, tmp_path_factory):
    """Both packages extracted into one root, as they lie once installed."""
    root = tmp_path_factory.mktemp("root")
    for deb in debs.values():
        subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
    return root


def owner_of(path):
    out = subprocess.run(["dpkg-query", "-S", path], capture_output=True, text=True)
    if out.returncode != 0:  # the merged /usr: a path under /lib is listed under /usr/lib
        out = subprocess.run(["dpkg-query", "-S", os.path.realpath(path)], capture_output=True, text=True)
    assert out.returncode == 0, (path, out.stderr)
    return out.stdout.split(":")[0]


def linked_packages(binary):
    """The Debian packages of the libraries the binary itself names
    (DT_NEEDED), found by the dynamic loader on this machine."""
    needed = re.findall(
        r"\(NEEDED\)\s+Shared library: \[(.+?)\]",
        subprocess.run(["readelf", "-d", str(binary)], capture_output=True, text=True, check=True).stdout,
    )
    resolved = dict(
        re.findall(
            r"^\s*(\S+) => (\S+)",
            subprocess.run(["ldd", str(binary)], capture_output=True, text=True, check=True).stdout,
            re.M,
        )
    )
    assert needed and set(needed) <= set(resolved), (needed, resolved)
    return {owner_of(resolved[n]) for n in needed}


def base_system():
    """The packages every Debian system has, the slim image included: the
    essential ones and apt, with everything they depend on (from this
    machine's package database)."""
    out = subprocess.run(
        ["dpkg-query", "-W", "-f=${Package}\t${Essential}\t${Pre-Depends}, ${Depends}\n"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    deps, todo = {}, []
    for line in out.splitlines():
        name, essential, rel = line.split("\t")
        # Each alternative of "a | b" counts: either may be what a system has.
        deps[name] = set(re.findall(r"(?:^|[,|]\s*)([a-z0-9][a-z0-9+.-]+)", rel))
        if essential == "yes" or name == "apt":
            todo.append(name)
    seen = set()
    while todo:
        name = todo.pop()
        if name not in seen:
            seen.add(name)
            todo += [d for d in deps.get(name, ()) if d in deps]
    return seen


def test_dbstress_depends_on_the_linked_libraries_only(debs):
    fields = control(debs["dbstress"])
    assert fields["Package"] == "dbstress" and fields["Version"] == VERSION
    assert fields["Architecture"] == host_arch()
    depends = relation_names(fields["Depends"])
    linked = linked_packages(BUILD / "dbstress")
    assert {"libmongoc-1.0-0", "libbson-1.0-0", "libc6"} <= linked
    assert set(depends) == linked, fields["Depends"]
    # Worked out by dpkg-shlibdeps, which gives each library its lowest version.
    for name, version in depends.items():
        assert version and version.startswith("(>= "), (name, fields["Depends"])
    # Nothing else is pulled in on a load host or in the image: no Python.
    for field in ("Pre-Depends", "Recommends"):
        assert field not in fields, fields
    assert relation_names(fields.get("Suggests", "")) == {"dbstress-tools": None}


def test_tools_depend_on_python_the_modules_they_import_and_dbstress(debs):
    fields = control(debs["dbstress-tools"])
    assert fields["Package"] == "dbstress-tools" and fields["Version"] == VERSION
    assert fields["Architecture"] == "all"
    # Every module imported from outside the standard library, by its Debian
    # package on this machine.
    imported = set().union(*(third_party(imported_modules(p)) for p in python_sources()))
    assert {"rich", "matplotlib", "prometheus_client"} <= imported
    modules = {debian_package_of(m) for m in imported}
    depends = relation_names(fields["Depends"])
    assert set(depends) == {"python3", "dbstress", *modules}, fields["Depends"]
    # dbstress-instance runs the dbstress of the same build.
    assert depends["dbstress"] == f"(= {VERSION})"
    assert all(depends[n] is None for n in depends if n != "dbstress"), fields["Depends"]
    for field in ("Pre-Depends", "Recommends", "Suggests"):
        assert field not in fields, fields


def manual_page(command):
    return f"usr/share/man/man1/{command}.1.gz"


def debian_docs(package):
    """What Debian requires in every package's documentation directory."""
    return [f"usr/share/doc/{package}/copyright", f"usr/share/doc/{package}/changelog.gz"]


PACKAGE_FILES = {
    "dbstress": (
        ["usr/bin/dbstress"],
        [
            "usr/share/doc/dbstress/README.md",
            "usr/share/doc/dbstress/db.json",
            *debian_docs("dbstress"),
            manual_page("dbstress"),
        ],
    ),
    "dbstress-tools": (
        ["usr/bin/dbstress-instance", *(f"usr/bin/{c}" for c in companions())],
        [*sorted(tool_modules()), *debian_docs("dbstress-tools"), *(manual_page(c) for c in tool_commands())],
    ),
}


@pytest.mark.parametrize("package", sorted(PACKAGE_FILES))
def test_package_contents(debs, package):
    files = deb_files(debs[package])
    programs, data = PACKAGE_FILES[package]
    assert set(files) == {*programs, *data}, sorted(files)
    for p in programs:
        assert files[p] == "-rwxr-xr-x", (p, files[p])
    for p in data:
        assert files[p] == "-rw-r--r--", (p, files[p])


def installed_tree(tmp_path, *components):
    """The regular files `cmake --install` of build/ writes under /usr, of
    the given components (all when none is given)."""
    dest = tmp_path / "-".join(["dest", *components])
    for component in components or [None]:
        argv = ["cmake", "--install", str(BUILD), "--prefix", "/usr"]
        if component:
            argv += ["--component", component]
        run = subprocess.run(argv, env=dict(os.environ, DESTDIR=str(dest)), capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, run.stdout + run.stderr
    return {str(p.relative_to(dest)) for p in dest.rglob("*") if p.is_file()}


def test_plain_install_is_both_packages(debs, tmp_path):
    assert installed_tree(tmp_path) == set(deb_files(debs["dbstress"])) | set(deb_files(debs["dbstress-tools"]))


def test_extracted_files(extracted):
    doc = extracted / "usr/share/doc/dbstress"
    assert (doc / "db.json").read_bytes() == (ROOT / "examples/db.json").read_bytes()
    assert (doc / "README.md").read_bytes() == (ROOT / "README.md").read_bytes()
    dynamic = subprocess.run(
        ["readelf", "-d", str(extracted / "usr/bin/dbstress")], capture_output=True, text=True, check=True
    ).stdout
    assert "RPATH" not in dynamic and "RUNPATH" not in dynamic, dynamic
    # The companion finds its modules where the package put them, not in the
    # source tree, and leaves no bytecode there that the package does not own.
    watch = subprocess.run(
        [sys.executable, str(extracted / "usr/bin/dbstress-watch"), "--help"],
        cwd=extracted,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert watch.returncode == 0 and "--report" in watch.stdout, watch.stderr
    assert not list((extracted / "usr/share/dbstress").rglob("__pycache__"))


@STARTUP_CASES
def test_extracted_binary_fails_start_up(extracted, tmp_path, config, lines):
    if config:
        (tmp_path / "db.json").write_text(config())
    env = {k: v for k, v in os.environ.items() if not k.startswith("LD_")}
    run = subprocess.run(
        [str(extracted / "usr/bin/dbstress")],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
        stdin=subprocess.DEVNULL,
    )
    assert_init_fail(run, lines)
    # The package's binary is stripped; its trace still names the entry.
    assert "Orvell" in run.stderr.split("panic: db init fail\n\n", 1)[1]


def test_lintian_finds_no_error_and_no_warning(debs):
    if not shutil.which("lintian"):
        pytest.fail("lintian is missing: run scripts/setup.sh")
    run = subprocess.run(
        ["lintian", "--fail-on", "error,warning", *map(str, debs.values())],
        capture_output=True,
        text=True,
        timeout=600,
        stdin=subprocess.DEVNULL,
    )
    tags = [line for line in run.stdout.splitlines() if re.match(r"[EW]: ", line)]
    assert run.returncode == 0 and not tags, run.stdout + run.stderr


def test_changelog_and_copyright_in_each_package(debs, extracted):
    changelog = (BUILD / "debian" / "changelog").read_text()
    # The newest entry is of this version, signed by the packages' maintainer.
    top, signed, date = re.search(r"\A(.*?)\n.*?^ -- (.*?)  (.*?)$", changelog, re.S | re.M).groups()
    assert top == f"dbstress ({VERSION}) unstable; urgency=medium", top
    for package, deb in debs.items():
        assert control(deb)["Maintainer"] == signed, (package, signed)
        copyright_file, changelog_gz = (extracted / p for p in debian_docs(package))
        assert copyright_file.read_bytes() == (ROOT / "cmake/debian/copyright").read_bytes()
        assert gzip.decompress(changelog_gz.read_bytes()).decode() == changelog
    # The manual pages carry that entry's date, not the day of the build, so
    # that each build makes the same bytes.
    day = email.utils.parsedate_to_datetime(date).date().isoformat()
    for command in ["dbstress", *tool_commands()]:
        footer = rendered(extracted / manual_page(command)).rstrip("\n").rsplit("\n", 1)[-1]
        assert footer.split() == [day, f"{command}(1)"], footer


def rendered(page):
    """A manual page as man prints it, wide enough that no entry's first
    line is wrapped."""
    run = subprocess.run(
        ["man", "--warnings", "-l", str(page)],
        env=dict(os.environ, MANWIDTH="200"),
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert run.returncode == 0 and run.stderr == "", run.stderr
    return run.stdout


def sections(text):
    """{heading: its lines} of a rendered page."""
    found, current = {}, None
    for line in text.splitlines()[1:-1]:
        if line and not line[0].isspace():
            current = found.setdefault(line, [])
        elif current is not None:
            current.append(line)
    return found


def entries(lines):
    """The terms of a section's entries: a term is a line indented once
    above a text indented further; "-h, --help" is two terms."""
    terms = set()
    for line, below in zip(lines, lines[1:]):
        if re.match(r" {7}\S", line) and re.match(r" {11}\S", below):
            terms |= {item.split()[0] for item in line.strip().split(", ")}
    return terms


def help_options(extracted, command):
    """The options the command's --help names."""
    run = subprocess.run(
        [sys.executable, str(extracted / "usr/bin" / command), "--help"],
        cwd=extracted,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert run.returncode == 0, run.stderr
    return set(re.findall(r"(?<![\w-])(--?[a-z][\w-]*)", run.stdout))


def decoder_keys():
    """The keys the configuration decoder knows, from its field tables and
    its section names."""
    source = (ROOT / "db/config.cpp").read_text()
    keys = set(re.findall(r'\{"([a-z_]+)", &', source))
    keys |= set(re.findall(r'k\w+Key = "([a-z_]+)"', source))
    assert {"url", "max_pool_size", "listen_addr", "path", "mongo_db_cfg", "acks_cfg"} <= keys, keys
    return keys


@pytest.mark.parametrize("command", ["dbstress", *tool_commands()])
def test_manual_page_documents_the_command(extracted, command):
    page = rendered(extracted / manual_page(command))
    parts = sections(page)
    assert {"NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "SEE ALSO"} <= set(parts), list(parts)
    # The line apropos and whatis show.
    assert re.fullmatch(rf"{re.escape(command)} - \S.*", " ".join(l.strip() for l in parts["NAME"] if l.strip()))
    if command == "dbstress":
        # Its configuration is its interface: every key the decoder knows.
        assert "FILES" in parts and "ENVIRONMENT" in parts, list(parts)
        assert entries(parts["FILES"]) == {"./db.json"} | (decoder_keys() - {"mongo_db_cfg", "metrics_cfg", "acks_cfg"})
    else:
        # Options are entries of OPTIONS, or of a subcommand's own section.
        assert "OPTIONS" in parts, list(parts)
        documented = {term for lines in parts.values() for term in entries(lines) if term.startswith("-")}
        assert documented == help_options(extracted, command)


def make_page(source, out, scdoc):
    """The build's script for one manual page (cmake/debian_doc.cmake) run
    on `source` with the converter `scdoc`, to `out`."""
    return subprocess.run(
        [
            "cmake",
            f"-DIN={source}",
            f"-DOUT={out}",
            f"-DSCDOC={scdoc}",
            "-DDATE=0",
            "-P",
            str(ROOT / "cmake/debian_doc.cmake"),
        ],
        capture_output=True,
        text=True,
        timeout=60,
    )


@pytest.mark.parametrize(
    "source, scdoc, error",
    [
        ("dbstress(1)\n\n# NAME\n\ndbstress - x\n", "/nonexistent/scdoc", "install Debian's package scdoc"),
        ("dbstress(1)\n\n# NAME\n\n\tindented\n  with spaces\n", None, "scdoc refused"),
    ],
    ids=["no-converter", "bad-source"],
)
def test_a_manual_page_that_cannot_be_made_fails_the_build(tmp_path, source, scdoc, error):
    (tmp_path / "page.1.scd").write_text(source)
    run = make_page(tmp_path / "page.1.scd", tmp_path / "page.1.gz", scdoc or shutil.which("scdoc"))
    assert run.returncode != 0 and error in " ".join(run.stderr.split()), run.stderr  # as CMake wraps it
    assert sorted(p.name for p in tmp_path.iterdir()) == ["page.1.scd"]


def test_a_manual_page_goes_into_a_folder_the_build_has_not_made(tmp_path):
    # Only Ninja makes a custom command's output folder: with Unix Makefiles
    # the page's own script must.
    (tmp_path / "page.1.scd").write_text("dbstress(1)\n\n# NAME\n\ndbstress - x\n")
    out = tmp_path / "build" / "man" / "page.1.gz"
    run = make_page(tmp_path / "page.1.scd", out, shutil.which("scdoc"))
    assert run.returncode == 0, run.stderr
    assert gzip.decompress(out.read_bytes()).startswith(b'.\\" Generated by scdoc')
    assert sorted(p.name for p in out.parent.iterdir()) == ["page.1.gz"]


# The Dockerfile, read as Docker reads it: comments dropped, continued lines
# joined, one instruction a line, grouped by stage.


def dockerfile_stages():
    text = (ROOT / "Dockerfile").read_text()
    logical, cur = [], ""
    for line in text.splitlines():
        if not cur and (not line.strip() or line.lstrip().startswith("#")):
            continue
        if line.lstrip().startswith("#"):
            continue
        if line.rstrip().endswith("\\"):
            cur += line.rstrip()[:-1] + " "
            continue
        logical.append((cur + line).strip())
        cur = ""
    assert not cur, "the Dockerfile ends inside a continued line"
    stages = []
    for inst in logical:
        word, _, rest = inst.partition(" ")
        word = word.upper()
        if word == "FROM":
            parts = rest.split()
            stages.append(
                {
                    "image": parts[0],
                    "name": parts[2] if len(parts) == 3 and parts[1].upper() == "AS" else None,
                    "steps": [],
                }
            )
        else:
            assert stages, f"{inst!r} before FROM"
            stages[-1]["steps"].append((word, rest.strip()))
    return stages


def apt_installs(stage):
    """The packages that the stage's RUN steps install with apt-get."""
    pkgs = []
    for word, rest in stage["steps"]:
        if word != "RUN":
            continue
        for cmd in re.split(r"&&|;", rest):
            argv = shlex.split(cmd)
            while argv and "=" in argv[0]:
                argv.pop(0)  # VAR=value before the command
            if argv[:2] == ["apt-get", "install"]:
                pkgs += [a for a in argv[2:] if not a.startswith("-")]
    return pkgs


def steps(stage, word):
    return [rest for w, rest in stage["steps"] if w == word]


def job():
    docs = yaml.safe_load_all((ROOT / "deploy/kubernetes/job.yaml").read_text())
    return next(d for d in docs if d["kind"] == "Job")


def test_dockerfile_stages_user_and_entry():
    stages = dockerfile_stages()
    assert len(stages) == 2, stages
    build, runtime = stages
    assert build["image"] == "debian:12" and build["name"]
    assert runtime["image"] == "debian:12-slim"
    assert any(
        re.search(rf"--from={build['name']}\b", c) for c in steps(runtime, "COPY")
    ), "the runtime stage copies nothing from the build stage"
    # The build stage needs nothing the set-up script does not install.
    assert set(apt_installs(build)) <= set(setup_packages("all")), apt_installs(build)

    user = steps(runtime, "USER")
    assert len(user) == 1
    uid, _, gid = user[0].partition(":")
    # Numeric, so that a cluster's runAsNonRoot can check it, and the one the Job runs as.
    assert uid.isdigit() and int(uid) != 0 and (not gid or int(gid) != 0), user
    pod = job()["spec"]["template"]["spec"]["securityContext"]
    assert int(uid) == pod["runAsUser"] and pod["runAsNonRoot"] is True
    assert steps(runtime, "WORKDIR")[-1] == "/run/dbstress"
    container = job()["spec"]["template"]["spec"]["containers"][0]
    assert container["workingDir"] == "/run/dbstress"

    entry = steps(runtime, "ENTRYPOINT")
    assert len(entry) == 1
    argv = json.loads(entry[0])  # the exec form is a JSON array; the shell form is not
    # dbstress under a minimal init, as PID 1 (so that SIGTERM reaches it).
    assert isinstance(argv, list) and argv == ["/usr/bin/catatonit", "--", "/usr/bin/dbstress"], entry
    assert not steps(runtime, "CMD") and not steps(runtime, "SHELL")


def test_image_runtime_packages_match_setup_and_package(debs):
    runtime = setup_packages("runtime")
    image = apt_installs(dockerfile_stages()[-1])
    assert sorted(image) == sorted(runtime)
    assert len(set(image)) == len(image)
    # Every library dbstress depends on is in the image: listed there, or
    # part of every Debian system (so of the slim image too).
    base = base_system()
    assert "libmongoc-1.0-0" not in base and "python3" not in base
    for name in relation_names(control(debs["dbstress"])["Depends"]):
        assert name in runtime or name in base, name
    # Python for the Job's command, which needs nothing beyond its standard
    # library; not the modules of the companion tools.
    instance = ROOT / "deploy/kubernetes/dbstress-instance"
    assert instance.read_text().startswith("#!/usr/bin/python3\n")
    assert not third_party(imported_modules(instance))
    assert "python3" in runtime
    tools_only = set(relation_names(control(debs["dbstress-tools"])["Depends"])) - {"python3", "dbstress"}
    assert tools_only and not tools_only & set(runtime), tools_only


def dockerfile_install_components():
    """The components the build stage installs into the stage that the
    runtime stage copies, in order; asserts each step's form."""
    build, runtime = dockerfile_stages()
    assert f"--from={build['name']} /stage/usr/ /usr/" in steps(runtime, "COPY")
    components = []
    for rest in steps(build, "RUN"):
        for cmd in re.split(r"&&|;", rest):
            argv = shlex.split(cmd)
            env = {}
            while argv and "=" in argv[0]:
                key, _, value = argv.pop(0).partition("=")
                env[key] = value
            if argv[:2] != ["cmake", "--install"]:
                continue
            assert env == {"DESTDIR": "/stage"} and argv[3:5] == ["--prefix", "/usr"], cmd
            assert "--component" in argv, f"installs every component, the tools too: {cmd}"
            components.append(argv[argv.index("--component") + 1])
    return components


def test_image_installs_its_entries_and_nothing_else(debs, tmp_path):
    files = {"/" + f for f in installed_tree(tmp_path, *dockerfile_install_components())}
    entry = json.loads(steps(dockerfile_stages()[-1], "ENTRYPOINT")[0])
    command = job()["spec"]["template"]["spec"]["containers"][0]["command"]
    assert entry[-1] == "/usr/bin/dbstress" and command[0] == "/usr/bin/dbstress-instance", (entry, command)
    # What the dbstress package holds but the documents the build makes (the
    # image builds the binary alone), and the Job's command of dbstress-tools.
    dbstress = {"/" + f for f in deb_files(debs["dbstress"])}
    made_docs = {"/" + f for f in installed_tree(tmp_path, "dbstress_doc")}
    tools = {"/" + f for f in deb_files(debs["dbstress-tools"])}
    assert entry[-1] in dbstress and command[0] in tools
    assert made_docs and made_docs <= dbstress, sorted(made_docs)
    assert files == (dbstress - made_docs) | {command[0]}, sorted(files)


def dockerignored(patterns, path):
    """Whether Docker leaves `path` out of the build context: a pattern
    matches the path or one of its parent directories; "!" re-includes."""
    parts = path.split("/")
    excluded = False
    for pat in patterns:
        neg = pat.startswith("!")
        pat = pat.lstrip("!").strip("/")
        if any(fnmatch.fnmatchcase("/".join(parts[:i]), pat) for i in range(1, len(parts) + 1)):
            excluded = not neg
    return excluded


def test_dockerignore_leaves_out_build_trees_and_tools():
    lines = (ROOT / ".dockerignore").read_text().splitlines()
    patterns = [l.strip() for l in lines if l.strip() and not l.startswith("#")]
    for path in ["build/dbstress", "build-asan/unit_tests", "build-tsan/x/y.o", ".tools/bin/ferretdb"]:
        assert dockerignored(patterns, path), path
    for path in [
        "CMakeLists.txt",
        "cmake/install.cmake",
        "main.cpp",
        "platform/json.cpp",
        "examples/db.json",
        "README.md",
        "deploy/kubernetes/dbstress-instance",
    ]:
        assert not dockerignored(patterns, path), path
