// The fake Kubernetes API server of the tests: HTTPS on 127.0.0.1 (a free
// port) with a test CA made at start; users by client certificate (CN) or
// bearer token; discovery of the built-in kinds it keeps and of every
// CustomResourceDefinition created; an object store with resourceVersion,
// uid, generation and creationTimestamp; Status errors worded as the real
// server words them; label selectors, limit/continue; resourceVersion
// preconditions; server-side apply with managedFields, conflicts and force;
// dryRun=All; a request log and fault switches under /__admin.
//
//   node server.mjs --state DIR    (writes DIR/ready.json when listening)
import { execFileSync } from 'node:child_process';
import { randomBytes, randomUUID } from 'node:crypto';
import { mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { join, resolve } from 'node:path';
import { decodeObject } from './protobuf.mjs';
import { attachStreams, updateEphemeral } from './streams.mjs';

import { reconcile, workloadDefaults } from './workloads.mjs';

const args = process.argv.slice(2);
const dir = resolve(args[args.indexOf('--state') + 1] || '.');
mkdirSync(dir, { recursive: true });
const p = (f) => join(dir, f);

function openssl(a) { execFileSync('openssl', a, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] }); }
function makeCerts() {
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  openssl(['req', '-x509', ...ec, '-keyout', p('ca.key'), '-out', p('ca.pem'), '-days', '2', '-subj', '/CN=kubeapi test CA']);
  writeFileSync(p('server.ext'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\n');
  openssl(['req', ...ec, '-keyout', p('server.key'), '-out', p('server.csr'), '-subj', '/CN=kube-apiserver']);
  openssl(['x509', '-req', '-in', p('server.csr'), '-CA', p('ca.pem'), '-CAkey', p('ca.key'), '-CAcreateserial', '-days', '2', '-extfile', p('server.ext'), '-out', p('server.pem')]);
  openssl(['req', ...ec, '-keyout', p('client.key'), '-out', p('client.csr'), '-subj', '/O=system:masters/CN=cert-user']);
  openssl(['x509', '-req', '-in', p('client.csr'), '-CA', p('ca.pem'), '-CAkey', p('ca.key'), '-CAcreateserial', '-days', '2', '-out', p('client.pem')]);
}
makeCerts();

const adminToken = randomBytes(16).toString('hex');
// Bearer tokens and the users they stand for.
const tokens = new Map([['admin-token', 'token-user'], ['exec-token', 'exec-user']]);

// Built-in resources: [group, version, plural, singular, kind, namespaced, shortNames, verbs].
const ALL = ['create', 'delete', 'get', 'list', 'patch', 'update'];
const BUILTIN = [
  ['', 'v1', 'namespaces', 'namespace', 'Namespace', false, ['ns']],
  ['', 'v1', 'pods', 'pod', 'Pod', true, ['po']],
  ['', 'v1', 'configmaps', 'configmap', 'ConfigMap', true, ['cm']],
  ['', 'v1', 'secrets', 'secret', 'Secret', true, []],
  ['', 'v1', 'services', 'service', 'Service', true, ['svc']],
  ['', 'v1', 'nodes', 'node', 'Node', false, ['no']],
  ['', 'v1', 'events', 'event', 'Event', true, ['ev']],
  ['', 'v1', 'serviceaccounts', 'serviceaccount', 'ServiceAccount', true, ['sa']],
  ['', 'v1', 'persistentvolumeclaims', 'persistentvolumeclaim', 'PersistentVolumeClaim', true, ['pvc']],
  ['', 'v1', 'resourcequotas', 'resourcequota', 'ResourceQuota', true, ['quota']],
  ['', 'v1', 'limitranges', 'limitrange', 'LimitRange', true, ['limits']],
  ['apps', 'v1', 'deployments', 'deployment', 'Deployment', true, ['deploy']],
  ['apps', 'v1', 'daemonsets', 'daemonset', 'DaemonSet', true, ['ds']],
  ['policy', 'v1', 'poddisruptionbudgets', 'poddisruptionbudget', 'PodDisruptionBudget', true, ['pdb']],
  ['apiextensions.k8s.io', 'v1', 'customresourcedefinitions', 'customresourcedefinition', 'CustomResourceDefinition', false, ['crd', 'crds']],
  ['apps', 'v1', 'replicasets', 'replicaset', 'ReplicaSet', true, ['rs']],
  ['apps', 'v1', 'statefulsets', 'statefulset', 'StatefulSet', true, ['sts']],
  ['apps', 'v1', 'controllerrevisions', 'controllerrevision', 'ControllerRevision', true, []],
  ['batch', 'v1', 'jobs', 'job', 'Job', true, []],
  ['batch', 'v1', 'cronjobs', 'cronjob', 'CronJob', true, ['cj']],
  ['events.k8s.io', 'v1', 'events', 'event', 'Event', true, ['ev']],
  ['networking.k8s.io', 'v1', 'ingresses', 'ingress', 'Ingress', true, ['ing']],
  ['authorization.k8s.io', 'v1', 'selfsubjectaccessreviews', 'selfsubjectaccessreview', 'SelfSubjectAccessReview', false, [], ['create']],
].map(([group, version, plural, singular, kind, namespaced, shortNames, verbs]) => ({ group, version, plural, singular, kind, namespaced, shortNames, verbs }));

const NAMESPACE_FINALIZE_MS = 300;
let state;
function reset() {
  closeWatches();
  state = { rv: 1, objects: new Map(), log: [], faults: [], crds: [], metrics: 'on', events: [], compactedRV: 0, logs: new Map(), access: null };
  for (const ns of ['default', 'kube-system']) {
    put(keyOf(BUILTIN[0], '', ns), meta({ apiVersion: 'v1', kind: 'Namespace', metadata: { name: ns }, spec: { finalizers: ['kubernetes'] }, status: { phase: 'Active' } }));
  }
  put(keyOf(BUILTIN[5], '', 'node-1'), meta(seedNode('node-1', { 'kubernetes.io/hostname': 'node-1' })));
  put(keyOf(BUILTIN[5], '', 'node-2'), meta(seedNode('node-2')));
}
// Nodes as a kubelet reports them: node-1 ready with labels, node-2 bare
// (no labels, no pods figure) and not ready.
function seedNode(name, labels) {
  const ready = !!labels;
  const t = '2025-03-04T10:15:00Z';
  return {
    apiVersion: 'v1', kind: 'Node', metadata: { name, ...(labels ? { labels } : {}), creationTimestamp: t },
    spec: { podCIDR: '10.244.0.0/24' },
    status: {
      capacity: ready ? { cpu: '4', memory: '16301468Ki', pods: '110', 'ephemeral-storage': '102400Mi' } : { cpu: '2', memory: '4Gi' },
      allocatable: ready ? { cpu: '3800m', memory: '15189404Ki', pods: '110' } : { cpu: '2', memory: '3Gi' },
      conditions: [
        { type: 'MemoryPressure', status: 'False', reason: 'KubeletHasSufficientMemory', message: 'kubelet has sufficient memory available', lastHeartbeatTime: t, lastTransitionTime: t },
        { type: 'Ready', status: ready ? 'True' : 'Unknown', reason: ready ? 'KubeletReady' : 'NodeStatusUnknown', ...(ready ? { message: 'kubelet is posting ready status' } : {}), lastHeartbeatTime: t, lastTransitionTime: t },
      ],
      addresses: [{ type: 'InternalIP', address: ready ? '10.0.0.1' : '10.0.0.2' }, { type: 'Hostname', address: name }],
      nodeInfo: { machineID: 'm', systemUUID: 'u', bootID: 'b', kernelVersion: '6.1.0-18-amd64', osImage: 'Debian GNU/Linux 12 (bookworm)', containerRuntimeVersion: 'containerd://1.7.13', kubeletVersion: 'v1.30.0', kubeProxyVersion: 'v1.30.0', operatingSystem: 'linux', architecture: 'amd64' },
    },
  };
}

// metrics.k8s.io: "on", "off" (not served) or "503" (served, failing).
function metricsResources() {
  return [
    { group: 'metrics.k8s.io', version: 'v1beta1', plural: 'nodes', singular: '', kind: 'NodeMetrics', namespaced: false, shortNames: [], verbs: ['get', 'list'] },
    { group: 'metrics.k8s.io', version: 'v1beta1', plural: 'pods', singular: '', kind: 'PodMetrics', namespaced: true, shortNames: [], verbs: ['get', 'list'] },
  ];
}
const METRICS_TIME = '2025-03-04T12:00:00Z';
function nodeMetrics(o) {
  const n = Number(o.metadata.name.replace(/\D/g, '') || 1);
  return { metadata: { name: o.metadata.name, creationTimestamp: METRICS_TIME, ...(o.metadata.labels ? { labels: o.metadata.labels } : {}) }, timestamp: METRICS_TIME, window: '10.062s', usage: { cpu: `${250 * n}m`, memory: `${1024 * n}Mi` } };
}
function podMetrics(o) {
  return { metadata: { name: o.metadata.name, namespace: o.metadata.namespace, creationTimestamp: METRICS_TIME, ...(o.metadata.labels ? { labels: o.metadata.labels } : {}) }, timestamp: METRICS_TIME, window: '15.003s', containers: (o.spec?.containers || []).map((c, i) => ({ name: c.name, usage: { cpu: `${5 * (i + 1)}m`, memory: `${10 * (i + 1)}Mi` } })) };
}
function metricsAPI(rest, method) {
  if (state.metrics === '503') return status(503, 'ServiceUnavailable', 'the server is currently unable to handle the request');
  if (method !== 'GET') return status(405, 'MethodNotAllowed', 'the server does not allow this method on the requested resource');
  if (!rest.length) return { code: 200, body: { kind: 'APIResourceList', apiVersion: 'v1', groupVersion: 'metrics.k8s.io/v1beta1', resources: metricsResources().map((r) => ({ name: r.plural, singularName: '', namespaced: r.namespaced, kind: r.kind, verbs: r.verbs })) } };
  let ns = '';
  if (rest[0] === 'namespaces' && rest.length >= 3) { ns = rest[1]; rest = rest.slice(2); }
  const [plural, name] = rest;
  const list = (kind, items) => ({ code: 200, body: { kind: `${kind}List`, apiVersion: 'metrics.k8s.io/v1beta1', metadata: {}, items } });
  const one = (kind, o) => ({ code: 200, body: { kind, apiVersion: 'metrics.k8s.io/v1beta1', ...o } });
  if (plural === 'nodes' && !ns && rest.length <= 2) {
    const nodes = [...state.objects.entries()].filter(([k]) => k.startsWith('/nodes/')).map(([, o]) => o);
    if (!name) return list('NodeMetrics', nodes.map(nodeMetrics));
    const n = nodes.find((o) => o.metadata.name === name);
    return n ? one('NodeMetrics', nodeMetrics(n)) : status(404, 'NotFound', `nodemetrics.metrics.k8s.io "${name}" not found`, { name, group: 'metrics.k8s.io', kind: 'nodes' });
  }
  if (plural === 'pods' && rest.length <= 2) {
    const pods = [...state.objects.entries()].filter(([k]) => k.startsWith(`/pods/${ns ? ns + '/' : ''}`)).map(([, o]) => o);
    if (!name) return list('PodMetrics', pods.map(podMetrics));
    const p0 = pods.find((o) => o.metadata.name === name);
    return p0 ? one('PodMetrics', podMetrics(p0)) : status(404, 'NotFound', `podmetrics.metrics.k8s.io "${ns}/${name}" not found`, { name, group: 'metrics.k8s.io', kind: 'pods' });
  }
  return status(404, 'NotFound', 'the server could not find the requested resource');
}

function resources() { return [...BUILTIN, ...state.crds]; }
function keyOf(r, ns, name) { return `${r.group}/${r.plural}/${r.namespaced ? ns : ''}/${name}`; }
function put(k, o) {
  const type = state.objects.has(k) ? 'MODIFIED' : 'ADDED';
  state.objects.set(k, o);
  emit(type, k, o);
  const [, plural] = k.split('/');
  reconcile(controllerStore, plural, o);
  return o;
}
// What the workload controllers of workloads.mjs may touch.
const controllerStore = {
  put: (k, o) => put(k, o),
  fresh: (o) => meta(o),
  list: (prefix) => [...state.objects.entries()].filter(([k]) => k.startsWith(prefix)).map(([, o]) => o),
  keyOf: (group, plural, ns, name) => `${group}/${plural}/${ns}/${name}`,
};
function del(k) {
  const cur = state.objects.get(k);
  if (!cur) return;
  state.objects.delete(k);
  const o = structuredClone(cur);
  o.metadata.resourceVersion = String(++state.rv);
  emit('DELETED', k, o);
}

// Watches: every change of the store is an event, kept for replay from a
// resourceVersion and offered to each open watch whose resource,
// namespace and selectors it matches.
const watchers = new Set();
function emit(type, k, o) {
  state.events.push({ rv: Number(o.metadata.resourceVersion), type, k, o: structuredClone(o) });
  if (state.events.length > 2000) state.events.shift();
  for (const w of watchers) w.offer(type, k, o);
}
function startWatch(r, ns, q) {
  const prefix = `${r.group}/${r.plural}/${r.namespaced && ns ? ns + '/' : ''}`;
  const fs = fieldMatcher(q.get('fieldSelector'), r);
  if (fs.error) return status(400, 'BadRequest', fs.error);
  const want = (k, o) => k.startsWith(prefix) && matches(q.get('labelSelector'), o.metadata.labels) && fs.match(o);
  const rv = q.get('resourceVersion');
  return {
    code: 200,
    watch: (res) => {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.flushHeaders();
      const line = (type, object) => res.write(JSON.stringify({ type, object }) + '\n');
      if (rv && rv !== '0') {
        const n = Number(rv);
        if (!(n >= state.compactedRV)) {
          line('ERROR', status(410, 'Expired', `too old resource version: ${rv} (${state.compactedRV})`).body);
          res.end();
          return;
        }
        for (const e of state.events) if (e.rv > n && want(e.k, e.o)) line(e.type, e.o);
      } else {
        const current = [...state.objects.entries()].filter(([k, o]) => want(k, o));
        current.sort(([a], [b]) => a.localeCompare(b));
        for (const [, o] of current) line('ADDED', o);
      }
      const w = { offer: (type, k, o) => { if (want(k, o)) line(type, o); }, close: () => { watchers.delete(w); res.end(); } };
      watchers.add(w);
      res.on('close', () => watchers.delete(w));
    },
  };
}
function closeWatches() { for (const w of [...watchers]) w.close(); }

// Strategic merge as the built-in kinds declare it: lists of objects with
// a merge key merge by that key (containers, ports, env, volumes,
// conditions by type; taints and tolerations have none and are replaced), "$patch": "delete" / "replace"
// inside a map or a list item, "$retainKeys" ignored, other lists replaced.
const MERGE_KEYS = { containers: 'name', initContainers: 'name', ephemeralContainers: 'name', env: 'name', volumes: 'name', volumeMounts: 'mountPath', ports: 'containerPort', conditions: 'type', imagePullSecrets: 'name', addresses: 'type' };
function strategicPatch(r, target, patch) {
  const merge = (t, p, key) => {
    if (p === null || typeof p !== 'object' || Array.isArray(p)) {
      if (Array.isArray(p) && Array.isArray(t) && MERGE_KEYS[key]) return mergeList(t, p, key);
      return p;
    }
    if (p.$patch === 'replace') { const { $patch, ...rest } = p; return rest; }
    if (p.$patch === 'delete') return undefined;
    const out = t && typeof t === 'object' && !Array.isArray(t) ? { ...t } : {};
    for (const [k, v] of Object.entries(p)) {
      if (k === '$retainKeys' || k.startsWith('$setElementOrder/')) continue;
      if (v === null) { delete out[k]; continue; }
      const m = merge(out[k], v, k);
      if (m === undefined) delete out[k]; else out[k] = m;
    }
    return out;
  };
  // The list as the machinery orders it: items of the patch in patch
  // order and items only on the server in server order, interleaved by
  // their place in [new items of the patch, then the server's items].
  const mergeList = (t, p, key) => {
    const mk = key === 'ports' && r.plural === 'services' ? 'port' : MERGE_KEYS[key];
    if (p.some((e) => e && e.$patch === 'replace')) return p.filter((e) => !(e && e.$patch === 'replace'));
    const deleted = p.filter((e) => e && e.$patch === 'delete').map((e) => e[mk]);
    const original = t.filter((x) => !(x && deleted.includes(x[mk])));
    const items = p.filter((e) => e && typeof e === 'object' && e.$patch !== 'delete');
    const has = (list, k) => list.some((x) => x && x[mk] === k);
    const left = items.map((e) => { const cur = original.find((x) => x && x[mk] === e[mk]); return merge(cur ? structuredClone(cur) : {}, e, ''); });
    const right = original.filter((x) => !(x && has(items, x[mk])));
    const order = [...items.filter((e) => !has(original, e[mk])).map((e) => e[mk]), ...original.map((x) => x && x[mk])];
    const out = [];
    let i = 0, j = 0;
    while (i < left.length || j < right.length) {
      if (i >= left.length) { out.push(right[j++]); continue; }
      if (j >= right.length) { out.push(left[i++]); continue; }
      const li = order.indexOf(left[i][mk]), ri = order.indexOf(right[j] && right[j][mk]);
      if (li >= 0 && ri >= 0 && li < ri) out.push(left[i++]); else out.push(right[j++]);
    }
    return out;
  };
  return merge(target, patch, '');
}

// RFC 7386.
function mergePatch(target, patch) {
  if (patch === null || typeof patch !== 'object' || Array.isArray(patch)) return patch;
  const out = target && typeof target === 'object' && !Array.isArray(target) ? { ...target } : {};
  for (const [k, v] of Object.entries(patch)) {
    if (v === null) delete out[k];
    else out[k] = mergePatch(out[k], v);
  }
  return out;
}
// RFC 6902, with the pointer escapes ~0 and ~1.
function jsonPatch(doc, ops) {
  if (!Array.isArray(ops)) throw new Error('json patch: not a list of operations');
  const split = (p) => p.split('/').slice(1).map((t) => t.replace(/~1/g, '/').replace(/~0/g, '~'));
  const parentOf = (root, path) => {
    const parts = split(path);
    const last = parts.pop();
    let node = root;
    for (const part of parts) {
      if (node === null || typeof node !== 'object' || !(part in node)) throw new Error(`json patch: missing path ${path}`);
      node = node[part];
    }
    return [node, last];
  };
  const get = (root, path) => { const [p, k] = parentOf(root, path); if (!(k in p)) throw new Error(`json patch: missing path ${path}`); return p[k]; };
  const add = (root, path, value) => {
    const [p, k] = parentOf(root, path);
    if (Array.isArray(p)) { const i = k === '-' ? p.length : Number(k); if (!(i >= 0 && i <= p.length)) throw new Error('json patch: index out of range'); p.splice(i, 0, value); }
    else p[k] = value;
  };
  const remove = (root, path) => {
    const [p, k] = parentOf(root, path);
    if (!(k in p)) throw new Error(`json patch: missing path ${path}`);
    if (Array.isArray(p)) p.splice(Number(k), 1); else delete p[k];
  };
  const root = structuredClone(doc);
  for (const op of ops) {
    switch (op.op) {
      case 'add': add(root, op.path, op.value); break;
      case 'remove': remove(root, op.path); break;
      case 'replace': remove(root, op.path); add(root, op.path, op.value); break;
      case 'move': { const v = get(root, op.from); remove(root, op.from); add(root, op.path, v); break; }
      case 'copy': add(root, op.path, structuredClone(get(root, op.from))); break;
      case 'test': if (JSON.stringify(get(root, op.path)) !== JSON.stringify(op.value)) throw new Error(`json patch: test failed at ${op.path}`); break;
      default: throw new Error(`json patch: unknown op ${op.op}`);
    }
  }
  return root;
}
function now() { return new Date(Math.floor(Date.now() / 1000) * 1000).toISOString().replace('.000Z', 'Z'); }
function meta(o) {
  o.metadata.uid ??= randomUUID();
  o.metadata.resourceVersion = String(++state.rv);
  o.metadata.creationTimestamp ??= now();
  o.metadata.generation ??= 1;
  return o;
}
function gvString(r) { return r.group ? `${r.group}/${r.version}` : r.version; }
function groupResource(r) { return r.group ? `${r.plural}.${r.group}` : r.plural; }

function status(code, reason, message, details) {
  return { code, body: { kind: 'Status', apiVersion: 'v1', metadata: {}, status: 'Failure', message, reason, details, code } };
}
const notFound = (r, name) => status(404, 'NotFound', `${groupResource(r)} "${name}" not found`, { name, group: r.group || undefined, kind: r.plural });

function resourceList(group, version) {
  const rs = resources().filter((r) => r.group === group && r.version === version);
  if (!rs.length) return null;
  return {
    kind: 'APIResourceList', apiVersion: 'v1', groupVersion: group ? `${group}/${version}` : version,
    resources: [
      ...rs.map((r) => ({ name: r.plural, singularName: r.singular, namespaced: r.namespaced, kind: r.kind, verbs: r.verbs || ALL, shortNames: r.shortNames.length ? r.shortNames : undefined })),
      ...(group === '' ? [{ name: 'pods/eviction', singularName: '', namespaced: true, group: 'policy', version: 'v1', kind: 'Eviction', verbs: ['create'] }, { name: 'pods/status', singularName: '', namespaced: true, kind: 'Pod', verbs: ['get', 'patch', 'update'] }] : []),
    ],
  };
}
function groupList() {
  const groups = new Map();
  for (const r of resources()) {
    if (!r.group) continue;
    if (!groups.has(r.group)) groups.set(r.group, new Set());
    groups.get(r.group).add(r.version);
  }
  if (state.metrics !== 'off') groups.set('metrics.k8s.io', new Set(['v1beta1']));
  return {
    kind: 'APIGroupList', apiVersion: 'v1',
    groups: [...groups].map(([name, vs]) => {
      const versions = [...vs].map((v) => ({ groupVersion: `${name}/${v}`, version: v }));
      return { name, versions, preferredVersion: versions[0] };
    }),
  };
}

// Selector terms: a=b, a==b, a!=b, a, !a.
function matches(sel, labels = {}) {
  if (!sel) return true;
  return sel.split(',').every((t) => {
    t = t.trim();
    let m;
    if ((m = t.match(/^([^!=]+)!=(.*)$/))) return labels[m[1]] !== m[2];
    if ((m = t.match(/^([^!=]+)==?(.*)$/))) return labels[m[1]] === m[2];
    if (t.startsWith('!')) return !(t.slice(1) in labels);
    return t in labels;
  });
}

// Field selector terms a=b, a==b, a!=b over the fields the real server
// indexes for every kind (metadata.name, metadata.namespace) and a few of
// pods; values unescaped as fields.UnescapeValue does (\\ \, \= \!).
const FIELDS = { 'metadata.name': (o) => o.metadata.name, 'metadata.namespace': (o) => o.metadata.namespace || '', 'status.phase': (o) => o.status?.phase || '', 'spec.nodeName': (o) => o.spec?.nodeName || '', 'spec.unschedulable': (o) => String(!!o.spec?.unschedulable) };
// Core events add the fields of the object they are about, and of their
// own reason, source and type.
const EVENT_FIELDS = {
  ...Object.fromEntries(['kind', 'namespace', 'name', 'uid', 'apiVersion', 'resourceVersion', 'fieldPath'].map((f) => [`involvedObject.${f}`, (o) => o.involvedObject?.[f] || ''])),
  reason: (o) => o.reason || '', reportingComponent: (o) => o.reportingComponent || '', source: (o) => o.source?.component || '', type: (o) => o.type || '',
};
const fieldsFor = (r) => (r && r.group === '' && r.plural === 'events' ? { ...FIELDS, ...EVENT_FIELDS } : FIELDS);
function splitTerms(sel) {
  const terms = [];
  let cur = '';
  for (let i = 0; i < sel.length; i++) {
    if (sel[i] === '\\' && i + 1 < sel.length) { cur += sel[i] + sel[++i]; continue; }
    if (sel[i] === ',') { terms.push(cur); cur = ''; continue; }
    cur += sel[i];
  }
  terms.push(cur);
  return terms;
}
function unescapeValue(v) {
  let out = '';
  for (let i = 0; i < v.length; i++) {
    if (v[i] === '\\') {
      const n = v[++i];
      if (n !== '\\' && n !== ',' && n !== '=') return { error: `invalid field selector: invalid escape sequence: \\${n ?? ''}` };
      out += n;
    } else if (v[i] === ',' || v[i] === '=') return { error: `invalid field selector: unescaped ${v[i]} in value` };
    else out += v[i];
  }
  return { value: out };
}
function fieldMatcher(sel, r) {
  if (!sel) return { match: () => true };
  const fields = fieldsFor(r);
  const preds = [];
  for (const t of splitTerms(sel)) {
    const m = t.match(/^([^!=]+)(!=|==|=)(.*)$/);
    if (!m) return { error: `invalid selector: '${sel}'; can't understand '${t}'` };
    const get = fields[m[1]];
    if (!get) return { error: `field label not supported: ${m[1]}` };
    const u = unescapeValue(m[3]);
    if (u.error) return u;
    preds.push(m[2] === '!=' ? (o) => get(o) !== u.value : (o) => get(o) === u.value);
  }
  return { match: (o) => preds.every((f) => f(o)) };
}

function fieldsOf(o) {
  const f = {};
  for (const [k, v] of Object.entries(o)) {
    if (k === 'apiVersion' || k === 'kind' || k === 'status') continue;
    if (k === 'metadata') {
      for (const mk of ['labels', 'annotations']) {
        if (v[mk]) for (const lk of Object.keys(v[mk])) f[`f:metadata.f:${mk}.f:${lk}`] = v[mk][lk];
      }
      continue;
    }
    if (v && typeof v === 'object' && !Array.isArray(v)) {
      for (const [sk, sv] of Object.entries(v)) f[`f:${k}.f:${sk}`] = JSON.stringify(sv);
    } else f[`f:${k}`] = JSON.stringify(v);
  }
  return f;
}
function managedEntry(manager, operation, fields, apiVersion) {
  const fieldsV1 = {};
  for (const path of Object.keys(fields)) {
    let node = fieldsV1;
    for (const part of path.split('.')) node = node[part] ??= {};
  }
  return { manager, operation, apiVersion, time: now(), fieldsType: 'FieldsV1', fieldsV1 };
}
function ownedPaths(entry) {
  const out = [];
  const walk = (node, prefix) => {
    const keys = Object.keys(node);
    if (!keys.length) { out.push(prefix.join('.')); return; }
    for (const k of keys) walk(node[k], [...prefix, k]);
  };
  walk(entry.fieldsV1 || {}, []);
  return out;
}

// Server-side apply over a small model of field ownership: the fields
// of metadata.labels/annotations and of each top-level member.
function apply(r, ns, name, obj, q, body) {
  const manager = q.get('fieldManager');
  if (!manager) return status(400, 'BadRequest', 'PatchOptions.meta.k8s.io "" is invalid: fieldManager: Required value: is required for apply patch');
  if (obj.metadata?.name && obj.metadata.name !== name) return status(400, 'BadRequest', 'the name of the object (' + obj.metadata.name + ') does not match the name on the URL (' + name + ')');
  const k = keyOf(r, ns, name);
  const cur = state.objects.get(k);
  const fields = fieldsOf(obj);
  const force = q.get('force') === 'true';
  const apiVersion = gvString(r);
  if (!cur) {
    const o = structuredClone(obj);
    o.metadata = { ...(o.metadata || {}), name, ...(r.namespaced ? { namespace: ns } : {}) };
    o.metadata.managedFields = [managedEntry(manager, 'Apply', fields, apiVersion)];
    return { code: 201, object: defaults(r, o), store: () => put(k, meta(o)) };
  }
  const curFields = fieldsOf(cur);
  const conflicts = [];
  const others = (cur.metadata.managedFields || []).filter((m) => m.manager !== manager);
  for (const m of others) {
    for (const path of ownedPaths(m)) {
      if (path in fields && curFields[path] !== fields[path]) conflicts.push({ manager: m.manager, path });
    }
  }
  if (conflicts.length && !force) {
    const lines = conflicts.map((c) => `- conflict with "${c.manager}": .${c.path.replace(/f:/g, '')}`);
    const msg = `Apply failed with ${conflicts.length} conflict${conflicts.length > 1 ? 's' : ''}: ${conflicts.map((c) => `conflict with "${c.manager}": .${c.path.replace(/f:/g, '')}`).join('\n')}`;
    return status(409, 'Conflict', msg, { causes: lines.map((l) => ({ reason: 'FieldManagerConflict', message: l })) });
  }
  const o = structuredClone(cur);
  for (const [key, v] of Object.entries(obj)) {
    if (key === 'metadata') {
      for (const mk of ['labels', 'annotations']) if (v[mk]) o.metadata[mk] = { ...(o.metadata[mk] || {}), ...v[mk] };
    } else if (key !== 'status') o[key] = v;
  }
  let entries = (o.metadata.managedFields || []).filter((m) => m.manager !== manager);
  if (force) {
    entries = entries.map((m) => {
      const keep = ownedPaths(m).filter((path) => !(path in fields));
      const f = Object.fromEntries(keep.map((x) => [x, true]));
      return managedEntry(m.manager, m.operation, f, m.apiVersion);
    }).filter((m) => Object.keys(m.fieldsV1).length);
  }
  entries.push(managedEntry(manager, 'Apply', fields, apiVersion));
  o.metadata.managedFields = entries;
  if (JSON.stringify(cur.spec) !== JSON.stringify(o.spec)) o.metadata.generation = (cur.metadata.generation || 1) + 1;
  return { code: 200, object: o, store: () => put(k, meta(o)) };
}

// What the real server fills in on create: a namespace's phase, a
// service's cluster IP, type, protocols and target ports.
let nextIP = 10;
function defaults(r, o) {
  if (r.group === 'apps') workloadDefaults(r.plural, o);
  if (r.plural === 'namespaces') o.status = { phase: 'Active', ...(o.status || {}) };
  if (r.plural === 'services') {
    const spec = (o.spec ??= {});
    spec.type ??= 'ClusterIP';
    spec.clusterIP ??= `10.96.0.${nextIP++}`;
    spec.clusterIPs ??= [spec.clusterIP];
    spec.sessionAffinity ??= 'None';
    for (const port of spec.ports || []) {
      port.protocol ??= 'TCP';
      port.targetPort ??= port.port;
      if ((spec.type === 'NodePort' || spec.type === 'LoadBalancer') && !port.nodePort) port.nodePort = 30000 + nextIP++;
    }
    o.status ??= { loadBalancer: {} };
  }
  return o;
}

// policy/v1 evictions: a disruption budget whose status allows no
// disruption refuses with 429; otherwise the pod is marked for deletion and
// the kubelet stand-in removes it after its grace period.
function evict(r, ns, name, body, q) {
  const k = keyOf(r, ns, name);
  const pod = state.objects.get(k);
  if (!pod) return notFound(r, name);
  let ev;
  try { ev = JSON.parse(body || '{}'); } catch (e) { return status(400, 'BadRequest', `json: ${e.message}`); }
  const dry = (ev.deleteOptions?.dryRun || []).includes('All') || q.get('dryRun') === 'All';
  const labels = pod.metadata.labels || {};
  for (const [pk, pdb] of state.objects) {
    if (!pk.startsWith(`policy/poddisruptionbudgets/${ns}/`)) continue;
    const sel = pdb.spec?.selector?.matchLabels || {};
    if (!Object.entries(sel).every(([a, b]) => labels[a] === b)) continue;
    if (!((pdb.status?.disruptionsAllowed ?? 0) > 0)) {
      return status(429, 'TooManyRequests', "Cannot evict pod as it would violate the pod's disruption budget.", { causes: [{ reason: 'DisruptionBudget', message: `The disruption budget ${pdb.metadata.name} needs ${pdb.spec?.minAvailable ?? 1} healthy pods and has ${pdb.status?.currentHealthy ?? 1} currently` }] });
    }
  }
  if (!dry && !pod.metadata.deletionTimestamp) {
    const grace = ev.deleteOptions?.gracePeriodSeconds ?? pod.spec?.terminationGracePeriodSeconds ?? 30;
    pod.metadata.deletionTimestamp = now();
    pod.metadata.deletionGracePeriodSeconds = grace;
    put(k, meta(pod));
    const gen = state;
    setTimeout(() => { if (state === gen && state.objects.get(k)?.metadata.uid === pod.metadata.uid) del(k); }, grace * 1000);
  }
  return { code: 201, body: { kind: 'Status', apiVersion: 'v1', metadata: {}, status: 'Success', code: 201 } };
}

function createCRD(o) {
  const s = o.spec || {};
  for (const v of s.versions || []) {
    state.crds.push({ group: s.group, version: v.name, plural: s.names.plural, singular: s.names.singular || s.names.kind.toLowerCase(), kind: s.names.kind, namespaced: s.scope !== 'Cluster', shortNames: s.names.shortNames || [] });
  }
}

function handle(req, body, user) {
  const url = new URL(req.url, 'https://x');
  const q = url.searchParams;
  const parts = url.pathname.split('/').filter(Boolean).map(decodeURIComponent);
  if (url.pathname === '/api') return { code: 200, body: { kind: 'APIVersions', versions: ['v1'], serverAddressByClientCIDRs: [{ clientCIDR: '0.0.0.0/0', serverAddress: '127.0.0.1:6443' }] } };
  if (url.pathname === '/apis') return { code: 200, body: groupList() };
  if (url.pathname === '/version') return { code: 200, body: { major: '1', minor: '30', gitVersion: 'v1.30.0-fake', platform: 'linux/amd64' } };
  let group, version, rest;
  if (parts[0] === 'api') [group, version, rest] = ['', parts[1], parts.slice(2)];
  else if (parts[0] === 'apis') [group, version, rest] = [parts[1], parts[2], parts.slice(3)];
  else return status(404, 'NotFound', 'the server could not find the requested resource');
  if (group === 'metrics.k8s.io' && version === 'v1beta1' && state.metrics !== 'off') return metricsAPI(rest, req.method);
  if (!rest.length) {
    const list = resourceList(group, version);
    return list ? { code: 200, body: list } : status(404, 'NotFound', 'the server could not find the requested resource');
  }
  let ns = '';
  if (rest[0] === 'namespaces' && rest.length >= 3) { ns = rest[1]; rest = rest.slice(2); }
  const [plural, name, sub] = rest;
  const r = resources().find((x) => x.group === group && x.version === version && x.plural === plural);
  if (!r || rest.length > 3) return status(404, 'NotFound', 'the server could not find the requested resource');
  if (r.plural === 'selfsubjectaccessreviews') return req.method === 'POST' && !name ? accessReview(body, user) : status(405, 'MethodNotAllowed', 'the server does not allow this method on the requested resource');
  if (sub === 'eviction' && r.plural === 'pods' && req.method === 'POST') return evict(r, ns, name, body, q);
  if (sub === 'log' && r.plural === 'pods' && req.method === 'GET') return podLog(r, ns, name, q);
  if (sub === 'ephemeralcontainers' && r.plural === 'pods' && req.method === 'PUT') return updateEphemeral(state.objects.get(keyOf(r, ns, name)), body, status, (o) => put(keyOf(r, ns, name), meta(o)));
  if (sub === 'scale' && ['deployments', 'replicasets', 'statefulsets'].includes(r.plural) && ['GET', 'PUT', 'PATCH'].includes(req.method)) return scale(r, ns, name, req.method, body);
  if (sub && !(sub === 'status' && ['GET', 'PATCH', 'PUT'].includes(req.method))) return status(404, 'NotFound', 'the server could not find the requested resource');
  const dry = q.get('dryRun') === 'All';
  const finish = (res) => { if (res.store && !dry) res.store(); return { code: res.code, body: res.object }; };
  if (req.method === 'GET' && !name && (q.get('watch') === 'true' || q.get('watch') === '1')) return startWatch(r, ns, q);
  if (req.method === 'GET' && !name) {
    let items = [...state.objects.entries()].filter(([k]) => k.startsWith(`${r.group}/${r.plural}/${r.namespaced && ns ? ns + '/' : ''}`)).map(([, o]) => o);
    items = items.filter((o) => matches(q.get('labelSelector'), o.metadata.labels));
    const fs = fieldMatcher(q.get('fieldSelector'), r);
    if (fs.error) return status(400, 'BadRequest', fs.error);
    items = items.filter(fs.match);
    items.sort((a, b) => `${a.metadata.namespace || ''}/${a.metadata.name}`.localeCompare(`${b.metadata.namespace || ''}/${b.metadata.name}`));
    const start = q.get('continue') ? Number(Buffer.from(q.get('continue'), 'base64url').toString()) : 0;
    if (Number.isNaN(start)) return status(400, 'BadRequest', 'continue key is not valid');
    const limit = Number(q.get('limit') || 0);
    const page = limit > 0 ? items.slice(start, start + limit) : items.slice(start);
    const metadata = { resourceVersion: String(state.rv) };
    if (limit > 0 && start + limit < items.length) {
      metadata.continue = Buffer.from(String(start + limit)).toString('base64url');
      metadata.remainingItemCount = items.length - start - limit;
    }
    return { code: 200, body: { kind: `${r.kind}List`, apiVersion: gvString(r), metadata, items: page.map((o) => ({ ...o, apiVersion: undefined, kind: undefined, ...{ apiVersion: o.apiVersion, kind: o.kind } })) } };
  }
  if (r.namespaced && ns && !state.objects.has(keyOf(BUILTIN[0], '', ns)) && req.method !== 'GET' && req.method !== 'DELETE') {
    return status(404, 'NotFound', `namespaces "${ns}" not found`, { name: ns, kind: 'namespaces' });
  }
  const k = name ? keyOf(r, ns, name) : '';
  const cur = k ? state.objects.get(k) : undefined;
  let obj;
  if (body.length) {
    try { obj = JSON.parse(body); } catch (e) {
      if (req.headers['content-type']?.startsWith('application/apply-patch+yaml')) return status(415, 'UnsupportedMediaType', 'the fake reads apply bodies as JSON only');
      return status(400, 'BadRequest', `json: ${e.message}`);
    }
  }
  switch (req.method) {
    case 'GET': return cur ? { code: 200, body: cur } : notFound(r, name);
    case 'POST': {
      if (name) return status(405, 'MethodNotAllowed', 'the server does not allow this method on the requested resource');
      const n = obj?.metadata?.name;
      if (!n) return status(422, 'Invalid', `${r.kind} "" is invalid: metadata.name: Required value: name or generateName is required`);
      const nk = keyOf(r, ns, n);
      if (state.objects.has(nk)) return status(409, 'AlreadyExists', `${groupResource(r)} "${n}" already exists`, { name: n, kind: r.plural });
      const o = structuredClone(obj);
      if (r.namespaced) o.metadata.namespace = ns || 'default';
      delete o.metadata.resourceVersion;
      const fields = fieldsOf(o);
      o.metadata.managedFields = [managedEntry(q.get('fieldManager') || 'unknown', 'Update', fields, gvString(r))];
      defaults(r, o);
      return finish({ code: 201, object: o, store: () => { put(nk, meta(o)); if (r.plural === 'customresourcedefinitions') createCRD(o); } });
    }
    case 'PUT': {
      if (!cur) return notFound(r, name);
      const rv = obj?.metadata?.resourceVersion;
      if (rv && rv !== cur.metadata.resourceVersion) {
        return status(409, 'Conflict', `Operation cannot be fulfilled on ${groupResource(r)} "${name}": the object has been modified; please apply your changes to the latest version and try again`, { name, group: r.group || undefined, kind: r.plural });
      }
      let o = structuredClone(obj);
      if (sub === 'status') o = { ...structuredClone(cur), status: o.status, metadata: o.metadata };
      else if (cur.status !== undefined) o.status = cur.status;
      o.metadata = { ...o.metadata, uid: cur.metadata.uid, creationTimestamp: cur.metadata.creationTimestamp, generation: cur.metadata.generation };
      if (r.namespaced) o.metadata.namespace = ns;
      if (JSON.stringify(cur.spec) !== JSON.stringify(o.spec)) o.metadata.generation++;
      o.metadata.managedFields = [...(cur.metadata.managedFields || []).filter((m) => m.manager !== (q.get('fieldManager') || 'unknown')), managedEntry(q.get('fieldManager') || 'unknown', 'Update', fieldsOf(o), gvString(r))];
      return finish({ code: 200, object: o, store: () => put(k, meta(o)) });
    }
    case 'PATCH': {
      const ct = req.headers['content-type'] || '';
      const kinds = { 'application/merge-patch+json': 'merge', 'application/json-patch+json': 'json', 'application/strategic-merge-patch+json': 'strategic' };
      const kind = kinds[ct.split(';')[0]];
      if (kind) {
        if (!cur) return notFound(r, name);
        if (kind === 'strategic' && !BUILTIN.includes(r)) return status(415, 'UnsupportedMediaType', 'the body of the request was in an unknown format - accepted media types include: application/json-patch+json, application/merge-patch+json, application/apply-patch+yaml');
        let o;
        try { o = kind === 'json' ? jsonPatch(cur, obj) : kind === 'merge' ? mergePatch(cur, obj) : strategicPatch(r, cur, obj); }
        catch (e) { return status(kind === 'json' ? 422 : 400, kind === 'json' ? 'Invalid' : 'BadRequest', e.message); }
        const rv = o.metadata?.resourceVersion;
        if (rv && rv !== cur.metadata.resourceVersion) return status(409, 'Conflict', `Operation cannot be fulfilled on ${groupResource(r)} "${name}": the object has been modified; please apply your changes to the latest version and try again`, { name, group: r.group || undefined, kind: r.plural });
        if (sub === 'status') o = { ...cur, status: o.status };
        else if (cur.status !== undefined) o.status = cur.status;
        o.metadata = { ...o.metadata, name, uid: cur.metadata.uid, creationTimestamp: cur.metadata.creationTimestamp, resourceVersion: cur.metadata.resourceVersion };
        if (r.namespaced) o.metadata.namespace = ns;
        // Go's omitempty: an empty list in the object's desired state is not stored.
        for (const [key, v] of Object.entries(o.spec || {})) if (Array.isArray(v) && !v.length) delete o.spec[key];
        if (JSON.stringify(cur.spec) !== JSON.stringify(o.spec)) o.metadata.generation = (cur.metadata.generation || 1) + 1;
        const manager = q.get('fieldManager') || 'unknown';
        o.metadata.managedFields = [...(cur.metadata.managedFields || []).filter((m) => m.manager !== manager), managedEntry(manager, 'Update', fieldsOf(o), gvString(r))];
        return finish({ code: 200, object: o, store: () => put(k, meta(o)) });
      }
      if (!ct.startsWith('application/apply-patch+yaml')) return status(415, 'UnsupportedMediaType', `the body of the request was in an unknown format - accepted media types include: application/json-patch+json, application/merge-patch+json, application/apply-patch+yaml`);
      const res = apply(r, ns, name, obj || {}, q, body);
      if (res.body) return res;
      const out = finish(res);
      if (r.plural === 'customresourcedefinitions' && !dry && res.code === 201) createCRD(res.object);
      return out;
    }
    case 'DELETE': {
      if (!cur) return notFound(r, name);
      if (r.plural === 'namespaces' && !dry) {
        // Terminating first, gone a moment later with everything in it.
        if (!cur.metadata.deletionTimestamp) {
          cur.metadata.deletionTimestamp = now();
          cur.status = { phase: 'Terminating' };
          meta(cur);
          const gen = state;
          setTimeout(() => {
            if (state !== gen) return;
            for (const key of [...state.objects.keys()]) if (key.split('/')[2] === name) del(key);
            del(k);
          }, NAMESPACE_FINALIZE_MS);
        }
        return { code: 200, body: cur };
      }
      if (!dry) del(k);
      if (r.plural === 'customresourcedefinitions' && !dry) state.crds = state.crds.filter((c) => !(c.group === cur.spec.group && c.plural === cur.spec.names.plural));
      return { code: 200, body: { kind: 'Status', apiVersion: 'v1', metadata: {}, status: 'Success', details: { name, group: r.group || undefined, kind: r.plural, uid: cur.metadata.uid } } };
    }
  }
  return status(405, 'MethodNotAllowed', 'the server does not allow this method on the requested resource');
}

// Container logs as a kubelet serves them: lines set by a test through
// /__admin/logs (each "text" or {text, age} in seconds before now), the
// previous instance's apart; tailLines, sinceSeconds and timestamps as the
// kubelet reads them.
function podLog(r, ns, name, q) {
  const pod = state.objects.get(keyOf(r, ns, name));
  if (!pod) return notFound(r, name);
  const names = [...(pod.spec?.initContainers || []), ...(pod.spec?.containers || [])].map((c) => c.name);
  const container = q.get('container') || pod.spec?.containers?.[0]?.name;
  if (!container) return status(400, 'BadRequest', `a container name must be specified for pod ${name}`);
  if (!names.includes(container)) return status(400, 'BadRequest', `container ${container} is not valid for pod ${name}`);
  const entry = state.logs.get(`${ns}/${name}/${container}`) || {};
  const previous = q.get('previous') === 'true';
  if (previous && !entry.previous) return status(400, 'BadRequest', `previous terminated container "${container}" in pod "${name}" not found`);
  let lines = (previous ? entry.previous : entry.current) || [];
  const tail = q.get('tailLines');
  if (tail !== null && Number(tail) < 0) return status(422, 'Invalid', `PodLogOptions "${name}" is invalid: tailLines: Invalid value: ${tail}: must be greater than or equal to 0`);
  const since = Number(q.get('sinceSeconds') || 0);
  if (since > 0) lines = lines.filter((l) => l.at >= Date.now() - since * 1000);
  if (tail !== null) lines = Number(tail) === 0 ? [] : lines.slice(-Number(tail));
  const stamp = q.get('timestamps') === 'true';
  return { code: 200, text: lines.map((l) => (stamp ? new Date(l.at).toISOString().replace('Z', '000000Z') + ' ' : '') + l.text).join('') };
}

// The scale subresource (autoscaling/v1 Scale) of a workload: a PUT
// carries the resourceVersion it read and sets spec.replicas; kubectl scale
// sends a merge patch of spec.replicas.
function scale(r, ns, name, method, body) {
  const k = keyOf(r, ns, name);
  const cur = state.objects.get(k);
  if (!cur) return notFound(r, name);
  const view = (o) => ({ kind: 'Scale', apiVersion: 'autoscaling/v1',
    metadata: { name, namespace: ns, uid: o.metadata.uid, resourceVersion: o.metadata.resourceVersion, creationTimestamp: o.metadata.creationTimestamp },
    spec: { replicas: o.spec?.replicas ?? 1 }, status: { replicas: o.status?.replicas ?? 0, selector: Object.entries(o.spec?.selector?.matchLabels || {}).map(([a, b]) => `${a}=${b}`).join(',') } });
  if (method === 'GET') return { code: 200, body: view(cur) };
  let obj;
  try { obj = JSON.parse(body); } catch (e) { return status(400, 'BadRequest', `json: ${e.message}`); }
  const rv = obj?.metadata?.resourceVersion;
  if (rv && rv !== cur.metadata.resourceVersion) return status(409, 'Conflict', `Operation cannot be fulfilled on ${groupResource(r)} "${name}": the object has been modified; please apply your changes to the latest version and try again`, { name, group: r.group || undefined, kind: r.plural });
  const replicas = obj?.spec?.replicas ?? (method === 'PATCH' ? cur.spec?.replicas ?? 1 : 0);
  if (!Number.isInteger(replicas) || replicas < 0 || replicas > 2147483647) return status(422, 'Invalid', `Scale.autoscaling "${name}" is invalid: spec.replicas: Invalid value: ${replicas}: must be greater than or equal to 0`);
  const o = structuredClone(cur);
  o.spec = { ...o.spec, replicas };
  if (JSON.stringify(cur.spec) !== JSON.stringify(o.spec)) o.metadata.generation = (cur.metadata.generation || 1) + 1;
  put(k, meta(o));
  return { code: 200, body: view(o) };
}

// SelfSubjectAccessReview answered from the rule table a test sets through
// /__admin/access: {rules: [{verbs, apiGroups, resources, resourceNames?,
// namespaces?, users?, deny?, reason?}], reason?, evaluationError?}. The first
// rule that matches decides; none matching is a plain "no" with the table's
// reason. A rule without namespaces holds cluster-wide (a cluster role
// binding); one with them holds only in those namespaces. Without a table
// every request is allowed, as for the fake's system:masters users.
function accessReview(body, user) {
  let review;
  try { review = JSON.parse(body || '{}'); } catch (e) { return status(400, 'BadRequest', `json: ${e.message}`); }
  const a = review.spec?.resourceAttributes;
  const n = review.spec?.nonResourceAttributes;
  if (!a && !n) return status(422, 'Invalid', 'SelfSubjectAccessReview.authorization.k8s.io "" is invalid: spec.resourceAttributes: Invalid value: "null": exactly one of nonResourceAttributes or resourceAttributes must be specified');
  let st = { allowed: true, reason: 'RBAC: allowed by ClusterRoleBinding "cluster-admin" of ClusterRole "cluster-admin" to Group "system:masters"' };
  const table = state.access;
  if (table) {
    const has = (list, v) => (list || []).includes('*') || (list || []).includes(v);
    const rule = a && (table.rules || []).find((x) => (!x.users || x.users.includes(user)) && has(x.verbs, a.verb) && has(x.apiGroups, a.group || '') &&
      has(x.resources, a.subresource ? `${a.resource}/${a.subresource}` : a.resource) &&
      (!x.resourceNames?.length || (a.name && x.resourceNames.includes(a.name))) &&
      (!x.namespaces?.length || (a.namespace && x.namespaces.includes(a.namespace))));
    if (rule && !rule.deny) st = { allowed: true, ...(rule.reason ? { reason: rule.reason } : {}) };
    else if (rule) st = { allowed: false, denied: true, ...(rule.reason ? { reason: rule.reason } : {}) };
    else st = { allowed: false, ...(table.reason ? { reason: table.reason } : {}), ...(table.evaluationError ? { evaluationError: table.evaluationError } : {}) };
  }
  return { code: 201, body: { kind: 'SelfSubjectAccessReview', apiVersion: 'authorization.k8s.io/v1', metadata: { creationTimestamp: null }, spec: review.spec, status: st } };
}

function userOf(req) {
  const auth = req.headers.authorization || '';
  if (auth.startsWith('Bearer ')) return tokens.get(auth.slice(7)) || null;
  const cert = req.socket.getPeerCertificate?.();
  if (req.socket.authorized && cert?.subject?.CN) return cert.subject.CN;
  return null;
}

function admin(req, body, res) {
  const send = (code, b) => { res.writeHead(code, { 'Content-Type': 'application/json' }); res.end(JSON.stringify(b)); };
  if (req.headers['x-fake-admin'] !== adminToken) return send(403, { error: 'admin token' });
  const path = req.url.slice('/__admin'.length);
  if (path === '/requests') return send(200, state.log);
  if (path === '/reset') { reset(); streams.reset(); return send(200, {}); }
  if (path === '/streams' || path === '/container-root') return send(200, streams.admin(path, JSON.parse(body)));
  if (path === '/faults') { state.faults.push({ times: 1, ...JSON.parse(body) }); return send(200, {}); }
  if (path === '/tokens') { const t = JSON.parse(body); tokens.set(t.token, t.user); return send(200, {}); }
  if (path === '/watch-close') { closeWatches(); return send(200, {}); }
  if (path === '/compact') { state.compactedRV = state.rv; return send(200, { rv: state.rv }); }
  if (path === '/logs') {
    const l = JSON.parse(body);
    const at = (xs) => xs && xs.map((x) => (typeof x === 'string' ? { text: x, at: Date.now() } : { text: x.text, at: Date.now() - (x.age || 0) * 1000 }));
    state.logs.set(`${l.namespace}/${l.pod}/${l.container}`, { current: at(l.lines || []), previous: at(l.previous) });
    return send(200, {});
  }
  if (path === '/metrics') { state.metrics = JSON.parse(body).mode; return send(200, {}); }
  if (path === '/access') { state.access = JSON.parse(body); return send(200, {}); }
  if (path === '/revoke') { const t = JSON.parse(body); tokens.delete(t.token); return send(200, {}); }
  return send(404, {});
}

reset();
const server = createServer({
  key: readFileSync(p('server.key')), cert: readFileSync(p('server.pem')), ca: readFileSync(p('ca.pem')),
  requestCert: true, rejectUnauthorized: false,
}, (req, res) => {
  const chunks = [];
  let size = 0;
  req.on('data', (c) => { size += c.length; if (size <= 3 << 20) chunks.push(c); });
  req.on('end', () => {
    const raw = Buffer.concat(chunks);
    let body = raw.toString();
    if (req.url.startsWith('/__admin')) return admin(req, body, res);
    // A protobuf body is read into its JSON form, which the rest serves.
    let undecodable = '';
    const protobuf = (req.headers['content-type'] || '').startsWith('application/vnd.kubernetes.protobuf');
    if (protobuf) {
      try { body = JSON.stringify(decodeObject(raw)); req.headers['content-type'] = 'application/json'; } catch (e) { undecodable = e.message; }
    }
    const user = userOf(req);
    const entry = { seq: state.log.length + 1, method: req.method, path: req.url.split('?')[0], query: req.url.includes('?') ? req.url.slice(req.url.indexOf('?') + 1) : '', user, headers: req.headers, body, status: 0 };
    if (protobuf) entry.wire = 'protobuf';
    state.log.push(entry);
    let out;
    const fault = state.faults.find((f) => f.times > 0 && (!f.method || f.method === req.method) && (f.path === entry.path || (f.path?.endsWith('*') && entry.path.startsWith(f.path.slice(0, -1)))));
    if (fault) { fault.times--; out = { code: fault.status, body: fault.body ?? status(fault.status, fault.reason || 'InternalError', fault.message || 'fault').body }; }
    else if (!user) out = status(401, 'Unauthorized', 'Unauthorized');
    else if (undecodable) out = status(500, 'InternalError', `fake: ${undecodable}`);
    else if (size > 3 << 20) out = status(413, 'RequestEntityTooLarge', 'Request entity too large: limit is 3145728');
    else {
      try { out = handle(req, body, user); } catch (e) { out = status(500, 'InternalError', `fake: ${e.message}`); }
    }
    entry.status = out.code;
    if (out.watch) return out.watch(res);
    if (out.text !== undefined) {
      res.writeHead(out.code, { 'Content-Type': 'text/plain' });
      return res.end(out.text);
    }
    res.writeHead(out.code, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(out.body));
  });
});
const streams = attachStreams(server, { dir, userOf, status, pod: (ns, name) => state.objects.get(keyOf(BUILTIN[1], ns, name)), log: (e) => { state.log.push({ seq: state.log.length + 1, ...e }); return state.log.at(-1); } });
server.listen(0, '127.0.0.1', () => {
  const port = server.address().port;
  const ready = { port, server: `https://127.0.0.1:${port}`, ca_file: p('ca.pem'), client_cert: p('client.pem'), client_key: p('client.key'), admin_token: adminToken };
  writeFileSync(p('ready.json.tmp'), JSON.stringify(ready));
  renameSync(p('ready.json.tmp'), p('ready.json'));
});
process.on('SIGTERM', () => process.exit(0));
