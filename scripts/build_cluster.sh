#!/usr/bin/env bash
# Builds what the one-node test cluster runs (tests/lib/dbstress_testing/
# cluster.py, scripts/cluster.sh) into .tools/kubernetes/bin: etcd,
# kube-apiserver, kube-controller-manager, kube-scheduler, kubelet and
# kubectl of Kubernetes v1.34.4, and the pod sandbox's process (pause), from
# the Go module in servers/kubernetes; and Prometheus's server as the
# Prometheus project builds it (.tools/bin/prometheus-upstream), since
# Debian's is built without Kubernetes service discovery. Skipped when built
# from the same sources. Holds .tools/kubernetes.lock while it builds, so
# that the tests, started beside it (scripts/test.sh), wait for it there.
#
#   bash scripts/build_cluster.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
k8s_version=v1.34.4
prom_version=2.42.0
src=$root/servers/kubernetes
out=$root/.tools/kubernetes
prom_bin=$root/.tools/bin/prometheus-upstream
mkdir -p "$out" "$(dirname "$prom_bin")"

exec 9>>"$root/.tools/kubernetes.lock"
flock 9

command -v go >/dev/null || { echo "build_cluster: Go is needed to build the cluster" >&2; exit 1; }

# The components report the version as a release build stamps it (without
# it the node says v0.0.0).
minor=${k8s_version#v1.}
minor=${minor%%.*}
ldflags="-s -w"
for pkg in k8s.io/component-base/version k8s.io/client-go/pkg/version; do
  ldflags+=" -X $pkg.gitVersion=$k8s_version -X $pkg.gitMajor=1 -X $pkg.gitMinor=$minor"
  ldflags+=" -X $pkg.gitTreeState=clean -X $pkg.buildDate=1970-01-01T00:00:00Z"
done
commands=(etcd kube-apiserver kube-controller-manager kube-scheduler kubelet kubectl pause)
stamp=$( (cd "$src" && cat go.mod go.sum tools.go cmd/*/main.go; echo "$ldflags") | sha256sum | cut -d' ' -f1)
if [ "$(cat "$out/sources.sha256" 2>/dev/null)" != "$stamp" ] || \
   ! for c in "${commands[@]}"; do [ -x "$out/bin/$c" ] || exit 1; done; then
  echo "build_cluster: building Kubernetes $k8s_version"
  started=$SECONDS
  rm -rf "$out/bin.new"
  mkdir -p "$out/bin.new"
  (cd "$src" && CGO_ENABLED=0 go build -trimpath -ldflags "$ldflags" -o "$out/bin.new/" \
     k8s.io/kubernetes/cmd/kube-apiserver k8s.io/kubernetes/cmd/kube-controller-manager \
     k8s.io/kubernetes/cmd/kube-scheduler k8s.io/kubernetes/cmd/kubelet k8s.io/kubernetes/cmd/kubectl \
     ./cmd/etcd ./cmd/pause)
  rm -rf "$out/bin"
  mv "$out/bin.new" "$out/bin"
  echo "$stamp" >"$out/sources.sha256"
  echo "build_cluster: built in $((SECONDS - started)) s"
fi

prom_have=$({ [ -x "$prom_bin" ] && "$prom_bin" --version 2>&1; } || true)
if ! grep -q "version $prom_version " <<<"$prom_have"; then
  echo "build_cluster: building Prometheus $prom_version"
  mod=github.com/prometheus/prometheus
  prom_src=$(go mod download -json "$mod@v0.${prom_version#2.}" | sed -n 's/^[[:space:]]*"Dir": "\(.*\)",$/\1/p')
  prom_work=$(mktemp -d)
  trap 'rm -rf "$prom_work"' EXIT
  cp -r "$prom_src/." "$prom_work/src"
  chmod -R u+w "$prom_work/src"
  # Without the web UI's assets (a build tag and an npm build): the API is
  # all the tests use.
  (cd "$prom_work/src" && go build -trimpath -ldflags="-s -w -checklinkname=0 -X github.com/prometheus/common/version.Version=$prom_version" \
    -o "$prom_bin.new" ./cmd/prometheus)
  mv "$prom_bin.new" "$prom_bin"
  prom_have=$("$prom_bin" --version 2>&1)
  echo "${prom_have%%$'\n'*}"
fi
