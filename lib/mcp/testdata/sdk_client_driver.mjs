// Drives a stdio MCP server with the official TypeScript SDK client and
// prints what it observed as one JSON object.
// Usage: PEERS_DIR=<test/peers> node sdk_client_driver.mjs <server-program>
import { createRequire } from 'node:module';

const require = createRequire(process.env.PEERS_DIR + '/package.json');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
const types = require('@modelcontextprotocol/sdk/types.js');

const serverProgram = process.argv[2];

async function connect(version, capabilities = {}) {
  const transport = new StdioClientTransport({ command: serverProgram, args: [], stderr: 'inherit' });
  const seen = [];
  let handler;
  Object.defineProperty(transport, 'onmessage', {
    configurable: true,
    get() { return handler; },
    set(h) { handler = h && ((m) => { seen.push(m); h(m); }); },
  });
  if (version) {
    const send = transport.send.bind(transport);
    transport.send = (m, o) => send(m.method === 'initialize'
      ? { ...m, params: { ...m.params, protocolVersion: version } } : m, o);
  }
  const client = new Client({ name: 'sdk-driver', version: '1.0.0' }, { capabilities });
  return { client, transport, seen };
}

const out = {};

// Version negotiation.
out.versions = {};
for (const v of ['2025-11-25', '2025-06-18', '2025-03-26', '2024-11-05', '2099-01-01']) {
  const { client, transport, seen } = await connect(v);
  await client.connect(transport);
  const answer = seen.find((m) => m.result && m.result.protocolVersion);
  out.versions[v] = answer.result.protocolVersion;
  if (v === '2025-11-25') {
    out.serverInfo = client.getServerVersion();
    out.instructions = client.getInstructions();
    out.capabilities = client.getServerCapabilities();
  }
  await client.close();
}

const { client, transport } = await connect(null, { elicitation: { url: {} } });
let listChanged = 0;
let notifyListChanged;
const listChangedSeen = new Promise((resolve) => { notifyListChanged = resolve; });
client.setNotificationHandler(types.ToolListChangedNotificationSchema, () => { listChanged++; notifyListChanged(); });
client.setRequestHandler(types.ElicitRequestSchema, (req) => {
  out.elicitParams = req.params;
  return { action: 'accept' };
});
await client.connect(transport);

out.tools = (await client.listTools()).tools.map((t) => t.name);
out.echoTool = (await client.listTools()).tools.find((t) => t.name === 'echo');
out.echo = await client.callTool({ name: 'echo', arguments: { text: 'hello' } });
try {
  await client.callTool({ name: 'fail', arguments: {} });
  out.fail = 'no error';
} catch (e) {
  out.fail = { isMcpError: e instanceof types.McpError, code: e.code, message: e.message };
}
out.refuse = await client.callTool({ name: 'refuse', arguments: {} });
out.login = await client.callTool({ name: 'login', arguments: {} });

out.swap = await client.callTool({ name: 'swap', arguments: {} });
await Promise.race([listChangedSeen, new Promise((r) => setTimeout(r, 5000).unref())]);
out.listChanged = listChanged;
out.toolsAfterSwap = (await client.listTools()).tools.map((t) => t.name);

// Cancellation: abort a blocked call; the handler must see its context end.
const ac = new AbortController();
const blocked = client.callTool({ name: 'block', arguments: {} }, undefined, { signal: ac.signal });
setTimeout(() => ac.abort('stop'), 200);
try { await blocked; out.abort = 'completed'; } catch (e) { out.abort = 'rejected'; }
out.cancelled = '0';
for (let i = 0; i < 100 && out.cancelled === '0'; i++) {
  out.cancelled = (await client.callTool({ name: 'cancelled', arguments: {} })).content[0].text;
  if (out.cancelled === '0') await new Promise((r) => setTimeout(r, 20));
}

// Twenty concurrent calls never run more than five at a time.
const calls = [];
for (let i = 0; i < 20; i++) calls.push(client.callTool({ name: 'slow', arguments: { ms: 100 } }));
const results = await Promise.all(calls);
out.slowDone = results.filter((r) => r.content[0].text === 'slept').length;
out.peak = Number((await client.callTool({ name: 'peak', arguments: {} })).content[0].text);

await client.close();
console.log(JSON.stringify(out));
