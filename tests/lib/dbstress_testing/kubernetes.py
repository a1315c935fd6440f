"""The shipped Kubernetes manifests as render.py writes them for N
instances, and the entry script each instance runs."""

import json
import re
import subprocess
import sys

import yaml

from dbstress_testing.paths import ROOT

K8S = ROOT / "deploy" / "kubernetes"
ENTRY = K8S / "dbstress-instance"


def entry_argv(template, password_file, workdir, *extra):
    """The command line of the entry script for one instance: its db.json
    template, the password file, its working directory, then `extra`
    (--index, --dbstress, ...)."""
    return [
        sys.executable,
        str(ENTRY),
        "--template",
        str(template),
        "--password-file",
        str(password_file),
        "--workdir",
        str(workdir),
        *map(str, extra),
    ]


def render(n, *args):
    out = subprocess.run(
        [sys.executable, str(K8S / "render.py"), str(n), *args], capture_output=True, text=True, timeout=30
    )
    assert out.returncode == 0, out.stderr
    return out.stdout


def manifests(n):
    docs = [d for d in yaml.safe_load_all(render(n)) if d is not None]
    by_kind = {d["kind"]: d for d in docs}
    assert len(by_kind) == len(docs) == 3, [d["kind"] for d in docs]
    return by_kind


def template_of(configmap):
    return json.loads(configmap["data"]["db.json"])


def shipped_template():
    """The db.json template of the shipped ConfigMap."""
    return template_of(manifests(3)["ConfigMap"])


def quantity(q):
    """A Kubernetes quantity in bytes or cores."""
    units = {"Ki": 2**10, "Mi": 2**20, "Gi": 2**30, "k": 1e3, "M": 1e6, "G": 1e9, "m": 1e-3, "": 1}
    m = re.fullmatch(r"([0-9.]+)([A-Za-z]*)", str(q))
    return float(m.group(1)) * units[m.group(2)]
