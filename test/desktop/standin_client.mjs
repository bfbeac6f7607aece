// The stand-in's client role, run by claude_standin as its child: what
// Claude Desktop does with an applied entry. It takes the key (from the
// entry's credential helper when it names one, run as our child), lists the
// models and streams one message through the entry's base URL, then starts
// the entry's first stdio MCP server (else the first of the user's own
// claude_desktop_config.json) with the MCP SDK's client and lists its
// tools. Prints one JSON object; a step that fails leaves its error under
// "errors" and the rest still run.
//
// Usage: node standin_client.mjs <peers node_modules> <entry JSON>
import { execFile } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';

const require = createRequire(join(process.argv[2], '..', 'package.json'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const entry = JSON.parse(process.argv[3]) ?? {};
const out = { errors: {} };
const timeout = 20000;

function helperToken(command, args) {
  return new Promise((resolve, reject) => {
    execFile(command, args, { timeout, maxBuffer: 1 << 20 }, (err, stdout, stderr) => {
      out.helper = { stdout, stderr, code: err ? (err.code ?? 'killed') : 0 };
      if (err) return reject(new Error(`credential helper failed: ${stderr}`));
      resolve(JSON.parse(stdout).token);
    });
  });
}

async function models(base, key) {
  const res = await fetch(`${base}/v1/models`, {
    headers: { authorization: `Bearer ${key}`, 'anthropic-version': '2023-06-01' },
    signal: AbortSignal.timeout(timeout),
  });
  if (!res.ok) throw new Error(`GET /v1/models: ${res.status} ${await res.text()}`);
  return (await res.json()).data.map((m) => m.id);
}

// The text of a streamed answer, from its content_block_delta events.
async function message(base, key, model) {
  const res = await fetch(`${base}/v1/messages`, {
    method: 'POST',
    headers: {
      authorization: `Bearer ${key}`,
      'anthropic-version': '2023-06-01',
      'content-type': 'application/json',
    },
    body: JSON.stringify({
      model, max_tokens: 64, stream: true,
      messages: [{ role: 'user', content: 'hello from the stand-in' }],
    }),
    signal: AbortSignal.timeout(timeout),
  });
  if (!res.ok) throw new Error(`POST /v1/messages: ${res.status} ${await res.text()}`);
  let text = '';
  for (const line of (await res.text()).split('\n')) {
    if (!line.startsWith('data:')) continue;
    const event = JSON.parse(line.slice(5));
    if (event.type === 'content_block_delta' && event.delta?.text) text += event.delta.text;
  }
  return text;
}

async function tools(server) {
  const transport = new StdioClientTransport({
    command: server.command,
    args: server.args ?? [],
    env: { ...process.env, ...(server.env ?? {}) },
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr?.on('data', (d) => { stderr += d; });
  const client = new Client({ name: 'claude-standin', version: '1.0.0' });
  try {
    await client.connect(transport, { timeout });
    return (await client.listTools(undefined, { timeout })).tools.map((t) => t.name);
  } catch (e) {
    throw new Error(`${e.message}; server stderr: ${stderr}`);
  } finally {
    await client.close();
  }
}

async function step(name, fn) {
  try {
    return await fn();
  } catch (e) {
    out.errors[name] = String(e.message ?? e);
    return undefined;
  }
}

const base = (entry.inferenceGatewayBaseUrl ?? '').replace(/\/+$/, '');
let key = entry.inferenceGatewayApiKey;
if (entry.inferenceCredentialHelper) {
  key = await step('helper', () =>
    helperToken(entry.inferenceCredentialHelper, entry.inferenceCredentialHelperArgs ?? []));
}
out.key = key;
if (base && key) {
  out.models = await step('models', () => models(base, key));
  if (out.models?.length) out.answer = await step('message', () => message(base, key, out.models[0]));
}
// Without an entry's servers, the user's own claude_desktop_config.json's.
let servers = entry.managedMcpServers;
if (!servers && process.env.HOME) {
  const file = join(process.env.HOME, 'Library', 'Application Support', 'Claude',
    'claude_desktop_config.json');
  try {
    servers = Object.entries(JSON.parse(readFileSync(file, 'utf8')).mcpServers ?? {})
      .map(([name, s]) => ({ name, ...s }));
    out.configServers = servers.map((s) => s.name);
  } catch (e) {
    out.errors.config = String(e.message ?? e);
  }
}
const server = (servers ?? []).find((s) => (s.transport ?? s.type ?? 'stdio') === 'stdio');
if (server) out.tools = await step('tools', () => tools(server));
process.stdout.write(JSON.stringify(out) + '\n');
