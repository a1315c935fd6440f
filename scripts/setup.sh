#!/usr/bin/env bash
# Installs what one tier of the work needs: Debian packages, and the servers
# and tools that no Debian package provides, built into .tools/. Safe to run
# again: each step is skipped when what it makes is already there.
#
#   bash scripts/setup.sh [all]             everything: the build, every test,
#                                           the packages, the image
#   bash scripts/setup.sh demo [ferretdb]   what scripts/demo.sh uses: the build,
#                                           mongo-java-server and its launcher,
#                                           the live view (and FerretDB)
#   bash scripts/setup.sh cluster           the one-node test cluster's build
#                                           alone (what `all` builds last;
#                                           scripts/test.sh runs it beside the
#                                           C++ builds)
#   bash scripts/setup.sh --list LIST       prints the Debian packages of LIST,
#                                           one a line: demo, all or runtime
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# The Debian packages, one list per tier and one group a line. The demo
# tier: what `cmake --build build` needs, the JDK and Maven for
# mongo-java-server, the modules dbstress-watch imports.
demo_packages=(
  build-essential cmake ninja-build pkg-config scdoc
  libmongoc-dev libbson-dev libidn11-dev libboost-dev
  libgtest-dev libgmock-dev nlohmann-json3-dev
  openjdk-17-jdk-headless maven
  python3-rich python3-matplotlib python3-prometheus-client
)
# The full tier adds these: the cached, sanitizer and fuzzing builds, the
# C++ and Python checks, the tests' Python, the servers and tools of the
# tests, the Debian packages' checks, the image, the one-node Kubernetes
# cluster's node (containerd, runc, the CNI plugins, nft).
all_packages=(
  ccache clang clang-14 libclang-rt-14-dev clang-format-14 clang-tidy-14 flake8 black
  python3-pytest python3-pytest-xdist python3-pymongo python3-mockupdb python3-yaml python3-hypothesis
  tmux prometheus openssl procps
  dpkg-dev python3-venv lintian
  buildah mmdebstrap podman runc
  containerd containernetworking-plugins nftables iproute2 util-linux
  chromium python3-junitparser python3-pil
)
# What the built program and its entry script need at run time, and nothing
# else: the container image's runtime stage installs exactly this list (with
# catatonit, the init that is the container's PID 1). Both tiers install it.
runtime_packages=(
  libmongoc-1.0-0 libbson-1.0-0 libidn12 ca-certificates python3 catatonit
)

usage() {
  echo "usage: bash scripts/setup.sh [all | demo [ferretdb] | cluster | --list demo|all|runtime]" >&2
  exit 2
}
tier=${1:-all}
case $tier in
  all) (($# <= 1)) || usage
       packages=("${demo_packages[@]}" "${all_packages[@]}" "${runtime_packages[@]}")
       steps=(ferretdb toxiproxy promtool validator mongo_java_server debian_base kubernetes)
       # scripts/test.sh builds the cluster beside the C++ builds instead.
       [ -z "${SETUP_CLUSTER_LATER:-}" ] || unset 'steps[-1]' ;;
  cluster) (($# == 1)) || usage
           packages=("${demo_packages[@]}" "${all_packages[@]}" "${runtime_packages[@]}")
           steps=(kubernetes) ;;
  demo) packages=("${demo_packages[@]}" "${runtime_packages[@]}")
        steps=(mongo_java_server)
        case ${2:-} in
          "") (($# == 1)) || usage ;;
          ferretdb) (($# == 2)) || usage; steps+=(ferretdb) ;;
          *) usage ;;
        esac ;;
  --list) (($# == 2)) || usage
          case $2 in
            demo) printf '%s\n' "${demo_packages[@]}" "${runtime_packages[@]}" ;;
            all) printf '%s\n' "${demo_packages[@]}" "${all_packages[@]}" "${runtime_packages[@]}" ;;
            runtime) printf '%s\n' "${runtime_packages[@]}" ;;
            *) usage ;;
          esac
          exit 0 ;;
  *) usage ;;
esac

# FerretDB, Toxiproxy and promtool are built from their Go modules, and
# FerretDB's module asks for Go 1.24. Debian 12 has no Go that new (its
# golang-go is 1.19), so a missing or older go stops the set-up here, at
# once and before anything is installed, when one of them is still to build.
go_min_minor=24
go_for=()
for step in "${steps[@]}"; do
  case $step in
    ferretdb) [ -x .tools/bin/ferretdb ] || go_for+=(FerretDB) ;;
    toxiproxy) [ -x .tools/bin/toxiproxy-server ] || go_for+=(Toxiproxy) ;;
    promtool) [ -x .tools/bin/promtool-upstream ] || go_for+=(promtool) ;;
  esac
done
if ((${#go_for[@]})); then
  go_have=$(go env GOVERSION 2>/dev/null || true)
  go_minor=$(sed -n 's/^go1\.\([0-9]*\).*/\1/p' <<<"$go_have")
  if [ -z "$go_minor" ] || ((go_minor < go_min_minor)); then
    echo "setup: Go 1.$go_min_minor or newer is needed to build ${go_for[*]}; found ${go_have:-no go on PATH} (Debian 12's golang-go is 1.19): install Go 1.$go_min_minor or newer from go.dev/dl, put its bin on PATH, and run this again" >&2
    exit 1
  fi
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  # Another set-up on the machine may hold dpkg's lock: wait for it.
  apt_wait=(-o DPkg::Lock::Timeout=900)
  "${sudo_cmd[@]}" apt-get "${apt_wait[@]}" update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get "${apt_wait[@]}" install -y -q "${missing[@]}"
fi

# FerretDB, the MongoDB-compatible server the tests and the demo run. Built
# from its Go module; the module's release build writes a version file that
# a plain module download lacks, so the build supplies it.
step_ferretdb() {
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
    if ! (cd "$work/src" && go build -trimpath -o "$ferret_bin" ./cmd/ferretdb); then
      # Newer Go toolchains refuse the go:linkname uses of some dependencies.
      (cd "$work/src" && go build -trimpath -ldflags=-checklinkname=0 -o "$ferret_bin" ./cmd/ferretdb)
    fi
    # Read whole, as above: head in a pipe can end it with SIGPIPE.
    ferret_have=$("$ferret_bin" --version)
    echo "${ferret_have%%$'\n'*}"
  fi
}

# Toxiproxy, the TCP proxy the network fault tests put between dbstress and a
# server (latency, a bandwidth cap, a blackhole, resets, a disabled link, cut
# packets). Built from its Go module, pinned: the server and its command line.
step_toxiproxy() {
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
}

# promtool as the Prometheus project builds it, for the check of
# deploy/prometheus/kubernetes.yml: Debian's prometheus package is built
# without Kubernetes service discovery, and its promtool refuses
# kubernetes_sd_configs. The same version as Debian 12's package, from the
# project's Go module (v0.42.0 is Prometheus 2.42.0), built in a copy of the
# module because its go.mod has replace directives, as FerretDB above; the
# version is stamped as the release build does. A long build (every service
# discovery's client library).
step_promtool() {
  prom_version=2.42.0
  promtool_upstream=$root/.tools/bin/promtool-upstream
  prom_have=$({ [ -x "$promtool_upstream" ] && "$promtool_upstream" --version 2>&1; } || true)
  if ! grep -q "version $prom_version " <<<"$prom_have"; then
    echo "setup: building promtool $prom_version"
    command -v go >/dev/null || { echo "setup: Go is needed to build promtool" >&2; exit 1; }
    mod=github.com/prometheus/prometheus
    prom_src=$(go mod download -json "$mod@v0.${prom_version#2.}" | sed -n 's/^[[:space:]]*"Dir": "\(.*\)",$/\1/p')
    prom_work=$(mktemp -d)
    cp -r "$prom_src/." "$prom_work/src"
    chmod -R u+w "$prom_work/src"
    mkdir -p "$(dirname "$promtool_upstream")"
    (cd "$prom_work/src" && go build -trimpath -ldflags="-checklinkname=0 -X github.com/prometheus/common/version.Version=$prom_version" \
      -o "$promtool_upstream" ./cmd/promtool)
    rm -rf "$prom_work"
    prom_have=$("$promtool_upstream" --version 2>&1)
    echo "${prom_have%%$'\n'*}"
  fi
}

# The Kubernetes schema validator for the manifests' test, from PyPI, in an
# environment of its own (it needs a newer jsonschema than Debian 12 has).
step_validator() {
  validator=$root/.tools/k8s-validate
  validator_version=1.37.0
  if ! "$validator/bin/python" -c "import kubernetes_validate, sys; sys.exit(kubernetes_validate.__version__ != '$validator_version')" 2>/dev/null; then
    echo "setup: installing kubernetes-validate $validator_version"
    rm -rf "$validator"
    python3 -m venv "$validator"
    "$validator/bin/pip" install -q "kubernetes-validate==$validator_version"
  fi
}

# mongo-java-server, the in-memory MongoDB server that carries dbstress at
# full strength, behind a small launcher of ours (servers/mongo-java-server),
# built with Maven into .tools/mongo-java-server. The build is skipped while
# the jar is there and the sources it was built from are unchanged.
step_mongo_java_server() {
  mjs_src=$root/servers/mongo-java-server
  mjs_out=$root/.tools/mongo-java-server
  mjs_bin=$root/.tools/bin/mongo-java-server
  mjs_stamp=$(cat "$mjs_src/pom.xml" "$mjs_src/src/main/java/dbstress/server/Launcher.java" | sha256sum | cut -d' ' -f1)
  if [ ! -f "$mjs_out/mongo-java-server-launcher.jar" ] || [ "$(cat "$mjs_out/sources.sha256" 2>/dev/null)" != "$mjs_stamp" ]; then
    echo "setup: building the mongo-java-server launcher"
    # Built beside the old one and then put in its place, so a server running
    # from the old jar keeps its files meanwhile.
    rm -rf "$mjs_out.new"
    mkdir -p "$mjs_out.new"
    if ! mvn -B -Dstyle.color=never -f "$mjs_src/pom.xml" -Dlauncher.out="$mjs_out.new" package \
         >"$mjs_out.new/build.log" 2>&1; then
      tail -n 40 "$mjs_out.new/build.log" >&2
      echo "setup: the mongo-java-server launcher did not build; its log: $mjs_out.new/build.log" >&2
      exit 1
    fi
    echo "$mjs_stamp" > "$mjs_out.new/sources.sha256"
    rm -rf "$mjs_out"
    mv "$mjs_out.new" "$mjs_out"
  fi
  # The command that runs it. The data at full strength is 8000 documents of
  # 18 KB, about 150 MB; the heap leaves room for that several times over, for
  # the garbage that replacing documents makes and for the connections' buffers.
  mjs_wrapper='#!/bin/sh
# Runs the mongo-java-server launcher with Debian'"'"'s JDK:
#   mongo-java-server HOST PORT memory | mongo-java-server HOST PORT h2 FILE
# MONGO_JAVA_SERVER_JVM_OPTS adds options to the JVM'"'"'s.
here=$(dirname "$(readlink -f "$0")")
exec /usr/lib/jvm/java-17-openjdk-amd64/bin/java -Xms256m -Xmx1g -XX:+ExitOnOutOfMemoryError \
  ${MONGO_JAVA_SERVER_JVM_OPTS:-} -jar "$here/../mongo-java-server/mongo-java-server-launcher.jar" "$@"'
  if [ "$(cat "$mjs_bin" 2>/dev/null)" != "$mjs_wrapper" ]; then
    mkdir -p "$(dirname "$mjs_bin")"
    printf '%s\n' "$mjs_wrapper" >"$mjs_bin"
    chmod +x "$mjs_bin"
  fi
}

# The clean Debian 12 root, as a tarball, that the container image is built
# on and the packages are installed on in the tests (made once; kept).
step_debian_base() {
  bash scripts/debian_base.sh >/dev/null
}

# The one-node Kubernetes cluster of the tests and of scripts/cluster.sh:
# its components built from their Go modules (a few minutes cold, about half
# a minute warm), and Prometheus's server with Kubernetes discovery.
step_kubernetes() {
  bash scripts/build_cluster.sh
}

for step in "${steps[@]}"; do
  "step_$step"
done
