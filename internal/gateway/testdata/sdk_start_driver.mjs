// Drives the warming or the degraded gateway with the official TypeScript
// SDK client over stdio and prints what it saw as one JSON object.
// Usage: PEERS_DIR=<test/peers> node sdk_start_driver.mjs warming|degraded <server-program>
import { createRequire } from 'node:module';
import { writeFileSync } from 'node:fs';

const require = createRequire(process.env.PEERS_DIR + '/package.json');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
const { ToolListChangedNotificationSchema, ElicitRequestSchema } =
  require('@modelcontextprotocol/sdk/types.js');

const mode = process.argv[2];
const transport = new StdioClientTransport({
  command: process.argv[3], args: [mode], env: process.env, stderr: 'inherit',
});
const capabilities = mode === 'degraded' ? { elicitation: { url: {} } } : {};
const client = new Client({ name: 'sdk-start-driver', version: '1.0.0' }, { capabilities });

let changed;
const listChanged = new Promise((resolve) => { changed = resolve; });
client.setNotificationHandler(ToolListChangedNotificationSchema, () => changed(true));
const elicitations = [];
if (mode === 'degraded') {
  client.setRequestHandler(ElicitRequestSchema, (req) => {
    elicitations.push(req.params);
    return { action: 'accept' };
  });
}

await client.connect(transport);
const names = async () => (await client.listTools()).tools.map((t) => t.name);
const out = {};
out.instructions = client.getInstructions();
out.capabilities = client.getServerCapabilities();

if (mode === 'warming') {
  out.firstList = await names();
  out.warmingCall = await client.callTool({ name: 'execute_tool', arguments: { slug: 'x', tool: 'y' } });
  // Only now may the bootstrap go on: the first answers came from memory.
  writeFileSync(process.env.KESTROVA_TEST_RELEASE, '');
  out.notified = await listChanged;
  const full = (await client.listTools()).tools;
  out.fullList = full.map((t) => t.name);
  out.shellExec = full.find((t) => t.name === 'shell_exec');
} else {
  out.firstList = await names();
  out.authenticate = await client.callTool({ name: 'authenticate', arguments: {} });
  out.elicitations = elicitations;
  out.fullList = await names();
}
await client.close();
process.stdout.write(JSON.stringify(out));
