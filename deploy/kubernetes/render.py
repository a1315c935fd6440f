#!/usr/bin/python3
"""Writes the Kubernetes manifests for N dbstress instances to standard
output: the template ConfigMap, the password Secret and the Indexed Job with
parallelism = completions = N. Optionally with another image.

Usage: render.py N [--image IMAGE] [--without-secret] | kubectl apply -f -
The files beside this script are the manifests for N = 3; this changes only
the Job's two counts, the comment that names them (and the image), keeping
the files' other comments.
"""

import argparse
import re
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
FILES = ("configmap.yaml", "secret.yaml", "job.yaml")


def substitute(text, pattern, value, what):
    out, n = re.subn(pattern, lambda m: m.group(1) + value, text, flags=re.M)
    if n != 1:
        raise SystemExit(f"render.py: job.yaml has {n} {what} lines, expected 1")
    return out


def render(n, image=None, with_secret=True):
    docs = []
    for name in FILES:
        if name == "secret.yaml" and not with_secret:
            continue
        text = (HERE / name).read_text()
        if name == "job.yaml":
            text = substitute(text, r"^(  parallelism: )\d+$", str(n), "parallelism")
            text = substitute(text, r"^(  completions: )\d+$", str(n), "completions")
            # The opening comment names the count too.
            text = substitute(text, r"^(# N is parallelism = completions \()\d+(?= here\))", str(n), "count comment")
            if image:
                text = substitute(text, r"^(\s+image: ).*$", image, "image")
        docs.append(text if text.endswith("\n") else text + "\n")
    return "---\n".join(docs)


def main(argv):
    ap = argparse.ArgumentParser(prog="render.py", description=__doc__.split("\n\n")[0])
    ap.add_argument("n", type=int, help="number of instances")
    ap.add_argument("--image", help="the dbstress image (default: the one in job.yaml)")
    ap.add_argument(
        "--without-secret",
        action="store_true",
        help="leave out the Secret (when it was created with the real password)",
    )
    args = ap.parse_args(argv)
    if args.n < 1:
        ap.error("N must be at least 1")
    if args.image is not None and not re.fullmatch(r"[^\s\"'#]+", args.image):
        ap.error("the image name must be one word")
    sys.stdout.write(render(args.n, args.image, not args.without_secret))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
