#!/usr/bin/env bash
# A one-node Kubernetes cluster on this machine, for trying the Job by hand
# before a real cluster (docs/running-many.md): the one the tests run
# (tests/lib/dbstress_testing/cluster.py), in a directory of its own.
#
#   bash scripts/cluster.sh up [DIR]     brings it up (DIR: /tmp/dbstress-cluster)
#                                        and loads the image built from this
#                                        tree as localhost/dbstress:test
#   bash scripts/cluster.sh down [DIR]   stops it and restores the machine
#
# Then: export KUBECONFIG=DIR/admin.kubeconfig; kubectl is
# .tools/kubernetes/bin/kubectl. Pods reach the host at 10.213.56.1 (the
# cluster's bridge): the server the Job writes to listens there. Needs root,
# and `bash scripts/setup.sh` (the cluster's build, and for the image the
# build tree).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${2:-/tmp/dbstress-cluster}
case ${1:-} in
  up) PYTHONPATH=tests/lib /usr/bin/python3 -m dbstress_testing.cluster up "$dir"
      PYTHONPATH=tests/lib /usr/bin/python3 -m dbstress_testing.cluster_image "$dir"
      echo "export KUBECONFIG=$dir/admin.kubeconfig PATH=$PWD/.tools/kubernetes/bin:\$PATH" ;;
  down) PYTHONPATH=tests/lib exec /usr/bin/python3 -m dbstress_testing.cluster down "$dir" ;;
  *) echo "usage: bash scripts/cluster.sh up|down [DIR]" >&2; exit 2 ;;
esac
