"""The container image on the test cluster's node (cluster.py): built from
the Dockerfile as image_build.built_image builds it, pushed to an OCI
archive in the cluster's directory and imported into containerd under its
tag (image_build.TAG), with no registry. The Job's pods run it with
imagePullPolicy IfNotPresent, so the node never pulls.

    python3 -m dbstress_testing.cluster_image DIR   (scripts/cluster.sh up)"""

import sys
import time
from pathlib import Path

from dbstress_testing.cluster import Cluster
from dbstress_testing.image_build import TAG, built_image


def load_test_image(cluster, on_built=None):
    """Builds (or finds built in this run) the image and loads it into the
    cluster's node; returns the seconds the push and the import took."""
    with built_image(on_built=on_built) as buildah:
        t0 = time.monotonic()
        archive = cluster.dir / "dbstress-image.tar"
        buildah("push", "--quiet", TAG, f"oci-archive:{archive}:{TAG}", timeout=600)
    try:
        cluster.load_image(archive, TAG)
    finally:
        archive.unlink(missing_ok=True)
    return time.monotonic() - t0


def main(argv):
    if len(argv) != 1:
        print("usage: cluster_image.py DIR", file=sys.stderr)
        return 2
    seconds = load_test_image(Cluster(Path(argv[0])))
    print(f"cluster: image {TAG} loaded in {seconds:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
