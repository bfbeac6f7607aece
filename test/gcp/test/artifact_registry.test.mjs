// The Artifact Registry and Container Analysis fake against the real
// client libraries in REST mode: what they send passes the fake's checks
// and what it answers they decode.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { ArtifactRegistryClient } from '@google-cloud/artifact-registry';
import { ContainerAnalysisClient } from '@google-cloud/containeranalysis';
import { OAuth2Client } from 'google-auth-library';

const here = dirname(fileURLToPath(import.meta.url));
const REPO = 'projects/proj-a/locations/us-central1/repositories/docker-repo';
let child;
let url;
let opts;

before(async () => {
  child = spawn(process.execPath, [join(here, '../artifact_registry_server.mjs')], { stdio: ['ignore', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(out);
    });
    child.once('exit', () => reject(new Error('fake exited before it was ready')));
  });
  const ready = JSON.parse(line.slice(line.indexOf('{')));
  url = ready.url;
  const authClient = new OAuth2Client();
  authClient.setCredentials({ access_token: 'fake-token', expiry_date: Date.now() + 3600_000 });
  opts = { fallback: true, apiEndpoint: '127.0.0.1', port: ready.port, protocol: 'http', authClient };
});

after(() => child.kill('SIGTERM'));

async function admin(method, path, body) {
  const r = await fetch(`${url}/__admin/${path}`, { method, body: body && JSON.stringify(body) });
  return r.json();
}

async function problems() {
  return (await admin('GET', 'requests')).filter((r) => r.problem);
}

test('artifact registry library: lists page by page, gets and deletions', async () => {
  await admin('PUT', 'state', { repos: 7, images: 5, serve: 3 });
  const ar = new ArtifactRegistryClient(opts);
  const [repos] = await ar.listRepositories({ parent: 'projects/proj-a/locations/us-central1', pageSize: 2 });
  assert.equal(repos.length, 7);
  assert.equal(repos[0].format, 'DOCKER');
  assert.equal(repos[0].mode, 'STANDARD_REPOSITORY');
  assert.equal(repos[3].sizeBytes, '3072');
  const [repo] = await ar.getRepository({ name: REPO });
  assert.equal(repo.labels.team, 'core');
  assert.equal(Number(repo.createTime.seconds), Date.parse('2026-01-02T03:04:05Z') / 1000);
  const [images] = await ar.listDockerImages({ parent: REPO });
  assert.equal(images.length, 5);
  assert.deepEqual(images[0].tags, ['latest', 'v1']);
  const [pkg] = await ar.getPackage({ name: `${REPO}/packages/web` });
  assert.equal(pkg.displayName, 'web');
  const [versions] = await ar.listVersions({ parent: `${REPO}/packages/web` });
  assert.equal(versions.length, 2);
  const [op] = await ar.deleteRepository({ name: REPO });
  assert.match(op.name, /^projects\/proj-a\/locations\/us-central1\/operations\/op-\d+$/);
  await assert.rejects(ar.getRepository({ name: 'projects/proj-a/locations/us-central1/repositories/none' }),
    /Requested entity was not found/);
  assert.deepEqual(await problems(), []);
});

test('container analysis library: vulnerability occurrences with the filter', async () => {
  await admin('PUT', 'state', { occurrences: 4 });
  // The Grafeas client's own older gax reads headers as a plain object,
  // which this google-auth-library no longer gives.
  const auth = { getRequestHeaders: async () => ({ Authorization: 'Bearer fake-token' }) };
  const grafeas = new ContainerAnalysisClient({ ...opts, authClient: undefined, auth }).getGrafeasClient();
  const [all] = await grafeas.listOccurrences({ parent: 'projects/proj-a', filter: 'kind="VULNERABILITY"', pageSize: 3 });
  assert.equal(all.length, 4);
  assert.equal(all[1].kind, 'VULNERABILITY');
  assert.equal(all[1].vulnerability.effectiveSeverity, 'CRITICAL');
  assert.equal(all[1].vulnerability.packageIssue[0].fixedVersion.name, '3.0.13');
  assert.equal(all[0].vulnerability.packageIssue[0].fixedVersion.kind, 'MAXIMUM');
  const one = 'https://us-central1-docker.pkg.dev/proj-a/docker-repo/web@sha256:' + '1'.repeat(64);
  const [some] = await grafeas.listOccurrences({ parent: 'projects/proj-a', filter: `kind="VULNERABILITY" AND resourceUrl="${one}"` });
  assert.deepEqual(some.map((o) => o.name), ['projects/proj-a/occurrences/occ-1', 'projects/proj-a/occurrences/occ-3']);
  const [got] = await grafeas.getOccurrence({ name: 'projects/proj-a/occurrences/occ-2' });
  assert.equal(got.vulnerability.cvssScore, 7.5);
  assert.deepEqual(await problems(), []);
});
