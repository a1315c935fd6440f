#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need. Safe to run
# again: each step is skipped when what it makes is already there.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

apt_packages=(
  build-essential cmake ninja-build pkg-config
  libmongoc-dev libbson-dev libidn11-dev libmicrohttpd-dev
  libgtest-dev libgmock-dev nlohmann-json3-dev
  clang libclang-rt-14-dev
  python3-pytest python3-pymongo python3-mockupdb
  python3-rich python3-matplotlib python3-prometheus-client python3-yaml tmux prometheus
  openssl procps
  dpkg-dev python3-venv
  buildah mmdebstrap
  openjdk-17-jdk-headless maven
)
# What the built program and its entry script need at run time, and nothing
# else: the container image's runtime stage installs exactly this list.
runtime_packages=(
  libmongoc-1.0-0 libbson-1.0-0 libidn12 libmicrohttpd12 ca-certificates python3
)
missing=()
for p in "${apt_packages[@]}" "${runtime_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q "${missing[@]}"
fi

# FerretDB, the MongoDB-compatible server the tests and the demo run. Built
# from its Go module; the module's release build writes a version file that
# a plain module download lacks, so the build supplies it.
ferret_version=v1.24.2
ferret_bin=$root/.tools/bin/ferretdb
# (The version is read whole first: grep -q in a pipe would end the pipe early
# and, with pipefail, make a good binary look wrong.)
ferret_have=$({ [ -x "$ferret_bin" ] && "$ferret_bin" --version 2>/dev/null; } || true)
if ! grep -q "version: $ferret_version" <<<"$ferret_have"; then
  echo "setup: building FerretDB $ferret_version"
  command -v go >/dev/null || { echo "setup: Go is needed to build FerretDB" >&2; exit 1; }
  mod=github.com/FerretDB/FerretDB
  go mod download "$mod@$ferret_version"
  src_dir=$(go mod download -json "$mod@$ferret_version" | sed -n 's/^[[:space:]]*"Dir": "\(.*\)",$/\1/p')
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cp -r "$src_dir/." "$work/src"
  chmod -R u+w "$work/src"
  echo "$ferret_version" > "$work/src/build/version/version.txt"
  mkdir -p "$(dirname "$ferret_bin")"
  if ! (cd "$work/src" && go build -o "$ferret_bin" ./cmd/ferretdb); then
    # Newer Go toolchains refuse the go:linkname uses of some dependencies.
    (cd "$work/src" && go build -ldflags=-checklinkname=0 -o "$ferret_bin" ./cmd/ferretdb)
  fi
  # Read whole, as above: head in a pipe can end it with SIGPIPE.
  ferret_have=$("$ferret_bin" --version)
  echo "${ferret_have%%$'\n'*}"
fi

# Toxiproxy, the TCP proxy the network fault tests put between dbstress and a
# server (latency, a bandwidth cap, a blackhole, resets, a disabled link, cut
# packets). Built from its Go module, pinned: the server and its command line.
toxi_version=v2.12.0
toxi_server=$root/.tools/bin/toxiproxy-server
toxi_cli=$root/.tools/bin/toxiproxy-cli
toxi_have=$({ [ -x "$toxi_server" ] && [ -x "$toxi_cli" ] && "$toxi_server" -version 2>&1; } || true)
if ! grep -q "${toxi_version#v}" <<<"$toxi_have"; then
  echo "setup: building Toxiproxy $toxi_version"
  command -v go >/dev/null || { echo "setup: Go is needed to build Toxiproxy" >&2; exit 1; }
  mod=github.com/Shopify/toxiproxy/v2
  mkdir -p "$(dirname "$toxi_server")"
  # The version is stamped as the project's release build does, so that
  # -version names it and the check above can skip the build next time.
  ldflags="-X $mod.Version=$toxi_version"
  gobin=$(mktemp -d)
  GOBIN=$gobin go install -ldflags="$ldflags" "$mod/cmd/server@$toxi_version" "$mod/cmd/cli@$toxi_version"
  mv "$gobin/server" "$toxi_server"
  mv "$gobin/cli" "$toxi_cli"
  rmdir "$gobin"
  toxi_have=$("$toxi_server" -version 2>&1)
  echo "${toxi_have%%$'\n'*}"
fi

# The Kubernetes schema validator for the manifests' test, from PyPI, in an
# environment of its own (it needs a newer jsonschema than Debian 12 has).
validator=$root/.tools/k8s-validate
validator_version=1.37.0
if ! "$validator/bin/python" -c "import kubernetes_validate, sys; sys.exit(kubernetes_validate.__version__ != '$validator_version')" 2>/dev/null; then
  echo "setup: installing kubernetes-validate $validator_version"
  rm -rf "$validator"
  python3 -m venv "$validator"
  "$validator/bin/pip" install -q "kubernetes-validate==$validator_version"
fi
