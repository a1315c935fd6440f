"""A one-node Kubernetes cluster of Kubernetes's own components, in a
directory of its own: etcd, kube-apiserver, kube-controller-manager,
kube-scheduler and a kubelet on Debian's containerd and runc, with
Debian's CNI bridge and host-local plugins (scripts/build_cluster.sh builds
the components into .tools/kubernetes/bin). There is no kube-proxy and no
DNS: a pod reaches the host at GATEWAY, where a test's server listens.

The network stays on the machine. The control plane listens on 127.0.0.1;
the node's address, the API server's advertised one and the kubelet's are
GATEWAY on BRIDGE, a bridge of the cluster's own on NETWORK (pods get
addresses in it, services a range of it, so that nothing sent to either
is routed elsewhere), with no masquerade and no default route in the pods,
and an nft table of its own that drops any forwarding into or out of the
bridge.

Cluster(directory).up() brings it up and returns once the node is Ready;
down() stops everything, undoes what the components changed outside the
directory (cluster_host.Snapshot) and returns what still remains, if
anything. One cluster a machine at a time (MACHINE_LOCK): the kubelet's
cgroups, kernel settings and host directories are the machine's. The state
(pids, the snapshot) is kept in the directory, so that down() works from
another process (scripts/cluster.sh up | down).

Failures are raised as ClusterError with the component's log."""

import fcntl
import ipaddress
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import yaml

from dbstress_testing.cluster_host import Snapshot
from dbstress_testing.oci_archive import oci_archive
from dbstress_testing.paths import ROOT
from dbstress_testing.ports import free_port

KUBE_BIN = Path(os.environ.get("DBSTRESS_KUBE_BIN", ROOT / ".tools" / "kubernetes" / "bin"))
BUILD_LOCK = ROOT / ".tools" / "kubernetes.lock"
MACHINE_LOCK = Path("/tmp/dbstress-cluster.lock")
CNI_BIN = Path("/usr/lib/cni")
BRIDGE = "dbstress-k8s0"
NETWORK = "10.213.56.0/22"
GATEWAY = "10.213.56.1"
POD_RANGE = ("10.213.56.10", "10.213.56.250")
SERVICES = "10.213.59.0/24"
NODE = "dbstress-node"
NFT_TABLE = "dbstress_cluster"
PAUSE_IMAGE = "localhost/dbstress-pause:1"
COMPONENTS = ("etcd", "kube-apiserver", "kube-controller-manager", "kube-scheduler", "kubelet", "kubectl", "pause")
HOST_TOOLS = ("containerd", "containerd-shim-runc-v2", "ctr", "runc", "nft", "ip", "openssl", "mount")


def _new_key(key, out, subject, *x509):
    """openssl req making an EC P-256 key at `key` (no passphrase) and at
    `out`, for `subject`, a certificate signing request, or with `x509`
    ("-x509") a self-signed certificate."""
    return [
        "openssl",
        "req",
        *x509,
        "-new",
        "-newkey",
        "ec",
        "-pkeyopt",
        "ec_paramgen_curve:P-256",
        "-nodes",
        "-keyout",
        key,
        "-out",
        out,
        "-subj",
        subject,
    ]


class ClusterError(Exception):
    pass


def missing_tools():
    """What the cluster needs and the machine lacks, after waiting for a
    build of the components under way (scripts/test.sh runs one beside the
    tests)."""
    if BUILD_LOCK.exists():
        with open(BUILD_LOCK) as f:
            fcntl.flock(f, fcntl.LOCK_SH)
    paths = [str(p) for p in os.environ.get("PATH", "").split(":")] + ["/usr/sbin", "/sbin"]
    missing = [str(KUBE_BIN / c) for c in COMPONENTS if not os.access(KUBE_BIN / c, os.X_OK)]
    missing += [t for t in HOST_TOOLS if not any(os.access(Path(d, t), os.X_OK) for d in paths)]
    missing += [str(CNI_BIN / p) for p in ("bridge", "host-local", "loopback") if not (CNI_BIN / p).exists()]
    return missing


def _run(argv, timeout=60, input=None):
    run = subprocess.run(
        argv,
        capture_output=True,
        text=True,
        timeout=timeout,
        input=input,
        stdin=None if input is not None else subprocess.DEVNULL,
    )
    if run.returncode != 0:
        raise ClusterError(f"{' '.join(map(str, argv))}: {run.returncode}\n{run.stdout[-2000:]}{run.stderr[-3000:]}")
    return run.stdout


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def stop_pid(pid, timeout=20):
    """SIGTERM to `pid` and its process group, SIGKILL after `timeout`."""
    for sig, wait in ((signal.SIGTERM, timeout), (signal.SIGKILL, 10)):
        for kill in (lambda: os.killpg(pid, sig), lambda: os.kill(pid, sig)):
            try:
                kill()
            except OSError:
                pass
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            try:
                os.waitpid(pid, os.WNOHANG)  # our child: reaped here
            except ChildProcessError:
                pass
            if not _alive(pid):
                return
            time.sleep(0.1)


class Cluster:
    def __init__(self, directory):
        self.dir = Path(directory).resolve()
        self.pki = self.dir / "pki"
        self.logs = self.dir / "logs"
        self.state_file = self.dir / "state.json"
        self.kubeconfig = self.dir / "admin.kubeconfig"
        self.socket = self.dir / "containerd.sock"
        self.pids = {}
        self.ports = {}
        self.snapshot = None
        self._lock = None
        if self.state_file.exists():
            state = json.loads(self.state_file.read_text())
            self.pids, self.ports = state["pids"], state["ports"]
            self.snapshot = Snapshot.from_json(state["snapshot"]) if state.get("snapshot") else None

    # --- bring-up -------------------------------------------------------

    def up(self, timeout=120, wait_for_other=900):
        """Starts every component; returns the seconds to a Ready node
        (after waiting up to `wait_for_other` seconds for another cluster
        on the machine to end)."""
        self.dir.mkdir(parents=True, exist_ok=True)
        self._lock = open(MACHINE_LOCK, "a")
        deadline = time.monotonic() + wait_for_other
        while True:
            try:
                fcntl.flock(self._lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise ClusterError(f"another test cluster runs on this machine ({MACHINE_LOCK} is locked)")
                time.sleep(1)
        t0 = time.monotonic()
        for d in (self.pki, self.logs):
            d.mkdir(exist_ok=True)
        self.snapshot = Snapshot()
        self.ports = {
            k: free_port()
            for k in ("etcd", "etcd_peer", "apiserver", "controller_manager", "scheduler", "kubelet", "kubelet_healthz")
        }
        self._save()
        self._certificates()
        self._network()
        self._start_control_plane()
        self._start_node()
        self._wait(self._node_ready, timeout, "a Ready node")
        self._wait(
            lambda: self.kubectl("get", "serviceaccount", "default", check=False).returncode == 0,
            timeout,
            "the default ServiceAccount",
        )
        return time.monotonic() - t0

    def _save(self):
        self.state_file.write_text(
            json.dumps(
                {"pids": self.pids, "ports": self.ports, "snapshot": self.snapshot.to_json() if self.snapshot else None}
            )
        )

    def _start(self, name, argv):
        log = open(self.logs / f"{name}.log", "ab")
        # etcd, the first to start and the last to stop, holds the machine's
        # lock too, for a cluster brought up by a process that then ends.
        keep = [self._lock.fileno()] if name == "etcd" and self._lock else []
        proc = subprocess.Popen(
            [str(a) for a in argv],
            stdout=log,
            stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL,
            cwd=self.dir,
            start_new_session=True,
            pass_fds=keep,
        )
        log.close()
        self.pids[name] = proc.pid
        self._save()

    def log_tail(self, name, size=4000):
        try:
            return (self.logs / f"{name}.log").read_bytes()[-size:].decode(errors="replace")
        except OSError as e:
            return f"(no log: {e})"

    def _wait(self, check, timeout, what):
        deadline = time.monotonic() + timeout
        while not check():
            for name, pid in self.pids.items():
                if not _alive(pid):
                    raise ClusterError(f"{name} ended while waiting for {what}:\n{self.log_tail(name)}")
            if time.monotonic() > deadline:
                raise ClusterError(f"no {what} within {timeout} s; the kubelet's log:\n{self.log_tail('kubelet')}")
            time.sleep(0.3)

    def _certificates(self):
        """One CA, and a certificate for each component (EC P-256 keys:
        RSA's take seconds to make)."""
        p = self.pki
        _run([*_new_key(p / "ca.key", p / "ca.crt", "/CN=dbstress-test-cluster-ca", "-x509"), "-days", "7"])
        leaves = {
            "apiserver": (
                "/CN=kube-apiserver",
                [
                    "IP:127.0.0.1",
                    f"IP:{GATEWAY}",
                    f"IP:{SERVICES.rsplit('.', 1)[0]}.1",
                    "DNS:kubernetes",
                    "DNS:kubernetes.default",
                    "DNS:kubernetes.default.svc",
                    "DNS:localhost",
                ],
            ),
            "apiserver-kubelet-client": ("/O=system:masters/CN=kube-apiserver-kubelet-client", []),
            "admin": ("/O=system:masters/CN=dbstress-test-admin", []),
            "controller-manager": ("/CN=system:kube-controller-manager", []),
            "scheduler": ("/CN=system:kube-scheduler", []),
            "kubelet-client": (f"/O=system:nodes/CN=system:node:{NODE}", []),
            "kubelet": (f"/CN={NODE}", [f"IP:{GATEWAY}", f"DNS:{NODE}"]),
        }
        for name, (subject, sans) in leaves.items():
            ext = p / f"{name}.ext"
            ext.write_text(
                "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth,clientAuth\n" + (f"subjectAltName={','.join(sans)}\n" if sans else "")
            )
            _run(_new_key(p / f"{name}.key", p / f"{name}.csr", subject))
            _run(
                [
                    "openssl",
                    "x509",
                    "-req",
                    "-in",
                    p / f"{name}.csr",
                    "-CA",
                    p / "ca.crt",
                    "-CAkey",
                    p / "ca.key",
                    "-CAcreateserial",
                    "-days",
                    "7",
                    "-sha256",
                    "-extfile",
                    ext,
                    "-out",
                    p / f"{name}.crt",
                ]
            )
        _run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", p / "sa.key"])
        _run(["openssl", "ec", "-in", p / "sa.key", "-pubout", "-out", p / "sa.pub"])
        for user in ("admin", "controller-manager", "scheduler", "kubelet-client"):
            self._write_kubeconfig(self.dir / f"{user.replace('-client', '')}.kubeconfig", user)

    def _write_kubeconfig(self, path, user):
        path.write_text(
            yaml.safe_dump(
                {
                    "apiVersion": "v1",
                    "kind": "Config",
                    "current-context": "test",
                    "clusters": [
                        {
                            "name": "test",
                            "cluster": {"server": self.server, "certificate-authority": str(self.pki / "ca.crt")},
                        }
                    ],
                    "users": [
                        {
                            "name": user,
                            "user": {
                                "client-certificate": str(self.pki / f"{user}.crt"),
                                "client-key": str(self.pki / f"{user}.key"),
                            },
                        }
                    ],
                    "contexts": [{"name": "test", "context": {"cluster": "test", "user": user}}],
                }
            )
        )

    @property
    def server(self):
        return f"https://127.0.0.1:{self.ports['apiserver']}"

    def _network(self):
        """The bridge with the gateway's address, before anything uses it,
        and the nft table that keeps pod traffic on it."""
        prefix = NETWORK.split("/")[1]
        network = ipaddress.ip_network(NETWORK)
        taken = [
            r["dst"]
            for r in json.loads(_run(["ip", "-j", "-4", "route", "show", "table", "all"]))
            if r.get("dst", "default") != "default"
        ]
        taken += [
            f"{a['local']}/{a['prefixlen']}"
            for link in json.loads(_run(["ip", "-j", "-4", "addr"]))
            for a in link.get("addr_info", [])
        ]
        clash = [d for d in taken if ipaddress.ip_network(d, strict=False).overlaps(network)]
        if clash:
            raise ClusterError(f"{NETWORK} is in use on this machine already: {clash}")
        _run(["ip", "link", "add", BRIDGE, "type", "bridge"])
        _run(["ip", "addr", "add", f"{GATEWAY}/{prefix}", "dev", BRIDGE])
        _run(["ip", "link", "set", BRIDGE, "up"])
        _run(
            ["nft", "-f", "-"],
            input=f"""table inet {NFT_TABLE} {{
  chain forward {{
    type filter hook forward priority filter - 10; policy accept;
    iifname "{BRIDGE}" drop
    oifname "{BRIDGE}" drop
  }}
}}
""",
        )
        net_d = self.dir / "cni" / "net.d"
        net_d.mkdir(parents=True, exist_ok=True)
        (net_d / "10-dbstress.conflist").write_text(
            json.dumps(
                {
                    "cniVersion": "0.4.0",
                    "name": "dbstress-test",
                    "plugins": [
                        {
                            "type": "bridge",
                            "bridge": BRIDGE,
                            "isGateway": True,
                            "isDefaultGateway": False,
                            "ipMasq": False,
                            "hairpinMode": False,
                            "ipam": {
                                "type": "host-local",
                                "dataDir": str(self.dir / "cni" / "ipam"),
                                "ranges": [
                                    [
                                        {
                                            "subnet": NETWORK,
                                            "rangeStart": POD_RANGE[0],
                                            "rangeEnd": POD_RANGE[1],
                                            "gateway": GATEWAY,
                                        }
                                    ]
                                ],
                            },
                        }
                    ],
                },
                indent=2,
            )
        )

    def _start_control_plane(self):
        b, p, ports = KUBE_BIN, self.pki, self.ports
        etcd_url, peer_url = f"http://127.0.0.1:{ports['etcd']}", f"http://127.0.0.1:{ports['etcd_peer']}"
        self._start(
            "etcd",
            [
                b / "etcd",
                "--name=node",
                f"--data-dir={self.dir / 'etcd'}",
                f"--listen-client-urls={etcd_url}",
                f"--advertise-client-urls={etcd_url}",
                f"--listen-peer-urls={peer_url}",
                f"--initial-advertise-peer-urls={peer_url}",
                f"--initial-cluster=node={peer_url}",
                "--unsafe-no-fsync",
                "--log-level=warn",
            ],
        )
        self._start(
            "kube-apiserver",
            [
                b / "kube-apiserver",
                f"--etcd-servers={etcd_url}",
                "--bind-address=127.0.0.1",
                f"--secure-port={ports['apiserver']}",
                f"--advertise-address={GATEWAY}",
                f"--cert-dir={self.dir / 'apiserver'}",
                f"--tls-cert-file={p / 'apiserver.crt'}",
                f"--tls-private-key-file={p / 'apiserver.key'}",
                f"--client-ca-file={p / 'ca.crt'}",
                f"--service-cluster-ip-range={SERVICES}",
                "--service-account-issuer=https://kubernetes.default.svc",
                f"--service-account-key-file={p / 'sa.pub'}",
                f"--service-account-signing-key-file={p / 'sa.key'}",
                "--authorization-mode=Node,RBAC",
                f"--kubelet-client-certificate={p / 'apiserver-kubelet-client.crt'}",
                f"--kubelet-client-key={p / 'apiserver-kubelet-client.key'}",
                "--kubelet-preferred-address-types=InternalIP",
                "--profiling=false",
                "--v=0",
            ],
        )
        self._wait(
            lambda: self.kubectl("get", "--raw", "/readyz", check=False).returncode == 0, 90, "a ready API server"
        )
        common = ["--leader-elect=false", "--bind-address=127.0.0.1", "--v=0"]
        kc = self.dir / "controller-manager.kubeconfig"
        self._start(
            "kube-controller-manager",
            [
                b / "kube-controller-manager",
                f"--kubeconfig={kc}",
                f"--authentication-kubeconfig={kc}",
                f"--authorization-kubeconfig={kc}",
                f"--secure-port={ports['controller_manager']}",
                f"--service-account-private-key-file={p / 'sa.key'}",
                f"--root-ca-file={p / 'ca.crt'}",
                # Each controller as its own service account, with the roles
                # the API server makes for them.
                "--use-service-account-credentials=true",
                *common,
            ],
        )
        ks = self.dir / "scheduler.kubeconfig"
        self._start(
            "kube-scheduler",
            [
                b / "kube-scheduler",
                f"--kubeconfig={ks}",
                f"--authentication-kubeconfig={ks}",
                f"--authorization-kubeconfig={ks}",
                f"--secure-port={ports['scheduler']}",
                *common,
            ],
        )

    def _start_node(self):
        d = self.dir
        cfg = d / "containerd" / "config.toml"
        (d / "containerd" / "certs.d" / "docker.io").mkdir(parents=True, exist_ok=True)
        # No registry: an image missing from the node is looked for on
        # 127.0.0.1 and not found, never on the network.
        (d / "containerd" / "certs.d" / "docker.io" / "hosts.toml").write_text('server = "http://127.0.0.1:9"\n')
        cri = 'plugins."io.containerd.grpc.v1.cri"'
        cfg.write_text(
            f"""version = 2
root = "{d}/containerd/root"
state = "{d}/containerd/state"
disabled_plugins = ["io.containerd.snapshotter.v1.aufs", "io.containerd.snapshotter.v1.btrfs",
                    "io.containerd.snapshotter.v1.devmapper", "io.containerd.snapshotter.v1.zfs"]
[grpc]
  address = "{self.socket}"
[debug]
  level = "warn"
[plugins."io.containerd.internal.v1.opt"]
  path = "{d}/containerd/opt"
[{cri}]
  sandbox_image = "{PAUSE_IMAGE}"
  restrict_oom_score_adj = true
  netns_mounts_under_state_dir = true
  disable_apparmor = true
  [{cri}.containerd]
    snapshotter = "overlayfs"
    default_runtime_name = "runc"
    [{cri}.containerd.runtimes.runc]
      runtime_type = "io.containerd.runc.v2"
      [{cri}.containerd.runtimes.runc.options]
        SystemdCgroup = false
        Root = "{d}/containerd/runc"
  [{cri}.cni]
    bin_dir = "{CNI_BIN}"
    conf_dir = "{d}/cni/net.d"
  [{cri}.registry]
    config_path = "{d}/containerd/certs.d"
"""
        )
        self._start("containerd", ["containerd", "--config", cfg])
        self._wait(lambda: self.ctr("version", check=False).returncode == 0, 30, "containerd")
        pause = d / "pause.tar"
        oci_archive(pause, {"/pause": ((KUBE_BIN / "pause").read_bytes(), 0o755)}, ["/pause"], PAUSE_IMAGE)
        self.load_image(pause, PAUSE_IMAGE)
        p = self.pki
        kubelet_cfg = d / "kubelet.yaml"
        kubelet_cfg.write_text(
            yaml.safe_dump(
                {
                    "apiVersion": "kubelet.config.k8s.io/v1beta1",
                    "kind": "KubeletConfiguration",
                    "address": GATEWAY,
                    "port": self.ports["kubelet"],
                    "readOnlyPort": 0,
                    "healthzBindAddress": "127.0.0.1",
                    "healthzPort": self.ports["kubelet_healthz"],
                    "tlsCertFile": str(p / "kubelet.crt"),
                    "tlsPrivateKeyFile": str(p / "kubelet.key"),
                    "authentication": {
                        "anonymous": {"enabled": False},
                        "webhook": {"enabled": False},
                        "x509": {"clientCAFile": str(p / "ca.crt")},
                    },
                    "authorization": {"mode": "AlwaysAllow"},
                    "cgroupDriver": "cgroupfs",
                    "failSwapOn": False,
                    "containerRuntimeEndpoint": f"unix://{self.socket}",
                    "podLogsDir": str(d / "pod-logs"),
                    "resolvConf": "",
                    "evictionHard": {
                        "memory.available": "100Mi",
                        "nodefs.available": "1%",
                        "imagefs.available": "1%",
                        "nodefs.inodesFree": "1%",
                    },
                    "imageGCHighThresholdPercent": 100,
                    "imageGCLowThresholdPercent": 99,
                }
            )
        )
        self._start(
            "kubelet",
            [
                KUBE_BIN / "kubelet",
                f"--config={kubelet_cfg}",
                f"--kubeconfig={d / 'kubelet.kubeconfig'}",
                f"--root-dir={d / 'kubelet'}",
                f"--cert-dir={d / 'kubelet' / 'pki'}",
                f"--node-ip={GATEWAY}",
                f"--hostname-override={NODE}",
                "--v=0",
            ],
        )

    def _node_ready(self):
        run = self.kubectl("get", "node", NODE, "-o", "json", check=False)
        if run.returncode != 0:
            return False
        return any(
            c["type"] == "Ready" and c["status"] == "True"
            for c in json.loads(run.stdout)["status"].get("conditions", [])
        )

    # --- use ------------------------------------------------------------

    def kubectl(self, *args, input=None, check=True, timeout=60):
        run = subprocess.run(
            [str(KUBE_BIN / "kubectl"), f"--kubeconfig={self.kubeconfig}", *map(str, args)],
            capture_output=True,
            text=True,
            input=input,
            timeout=timeout,
            stdin=None if input is not None else subprocess.DEVNULL,
        )
        if check and run.returncode != 0:
            raise ClusterError(
                f"kubectl {' '.join(map(str, args))}: {run.returncode}\n{run.stdout[-2000:]}{run.stderr[-2000:]}"
            )
        return run

    def json(self, *args):
        return json.loads(self.kubectl(*args, "-o", "json").stdout)

    def ctr(self, *args, check=True, timeout=300):
        run = subprocess.run(
            ["ctr", "--address", str(self.socket), "--namespace", "k8s.io", *map(str, args)],
            capture_output=True,
            text=True,
            timeout=timeout,
            stdin=subprocess.DEVNULL,
        )
        if check and run.returncode != 0:
            raise ClusterError(f"ctr {' '.join(map(str, args))}: {run.returncode}\n{run.stderr[-2000:]}")
        return run

    def load_image(self, archive, name):
        """Imports the OCI archive into the node's images as `name`."""
        self.ctr("images", "import", "--snapshotter", "overlayfs", archive)
        listed = self.ctr("images", "ls", "-q").stdout.split()
        if name not in listed:
            raise ClusterError(f"{archive} imported, but no image {name}: {listed}")

    # --- teardown -------------------------------------------------------

    def down(self):
        """Stops everything and restores the machine; returns what remains
        of the cluster outside its directory (empty when nothing)."""
        if self.pids.get("kube-apiserver") and _alive(self.pids["kube-apiserver"]):
            # Pods first, through the kubelet, so that it tears their
            # sandboxes down (networks, mounts) as it does on a real node.
            for kind in ("jobs", "pods"):
                self.kubectl(
                    "delete",
                    kind,
                    "--all",
                    "--all-namespaces",
                    "--grace-period=0",
                    "--force",
                    "--wait=false",
                    check=False,
                )
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and self.pids.get("kubelet") and _alive(self.pids["kubelet"]):
                if not self.ctr("tasks", "ls", "-q", check=False).stdout.split() and not any(
                    (self.dir / "containerd" / "state").glob("**/netns/*")
                ):
                    break
                time.sleep(0.5)
        for name in ("kubelet", "kube-scheduler", "kube-controller-manager"):
            self._stop(name)
        if self.pids.get("containerd") and _alive(self.pids["containerd"]):
            for task in self.ctr("tasks", "ls", "-q", check=False).stdout.split():
                self.ctr("tasks", "kill", "--signal", "SIGKILL", task, check=False)
                self.ctr("tasks", "delete", "--force", task, check=False)
            for c in self.ctr("containers", "ls", "-q", check=False).stdout.split():
                self.ctr("containers", "delete", c, check=False)
        for name in ("containerd", "kube-apiserver", "etcd"):
            self._stop(name)
        self._kill_leftovers()
        self._unmount()
        subprocess.run(["ip", "link", "delete", BRIDGE], capture_output=True, timeout=30)
        subprocess.run(["nft", "delete", "table", "inet", NFT_TABLE], capture_output=True, timeout=30)
        remains = []
        if self.snapshot:
            self.snapshot.restore()
            remains = self.snapshot.leftovers([str(self.dir), str(KUBE_BIN)])
        if self._lock:
            self._lock.close()
            self._lock = None
        return remains

    def _stop(self, name):
        pid = self.pids.get(name)
        if pid:
            stop_pid(pid)

    def _kill_leftovers(self):
        """The shims (their command lines name the cluster's socket) and any
        process still in the pods' cgroups."""
        from dbstress_testing.cluster_host import CGROUP_ROOT, processes_using

        for _ in range(3):
            pids = [pid for pid, _ in processes_using([str(self.dir), str(KUBE_BIN)])]
            for tasks in CGROUP_ROOT.glob("*/kubepods*/**/cgroup.procs"):
                try:
                    pids += [int(x) for x in tasks.read_text().split()]
                except OSError:
                    pass
            if not pids:
                return
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            time.sleep(0.5)

    def _unmount(self):
        """Every mount under the directory (the pods' volumes, the
        containers' roots, the network namespaces), innermost first."""
        for _ in range(3):
            with open("/proc/self/mountinfo") as f:
                points = [line.split()[4] for line in f]
            ours = [m for m in points if m.startswith(f"{self.dir}/") or m.startswith("/run/containerd/")]
            if not ours:
                return
            for m in sorted(set(ours), key=len, reverse=True):
                subprocess.run(["umount", "-l", m.encode().decode("unicode_escape")], capture_output=True, timeout=30)


def main(argv):
    """scripts/cluster.sh: up DIR | down DIR."""
    if len(argv) != 2 or argv[0] not in ("up", "down"):
        print("usage: cluster.py up|down DIR", file=sys.stderr)
        return 2
    c = Cluster(argv[1])
    if argv[0] == "up":
        missing = missing_tools()
        if missing:
            print("cluster: missing (run scripts/setup.sh): " + " ".join(missing), file=sys.stderr)
            return 1
        try:
            seconds = c.up()
        except ClusterError as e:
            print(f"cluster: {e}", file=sys.stderr)
            for line in c.down():
                print(f"cluster: left behind: {line}", file=sys.stderr)
            return 1
        print(f"cluster: node {NODE} Ready in {seconds:.1f} s")
        return 0
    remains = c.down()
    for line in remains:
        print(f"cluster: left behind: {line}", file=sys.stderr)
    return 1 if remains else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
