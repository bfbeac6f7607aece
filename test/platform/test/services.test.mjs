import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { after, before, beforeEach, test } from 'node:test';
import { startPlatform } from './helpers.mjs';

let pf;
let token;
before(async () => {
  pf = await startPlatform();
  token = (await pf.clientCredentials()).access_token;
});
beforeEach(() => pf.admin('POST', '/reset'));
after(() => pf?.stop());

const auth = (t = token) => ({ authorization: `Bearer ${t}` });
const post = (host, path, body, t = token) => pf.fetch(pf.url(host, path), {
  method: 'POST', headers: { ...auth(t), 'content-type': 'application/json' }, body: JSON.stringify(body),
});

test('registry serves contract 3 and the fixtures of the fallback and limits', async () => {
  const get = async () => {
    const r = await pf.fetch(pf.url('acme', '/api/registry/cli/sync-bundle?include_tools=false&contract=3'), { headers: auth() });
    assert.equal(r.status, 200);
    return Buffer.from(await r.arrayBuffer());
  };
  const v3 = JSON.parse(await get());
  assert.equal(v3.version, 3);
  assert.deepEqual(v3.servers.map((s) => [s.slug, s.runtime.kind]), [['github', 'remote'], ['linear', 'remote'], ['kubernetes', 'embedded']]);
  for (const s of v3.servers) assert.match(s.binding_digest, /^[a-f0-9]{64}$/);
  assert.deepEqual(v3.credentials_by_slug.github, { additional_fields: { GITHUB_HOST: 'github.com' } });

  const cases = [
    ['v2', (b) => { const j = JSON.parse(b); assert.equal(j.version, 2); assert.equal(j.servers[2].type, 'embedded'); }],
    ['unknown-member', (b) => assert.equal(JSON.parse(b).servers[0].runtime.surprise, true)],
    ['version4', (b) => assert.equal(JSON.parse(b).version, 4)],
    ['max-size', (b) => { assert.equal(b.length, 32 * 1024 * 1024); assert.equal(JSON.parse(b).version, 3); }],
    ['oversize', (b) => assert.equal(b.length, 32 * 1024 * 1024 + 1)],
  ];
  for (const [mode, check] of cases) {
    await pf.admin('PATCH', '/state', { orgs: { acme: { registry: { mode } } } });
    check(await get());
  }
  const anon = await pf.fetch(pf.url('acme', '/api/registry/cli/sync-bundle'));
  assert.equal(anon.status, 401);
});

test('DLP answers with the marker header, refuses and rewrites, or is not offered', async () => {
  const base = '/api/proxy/v1/local-tool-dlp';
  const r = await post('acme', `${base}/resolve`, { mcp_server_id: 'acme-srv-kubernetes' });
  assert.equal(r.headers.get('x-kestrova-local-tool-dlp'), '1');
  assert.deepEqual(await r.json(), { tool_input: true, tool_output: true, org_enabled: true });

  const allow = await (await post('acme', `${base}/tool-input`, { mcp_server_id: 'x', tool_name: 't', arguments: { a: 1 } })).json();
  assert.equal(allow.action, 'allow');
  const refuse = await (await post('acme', `${base}/tool-input`, { mcp_server_id: 'x', tool_name: 't', arguments: { key: 'sk-live-123' } })).json();
  assert.equal(refuse.action, 'refuse');
  assert.equal(refuse.result.isError, true);
  const rewrite = await (await post('acme', `${base}/tool-output`, { mcp_server_id: 'x', tool_name: 't',
    result: { content: [{ type: 'text', text: 'token sk-live-abc here' }] } })).json();
  assert.deepEqual([rewrite.action, rewrite.result.content[0].text], ['rewrite', 'token [REDACTED] here']);

  await pf.admin('PATCH', '/state', { orgs: { acme: { dlp: { offered: false } } } });
  const off = await post('acme', `${base}/resolve`, { mcp_server_id: 'x' });
  assert.equal(off.status, 404);
  assert.equal(off.headers.get('x-kestrova-local-tool-dlp'), null);
  await pf.admin('POST', '/faults', { path: `${base}/tool-input`, status: 413, headers: { 'x-kestrova-local-tool-dlp': '1' } });
  assert.equal((await post('acme', `${base}/tool-input`, { mcp_server_id: 'x', tool_name: 't', arguments: {} })).status, 413);
});

test('tool-router REST lists, searches with pages and describes', async () => {
  const list = await pf.fetch(pf.url('acme', '/narvex/api/tools/list?instance_id=github'), { headers: auth() });
  const l = await list.json();
  assert.equal(l.success, true);
  assert.deepEqual(l.result.tools.map((t) => [t.tool_name, t.crud_operation]), [['list_issues', 'read'], ['create_issue', 'create'], ['delete_repo', 'delete']]);
  const missing = await pf.fetch(pf.url('acme', '/narvex/api/tools/list?instance_id=nope'), { headers: auth() });
  assert.deepEqual([missing.status, await missing.text()], [404, 'unknown instance nope\n']);

  const page = await (await post('acme', '/narvex/api/tools/search', { query: 'issue ticket', limit: 2, offset: 1 })).json();
  assert.equal(page.result.total, 4);
  assert.equal(page.result.candidates.length, 2);
  assert.equal(page.result.offset, 1);
  const d = await (await post('acme', '/narvex/api/tools/describe', { tools: [{ server_id: 'github', tool_name: 'create_issue' }] })).json();
  assert.deepEqual(d.result.results[0].inputSchema.required, ['repo', 'title']);
  assert.equal(d.result.results[0].write_operation, 'create');
});

test('harness token mint answers per harness and the minted token is accepted', async () => {
  const { access_token: user } = await pf.admin('POST', '/tokens', { sub: 'user-alice' });
  const mint = (body) => pf.fetch(`${pf.api_url}/identity/token/harness`, {
    method: 'POST', headers: { ...auth(user), 'content-type': 'application/json' }, body: JSON.stringify(body) });
  const ok = await mint({ harness: 'claude-code' });
  assert.equal(ok.status, 200);
  const h = await ok.json();
  assert.deepEqual([h.agent_name, h.azp, h.expires_in], ['Claude Code', 'kestrova-agent-claude', 900]);
  const claims = JSON.parse(Buffer.from(h.access_token.split('.')[1], 'base64url'));
  assert.deepEqual([claims.sub, claims.azp, claims.organization_name], ['user-alice', 'kestrova-agent-claude', 'acme']);
  assert.equal((await post('acme', '/api/policy/v1/check/bulk', { mcp_server_id: 'github', tool_names: [] }, h.access_token)).status, 200);

  // The launchers' own key for Claude Code names the same agent.
  assert.equal((await (await mint({ harness: 'claude' })).json()).agent_name, 'Claude Code');

  const byName = await (await mint({ client_name: 'codex-mcp-client' })).json();
  assert.equal(byName.agent_name, 'Codex');
  assert.equal((await mint({ harness: 'kilo' })).status, 409);
  assert.equal((await mint({ harness: 'vim' })).status, 400);
  for (const status of [403, 404, 405]) {
    await pf.admin('POST', '/faults', { path: '/api/identity/token/harness', status, body: 'verdict', times: 1 });
    assert.equal((await mint({ harness: 'claude-code' })).status, status);
  }
});

test('governance scope, LLM gateway session with SSE upstream, usage and revocation', async () => {
  const { access_token: user } = await pf.admin('POST', '/tokens', { sub: 'user-alice' });
  const org = async () => (await pf.fetch(`${pf.api_url}/identity/organizations/current`, { headers: auth(user) })).json();
  assert.equal((await org()).tellan_governance, 'both');
  await pf.admin('PATCH', '/state', { orgs: { acme: { governance: 'llm' } } });
  assert.equal((await org()).tellan_governance, 'llm');

  const created = await pf.fetch(`${pf.api_url}/llm-gateway/user/agent-sessions`, {
    method: 'POST', headers: { ...auth(user), 'content-type': 'application/json' },
    body: JSON.stringify({ client: 'claude', capability_schema_version: 1 }) });
  assert.equal(created.status, 201);
  const s = await created.json();
  assert.ok(s.id && s.credential && Object.keys(s.profile.config).length > 0);
  assert.equal(s.gateway_url, '/llm-gateway');
  assert.ok(Date.parse(s.expires_at) > Date.now());

  const gw = `${pf.api_url}${s.gateway_url}`;
  const stream = await pf.fetch(`${gw}/v1/messages`, { method: 'POST', headers: { 'x-api-key': s.credential, 'content-type': 'application/json' },
    body: JSON.stringify({ model: 'claude-sonnet-4-5', stream: true, max_tokens: 10, messages: [{ role: 'user', content: 'hello there' }] }) });
  assert.equal(stream.headers.get('content-type'), 'text/event-stream');
  assert.equal(stream.headers.get('anthropic-ratelimit-unified-5h-status'), 'allowed');
  const events = (await stream.text()).split('\n\n').filter(Boolean).map((e) => JSON.parse(e.split('\ndata: ')[1]));
  assert.deepEqual([events[0].type, events.at(-1).type], ['message_start', 'message_stop']);
  assert.equal(events.filter((e) => e.type === 'content_block_delta').map((e) => e.delta.text).join(''), 'echo: hello there');

  const resp = await pf.fetch(`${gw}/v1/responses`, { method: 'POST', headers: { 'x-api-key': s.credential, 'content-type': 'application/json' },
    body: JSON.stringify({ model: 'gpt-5-codex', stream: true, input: 'hi' }) });
  assert.match(await resp.text(), /event: response.completed/);

  const usage = await pf.fetch(`${gw}/v1/claude/account-usage`, { headers: { ...auth('subscriber'), 'x-api-key': s.credential } });
  assert.deepEqual((await usage.json()).limits.map((l) => l.kind), ['five_hour', 'weekly_all']);

  const del = () => pf.fetch(`${pf.api_url}/llm-gateway/user/agent-sessions/${s.id}`, { method: 'DELETE', headers: auth(user) });
  assert.equal((await del()).status, 204);
  assert.equal((await del()).status, 404);
  const after = await pf.fetch(`${gw}/v1/messages`, { method: 'POST', headers: { 'x-api-key': s.credential, 'content-type': 'application/json' },
    body: JSON.stringify({ model: 'claude-sonnet-4-5', messages: [] }) });
  assert.equal(after.status, 401);
});

test('LLM gateway chat completions: plain, streamed, scripted tool call, recorded', async () => {
  const { access_token: user } = await pf.admin('POST', '/tokens', { sub: 'user-alice' });
  const s = await (await pf.fetch(`${pf.api_url}/llm-gateway/user/agent-sessions`, {
    method: 'POST', headers: { ...auth(user), 'content-type': 'application/json' },
    body: JSON.stringify({ client: 'kilo', capability_schema_version: 1 }) })).json();
  const call = (body, key = s.credential) => pf.fetch(`${pf.api_url}/llm-gateway/v1/chat/completions`, { method: 'POST',
    headers: { 'x-api-key': key, 'content-type': 'application/json' }, body: JSON.stringify(body) });
  const msgs = [{ role: 'user', content: 'hello there' }];

  const plain = await (await call({ model: 'claude-sonnet-4-5', messages: msgs })).json();
  assert.equal(plain.choices[0].message.content, 'echo: hello there');
  assert.equal(plain.choices[0].finish_reason, 'stop');
  assert.equal((await call({ model: 'nope', messages: msgs })).status, 400);
  assert.equal((await call({ model: 'claude-sonnet-4-5', messages: msgs }, 'kvgw_bad')).status, 401);

  const chunks = async (r) => (await r.text()).split('\n\n').filter(Boolean).map((e) => e.slice('data: '.length));
  const streamed = await chunks(await call({ model: 'claude-sonnet-4-5', stream: true, messages: msgs }));
  assert.equal(streamed.at(-1), '[DONE]');
  const parsed = streamed.slice(0, -1).map((c) => JSON.parse(c));
  assert.equal(parsed.map((c) => c.choices[0].delta.content || '').join(''), 'echo: hello there');
  assert.equal(parsed.at(-1).choices[0].finish_reason, 'stop');

  await pf.admin('POST', '/llm/script', { answers: [{ tool: { name: 'kestrova_search_tools', input: { query: 'x' } } }] });
  const tool = (await chunks(await call({ model: 'claude-sonnet-4-5', stream: true,
    tools: [{ type: 'function', function: { name: 'kestrova_search_tools' } }],
    messages: [...msgs, { role: 'tool', tool_call_id: 'c0', content: 'earlier result' }] }))).slice(0, -1).map((c) => JSON.parse(c));
  const tc = tool.find((c) => c.choices[0].delta.tool_calls).choices[0].delta.tool_calls[0];
  assert.deepEqual([tc.function.name, JSON.parse(tc.function.arguments)], ['kestrova_search_tools', { query: 'x' }]);
  assert.equal(tool.at(-1).choices[0].finish_reason, 'tool_calls');
  const rec = (await pf.admin('GET', '/records')).llm_requests.filter((q) => q.session === s.id);
  assert.deepEqual(rec.map((q) => [q.path, q.stream, q.tools, q.tool_results]), [
    ['/v1/chat/completions', false, [], []],
    ['/v1/chat/completions', true, [], []],
    ['/v1/chat/completions', true, ['kestrova_search_tools'], ['earlier result']],
  ]);
});

test('scripted LLM answers: text or tool call, event by event, held until released', async () => {
  const { access_token: user } = await pf.admin('POST', '/tokens', { sub: 'user-alice' });
  const s = await (await pf.fetch(`${pf.api_url}/llm-gateway/user/agent-sessions`, {
    method: 'POST', headers: { ...auth(user), 'content-type': 'application/json' },
    body: JSON.stringify({ client: 'claude', capability_schema_version: 1 }) })).json();
  const call = (path, body) => pf.fetch(`${pf.api_url}/llm-gateway${path}`, { method: 'POST',
    headers: { 'x-api-key': s.credential, 'content-type': 'application/json' }, body: JSON.stringify({ stream: true, ...body }) });
  const events = async (r) => (await r.text()).split('\n\n').filter(Boolean).map((e) => JSON.parse(e.split('\ndata: ')[1]));

  await pf.admin('POST', '/llm/script', { answers: [
    { tool: { name: 'mcp__kestrova__search_tools', input: { query: 'pods' } } },
    { model: 'gpt-5-codex', text: 'two words', tool: { name: 'mcp__kestrova__help', input: {} } },
  ] });
  const m = await events(await call('/v1/messages', { model: 'claude-sonnet-4-5', messages: [{ role: 'user', content: 'x' }] }));
  const start = m.find((e) => e.type === 'content_block_start');
  assert.deepEqual([start.content_block.type, start.content_block.name], ['tool_use', 'mcp__kestrova__search_tools']);
  const json = m.filter((e) => e.delta?.type === 'input_json_delta').map((e) => e.delta.partial_json).join('');
  assert.deepEqual(JSON.parse(json), { query: 'pods' });
  assert.equal(m.find((e) => e.type === 'message_delta').delta.stop_reason, 'tool_use');

  const r = await events(await call('/v1/responses', { model: 'gpt-5-codex', input: 'x' }));
  assert.equal(r.filter((e) => e.type === 'response.output_text.delta').map((e) => e.delta).join(''), 'two words');
  const done = r.at(-1).response.output;
  assert.deepEqual(done.map((o) => o.type), ['message', 'function_call']);
  assert.equal(done[1].name, 'mcp__kestrova__help');
  assert.equal(done[1].namespace, undefined);

  // A namespaced call, and the next turn's tool results and offered tools
  // as the records show them.
  await pf.admin('POST', '/llm/script', { answers: [{ tool: { namespace: 'mcp__kestrova', name: 'help', input: {} } }] });
  const ns = (await events(await call('/v1/responses', { model: 'gpt-5-codex', input: [
    { type: 'additional_tools', tools: [{ type: 'namespace', name: 'mcp__kestrova', tools: [{ type: 'function', name: 'help' }] }] },
    { type: 'function_call_output', call_id: 'c1', output: 'tool said hi' }] }))).at(-1).response.output;
  assert.deepEqual([ns[0].namespace, ns[0].name], ['mcp__kestrova', 'help']);
  await events(await call('/v1/messages', { model: 'claude-sonnet-4-5', tools: [{ name: 'Read' }],
    messages: [{ role: 'user', content: [{ type: 'tool_result', tool_use_id: 't', content: [{ type: 'text', text: 'read it' }] }] }] }));
  const recs = (await pf.admin('GET', '/records')).llm_requests.slice(-2);
  assert.deepEqual(recs.map((q) => [q.tools, q.tool_results]),
    [[['mcp__kestrova/help'], ['tool said hi']], [['Read'], ['read it']]]);

  await pf.admin('POST', '/llm/script', { answers: [{ text: 'held answer', hold: true }] });
  const held = await call('/v1/messages', { model: 'claude-sonnet-4-5', messages: [] });
  const reader = held.body.getReader();
  const first = new TextDecoder().decode((await reader.read()).value);
  assert.match(first, /^event: message_start\n/);
  assert.equal((await pf.admin('GET', '/records')).llm_streams.held, 1);
  await pf.admin('POST', '/llm/release');
  let rest = '';
  for (;;) {
    const { value, done: end } = await reader.read();
    if (end) break;
    rest += new TextDecoder().decode(value);
  }
  assert.match(rest, /event: message_stop/);
  assert.deepEqual((await pf.admin('GET', '/records')).llm_streams, { held: 0, released: 1, queued: 0 });
});

test('release index and assets carry matching digests', async () => {
  const index = await (await pf.fetch(`${pf.releases_url}/kestrova-cli/index.json`)).json();
  assert.equal(index.latest, '1.0.0');
  const name = 'kestrova-1.0.0-linux-amd64';
  const asset = Buffer.from(await (await pf.fetch(`${pf.releases_url}/kestrova-cli/1.0.0/${name}`)).arrayBuffer());
  assert.equal(createHash('sha256').update(asset).digest('hex'), index.versions['1.0.0'].assets[name].sha256);
  assert.equal(asset.length, index.versions['1.0.0'].assets[name].size);
  assert.equal((await pf.fetch(`${pf.releases_url}/kestrova-cli/1.0.0/kestrova-1.0.0-plan9-mips`)).status, 404);
});

test('companion manifests per channel, and 404 for a channel without one', async () => {
  const base = `${pf.releases_url}/kestrova-gui`;
  assert.deepEqual(await (await pf.fetch(`${base}/mdm/latest.json`)).json(), { version: '1.0.0' });
  assert.deepEqual(await (await pf.fetch(`${base}/mdm/edge/latest.json`)).json(), { version: '1.1.0-beta.1' });
  assert.equal((await (await pf.fetch(`${base}/index.json`)).json()).latest, '1.0.0');
  assert.equal((await pf.fetch(`${base}/mdm/beta/latest.json`)).status, 404);
  assert.equal((await pf.fetch(`${pf.releases_url}/kestrova-cli/mdm/latest.json`)).status, 404);
  await pf.admin('PATCH', '/state', { releases: { 'kestrova-gui': { manifests: { stable: null } } } });
  try {
    assert.equal((await pf.fetch(`${base}/mdm/latest.json`)).status, 404);
    assert.equal((await pf.fetch(`${base}/mdm/edge/latest.json`)).status, 200);
  } finally {
    await pf.admin('POST', '/reset');
  }
});
