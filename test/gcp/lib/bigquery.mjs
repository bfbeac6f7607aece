// BigQuery v2 over REST as the fake serves it: datasets, tables, query jobs
// under the caller's own job ids, and canned results per query text with
// every column type encoded as the service encodes it (timestamps as int64
// microseconds when formatOptions.useInt64Timestamp is set). Errors read as
// BigQuery's: {"error": {"code", "message", "errors": [{"reason"}], "status"}}.
//
// Query texts: ALLTYPES (bigquery_all_types.json), N:<k> (k rows of one
// INTEGER column "n"), NAN (one FLOAT NaN), POLL (ALLTYPES after two "not
// complete" answers), SLOW (never completes), FAIL (fails with
// invalidQuery). Anything else answers no rows.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const allTypes = JSON.parse(readFileSync(join(here, 'bigquery_all_types.json'), 'utf8'));

const STATUS = { 400: 'INVALID_ARGUMENT', 404: 'NOT_FOUND', 409: 'ALREADY_EXISTS' };
const REASON = { 400: 'invalidQuery', 404: 'notFound', 409: 'duplicate' };

function bqError(code, message) {
  return { status: code, body: { error: { code, message, errors: [{ message, domain: 'global', reason: REASON[code] }], status: STATUS[code] } } };
}
function ok(body) {
  return { status: 200, body };
}

function results(query) {
  if (query === 'ALLTYPES' || query === 'POLL') return { schema: allTypes.schema, rows: allTypes.rows };
  const n = query.match(/^N:(\d+)$/);
  if (n) {
    return {
      schema: { fields: [{ name: 'n', type: 'INTEGER', mode: 'NULLABLE' }] },
      rows: Array.from({ length: Number(n[1]) }, (_, i) => ({ f: [{ v: String(i) }] })),
    };
  }
  if (query === 'NAN') return { schema: { fields: [{ name: 'x', type: 'FLOAT', mode: 'NULLABLE' }] }, rows: [{ f: [{ v: 'NaN' }] }] };
  return { schema: { fields: [{ name: 'x', type: 'STRING', mode: 'NULLABLE' }] }, rows: [] };
}

export function makeBigQuery() {
  let datasets;  // id -> resource
  let jobs;      // id -> {project, location, query, state, polls, failed, created}
  let order;     // job ids as started
  let clock;

  function reset() {
    datasets = new Map();
    jobs = new Map();
    order = [];
    clock = 1700000000000;
  }
  reset();

  function reference(id, j) {
    return { projectId: j.project, jobId: id, location: j.location };
  }
  function status(j) {
    if (j.failed) {
      const e = { reason: 'invalidQuery', location: 'query', message: 'Syntax error: Unexpected identifier "FAIL" at [1:1]' };
      return { state: 'DONE', errorResult: e, errors: [e] };
    }
    return { state: j.state };
  }
  function jobResource(id, j) {
    const statistics = { creationTime: String(j.created), startTime: String(j.created + 5), totalBytesProcessed: '1234', query: { totalBytesProcessed: '1234', statementType: 'SELECT', cacheHit: false } };
    if (j.state === 'DONE') statistics.endTime = String(j.created + 50);
    return {
      kind: 'bigquery#job', id: `${j.project}:${j.location}.${id}`, jobReference: reference(id, j),
      configuration: { jobType: 'QUERY', query: { query: j.query, useLegacySql: j.legacy } },
      status: status(j), statistics, user_email: 'tester@p.iam.gserviceaccount.com',
    };
  }
  function paged(all, q, key, kind) {
    const start = Number(q.get('pageToken') || 0);
    const max = q.has('maxResults') ? Number(q.get('maxResults')) : 50;
    const end = Math.min(all.length, start + max);
    const body = { kind, etag: 'e' };
    if (end > start) body[key] = all.slice(start, end);
    if (end < all.length) body.nextPageToken = String(end);
    return ok(body);
  }

  const routes = [
    ['GET', /^\/projects\/([^/]+)\/datasets$/, (m, q) => paged([...datasets.values()]
      .filter((d) => q.get('all') === 'true' || !d.datasetReference.datasetId.startsWith('_'))
      .map((d) => ({ kind: 'bigquery#dataset', id: d.id, datasetReference: d.datasetReference, location: d.location })), q, 'datasets', 'bigquery#datasetList')],
    ['POST', /^\/projects\/([^/]+)\/datasets$/, (m, q, body) => {
      const id = body?.datasetReference?.datasetId;
      if (!id) return bqError(400, 'Dataset reference is missing');
      if (datasets.has(id)) return bqError(409, `Already Exists: Dataset ${m[1]}:${id}`);
      const d = { kind: 'bigquery#dataset', id: `${m[1]}:${id}`, datasetReference: { projectId: m[1], datasetId: id },
        location: body.location || 'US', creationTime: String(clock), lastModifiedTime: String(clock), tables: new Map() };
      if (body.description) d.description = body.description;
      datasets.set(id, d);
      return ok({ ...d, tables: undefined });
    }],
    ['GET', /^\/projects\/([^/]+)\/datasets\/([^/]+)$/, (m) => {
      const d = datasets.get(m[2]);
      return d ? ok({ ...d, tables: undefined }) : bqError(404, `Not found: Dataset ${m[1]}:${m[2]}`);
    }],
    ['DELETE', /^\/projects\/([^/]+)\/datasets\/([^/]+)$/, (m, q) => {
      const d = datasets.get(m[2]);
      if (!d) return bqError(404, `Not found: Dataset ${m[1]}:${m[2]}`);
      if (d.tables.size > 0 && q.get('deleteContents') !== 'true') return bqError(400, `Dataset ${m[1]}:${m[2]} is still in use`);
      datasets.delete(m[2]);
      return { status: 204 };
    }],
    ['GET', /^\/projects\/([^/]+)\/datasets\/([^/]+)\/tables$/, (m, q) => {
      const d = datasets.get(m[2]);
      if (!d) return bqError(404, `Not found: Dataset ${m[1]}:${m[2]}`);
      return paged([...d.tables.values()].map((t) => ({ kind: 'bigquery#table', id: t.id, tableReference: t.tableReference, type: t.type })), q, 'tables', 'bigquery#tableList');
    }],
    ['GET', /^\/projects\/([^/]+)\/datasets\/([^/]+)\/tables\/([^/]+)$/, (m) => {
      const t = datasets.get(m[2])?.tables.get(m[3]);
      return t ? ok(t) : bqError(404, `Not found: Table ${m[1]}:${m[2]}.${m[3]}`);
    }],
    ['POST', /^\/projects\/([^/]+)\/jobs$/, (m, q, body) => {
      const ref = body?.jobReference || {};
      const query = body?.configuration?.query?.query;
      if (!ref.jobId || typeof query !== 'string') return bqError(400, 'Job reference or query is missing');
      if (jobs.has(ref.jobId)) return bqError(409, `Already Exists: Job ${m[1]}:${ref.location || 'US'}.${ref.jobId}`);
      const j = { project: m[1], location: ref.location || 'US', query, legacy: body.configuration.query.useLegacySql === true,
        state: 'RUNNING', polls: query === 'POLL' ? 2 : 0, failed: query === 'FAIL', created: clock += 1000 };
      if (body.configuration.dryRun === true) {
        // The service keeps no job for a dry run; its estimate comes back at once.
        return ok({ kind: 'bigquery#job', jobReference: { projectId: m[1], location: j.location },
          configuration: body.configuration, status: { state: 'DONE' },
          statistics: { creationTime: String(j.created), totalBytesProcessed: '1234', query: { totalBytesProcessed: '1234' } } });
      }
      if (j.failed) j.state = 'DONE';
      jobs.set(ref.jobId, j);
      order.push(ref.jobId);
      return ok(jobResource(ref.jobId, j));
    }],
    ['GET', /^\/projects\/([^/]+)\/queries\/([^/]+)$/, (m, q) => {
      const j = jobs.get(m[2]);
      if (!j || (q.has('location') && q.get('location') !== j.location)) return bqError(404, `Not found: Job ${m[1]}:${q.get('location') || 'US'}.${m[2]}`);
      if (j.failed) return bqError(400, 'Syntax error: Unexpected identifier "FAIL" at [1:1]');
      if (j.query === 'SLOW' || j.polls > 0) {
        j.polls--;
        return ok({ kind: 'bigquery#getQueryResultsResponse', jobReference: reference(m[2], j), jobComplete: false });
      }
      j.state = 'DONE';
      const r = results(j.query);
      const start = Number(q.get('pageToken') || q.get('startIndex') || 0);
      const max = q.has('maxResults') ? Number(q.get('maxResults')) : 100000;
      const end = Math.min(r.rows.length, start + max);
      const body = { kind: 'bigquery#getQueryResultsResponse', etag: 'e', schema: r.schema, jobReference: reference(m[2], j),
        totalRows: String(r.rows.length), totalBytesProcessed: '1234', jobComplete: true, cacheHit: false };
      if (end > start) body.rows = r.rows.slice(start, end);
      if (end < r.rows.length) body.pageToken = String(end);
      return ok(body);
    }],
    ['GET', /^\/projects\/([^/]+)\/jobs$/, (m, q) => {
      const filter = q.getAll('stateFilter');
      const ids = order.filter((id) => filter.length === 0 || filter.includes(jobs.get(id).state.toLowerCase())).reverse();
      return paged(ids.map((id) => {
        const j = jobs.get(id);
        return { id: `${j.project}:${j.location}.${id}`, kind: 'bigquery#job', jobReference: reference(id, j), state: j.state, status: status(j) };
      }), q, 'jobs', 'bigquery#jobList');
    }],
    ['GET', /^\/projects\/([^/]+)\/jobs\/([^/]+)$/, (m, q) => {
      const j = jobs.get(m[2]);
      if (!j || (q.has('location') && q.get('location') !== j.location)) return bqError(404, `Not found: Job ${m[1]}:${q.get('location') || 'US'}.${m[2]}`);
      return ok(jobResource(m[2], j));
    }],
    ['POST', /^\/projects\/([^/]+)\/jobs\/([^/]+)\/cancel$/, (m, q) => {
      const j = jobs.get(m[2]);
      if (!j || (q.has('location') && q.get('location') !== j.location)) return bqError(404, `Not found: Job ${m[1]}:${q.get('location') || 'US'}.${m[2]}`);
      j.state = 'DONE';
      return ok({ kind: 'bigquery#jobCancelResponse', job: jobResource(m[2], j) });
    }],
  ];

  // A reply for a BigQuery path, or null for any other.
  function answer(req, url, body) {
    const prefix = '/bigquery/v2';
    if (!url.pathname.startsWith(prefix + '/')) return null;
    const path = url.pathname.slice(prefix.length);
    let parsed = null;
    if (body.length > 0) {
      try {
        parsed = JSON.parse(body.toString('utf8'));
      } catch {
        return bqError(400, 'fake: the body is not JSON');
      }
    }
    for (const [method, pattern, handle] of routes) {
      const m = path.match(pattern);
      if (m && req.method === method) return handle(m.map((x) => decodeURIComponent(x ?? '')), url.searchParams, parsed);
    }
    return bqError(404, `fake: no route ${req.method} ${url.pathname}`);
  }

  // Adds a table to a dataset (the admin route PUT /__admin/bigquery).
  function seed(patch) {
    for (const { dataset, tables = [] } of patch.datasets || []) {
      const d = { kind: 'bigquery#dataset', id: `p:${dataset}`, datasetReference: { projectId: 'p', datasetId: dataset }, location: 'US', creationTime: String(clock), tables: new Map() };
      for (const t of tables) {
        d.tables.set(t.tableId, { kind: 'bigquery#table', id: `p:${dataset}.${t.tableId}`, type: 'TABLE',
          tableReference: { projectId: 'p', datasetId: dataset, tableId: t.tableId }, schema: t.schema, numRows: String(t.numRows ?? 0), creationTime: String(clock) });
      }
      datasets.set(dataset, d);
    }
  }

  return { answer, reset, seed };
}
