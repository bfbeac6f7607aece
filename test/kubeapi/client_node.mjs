// @kubernetes/client-node against the fake API server (KUBECONFIG set by
// fake_env.sh): typed reads and writes, a 404 as an ApiException, a CRD
// and its objects through the custom-objects client, server-side apply
// through the generic object client, and a watch.
import * as k8s from '@kubernetes/client-node';
import assert from 'node:assert/strict';

const kc = new k8s.KubeConfig();
kc.loadFromDefault();
const core = kc.makeApiClient(k8s.CoreV1Api);

const nss = await core.listNamespace();
assert.deepEqual(nss.items.map((n) => n.metadata.name).sort(), ['default', 'kube-system']);
const node = await core.readNode({ name: 'node-1' });
assert.equal(node.metadata.name, 'node-1');
assert.ok(node.metadata.creationTimestamp instanceof Date);

const cm = await core.createNamespacedConfigMap({ namespace: 'default', body: { metadata: { name: 'c1', labels: { app: 'x' } }, data: { a: '1' } } });
assert.equal(cm.metadata.namespace, 'default');
const listed = await core.listNamespacedConfigMap({ namespace: 'default', labelSelector: 'app=x', limit: 1 });
assert.equal(listed.items.length, 1);
cm.data.a = '2';
const replaced = await core.replaceNamespacedConfigMap({ name: 'c1', namespace: 'default', body: cm });
assert.equal(replaced.data.a, '2');
await assert.rejects(core.replaceNamespacedConfigMap({ name: 'c1', namespace: 'default', body: cm }),
  (e) => e.code === 409 && /the object has been modified/.test(e.body));
await core.deleteNamespacedConfigMap({ name: 'c1', namespace: 'default' });
await assert.rejects(core.readNamespacedConfigMap({ name: 'c1', namespace: 'default' }),
  (e) => e.code === 404 && JSON.parse(e.body).message === 'configmaps "c1" not found');

const ext = kc.makeApiClient(k8s.ApiextensionsV1Api);
await ext.createCustomResourceDefinition({ body: {
  apiVersion: 'apiextensions.k8s.io/v1', kind: 'CustomResourceDefinition', metadata: { name: 'widgets.example.com' },
  spec: { group: 'example.com', scope: 'Namespaced', names: { plural: 'widgets', singular: 'widget', kind: 'Widget' }, versions: [{ name: 'v1', served: true, storage: true, schema: { openAPIV3Schema: { type: 'object' } } }] },
} });
const custom = kc.makeApiClient(k8s.CustomObjectsApi);
await custom.createNamespacedCustomObject({ group: 'example.com', version: 'v1', namespace: 'default', plural: 'widgets', body: { apiVersion: 'example.com/v1', kind: 'Widget', metadata: { name: 'w1' }, spec: { size: 3 } } });
const w = await custom.getNamespacedCustomObject({ group: 'example.com', version: 'v1', namespace: 'default', plural: 'widgets', name: 'w1' });
assert.equal(w.spec.size, 3);

const objects = k8s.KubernetesObjectApi.makeApiClient(kc);
const applied = await objects.patch({ apiVersion: 'v1', kind: 'ConfigMap', metadata: { name: 'c2', namespace: 'default' }, data: { b: '1' } },
  undefined, undefined, 'client-node', true, k8s.PatchStrategy.ServerSideApply);
assert.equal(applied.metadata.managedFields[0].manager, 'client-node');

// A watch reads the current objects, then each change.
const watch = new k8s.Watch(kc);
const seen = [];
let finish;
const finished = new Promise((r) => { finish = r; });
const ctl = await watch.watch('/api/v1/namespaces/default/configmaps', {}, (type, obj) => {
  seen.push(`${type} ${obj.metadata.name}`);
  if (seen.includes('ADDED w3')) finish();
}, () => finish());
await core.createNamespacedConfigMap({ namespace: 'default', body: { metadata: { name: 'w3' } } });
await finished;
ctl.abort();
assert.deepEqual(seen, ['ADDED c2', 'ADDED w3']);
console.log('ok client-node');
