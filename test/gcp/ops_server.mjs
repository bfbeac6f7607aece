#!/usr/bin/env node
// Fake of Cloud Logging v2, Cloud Monitoring v3, Cloud Trace v1, Error
// Reporting v1beta1 and Backup and DR v1 (with long-running operations)
// over REST, with a token endpoint, for the observability and Backup and DR
// provider tests and the real client libraries.
//
//   node ops_server.mjs --state <dir>
//
// Started and administered as server.mjs is (README.md): ready.json,
// /token, /__admin/{reset,state,requests}. Request bodies and query
// parameters are checked against each method's request type and replies
// against their reply type (lib/ops_check.mjs); a mismatch answers 400 or
// 500 "fake: ...".
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { check, checkQuery } from './lib/ops_check.mjs';
import { loadProtos } from './lib/proto.mjs';
import { listenAndAnnounce, makeCredentials, stateDir } from './lib/start.mjs';

// Counts of each kind; `serve` caps every page whatever is asked; page
// `failPage` (from 0 after a patch) answers 500; `audit` adds an audit log
// whose payload type no client knows.
function defaultState() {
  return { entries: 3, items: 3, serve: 1000, failPage: -1, audit: false };
}

const L = 'google.logging.v2.';
const M = 'google.monitoring.v3.';
const T = 'google.devtools.cloudtrace.v1.';
const E = 'google.devtools.clouderrorreporting.v1beta1.';
const B = 'google.cloud.backupdr.v1.';
const LOC = 'projects/p/locations/us-central1';

function googleError(code, status, message) {
  return { status: code, body: { error: { code, message, status } } };
}

async function main() {
  const dir = stateDir(process.argv, 'ops_server.mjs');
  const pki = makeCredentials(dir);
  const root = loadProtos([
    'google/logging/v2/logging.proto', 'google/logging/v2/logging_config.proto',
    'google/monitoring/v3/metric_service.proto', 'google/monitoring/v3/alert_service.proto',
    'google/devtools/cloudtrace/v1/trace.proto', 'google/devtools/clouderrorreporting/v1beta1/error_stats_service.proto',
    'google/cloud/backupdr/v1/backupdr.proto',
  ]);
  const type = (name) => root.lookupType(name);
  const adminToken = randomBytes(16).toString('hex');
  const tokens = new Set();
  let state = defaultState();
  let pages = 0;
  let log = [];
  let operations = new Map();

  // One page of `all` after the token: at most `size` and `serve`.
  function page(all, token, size, key, replyType) {
    if (state.failPage >= 0 && pages++ >= state.failPage) return googleError(500, 'INTERNAL', 'backend down');
    const start = Number(token || 0);
    const n = Number(size) > 0 ? Number(size) : 50;
    const end = Math.min(all.length, start + n, start + state.serve);
    const body = { [key]: all.slice(start, end) };
    if (end < all.length) body.nextPageToken = String(end);
    return { status: 200, body, type: type(replyType) };
  }
  const many = (n, make) => Array.from({ length: n }, (_, i) => make(i));
  const id = (i) => `x-${String(i).padStart(4, '0')}`;

  function entry(i) {
    const e = {
      insertId: `e${i}`, logName: 'projects/p/logs/app', severity: 'ERROR', timestamp: '2026-01-02T03:04:05.123456789Z',
      resource: { type: 'k8s_container', labels: { pod: 'web-1', cluster: 'c' } }, labels: { zeta: '1', alpha: '2' },
      // Member order and number texts a decoder would lose: see send().
      jsonPayload: { zeta: '<z>', alpha: '__FRACTION__', big: '__BIG__' },
    };
    if (state.audit && i === 1) {
      delete e.jsonPayload;
      e.protoPayload = { '@type': 'type.googleapis.com/google.cloud.audit.AuditLog', methodName: 'v1.compute.instances.delete', resourceName: 'x' };
    }
    return e;
  }

  function operation(verb, response) {
    const name = `${LOC}/operations/op-${operations.size + 1}`;
    const op = {
      name, done: false,
      metadata: { '@type': `type.googleapis.com/${B}OperationMetadata`, verb, createTime: '2026-01-02T03:04:05Z', target: response.name || '' },
    };
    operations.set(name, { ...op, done: true, response: { '@type': `type.googleapis.com/${response.type}`, ...response.value } });
    return { status: 200, body: op };
  }

  // [method, pattern, request type, body type ('' none, '*' the request), handler(match, query, body)]
  const routes = [
    ['POST', /^\/v2\/entries:list$/, `${L}ListLogEntriesRequest`, '*', (m, q, b) => {
      if (b.filter === 'bad') return googleError(400, 'INVALID_ARGUMENT', 'Unparseable filter: syntax error at line 1');
      if (!Array.isArray(b.resourceNames) || b.resourceNames.length === 0) return googleError(400, 'INVALID_ARGUMENT', 'resource_names is required');
      return page(many(state.entries, entry), b.pageToken, b.pageSize, 'entries', `${L}ListLogEntriesResponse`);
    }],
    ['GET', /^\/v2\/(.+)\/logs$/, `${L}ListLogsRequest`, '', (m, q) =>
      page(many(state.items, (i) => `${m[1]}/logs/log-${i}`), q.get('pageToken'), q.get('pageSize'), 'logNames', `${L}ListLogsResponse`)],
    ['GET', /^\/v2\/(.+\/locations\/[^/]+)\/buckets$/, `${L}ListBucketsRequest`, '', (m, q) =>
      page(many(state.items, (i) => ({ name: `${m[1]}/buckets/b${i}`, retentionDays: 30, locked: false, lifecycleState: 'ACTIVE' })),
        q.get('pageToken'), q.get('pageSize'), 'buckets', `${L}ListBucketsResponse`)],
    ['GET', /^\/v2\/(.+\/buckets\/[^/]+)\/views$/, `${L}ListViewsRequest`, '', (m, q) =>
      page(many(state.items, (i) => ({ name: `${m[1]}/views/v${i}`, filter: '' })), q.get('pageToken'), q.get('pageSize'), 'views', `${L}ListViewsResponse`)],
    ['GET', /^\/v2\/(.+)\/sinks$/, `${L}ListSinksRequest`, '', (m, q) =>
      page(many(state.items, (i) => ({ name: `s${i}`, destination: 'storage.googleapis.com/b', writerIdentity: 'serviceAccount:w@p.iam.gserviceaccount.com' })),
        q.get('pageToken'), q.get('pageSize'), 'sinks', `${L}ListSinksResponse`)],
    // No proto of log scopes is vendored: the reply goes out unchecked.
    ['GET', /^\/v2\/(.+\/locations\/[^/]+)\/logScopes$/, null, '', (m, q) => ({
      ...page(many(state.items, (i) => ({ name: `${m[1]}/logScopes/s${i}`, resourceNames: ['projects/p'] })), q.get('pageToken'), q.get('pageSize'), 'logScopes', `${L}ListLogsResponse`),
      type: null,
    })],
    ['GET', /^\/v3\/(projects\/[^/]+)\/metricDescriptors$/, `${M}ListMetricDescriptorsRequest`, '', (m, q) =>
      page(many(state.items, (i) => ({ name: `${m[1]}/metricDescriptors/m${i}`, type: `custom.googleapis.com/m${i}`, metricKind: 'GAUGE', valueType: 'INT64' })),
        q.get('pageToken'), q.get('pageSize'), 'metricDescriptors', `${M}ListMetricDescriptorsResponse`)],
    ['GET', /^\/v3\/((?:projects|organizations|folders)\/[^/]+)\/timeSeries$/, `${M}ListTimeSeriesRequest`, '', (m, q) => {
      if (!q.get('filter') || q.get('filter').includes('bad')) return googleError(400, 'INVALID_ARGUMENT', 'Field filter had an invalid value');
      if (!q.get('interval.endTime')) return googleError(400, 'INVALID_ARGUMENT', 'Field interval.endTime had an invalid value');
      return page(many(state.items, (i) => ({
        metric: { type: 'custom.googleapis.com/m', labels: { i: String(i) } }, metricKind: 'GAUGE', valueType: 'INT64',
        points: [{ interval: { endTime: q.get('interval.endTime') }, value: { int64Value: '9007199254740993' } },
          { interval: { endTime: q.get('interval.endTime') }, value: { doubleValue: 0 } }],
      })), q.get('pageToken'), q.get('pageSize'), 'timeSeries', `${M}ListTimeSeriesResponse`);
    }],
    ['GET', /^\/v3\/(projects\/[^/]+)\/alertPolicies$/, `${M}ListAlertPoliciesRequest`, '', (m, q) => ({
      ...page(many(state.items, (i) => ({ name: `${m[1]}/alertPolicies/a${i}`, displayName: `a${i}`, combiner: 'OR', enabled: true })),
        q.get('pageToken'), q.get('pageSize'), 'alertPolicies', `${M}ListAlertPoliciesResponse`),
    })],
    ['GET', /^\/v3\/(projects\/[^/]+)\/alerts$/, null, '', (m, q) => ({
      ...page(many(state.items, (i) => ({ name: `${m[1]}/alerts/al${i}`, state: 'OPEN', openTime: '2026-01-01T00:00:00Z' })),
        q.get('pageToken'), q.get('pageSize'), 'alerts', `${M}ListAlertPoliciesResponse`),
      type: null,
    })],
    ['GET', /^\/v1\/projects\/([^/]+)\/traces$/, `${T}ListTracesRequest`, '', (m, q) =>
      page(many(state.items, (i) => ({ projectId: m[1], traceId: `t${i}`, spans: [{ spanId: '18446744073709551615', name: 'root', kind: 'RPC_SERVER' }] })),
        q.get('pageToken'), q.get('pageSize'), 'traces', `${T}ListTracesResponse`)],
    ['GET', /^\/v1\/projects\/([^/]+)\/traces\/([^/]+)$/, `${T}GetTraceRequest`, '', (m) => m[2] === 'missing'
      ? googleError(404, 'NOT_FOUND', 'Trace not found')
      : { status: 200, type: type(`${T}Trace`),
        body: { projectId: m[1], traceId: m[2], spans: [{ spanId: '1', name: 'root', labels: { z: '1', a: '2' } }, { spanId: '2', parentSpanId: '1', name: 'child' }] } }],
    ['GET', /^\/v1beta1\/(projects\/[^/]+(?:\/locations\/[^/]+)?)\/groupStats$/, `${E}ListGroupStatsRequest`, '', (m, q) => {
      if (!q.get('timeRange.period')) return googleError(400, 'INVALID_ARGUMENT', 'time_range is required');
      return page(many(state.items, (i) => ({ group: { groupId: `g${i}`, name: `${m[1]}/groups/g${i}` }, count: String(10 - i), affectedUsersCount: '0' })),
        q.get('pageToken'), q.get('pageSize'), 'errorGroupStats', `${E}ListGroupStatsResponse`);
    }],
  ];

  // Backup and DR lists: path under the location, list key, reply type.
  const lists = [
    [new RegExp(`^/v1/${LOC}/backupVaults$`), 'ListBackupVaultsRequest', 'backupVaults', 'ListBackupVaultsResponse',
      (i) => ({ name: `${LOC}/backupVaults/${id(i)}`, state: ['STATE_UNSPECIFIED', 'CREATING', 'ACTIVE'][i % 3], backupCount: String(i) })],
    [new RegExp(`^/v1/${LOC}/backupPlans$`), 'ListBackupPlansRequest', 'backupPlans', 'ListBackupPlansResponse',
      (i) => ({ name: `${LOC}/backupPlans/${id(i)}`, state: 'ACTIVE', backupRules: [{ ruleId: 'daily', backupRetentionDays: 7 }] })],
    [new RegExp(`^/v1/${LOC}/backupPlanAssociations$`), 'ListBackupPlanAssociationsRequest', 'backupPlanAssociations', 'ListBackupPlanAssociationsResponse',
      (i) => ({ name: `${LOC}/backupPlanAssociations/${id(i)}`, resource: 'r', state: 'ACTIVE' })],
    [new RegExp(`^/v1/${LOC}/dataSourceReferences:fetchForResourceType$`), 'FetchDataSourceReferencesForResourceTypeRequest', 'dataSourceReferences',
      'FetchDataSourceReferencesForResourceTypeResponse', (i) => ({ name: `${LOC}/dataSourceReferences/${id(i)}`, dataSourceBackupCount: String(i) })],
    [new RegExp(`^/v1/${LOC}/backupVaults/[^/]+/dataSources$`), 'ListDataSourcesRequest', 'dataSources', 'ListDataSourcesResponse',
      (i) => ({ name: `${LOC}/backupVaults/v1/dataSources/${id(i)}`, state: 'ACTIVE' })],
    [new RegExp(`^/v1/${LOC}/backupVaults/[^/]+/dataSources/[^/]+/backups$`), 'ListBackupsRequest', 'backups', 'ListBackupsResponse',
      (i) => ({ name: `${LOC}/backupVaults/v1/dataSources/d1/backups/${id(i)}`, state: 'ACTIVE' })],
  ];
  for (const [pattern, req, key, reply, make] of lists) {
    routes.push(['GET', pattern, B + req, '', (m, q) => page(many(state.items, make), q.get('pageToken'), q.get('pageSize'), key, B + reply)]);
  }
  const named = (kind, typeName) => [new RegExp(`^/v1/(${LOC}/${kind})$`), B + typeName];
  for (const [pattern, typeName, req] of [
    [...named('backupVaults/[^/]+', 'BackupVault'), 'GetBackupVaultRequest'],
    [...named('backupPlans/[^/]+', 'BackupPlan'), 'GetBackupPlanRequest'],
    [...named('backupPlanAssociations/[^/]+', 'BackupPlanAssociation'), 'GetBackupPlanAssociationRequest'],
    [...named('backupVaults/[^/]+/dataSources/[^/]+', 'DataSource'), 'GetDataSourceRequest'],
    [...named('backupVaults/[^/]+/dataSources/[^/]+/backups/[^/]+', 'Backup'), 'GetBackupRequest'],
  ]) {
    routes.push(['GET', pattern, B + req, '', (m) => m[1].endsWith('/missing')
      ? googleError(404, 'NOT_FOUND', `Resource '${m[1]}' was not found`)
      : { status: 200, body: { name: m[1], state: 'ACTIVE', createTime: '2026-01-02T03:04:05Z' }, type: type(typeName) }]);
  }
  routes.push(
    ['POST', new RegExp(`^/v1/${LOC}/backupVaults$`), `${B}CreateBackupVaultRequest`, `${B}BackupVault`, (m, q, b) =>
      q.get('backupVaultId') ? operation('create', { type: `${B}BackupVault`, name: `${LOC}/backupVaults/${q.get('backupVaultId')}`, value: { ...b, name: `${LOC}/backupVaults/${q.get('backupVaultId')}` } })
        : googleError(400, 'INVALID_ARGUMENT', 'backup_vault_id is required')],
    ['POST', new RegExp(`^/v1/${LOC}/backupPlans$`), `${B}CreateBackupPlanRequest`, `${B}BackupPlan`, (m, q, b) =>
      operation('create', { type: `${B}BackupPlan`, value: { ...b, name: `${LOC}/backupPlans/${q.get('backupPlanId')}` } })],
    ['PATCH', new RegExp(`^/v1/(${LOC}/backupPlans/[^/]+)$`), `${B}UpdateBackupPlanRequest`, `${B}BackupPlan`, (m, q, b) =>
      q.get('updateMask') ? operation('update', { type: `${B}BackupPlan`, value: { ...b, name: m[1] } })
        : googleError(400, 'INVALID_ARGUMENT', 'update_mask is required')],
    ['POST', new RegExp(`^/v1/${LOC}/backupPlanAssociations$`), `${B}CreateBackupPlanAssociationRequest`, `${B}BackupPlanAssociation`, (m, q, b) =>
      operation('create', { type: `${B}BackupPlanAssociation`, value: { ...b, name: `${LOC}/backupPlanAssociations/${q.get('backupPlanAssociationId')}` } })],
    ['POST', new RegExp(`^/v1/(${LOC}/backupPlanAssociations/[^/]+):triggerBackup$`), `${B}TriggerBackupRequest`, '*', (m, q, b) =>
      b.ruleId ? operation('backup', { type: `${B}BackupPlanAssociation`, value: { name: m[1] } }) : googleError(400, 'INVALID_ARGUMENT', 'rule_id is required')],
    ['POST', new RegExp(`^/v1/(${LOC}/backupVaults/[^/]+/dataSources/[^/]+/backups/[^/]+):restore$`), `${B}RestoreBackupRequest`, '*', (m) =>
      operation('restore', { type: `${B}RestoreBackupResponse`, value: { targetResource: { gcpResource: { gcpResourcename: 'vm-restored' } } } })],
    ['DELETE', new RegExp(`^/v1/(${LOC}/.+)$`), null, '', (m) =>
      operation('delete', { type: 'google.protobuf.Empty', value: {} })],
    ['GET', new RegExp(`^/v1/(${LOC}/operations/[^/]+)$`), 'google.longrunning.GetOperationRequest', '', (m) =>
      operations.has(m[1]) ? { status: 200, body: operations.get(m[1]) } : googleError(404, 'NOT_FOUND', `Operation ${m[1]} not found`)],
  );

  function answer(req, url, raw) {
    if (url.pathname === '/token' && req.method === 'POST') {
      const token = `ya29.fake-${randomBytes(8).toString('hex')}`;
      tokens.add(token);
      return { status: 200, body: { access_token: token, expires_in: 3600, token_type: 'Bearer' } };
    }
    const auth = String(req.headers.authorization || '');
    const bearer = auth.startsWith('Bearer ') ? auth.slice(7) : '';
    if (!tokens.has(bearer) && bearer.split('.').length !== 3) {
      return googleError(401, 'UNAUTHENTICATED', 'Request had invalid authentication credentials.');
    }
    for (const [method, pattern, requestType, bodyType, handle] of routes) {
      const m = decodeURIComponent(url.pathname).match(pattern);
      if (!m || req.method !== method) continue;
      if (requestType) {
        const err = checkQuery(type(requestType), url.searchParams);
        if (err) return googleError(400, 'INVALID_ARGUMENT', `fake: ${err}`);
      }
      let body = {};
      if (bodyType) {
        try {
          body = JSON.parse(raw.toString('utf8') || '{}');
        } catch {
          return googleError(400, 'INVALID_ARGUMENT', 'fake: body is no JSON');
        }
        const err = check(type(bodyType === '*' ? requestType : bodyType), body, '', false);
        if (err) return googleError(400, 'INVALID_ARGUMENT', `fake: ${err}`);
      } else if (raw.length > 0) {
        return googleError(400, 'INVALID_ARGUMENT', 'fake: this method takes no body');
      }
      const out = handle(m, url.searchParams, body);
      if (out.type) {
        const err = check(out.type, out.body);
        if (err) return googleError(500, 'INTERNAL', `fake: reply is no ${out.type.name}: ${err}`);
      }
      return out;
    }
    return googleError(404, 'NOT_FOUND', `fake: no route ${req.method} ${url.pathname}`);
  }

  function admin(req, url, body, res) {
    if (req.headers['x-gcp-admin'] !== adminToken) return send(res, { status: 403, body: { error: 'admin token' } });
    if (url.pathname === '/__admin/requests') return send(res, { status: 200, body: log });
    if (url.pathname === '/__admin/reset' && req.method === 'POST') {
      state = defaultState();
      pages = 0;
      log = [];
      operations = new Map();
      return send(res, { status: 204 });
    }
    if (url.pathname === '/__admin/state' && req.method === 'PATCH') {
      state = { ...state, ...JSON.parse(body.toString('utf8') || '{}') };
      pages = 0;
      return send(res, { status: 200, body: state });
    }
    return send(res, { status: 404, body: { error: 'no admin route' } });
  }

  function send(res, out) {
    if (out.status === 204) {
      res.writeHead(204);
      res.end();
      return;
    }
    // Texts a JSON decoder would not keep as written: a fraction with a
    // trailing zero and an integer beyond 64 bits.
    const text = JSON.stringify(out.body).replaceAll('"__FRACTION__"', '1.50').replaceAll('"__BIG__"', '12345678901234567890123');
    const data = Buffer.from(text);
    res.writeHead(out.status, { 'content-type': 'application/json; charset=UTF-8', 'content-length': data.length });
    res.end(data);
  }

  const server = createServer({ cert: readFileSync(pki.certFile), key: readFileSync(pki.keyFile) }, async (req, res) => {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const body = Buffer.concat(chunks);
    const url = new URL(req.url, 'https://127.0.0.1');
    if (url.pathname.startsWith('/__admin/')) return admin(req, url, body, res);
    const out = answer(req, url, body);
    if (url.pathname !== '/token') {
      log.push({ method: req.method, path: url.pathname, query: url.search.slice(1), body: body.toString('utf8'), status: out.status });
    }
    send(res, out);
  });
  listenAndAnnounce(server, dir, pki, adminToken);
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
