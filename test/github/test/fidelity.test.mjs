// The fake GitHub against GitHub's own clients: @octokit/rest reads the
// recordings and the OpenAPI answers as it reads GitHub's, and
// @octokit/auth-app signs in as the App the fake knows.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { generateKeyPairSync } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { createAppAuth } from '@octokit/auth-app';
import { Octokit } from '@octokit/rest';
import { Agent, fetch as undiciFetch } from 'undici';

let child;
let ready;
let dir;
let dispatcher;

async function admin(method, path, body) {
  const res = await undiciFetch(`https://127.0.0.1:${ready.port}/__admin${path}`, {
    method, dispatcher, headers: { 'x-fake-admin': ready.admin_token, 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.equal(res.status, 200, await res.clone().text());
  return res.json();
}

function client(auth) {
  return new Octokit({
    baseUrl: ready.public_base.replace(/\/$/, ''),
    auth,
    request: { fetch: (url, opts) => undiciFetch(url, { ...opts, dispatcher }) },
  });
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'fake-github-'));
  child = spawn(process.execPath, [new URL('../server.mjs', import.meta.url).pathname, '--state', dir], { stdio: 'ignore' });
  const file = join(dir, 'ready.json');
  for (let i = 0; i < 600 && !existsSync(file); i++) await new Promise((r) => setTimeout(r, 50));
  ready = JSON.parse(readFileSync(file, 'utf8'));
  dispatcher = new Agent({
    connect: { ca: readFileSync(ready.ca_file), lookup: (_h, _o, cb) => cb(null, [{ address: '127.0.0.1', family: 4 }]) },
  });
});

after(() => {
  child?.kill('SIGTERM');
  rmSync(dir, { recursive: true, force: true });
});

test('recordings read as GitHub answers', async () => {
  await admin('POST', '/reset');
  const octokit = client('token 0000000000000000000000000000000000000001');
  const { data: repo } = await octokit.rest.repos.get({ owner: 'octokit-fixture-org', repo: 'hello-world' });
  assert.equal(repo.id, 1000);
  assert.equal(repo.url, `${ready.public_base}repos/octokit-fixture-org/hello-world`);
  // The rename recording's 301 is followed by the client itself.
  const { data: moved } = await octokit.request('GET /repos/{owner}/{repo}', { owner: 'octokit-fixture-org', repo: 'rename-repository' });
  assert.equal(moved.id, 1000);
  await assert.rejects(
    octokit.rest.issues.createLabel({ owner: 'octokit-fixture-org', repo: 'errors', name: 'foo', color: 'invalid' }),
    (e) => e.status === 422 && e.response.data.errors[0].code === 'invalid',
  );
});

test('other operations answer their OpenAPI example after the checks', async () => {
  await admin('POST', '/reset');
  const octokit = client('t');
  const { data: repos } = await octokit.rest.repos.listForUser({ username: 'octocat', per_page: 30, type: 'owner' });
  assert.ok(Array.isArray(repos) && repos.length > 0);
  const { data: branch } = await octokit.rest.repos.getBranch({ owner: 'o', repo: 'r', branch: 'feature/x' });
  assert.equal(branch.name, 'main');
  await assert.rejects(
    octokit.request('GET /users/{username}/repos', { username: 'x', bogus: 1 }),
    (e) => e.status === 422 && e.response.data.errors.includes('unknown query parameter "bogus"'),
  );
  await assert.rejects(
    octokit.request('POST /user/repos', { name: 7 }),
    (e) => e.status === 422 && e.response.data.errors.some((m) => m.includes('/name must be string')),
  );
  const log = await admin('GET', '/requests');
  assert.equal(log[0].operation, 'repos/list-for-user');
  assert.deepEqual(log[0].problems, []);
});

test('@octokit/auth-app signs in as the App', async () => {
  await admin('POST', '/reset');
  const request = client().request;
  for (const keyFile of [ready.app_key_pkcs1, ready.app_key_pkcs8]) {
    const auth = createAppAuth({ appId: ready.app_id, privateKey: readFileSync(keyFile, 'utf8'), request });
    const { token } = await auth({ type: 'installation', installationId: ready.installation_id });
    assert.match(token, /^ghs_/);
    const octokit = client(token);
    const { data } = await octokit.rest.repos.get({ owner: 'octokit-fixture-org', repo: 'hello-world' });
    assert.equal(data.id, 1000);
  }
  const appAuth = createAppAuth({ appId: ready.app_id, privateKey: readFileSync(ready.app_key_pkcs1, 'utf8'), request });
  const { token: jwt } = await appAuth({ type: 'app' });
  const app = client(jwt);
  const { data: inst } = await app.rest.apps.getOrgInstallation({ org: ready.app_org });
  assert.equal(inst.id, ready.installation_id);
  // A JWT signed by another key is refused.
  const { privateKey: otherKey } = generateKeyPairSync('rsa', { modulusLength: 2048 });
  const other = createAppAuth({ appId: ready.app_id, privateKey: otherKey.export({ type: 'pkcs8', format: 'pem' }), request });
  await assert.rejects(other({ type: 'installation', installationId: ready.installation_id }), (e) => e.status === 401);
  // Revoked installation tokens answer 401.
  await admin('POST', '/revoke-tokens');
  const { token } = await createAppAuth({ appId: ready.app_id, privateKey: readFileSync(ready.app_key_pkcs1, 'utf8'), request })({ type: 'installation', installationId: ready.installation_id });
  await admin('POST', '/revoke-tokens');
  await assert.rejects(client(token).rest.repos.get({ owner: 'o', repo: 'r' }), (e) => e.status === 401);
});

test('faults and the user-agent rule', async () => {
  await admin('POST', '/reset');
  await admin('POST', '/faults', { method: 'GET', path: '/repos/o/*', status: 503, body: { message: 'down' }, times: 1 });
  const octokit = client('t');
  await assert.rejects(octokit.rest.repos.get({ owner: 'o', repo: 'r' }), (e) => e.status === 503);
  const { data } = await octokit.rest.repos.get({ owner: 'o', repo: 'r' });
  assert.equal(data.name, 'Hello-World');
  const res = await undiciFetch(`${ready.public_base}repos/o/r`, { dispatcher, headers: { 'user-agent': '' } });
  assert.equal(res.status, 403);
});

test('GraphQL: @octokit/graphql through the schema checks and the script', async () => {
  await admin('POST', '/reset');
  await admin('POST', '/graphql', { answers: [{ body: { data: { viewer: { login: 'octocat' } } } }] });
  const octokit = client('t');
  const data = await octokit.graphql('query { viewer { login } }');
  assert.deepEqual(data, { viewer: { login: 'octocat' } });
  // A field the schema lacks, and variables of the wrong shape, are refused.
  await assert.rejects(octokit.graphql('query { viewer { nope } }'),
    (e) => e.errors[0].message.includes('Cannot query field "nope"'));
  await assert.rejects(
    octokit.graphql('mutation($input: CreateCommitOnBranchInput!) { createCommitOnBranch(input: $input) { commit { oid } } }',
      { input: { branch: { branchName: 'main' } } }),
    (e) => e.errors.some((x) => x.message.includes('expectedHeadOid')));
  const log = await admin('GET', '/requests');
  assert.equal(log.length, 3);
  assert.deepEqual(log[0].problems, []);
  assert.equal(log[0].operation, 'graphql');
  assert.ok(log[1].problems.length > 0 && log[2].problems.length > 0);
});

test('archive links follow the get-archive recording to the archive host', async () => {
  await admin('POST', '/reset');
  await admin('PUT', '/archive', { text: 'H4sI', base64: true });
  const octokit = client('t');
  const sha = '0123456789abcdef0123456789abcdef01234567';
  const { url, data } = await octokit.rest.repos.downloadTarballArchive({ owner: 'o', repo: 'r', ref: sha });
  assert.equal(url, `https://${ready.archive_host}/o/r/legacy.tar.gz/${sha}`);
  assert.deepEqual(Buffer.from(data), Buffer.from('H4sI', 'base64'));
});
