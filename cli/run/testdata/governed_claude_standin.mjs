// A stand-in for Claude Code under `kestrova run claude`: while the launch
// waits for it, it starts the MCP server its --mcp-config names as Claude
// Code does (the entry's command and arguments, the entry's environment over
// its own) with the MCP SDK's client, and makes each call of the calls file
// (a JSON array of execute_tool arguments) through that gateway. In a call,
// "@runtime@" stands for the folder of --settings and "@claude-home@" for
// CLAUDE_CONFIG_DIR. Writes {"runtime", "answers": [{call, text, isError}],
// "files": {path: text}} to the answers file. The launch scrubs the
// environment, so both files are named on the command line.
//
// Usage: node governed_claude_standin.mjs <peers node_modules> <calls file> <answers file>
//            <claude arguments...>
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';

const require = createRequire(join(process.argv[2], '..', 'package.json'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const [callsFile, answersFile] = process.argv.slice(3, 5);
const args = process.argv.slice(5);
const after = (flag) => args[args.indexOf(flag) + 1];
const runtime = dirname(after('--settings'));
const server = JSON.parse(readFileSync(after('--mcp-config'), 'utf8')).mcpServers.kestrova;
const fill = (text) =>
  JSON.parse(JSON.stringify(text).replaceAll('@runtime@', runtime)
    .replaceAll('@claude-home@', process.env.CLAUDE_CONFIG_DIR ?? ''));
const calls = fill(JSON.parse(readFileSync(callsFile, 'utf8')));
const timeout = 60000;

const transport = new StdioClientTransport({
  command: server.command,
  args: server.args ?? [],
  env: { ...process.env, ...(server.env ?? {}) },
  stderr: 'inherit',
});
const client = new Client({ name: 'claude-code', version: '2.0.0' });
await client.connect(transport, { timeout });
const out = { runtime, answers: [], files: {} };
for (const call of calls) {
  let text = '';
  let isError = true;
  // A gateway still starting says so; the call is asked again.
  for (let i = 0; i < 300; i++) {
    const r = await client.callTool({ name: 'execute_tool', arguments: call }, undefined, { timeout });
    text = (r.content ?? []).map((c) => c.text ?? '').join('\n');
    isError = r.isError === true;
    if (!text.includes('warming')) break;
    await new Promise((done) => setTimeout(done, 100));
  }
  out.answers.push({ call, text, isError });
  const path = call.args?.path;
  if (path && existsSync(path)) out.files[path] = readFileSync(path, 'utf8');
}
await client.close();
writeFileSync(answersFile, JSON.stringify(out));
