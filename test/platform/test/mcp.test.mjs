import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { platformFetch, startPlatform } from './helpers.mjs';

let pf;
let token;
before(async () => {
  pf = await startPlatform();
  token = (await pf.clientCredentials()).access_token;
});
after(() => pf?.stop());

async function connect(bearerToken = token) {
  const ca = readFileSync(pf.ca_file);
  const transport = new StreamableHTTPClientTransport(new URL(pf.url('acme', '/mcp')), {
    fetch: (url, init) => platformFetch(url, init, ca),
    requestInit: { headers: { authorization: `Bearer ${bearerToken}` } },
  });
  const client = new Client({ name: 'kestrova-cli', version: '1' });
  await client.connect(transport);
  return client;
}

const payload = (result) => JSON.parse(result.content[0].text);

test('an SDK client lists the meta-tools and projected tools', async () => {
  const client = await connect();
  try {
    assert.match(client.getInstructions(), /tool router for Acme Corp/);
    const { tools } = await client.listTools();
    const names = tools.map((t) => t.name);
    for (const n of ['execute_tool', 'search_tools', 'describe_tools', 'help', 'confirm_write_operation', 'confirm_bound_pending_write']) {
      assert.ok(names.includes(n), n);
    }
    assert.ok(names.includes('github__list_issues'));
    assert.equal(tools.find((t) => t.name === 'github__list_issues')._meta['kestrova/server_id'], 'github');
    assert.equal(tools.find((t) => t.name === 'confirm_write_operation')._meta['kestrova/bound_pending_writes'], true);
  } finally {
    await client.close();
  }
});

test('reads run at once; writes need a pending-write confirmation', async () => {
  const client = await connect();
  try {
    const read = payload(await client.callTool({ name: 'execute_tool', arguments: { server_id: 'github', tool_name: 'list_issues', tool_args: { repo: 'a/b' } } }));
    assert.equal(read.success, true);
    assert.deepEqual(read.result.arguments, { repo: 'a/b' });

    const pending = payload(await client.callTool({ name: 'execute_tool', arguments: { server_id: 'github', tool_name: 'delete_repo', tool_args: { repo: 'a/b' } } }));
    const id = pending.result.audit.pending_write_id;
    assert.ok(id);
    const conf = payload(await client.callTool({ name: 'confirm_bound_pending_write', arguments: { server_id: 'github', pending_write_id: id } }));
    const ran = payload(await client.callTool({ name: 'execute_tool', arguments: { server_id: 'github', tool_name: 'delete_repo',
      tool_args: { repo: 'a/b' }, confirmed: true, confirmation_token: conf.result.confirmation_token } }));
    assert.equal(ran.success, true);
    const again = payload(await client.callTool({ name: 'execute_tool', arguments: { server_id: 'github', tool_name: 'delete_repo',
      tool_args: { repo: 'a/b' }, confirmed: true, confirmation_token: conf.result.confirmation_token } }));
    assert.equal(again.success, false, 'a confirmation token is used once');
    const { executions } = await pf.admin('GET', '/records');
    assert.deepEqual(executions.map((e) => e.tool), ['list_issues', 'delete_repo']);
  } finally {
    await client.close();
  }
});

test('a stale server heals with refresh; expired sessions answer 404; bad tokens 401', async () => {
  await pf.admin('PATCH', '/state', { orgs: { acme: { router: { disconnected: { linear: 'stale' } } } } });
  const client = await connect();
  try {
    const args = { server_id: 'linear', tool_name: 'list_tickets', tool_args: {} };
    const stale = payload(await client.callTool({ name: 'execute_tool', arguments: args }));
    assert.deepEqual([stale.success, stale.error.message], [false, "Server 'linear' is not connected"]);
    const healed = payload(await client.callTool({ name: 'execute_tool', arguments: { ...args, refresh: true } }));
    assert.equal(healed.success, true);

    const { expired } = await pf.admin('POST', '/mcp/expire-sessions');
    assert.ok(expired >= 1);
    await assert.rejects(client.listTools(), /404|Session not found/);
  } finally {
    await client.close().catch(() => {});
    await pf.admin('POST', '/reset');
  }
  await assert.rejects(connect('not-a-token'), (err) => err.code === 401);
});
