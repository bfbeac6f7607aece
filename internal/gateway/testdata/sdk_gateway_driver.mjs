// Drives the test-assembled gateway with the official TypeScript SDK client
// over stdio and prints what it saw as one JSON object.
// Usage: PEERS_DIR=<test/peers> node sdk_gateway_driver.mjs <server-program>
import { createRequire } from 'node:module';

const require = createRequire(process.env.PEERS_DIR + '/package.json');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const transport = new StdioClientTransport({
  command: process.argv[2], args: [], env: process.env, stderr: 'inherit',
});
const client = new Client({ name: 'sdk-gateway-driver', version: '1.0.0' });
await client.connect(transport);

// A call's answer, or the JSON-RPC error it ended with.
async function call(name, args) {
  try {
    const r = await client.callTool({ name, arguments: args });
    return { isError: r.isError === true, content: r.content };
  } catch (e) {
    return { error: { code: e.code, message: e.message } };
  }
}
const exec = (slug, tool, args, extra = {}) => call('execute_tool', { slug, tool, args, ...extra });
const json = (r) => JSON.parse(r.content[0].text);

const out = {};
out.serverInfo = client.getServerVersion();
out.capabilities = client.getServerCapabilities();
out.tools = (await client.listTools()).tools;

out.echo = await exec('everything', 'echo', { message: 'hello' });

// Approval: preview, token, one confirmed run, then the token is spent.
const approved = { command: 'echo approved-run' };
out.preview = await exec('shell', 'shell_exec', approved);
const id = json(out.preview).audit.confirmation_id;
out.token = await call('confirm_action', { slug: 'shell', tool: 'shell_exec', confirmation_id: id });
const token = json(out.token).confirmation_token;
const confirmed = { confirmed: true, confirmation_token: token };
out.confirmedRun = await exec('shell', 'shell_exec', approved, confirmed);
out.secondUse = await exec('shell', 'shell_exec', approved, confirmed);
// A token used with changed arguments is spent too.
const id2 = json(await exec('shell', 'shell_exec', approved)).audit.confirmation_id;
const token2 = json(await call('confirm_action', { slug: 'shell', tool: 'shell_exec', confirmation_id: id2 }))
  .confirmation_token;
const confirmed2 = { confirmed: true, confirmation_token: token2 };
out.changedArgs = await exec('shell', 'shell_exec', { command: 'echo other' }, confirmed2);
out.afterChanged = await exec('shell', 'shell_exec', approved, confirmed2);

// Data-loss prevention.
out.dlpRewrite = await exec('everything', 'echo', { message: 'rewrite-me please' });
out.dlpRefuse = await exec('everything', 'echo', { message: 'sk-live-abc' });
out.dlpDown = await exec('git', 'git_status', { repo_path: process.env.HOME });

// A provider's failing call, and the refusals the gateway decides.
out.providerFails = await exec('flaky', 'boom', {});
out.unknownServer = await exec('nowhere', 'x', {});
out.unknownTool = await exec('git', 'git_frobnicate', {});
out.blocked = await exec('git', 'git_push', {});
out.deniedCommand = await exec('shell', 'shell_exec', { command: 'rm -rf /tmp/nothing-here' });
out.missing = await call('execute_tool', { slug: 'git' });

await client.close();
process.stdout.write(JSON.stringify(out));
