# python3-kubernetes against the fake API server (KUBECONFIG set by
# fake_env.sh): typed reads and writes, a 404 as an ApiException, a custom
# object, and the workloads' ReplicaSets and ControllerRevisions, events and
# access reviews checked against kubectl's reading of the same state.
# Arguments: the fake's admin token and address (to set access rules).
import json
import subprocess
import sys

from kubernetes import client, config
from kubernetes.client.rest import ApiException

config.load_kube_config()
core = client.CoreV1Api()
names = sorted(n.metadata.name for n in core.list_namespace().items)
assert names == ["default", "kube-system"], names
node = core.read_node("node-1")
assert node.metadata.name == "node-1"
assert node.metadata.creation_timestamp.tzinfo is not None

body = client.V1ConfigMap(metadata=client.V1ObjectMeta(name="c1", labels={"app": "x"}), data={"a": "1"})
cm = core.create_namespaced_config_map("default", body)
assert cm.metadata.namespace == "default"
page = core.list_namespaced_config_map("default", label_selector="app=x", limit=1)
assert len(page.items) == 1
cm.data["a"] = "2"
assert core.replace_namespaced_config_map("c1", "default", cm).data["a"] == "2"
try:
    core.replace_namespaced_config_map("c1", "default", cm)
    sys.exit("stale replace accepted")
except ApiException as e:
    assert e.status == 409, e.status
core.delete_namespaced_config_map("c1", "default")
try:
    core.read_namespaced_config_map("c1", "default")
    sys.exit("deleted object read")
except ApiException as e:
    assert e.status == 404 and json.loads(e.body)["message"] == 'configmaps "c1" not found', e.body

ext = client.ApiextensionsV1Api()
ext.create_custom_resource_definition({
    "apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
    "metadata": {"name": "widgets.example.com"},
    "spec": {"group": "example.com", "scope": "Namespaced",
             "names": {"plural": "widgets", "singular": "widget", "kind": "Widget"},
             "versions": [{"name": "v1", "served": True, "storage": True,
                           "schema": {"openAPIV3Schema": {"type": "object"}}}]}})
custom = client.CustomObjectsApi()
custom.create_namespaced_custom_object("example.com", "v1", "default", "widgets", {
    "apiVersion": "example.com/v1", "kind": "Widget", "metadata": {"name": "w1"}, "spec": {"size": 3}})
w = custom.get_namespaced_custom_object("example.com", "v1", "default", "widgets", "w1")
assert w["spec"]["size"] == 3, w

# The workload controllers' objects, events and access reviews read as
# kubectl reads them.
def kubectl(*args):
    return json.loads(subprocess.run(["kubectl", *args, "-o", "json"], check=True, capture_output=True, text=True).stdout)


apps = client.AppsV1Api()
template = {"metadata": {"labels": {"app": "web"}}, "spec": {"containers": [{"name": "web", "image": "nginx:1"}]}}
apps.create_namespaced_deployment("default", {
    "apiVersion": "apps/v1", "kind": "Deployment", "metadata": {"name": "web"},
    "spec": {"replicas": 2, "selector": {"matchLabels": {"app": "web"}}, "template": template}})
apps.patch_namespaced_deployment("web", "default", {"spec": {"template": {"spec": {"containers": [{"name": "web", "image": "nginx:2"}]}}}})
rs = apps.list_namespaced_replica_set("default").items
theirs = kubectl("get", "replicasets", "-n", "default")["items"]
assert len(rs) == 2, rs
assert sorted((r.metadata.name, r.metadata.annotations["deployment.kubernetes.io/revision"], r.spec.template.spec.containers[0].image,
               r.metadata.owner_references[0].name, r.metadata.owner_references[0].controller) for r in rs) == \
    sorted((r["metadata"]["name"], r["metadata"]["annotations"]["deployment.kubernetes.io/revision"], r["spec"]["template"]["spec"]["containers"][0]["image"],
            r["metadata"]["ownerReferences"][0]["name"], r["metadata"]["ownerReferences"][0]["controller"]) for r in theirs), (rs, theirs)
assert {r.metadata.annotations["deployment.kubernetes.io/revision"] for r in rs} == {"1", "2"}

apps.create_namespaced_stateful_set("default", {
    "apiVersion": "apps/v1", "kind": "StatefulSet", "metadata": {"name": "db"},
    "spec": {"serviceName": "db", "selector": {"matchLabels": {"app": "web"}}, "template": template}})
crs = apps.list_namespaced_controller_revision("default").items
theirs = kubectl("get", "controllerrevisions", "-n", "default")["items"]
assert [(c.metadata.name, c.revision, c.metadata.owner_references[0].kind) for c in crs] == \
    [(c["metadata"]["name"], c["revision"], c["metadata"]["ownerReferences"][0]["kind"]) for c in theirs], (crs, theirs)
assert crs and crs[0].data["spec"]["template"]["spec"]["containers"][0]["image"] == "nginx:1", crs[0].data

pod_uid = "0b5c7d1e-0000-4000-8000-000000000001"
core.create_namespaced_event("default", client.CoreV1Event(
    metadata=client.V1ObjectMeta(name="web.1"), type="Warning", reason="BackOff", message="back-off restarting", count=4,
    involved_object=client.V1ObjectReference(kind="Pod", name="web-0", namespace="default", uid=pod_uid, api_version="v1"),
    source=client.V1EventSource(component="kubelet"), last_timestamp="2025-03-04T10:00:00Z"))
core.create_namespaced_event("default", client.CoreV1Event(
    metadata=client.V1ObjectMeta(name="other.1"), type="Normal", reason="Pulled", message="pulled",
    involved_object=client.V1ObjectReference(kind="Pod", name="other", namespace="default", uid="u2", api_version="v1")))
mine = core.list_namespaced_event("default", field_selector=f"involvedObject.uid={pod_uid}").items
theirs = kubectl("events", "-n", "default", "--for", "pod/web-0")["items"]
assert len(mine) == 1, mine
assert [(e.metadata.name, e.reason, e.count, e.last_timestamp.isoformat()) for e in mine] == \
    [(e["metadata"]["name"], e["reason"], e["count"], e["lastTimestamp"].replace("Z", "+00:00")) for e in theirs], (mine, theirs)

authz = client.AuthorizationV1Api()
def can(verb, resource, group="", namespace=None, name=None):
    review = authz.create_self_subject_access_review(client.V1SelfSubjectAccessReview(spec=client.V1SelfSubjectAccessReviewSpec(
        resource_attributes=client.V1ResourceAttributes(verb=verb, resource=resource, group=group, namespace=namespace, name=name))))
    return review.status.allowed, review.status.reason
assert can("delete", "nodes")[0] is True
rules = {"reason": "no rule", "rules": [{"verbs": ["get"], "apiGroups": ["apps"], "resources": ["deployments"], "namespaces": ["prod"]}]}
subprocess.run(["curl", "-sfk", "-o", "/dev/null", "-H", f"X-Fake-Admin: {sys.argv[1]}", "-X", "POST", "-d", json.dumps(rules),
                f"{sys.argv[2]}/__admin/access"], check=True)
for verb, resource, group, ns in [("get", "deployments", "apps", "prod"), ("get", "deployments", "apps", "dev"), ("list", "deployments", "apps", "prod")]:
    said = subprocess.run(["kubectl", "auth", "can-i", verb, f"{resource}.{group}", "-n", ns], capture_output=True, text=True).stdout.strip()
    allowed, reason = can(verb, resource, group, ns)
    assert said == ("yes" if allowed else f"no - {reason}"), (verb, ns, said, allowed, reason)
print("ok python3-kubernetes")
