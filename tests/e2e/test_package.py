"""The installable forms: the Debian package packed from build/, run from
where it was extracted, and the container image's Dockerfile, checked on
paper against the set-up script, the package and the Kubernetes Job."""

import fnmatch
import json
import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest
import yaml

from conftest import ROOT, free_port, log_bodies, mongo_config

BUILD = ROOT / "build"
PANIC_TAIL = re.compile(r"panic: db init fail\n\n(.+\n)+\Z", re.S)


def bash_array(name):
    """The elements of the array `name` as scripts/setup.sh defines it,
    evaluated by bash from that definition alone."""
    text = (ROOT / "scripts" / "setup.sh").read_text()
    m = re.search(rf"^{name}=\(.*?^\)", text, re.S | re.M)
    assert m, f"scripts/setup.sh defines no {name}"
    out = subprocess.run(["bash", "-c", m.group(0) + f'\nprintf "%s\\n" "${{{name}[@]}}"'],
                         capture_output=True, text=True, check=True)
    return out.stdout.split()


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    """The package, packed by CPack from build/ into a temporary directory."""
    if not (BUILD / "CMakeCache.txt").exists():
        pytest.fail(f"{BUILD} is not configured: run scripts/test.sh or cmake -S . -B build")
    subprocess.run(["cmake", "--build", str(BUILD), "--target", "dbstress"], check=True,
                   capture_output=True, timeout=1200)
    out = tmp_path_factory.mktemp("deb")
    run = subprocess.run(["cpack", "-G", "DEB", "-B", str(out)], cwd=BUILD, capture_output=True,
                         text=True, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
    debs = sorted(out.glob("*.deb"))
    assert len(debs) == 1, debs
    return debs[0]


@pytest.fixture(scope="module")
def extracted(deb, tmp_path_factory):
    root = tmp_path_factory.mktemp("root")
    subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
    return root


def control(deb):
    out = subprocess.run(["dpkg-deb", "-f", str(deb)], capture_output=True, text=True, check=True).stdout
    return dict(re.findall(r"^([A-Za-z-]+): (.*)$", out, re.M))


def relation_names(field):
    """Package names of a Depends-style field, with their version parts."""
    return {m.group(1): m.group(2) for m in re.finditer(r"([a-z0-9][a-z0-9+.-]+)\s*(\([^)]*\))?", field)}


def owner_of(path):
    out = subprocess.run(["dpkg-query", "-S", path], capture_output=True, text=True)
    if out.returncode != 0:  # the merged /usr: a path under /lib is listed under /usr/lib
        out = subprocess.run(["dpkg-query", "-S", os.path.realpath(path)], capture_output=True, text=True)
    assert out.returncode == 0, (path, out.stderr)
    return out.stdout.split(":")[0]


def linked_packages(binary):
    """The Debian packages of the libraries the binary itself names
    (DT_NEEDED), found by the dynamic loader on this machine."""
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]",
                        subprocess.run(["readelf", "-d", str(binary)], capture_output=True, text=True,
                                       check=True).stdout)
    resolved = dict(re.findall(r"^\s*(\S+) => (\S+)", subprocess.run(
        ["ldd", str(binary)], capture_output=True, text=True, check=True).stdout, re.M))
    assert needed and set(needed) <= set(resolved), (needed, resolved)
    return {owner_of(resolved[n]) for n in needed}


def base_system():
    """The packages every Debian system has, the slim image included: the
    essential ones and apt, with everything they depend on (from this
    machine's package database)."""
    out = subprocess.run(["dpkg-query", "-W", "-f=${Package}\t${Essential}\t${Pre-Depends}, ${Depends}\n"],
                         capture_output=True, text=True, check=True).stdout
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


def test_package_depends_on_the_linked_libraries(deb):
    fields = control(deb)
    assert fields["Package"] == "dbstress"
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
    assert fields["Architecture"] == arch
    depends = relation_names(fields["Depends"])
    linked = linked_packages(BUILD / "dbstress")
    assert {"libmongoc-1.0-0", "libbson-1.0-0", "libc6"} <= linked
    assert set(depends) == linked, fields["Depends"]
    # Worked out by dpkg-shlibdeps, which gives each library its lowest version.
    for name, version in depends.items():
        assert version and version.startswith("(>= "), (name, fields["Depends"])
    assert "python3" in relation_names(fields.get("Recommends", ""))
    assert {"python3-rich", "python3-matplotlib", "python3-prometheus-client"} <= \
        set(relation_names(fields.get("Suggests", "")))


def test_package_contents(deb):
    listing = subprocess.run(["dpkg-deb", "-c", str(deb)], capture_output=True, text=True, check=True).stdout
    files = {}
    for line in listing.splitlines():
        mode, *_, path = line.split()
        if mode.startswith("-"):
            files[path.removeprefix("./")] = mode
    companions = sorted(p.name for p in (ROOT / "tools").glob("dbstress-*") if p.is_file()) \
        if (ROOT / "tools").is_dir() else []
    programs = {"usr/bin/dbstress", "usr/bin/dbstress-instance", *(f"usr/bin/{c}" for c in companions)}
    docs = {"usr/share/doc/dbstress/README.md", "usr/share/doc/dbstress/db.json"}
    modules = {f"usr/share/dbstress/{p.parent.name}/{p.name}" for p in (ROOT / "tools").glob("dbstress_*/*.py")}
    docs |= modules
    assert set(files) == programs | docs, sorted(files)
    for p in programs:
        assert files[p] == "-rwxr-xr-x", (p, files[p])
    for p in docs:
        assert files[p] == "-rw-r--r--", (p, files[p])


def test_extracted_files(extracted):
    doc = extracted / "usr/share/doc/dbstress"
    assert (doc / "db.json").read_bytes() == (ROOT / "examples/db.json").read_bytes()
    assert (doc / "README.md").read_bytes() == (ROOT / "README.md").read_bytes()
    dynamic = subprocess.run(["readelf", "-d", str(extracted / "usr/bin/dbstress")], capture_output=True,
                             text=True, check=True).stdout
    assert "RPATH" not in dynamic and "RUNPATH" not in dynamic, dynamic
    # The companion finds its modules where the package put them, not in the
    # source tree.
    watch = subprocess.run([sys.executable, str(extracted / "usr/bin/dbstress-watch"), "--help"],
                           cwd=extracted, capture_output=True, text=True, timeout=60)
    assert watch.returncode == 0 and "--report" in watch.stdout, watch.stderr


def closed_port_config():
    return mongo_config(f"mongodb://127.0.0.1:{free_port()}/", server_selection_timeout=1000,
                        connect_timeout=500)


@pytest.mark.parametrize("config, lines", [
    (None, [r"\[LoadConfig\] read fail  \./db\.json , open \./db\.json: No such file or directory"]),
    (closed_port_config, [r"dbConf: dbConf &\{0x[0-9a-f]+\}",
                          r"\[MongoDB\] ping db fail: server selection error: server selection timeout.*",
                          r"\[DBInit\] MongoDB connect fail: server selection error: .*"]),
], ids=["no-config", "closed-port"])
def test_extracted_binary_fails_start_up(extracted, tmp_path, config, lines):
    if config:
        (tmp_path / "db.json").write_text(config())
    env = {k: v for k, v in os.environ.items() if not k.startswith("LD_")}
    run = subprocess.run([str(extracted / "usr/bin/dbstress")], cwd=tmp_path, env=env, capture_output=True,
                         text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert run.returncode == 2, run.stderr
    assert run.stdout == ""
    assert PANIC_TAIL.search(run.stderr), run.stderr
    got = log_bodies(run.stderr)
    assert len(got) == len(lines), got
    for g, want in zip(got, lines):
        assert re.fullmatch(want, g), (g, want)
    # The package's binary is stripped; its trace still names the entry.
    assert "Orvell" in run.stderr.split("panic: db init fail\n\n", 1)[1]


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
            stages.append({"image": parts[0], "name": parts[2] if len(parts) == 3 and parts[1].upper() == "AS"
                           else None, "steps": []})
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
    assert any(re.search(rf"--from={build['name']}\b", c) for c in steps(runtime, "COPY")), \
        "the runtime stage copies nothing from the build stage"
    # The build stage needs nothing the set-up script does not install.
    assert set(apt_installs(build)) <= set(bash_array("apt_packages")), apt_installs(build)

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
    assert isinstance(argv, list) and argv == ["/usr/bin/dbstress"], entry
    assert not steps(runtime, "CMD") and not steps(runtime, "SHELL")


def test_image_runtime_packages_match_setup_and_package(deb):
    runtime = bash_array("runtime_packages")
    image = apt_installs(dockerfile_stages()[-1])
    assert sorted(image) == sorted(runtime)
    assert len(set(image)) == len(image)
    # Every library the package depends on is in the image: listed there, or
    # part of every Debian system (so of the slim image too).
    fields = control(deb)
    base = base_system()
    assert "libmongoc-1.0-0" not in base and "python3" not in base
    for name in relation_names(fields["Depends"]):
        assert name in runtime or name in base, name
    for name in relation_names(fields.get("Recommends", "")):
        assert name in runtime, name


def test_image_and_job_entries_are_installed_programs(deb):
    listing = subprocess.run(["dpkg-deb", "-c", str(deb)], capture_output=True, text=True, check=True).stdout
    installed = {"/" + line.split()[-1].removeprefix("./") for line in listing.splitlines()}
    entry = json.loads(steps(dockerfile_stages()[-1], "ENTRYPOINT")[0])
    command = job()["spec"]["template"]["spec"]["containers"][0]["command"]
    assert entry[0] in installed and command[0] in installed, (entry, command)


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
    for path in ["CMakeLists.txt", "cmake/install.cmake", "main.cpp", "platform/json.cpp",
                 "examples/db.json", "README.md", "deploy/kubernetes/dbstress-instance"]:
        assert not dockerignored(patterns, path), path
