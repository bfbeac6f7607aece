// Runs @google-cloud/bigquery against the fake: datasets, query jobs under
// the library's own ids, their rows as the library decodes them, dry runs,
// job listing and cancellation; prints one JSON line.
import { BigQuery } from '@google-cloud/bigquery';
import { OAuth2Client } from 'google-auth-library';

const port = Number(process.argv[2]);
const grant = await fetch(`https://127.0.0.1:${port}/token`, { method: 'POST' }).then((r) => r.json());
const authClient = new OAuth2Client();
authClient.setCredentials({ access_token: grant.access_token, expiry_date: Date.now() + 3600_000 });
const bq = new BigQuery({ projectId: 'p', apiEndpoint: `https://127.0.0.1:${port}`, authClient });
const out = {};

const [ds] = await bq.createDataset('sales', { location: 'EU', description: 'numbers' });
out.dataset = { id: ds.id, location: ds.metadata.location };
const [all] = await bq.getDatasets();
out.datasets = all.map((d) => d.id);
try {
  await bq.createDataset('sales');
} catch (err) {
  out.duplicate = err.code;
}

const [job] = await bq.createQueryJob({ query: 'ALLTYPES' });
const [rows] = await job.getQueryResults();
out.jobId = job.id;
const r = rows[0];
out.row = {
  s: r.s, i: r.i, f: r.f, b: r.b, by: r.by.toString('base64'), n: r.n.toFixed(), bn: r.bn.toFixed(),
  d: r.d.value, t: r.t.value, dt: r.dt.value, ts: r.ts.value, iv: r.iv, r: [r.r.start?.value ?? null, r.r.end ?? null],
  rec: r.rec, rep: r.rep, g: r.g.value, j: r.j, nul: r.nul,
};
out.rows = rows.length;

const [polled] = await (await bq.createQueryJob({ query: 'POLL' }))[0].getQueryResults();
out.polled = polled.length;
const [paged] = await (await bq.createQueryJob({ query: 'N:25' }))[0].getQueryResults({ maxResults: 25 });
out.paged = paged.map((x) => x.n);

const [dry] = await bq.createQueryJob({ query: 'ALLTYPES', dryRun: true });
out.dryBytes = dry.metadata.statistics.totalBytesProcessed;

try {
  const [failed] = await bq.createQueryJob({ query: 'FAIL' });
  await failed.getQueryResults();
} catch (err) {
  out.failed = { code: err.code, message: err.message };
}

const [slow] = await bq.createQueryJob({ query: 'SLOW', location: 'EU' });
const [meta] = await slow.getMetadata();
out.slow = { state: meta.status.state, location: meta.jobReference.location };
await slow.cancel();
const [after] = await slow.getMetadata();
out.cancelled = after.status.state;

const [listed] = await bq.getJobs();
out.jobs = listed.length;
const [first, next] = await bq.getJobs({ autoPaginate: false, maxResults: 2 });
out.firstPage = { jobs: first.length, token: next?.pageToken };
const [running] = await bq.getJobs({ stateFilter: 'running' });
out.running = running.length;

console.log(JSON.stringify(out));
