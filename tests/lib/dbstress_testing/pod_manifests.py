"""The shipped Kubernetes manifests as podman 4.3 plays them.

podman 4.3 runs Pods, not Jobs, so job_pod makes a pod from the Job's
template as the Job controller does for one completion index. for_podman
then adapts that pod and its ConfigMap and Secret to what podman 4.3 does
differently from Kubernetes (see there). Names carry a suffix of the
caller's (as kustomize's nameSuffix would), because podman keeps ConfigMap
and Secret volumes as named volumes of the store, shared by every pod that
names them. Pure functions of the documents, but for manifests, which runs
the shipped render.py."""

import base64
import copy
import importlib.util
import random
import re
import string

import yaml

from dbstress_testing.kubernetes import K8S

INDEX_ANNOTATION = "batch.kubernetes.io/job-completion-index"


def load_render():
    spec = importlib.util.spec_from_file_location("k8s_render", K8S / "render.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.render


def substitute(text, pattern, value):
    out, n = re.subn(pattern, value, text)
    assert n == 1, f"{n} matches of {pattern!r} in the manifests"
    return out


def manifests(url, image, listen_addr, password, acks_path=None):
    """The shipped manifests for one instance, edited as a user's sed would:
    the server's url, the image, the metrics address and the password, and
    with acks_path the record of acknowledged writes turned on. The
    template's use_auth is turned off: mongo-java-server and the scripted
    server have no users. Returns {kind: document}."""
    text = load_render()(1, image=image)
    text = substitute(text, r'"url": "[^"]*"', f'"url": "{url}"')
    text = substitute(text, r'"listen_addr": "[^"]*"', f'"listen_addr": "{listen_addr}"')
    text = substitute(text, r'"use_auth": true', '"use_auth": false')
    text = substitute(text, r"(?m)^(  password: ).*$", rf"\g<1>{password}")
    if acks_path:
        text = substitute(text, r'(?m)^( *)"metrics_cfg": \{', rf'\1"acks_cfg": {{ "path": "{acks_path}" }},\n\g<0>')
    return {d["kind"]: d for d in yaml.safe_load_all(text)}


def name_suffix():
    """Five random letters and digits, as the Job controller's pod names end."""
    return "".join(random.choices(string.ascii_lowercase + string.digits, k=5))


def job_pod(job, index, suffix):
    """The pod the Job controller makes for completion index `index` of an
    Indexed Job: the template with the index in an annotation and a label,
    JOB_COMPLETION_INDEX taken from the annotation, the job-name label, and
    the name <job>-<index>-<suffix>."""
    assert job["spec"]["completionMode"] == "Indexed"
    tmpl = copy.deepcopy(job["spec"]["template"])
    md = tmpl.setdefault("metadata", {})
    md["name"] = f"{job['metadata']['name']}-{index}-{suffix}"
    md.setdefault("annotations", {})[INDEX_ANNOTATION] = str(index)
    md.setdefault("labels", {}).update({"job-name": job["metadata"]["name"], INDEX_ANNOTATION: str(index)})
    for c in tmpl["spec"]["containers"]:
        c.setdefault("env", []).append(
            {
                "name": "JOB_COMPLETION_INDEX",
                "valueFrom": {"fieldRef": {"fieldPath": f"metadata.annotations['{INDEX_ANNOTATION}']"}},
            }
        )
    return {"apiVersion": "v1", "kind": "Pod", **tmpl}


def for_podman(pod, configmap, secret, suffix):
    """The pod, its ConfigMap and its Secret as podman 4.3 can run them with
    the meaning they have in Kubernetes:

    - the ConfigMap and Secret are named with `suffix`, and the pod's
      volumes refer to them so;
    - each emptyDir gets a name of this pod's own: podman makes it a volume
      named after the pod's volume, which every pod naming a volume alike
      would share;
    - the containers' ports are dropped: podman publishes each containerPort
      on the host, which the host's network refuses (in Kubernetes a
      containerPort alone publishes nothing);
    - the Secret volume says optional: false, its default: podman reads the
      field without looking whether it is there;
    - the Secret's stringData is given as data, base64, as the API server
      stores it: podman reads data alone, and mounts its values as they
      are written, base64 included.

    Returns (pod, configmap, secret), copies."""
    pod, configmap, secret = copy.deepcopy(pod), copy.deepcopy(configmap), copy.deepcopy(secret)
    cm_name, secret_name = configmap["metadata"]["name"], secret["metadata"]["name"]
    configmap["metadata"]["name"] = f"{cm_name}-{suffix}"
    secret["metadata"]["name"] = f"{secret_name}-{suffix}"
    if "stringData" in secret:
        secret.setdefault("data", {}).update(
            {k: base64.b64encode(v.encode()).decode() for k, v in secret.pop("stringData").items()}
        )
    renamed = {}
    for v in pod["spec"]["volumes"]:
        if "configMap" in v and v["configMap"]["name"] == cm_name:
            v["configMap"]["name"] = configmap["metadata"]["name"]
        if "secret" in v and v["secret"]["secretName"] == secret_name:
            v["secret"]["secretName"] = secret["metadata"]["name"]
            v["secret"].setdefault("optional", False)
        if "emptyDir" in v:
            renamed[v["name"]] = v["name"] = f"{v['name']}-{pod['metadata']['name']}"
    for c in pod["spec"]["containers"]:
        c.pop("ports", None)
        for m in c.get("volumeMounts", []):
            m["name"] = renamed.get(m["name"], m["name"])
    return pod, configmap, secret


def container_name(pod, index=0):
    """podman's name of a pod's container: <pod>-<container>."""
    return f"{pod['metadata']['name']}-{pod['spec']['containers'][index]['name']}"
