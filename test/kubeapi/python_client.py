# python3-kubernetes against the fake API server (KUBECONFIG set by
# fake_env.sh): typed reads and writes, a 404 as an ApiException, and a
# custom object.
import json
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
print("ok python3-kubernetes")
