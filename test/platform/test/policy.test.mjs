import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { startPlatform } from './helpers.mjs';

let pf;
let token;
before(async () => {
  pf = await startPlatform();
  token = (await pf.clientCredentials()).access_token;
});
after(() => pf?.stop());

const curlStatus = (url) => execFileSync('curl', ['-s', '-o', '/dev/null', '-w', '%{http_code}', '--cacert', pf.ca_file, url]).toString();

test('health answers 200 through curl and a switch makes it an outage', async () => {
  const health = pf.url('acme', '/api/policy/health');
  assert.equal(curlStatus(health), '200');
  await pf.admin('POST', '/faults', { host: `acme.${pf.domain}`, path: '/api/policy/health', status: 503, body: 'down' });
  assert.equal(curlStatus(health), '503');
  assert.equal(curlStatus(pf.url('globex', '/api/policy/health')), '200', 'the outage is only for acme');
  await pf.admin('DELETE', '/faults');
  assert.equal(curlStatus(health), '200');
});

test('bulk check bundle verifies with openssl and decodes against the proto', async () => {
  const r = await pf.fetch(pf.url('acme', '/api/policy/v1/check/bulk'), {
    method: 'POST', headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' },
    body: JSON.stringify({ mcp_server_id: 'acme-srv-github', tool_names: ['list_issues', 'delete_repo', 'force_push'] }),
  });
  assert.equal(r.status, 200);
  const reply = await r.json();
  assert.equal(reply.key_id, 'local-dev');
  const bundle = Buffer.from(reply.bundle, 'base64');
  writeFileSync(join(pf.dir, 'b.bin'), bundle);
  writeFileSync(join(pf.dir, 'b.sig'), Buffer.from(reply.signature, 'base64'));
  const verify = (file) => spawnSync('openssl', ['pkeyutl', '-verify', '-pubin', '-inkey', pf.policy_public_key_file,
    '-rawin', '-in', file, '-sigfile', join(pf.dir, 'b.sig')], { encoding: 'utf8' });
  const good = verify(join(pf.dir, 'b.bin'));
  assert.equal(good.status, 0, good.stdout + good.stderr);
  const flipped = Buffer.from(bundle);
  flipped[3] ^= 1;
  writeFileSync(join(pf.dir, 'bad.bin'), flipped);
  assert.notEqual(verify(join(pf.dir, 'bad.bin')).status, 0, 'a changed byte must not verify');

  const decoded = execFileSync('protoc', ['--decode=kestrova.internal.policy.v1.PolicyBundle', '-I', join(import.meta.dirname, '../../../gen/platform/policy/v1'),
    '-I', '/usr/include', 'policy_bundle.proto'], { input: bundle }).toString();
  assert.match(decoded, /server_slug: "github"/);
  assert.match(decoded, /organization_id: "5b0f7a52-3c1e-4d7a-9f2b-8e6c1a4d2f90"/);
  assert.match(decoded, /key: "delete_repo"\s+value: CACHED_TOOL_DECISION_NEEDS_APPROVAL/);
  assert.match(decoded, /key: "force_push"\s+value: CACHED_TOOL_DECISION_BLOCKED/);
  assert.match(decoded, /expires_at \{\s+seconds: \d+/);
  assert.match(decoded, /agent_client_id: "acme-m2m"/);
});

test('authorize decides per tool and 404s name the server condition', async () => {
  const post = (body) => pf.fetch(pf.url('acme', '/api/policy/v1/authorize/tool-calls'), {
    method: 'POST', headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' }, body: JSON.stringify(body),
  });
  const calls = [{ request_id: 'a', tool_name: 'list_issues', arguments: {} }, { request_id: 'b', tool_name: 'force_push', arguments: null }];
  const r = await post({ server_slug: 'github', calls, purpose: 'enforcement', mcp_server_id: 'acme-srv-github' });
  assert.equal(r.status, 200);
  const { decisions } = await r.json();
  assert.deepEqual(decisions.map((d) => [d.request_id, d.decision]), [['a', 'ALWAYS_ALLOW'], ['b', 'BLOCKED']]);
  assert.equal(decisions[0].mcp_server_id, 'acme-srv-github');

  const gone = await post({ server_slug: 'github', calls, mcp_server_id: 'no-such-id' });
  assert.equal(gone.status, 404);
  assert.deepEqual(await gone.json(), { detail: 'MCP server not found' });
  await pf.admin('PATCH', '/state', { orgs: { acme: { disabled_servers: ['github'] } } });
  const disabled = await post({ server_slug: 'github', calls });
  assert.deepEqual([disabled.status, await disabled.json()], [404, { detail: 'MCP server is disabled' }]);
  await pf.admin('POST', '/reset');

  const anon = await pf.fetch(pf.url('acme', '/api/policy/v1/authorize/tool-calls'), {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ server_slug: 'github', calls }),
  });
  assert.equal(anon.status, 401);
  const other = await pf.fetch(pf.url('globex', '/api/policy/v1/authorize/tool-calls'), {
    method: 'POST', headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' },
    body: JSON.stringify({ server_slug: 'github', calls }),
  });
  assert.equal(other.status, 403, 'an acme token is refused on the globex host');
});

test('audit reports are recorded and the request log names the caller', async () => {
  const { requests: before } = await pf.admin('GET', '/requests');
  const since = before.at(-1)?.seq ?? 0;
  const report = { mcp_server_id: 'acme-srv-kubernetes', tool_name: 'k8s_get', status: 'success', execution_time: 0.25 };
  const r = await pf.fetch(pf.url('acme', '/api/policy/v1/audit/tool-call'), {
    method: 'POST', headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' }, body: JSON.stringify(report),
  });
  assert.equal(r.status, 200);
  const { audit } = await pf.admin('GET', '/records');
  assert.deepEqual(audit.at(-1).report, report);
  const { requests } = await pf.admin('GET', `/requests?since=${since}`);
  const entry = requests.find((e) => e.path === '/api/policy/v1/audit/tool-call');
  assert.equal(entry.status, 200);
  assert.equal(entry.auth.sub, 'acme-m2m');
  assert.equal(entry.host, `acme.${pf.domain}`);
  assert.ok(!JSON.stringify(requests).includes(token), 'tokens never reach the log');
});
