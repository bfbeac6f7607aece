// The controllers of the fake's workloads, as far as clients can see them:
// a Deployment keeps one ReplicaSet per pod template (pod-template-hash
// label, revision annotation, controller owner reference), and a
// StatefulSet or DaemonSet one ControllerRevision per template. A template
// that returns to an earlier one moves that revision to the top, as the
// real controllers do on a rollback. Status is left to the tests, which
// step it through the status subresource. A paused Deployment makes no new
// ReplicaSet.
import { createHash } from 'node:crypto';

const RS = ['apps', 'replicasets'];
const CR = ['apps', 'controllerrevisions'];
const REVISION = 'deployment.kubernetes.io/revision';
// Annotations of a Deployment that its ReplicaSets do not copy.
const SKIP = new Set(['kubectl.kubernetes.io/last-applied-configuration', REVISION, 'deployment.kubernetes.io/revision-history',
  'deployment.kubernetes.io/desired-replicas', 'deployment.kubernetes.io/max-replicas', 'deprecated.deployment.rollback.to']);

// Sorted-key JSON, so equal templates compare equal; absent, null and
// empty members count as one.
function canon(v) {
  if (Array.isArray(v)) return `[${v.map(canon).join(',')}]`;
  if (v && typeof v === 'object') {
    const keys = Object.keys(v).sort().filter((k) => v[k] !== undefined && v[k] !== null && canon(v[k]) !== '{}' && canon(v[k]) !== '[]');
    return `{${keys.map((k) => `${JSON.stringify(k)}:${canon(v[k])}`).join(',')}}`;
  }
  return JSON.stringify(v);
}
function hashOf(template) {
  // The alphabet of the real controllers' hashes: no vowels, no 0, 1, 3.
  const abc = 'bcdfghjklmnpqrstvwxz2456789';
  const h = createHash('sha256').update(canon(template)).digest();
  let out = '';
  for (let i = 0; i < 10; i++) out += abc[h[i] % abc.length];
  return out;
}
function withoutLabel(template, key) {
  const t = structuredClone(template || {});
  if (t.metadata?.labels) {
    delete t.metadata.labels[key];
    if (!Object.keys(t.metadata.labels).length) delete t.metadata.labels;
  }
  return t;
}
function ownerRef(o) {
  return { apiVersion: o.apiVersion || 'apps/v1', kind: o.kind, name: o.metadata.name, uid: o.metadata.uid, controller: true, blockOwnerDeletion: true };
}
const ownedBy = (x, o) => (x.metadata.ownerReferences || []).some((r) => r.controller && r.uid === o.metadata.uid);

// The defaults the real server fills in on create.
export function workloadDefaults(plural, o) {
  const spec = (o.spec ??= {});
  if (plural === 'deployments') {
    spec.replicas ??= 1;
    spec.strategy ??= { type: 'RollingUpdate', rollingUpdate: { maxUnavailable: '25%', maxSurge: '25%' } };
    spec.revisionHistoryLimit ??= 10;
    spec.progressDeadlineSeconds ??= 600;
  } else if (plural === 'statefulsets') {
    spec.replicas ??= 1;
    spec.updateStrategy ??= { type: 'RollingUpdate', rollingUpdate: { partition: 0 } };
    spec.podManagementPolicy ??= 'OrderedReady';
    spec.revisionHistoryLimit ??= 10;
  } else if (plural === 'daemonsets') {
    spec.updateStrategy ??= { type: 'RollingUpdate', rollingUpdate: { maxUnavailable: 1, maxSurge: 0 } };
    spec.revisionHistoryLimit ??= 10;
  }
  return o;
}

// Brings the children of the workload stored at `k` in line with it.
// store: { get(k), put(k, o), list(prefix), keyOf(group, plural, ns, name), fresh(o) }.
export function reconcile(store, plural, o) {
  if (plural === 'deployments') return deployment(store, o);
  if (plural === 'statefulsets' || plural === 'daemonsets') return revisions(store, o);
}

function deployment(store, d) {
  if (d.spec?.paused) return;
  const ns = d.metadata.namespace;
  const template = withoutLabel(d.spec?.template, 'pod-template-hash');
  const owned = store.list(`${RS[0]}/${RS[1]}/${ns}/`).filter((rs) => ownedBy(rs, d));
  const rev = (rs) => Number(rs.metadata.annotations?.[REVISION] || 0);
  const max = Math.max(0, ...owned.map(rev));
  let cur = owned.find((rs) => canon(withoutLabel(rs.spec.template, 'pod-template-hash')) === canon(template));
  const annotations = Object.fromEntries(Object.entries(d.metadata.annotations || {}).filter(([a]) => !SKIP.has(a)));
  if (!cur) {
    const hash = hashOf(template);
    const t = structuredClone(template);
    t.metadata = { ...(t.metadata || {}), labels: { ...(t.metadata?.labels || {}), 'pod-template-hash': hash } };
    cur = {
      apiVersion: 'apps/v1', kind: 'ReplicaSet',
      metadata: { name: `${d.metadata.name}-${hash}`, namespace: ns, labels: t.metadata.labels,
        annotations: { ...annotations, 'deployment.kubernetes.io/desired-replicas': String(d.spec.replicas ?? 1), 'deployment.kubernetes.io/max-replicas': String(d.spec.replicas ?? 1), [REVISION]: String(max + 1) },
        ownerReferences: [ownerRef(d)] },
      spec: { replicas: d.spec.replicas ?? 1, selector: { matchLabels: { ...(d.spec.selector?.matchLabels || {}), 'pod-template-hash': hash } }, template: t },
      status: { replicas: 0 },
    };
    store.put(store.keyOf(RS[0], RS[1], ns, cur.metadata.name), store.fresh(cur));
  } else if (rev(cur) < max) {
    const next = structuredClone(cur);
    next.metadata.annotations = { ...annotations, ...Object.fromEntries(Object.entries(next.metadata.annotations || {}).filter(([a]) => a.startsWith('deployment.kubernetes.io/'))), [REVISION]: String(max + 1) };
    store.put(store.keyOf(RS[0], RS[1], ns, next.metadata.name), store.fresh(next));
    cur = next;
  }
  const want = cur.metadata.annotations[REVISION];
  if (d.metadata.annotations?.[REVISION] !== want) {
    d.metadata.annotations = { ...(d.metadata.annotations || {}), [REVISION]: want };
    store.put(store.keyOf('apps', 'deployments', ns, d.metadata.name), store.fresh(d));
  }
}

function revisions(store, o) {
  const ns = o.metadata.namespace;
  const template = structuredClone(o.spec?.template || {});
  const owned = store.list(`${CR[0]}/${CR[1]}/${ns}/`).filter((cr) => ownedBy(cr, o));
  const max = Math.max(0, ...owned.map((cr) => cr.revision || 0));
  const data = { spec: { template: { ...template, $patch: 'replace' } } };
  let cur = owned.find((cr) => canon(cr.data) === canon(data));
  if (!cur) {
    const hash = hashOf(template);
    cur = {
      apiVersion: 'apps/v1', kind: 'ControllerRevision',
      metadata: { name: `${o.metadata.name}-${hash}`, namespace: ns, labels: { ...(template.metadata?.labels || {}), 'controller-revision-hash': hash }, ownerReferences: [ownerRef(o)],
        ...(o.metadata.annotations?.['kubernetes.io/change-cause'] ? { annotations: { 'kubernetes.io/change-cause': o.metadata.annotations['kubernetes.io/change-cause'] } } : {}) },
      data, revision: max + 1,
    };
    store.put(store.keyOf(CR[0], CR[1], ns, cur.metadata.name), store.fresh(cur));
  } else if (cur.revision < max) {
    const next = { ...structuredClone(cur), revision: max + 1 };
    store.put(store.keyOf(CR[0], CR[1], ns, next.metadata.name), store.fresh(next));
  }
}
