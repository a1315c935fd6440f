"""The Kubernetes Job's pods run by podman (kube play) from the image that
image_build.Buildah built, for a test: PlayedPods plays them against a
server and removes them after it (pod_init finds the dbstress of one of
them, under its init).

The parts are modules of their own: podman on the image's store (podman),
the manifests as podman plays them (pod_manifests), and what the kernel
holds a container's process to (cgroups); their names are offered here as
well, for the tests that take them from this module."""

from pathlib import Path

from dbstress_testing.cgroups import MemoryCgroup, cpu_limit, mount_options, oom_kills
from dbstress_testing.image_build import TAG
from dbstress_testing.pod_manifests import (
    INDEX_ANNOTATION,
    container_name,
    for_podman,
    job_pod,
    load_render,
    manifests,
    name_suffix,
    substitute,
)
from dbstress_testing.podman import CONTAINERS_CONF, Podman
from dbstress_testing.waiting import wait_until

__all__ = [
    "CONTAINERS_CONF",
    "INDEX_ANNOTATION",
    "MemoryCgroup",
    "PlayedPods",
    "Podman",
    "container_name",
    "cpu_limit",
    "for_podman",
    "job_pod",
    "load_render",
    "manifests",
    "mount_options",
    "name_suffix",
    "oom_kills",
    "substitute",
    "wait_until",
]


class PlayedPods:
    """The pods a test plays against `server` (anything with uri()), each
    with its ConfigMap, Secret and volumes; close() removes them all and
    keeps their logs in `workdir`."""

    def __init__(self, podman, server, workdir, password):
        self.podman, self.server, self.workdir, self.password = podman, server, Path(workdir), password
        self.played = []  # (pod, configmap, secret)

    def play(self, index, port, memory=None, acks_path=None):
        """Plays the Job's pod for completion index `index`, its metrics on
        127.0.0.1:port; `memory` replaces its memory limit (and request).
        Returns (pod, podman's container name)."""
        m = manifests(self.server.uri(), TAG, f"127.0.0.1:{port}", self.password, acks_path)
        suffix = name_suffix()
        pod = job_pod(m["Job"], index, suffix)
        if memory:
            res = pod["spec"]["containers"][0]["resources"]
            res["limits"]["memory"] = res["requests"]["memory"] = memory
        pod, configmap, secret = for_podman(pod, m["ConfigMap"], m["Secret"], suffix)
        self.played.append((pod, configmap, secret))
        name = pod["metadata"]["name"]
        self.podman.play([secret], self.workdir / f"{name}-secret.yaml")
        self.podman.play([configmap, pod], self.workdir / f"{name}.yaml")
        return pod, container_name(pod)

    def close(self):
        if not self.played:
            return
        for pod, _, _ in self.played:
            (self.workdir / f"{pod['metadata']['name']}.log").write_text(self.podman.logs(container_name(pod)))
        self.podman(
            "pod", "rm", "--force", "--time", "0", *(p["metadata"]["name"] for p, _, _ in self.played), check=False
        )
        self.podman(
            "volume", "rm", "--force", *(d["metadata"]["name"] for _, c, s in self.played for d in (c, s)), check=False
        )
        self.podman("secret", "rm", *(s["metadata"]["name"] for _, _, s in self.played), check=False)
