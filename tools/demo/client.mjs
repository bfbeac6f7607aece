// The MCP client of `make run`: starts `kestrova serve` over standard input
// and output with the MCP SDK's own client, lists the gateway's tools and
// makes a few real calls through it, printing each step.
//
//   node tools/demo/client.mjs <kestrova> <project folder> <scratch repo>
//
// The environment (HOME, the platform's CA and port) is the caller's.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [kestrova, project, scratch] = process.argv.slice(2);
if (!kestrova || !project || !scratch) {
  console.error('usage: client.mjs <kestrova> <project folder> <scratch repo>');
  process.exit(2);
}

// Bold only for a person at a terminal, and never when NO_COLOR is set.
const colour = process.stdout.isTTY && !process.env.NO_COLOR;
const [on, off] = colour ? ['\x1b[1m', '\x1b[0m'] : ['', ''];
const step = (n, text) => console.log(`\n${on}[${n}] ${text}${off}`);
const show = (text, max = 900) => {
  const t = String(text);
  console.log(t.length > max ? `${t.slice(0, max)}\n  ... (${t.length - max} more bytes)` : t);
};
const textOf = (result) => (result.content || []).filter((c) => c.type === 'text').map((c) => c.text).join('\n');

async function execute(client, slug, tool, args, extra = {}) {
  const result = await client.callTool({ name: 'execute_tool', arguments: { slug, tool, args, ...extra } });
  if (result.isError) throw new Error(`${slug}/${tool} refused: ${textOf(result)}`);
  return textOf(result);
}

const transport = new StdioClientTransport({
  command: kestrova,
  args: ['serve'],
  env: process.env,
  stderr: 'pipe',
});
let gatewayLog = '';
transport.stderr?.on('data', (d) => { gatewayLog += d; });
const client = new Client({ name: 'kestrova-demo', version: '1.0.0' });

try {
  step(1, `kestrova serve: initialize`);
  await client.connect(transport);
  const info = client.getServerVersion();
  console.log(`connected to ${info.name} ${info.version}`);

  step(2, 'tools/list: the meta-tools the agent sees');
  const { tools } = await client.listTools();
  for (const t of tools) console.log(`  ${t.name.padEnd(18)} ${(t.description || '').split('\n')[0].slice(0, 90)}`);

  step(3, 'list_servers: the providers behind them');
  show(textOf(await client.callTool({ name: 'list_servers', arguments: {} })), 1200);

  step(4, `git status of the project (${project})`);
  show(await execute(client, 'git', 'git_status', { repo_path: project, short: true }));

  step(5, 'a shell echo through the audited shell');
  show(await execute(client, 'shell', 'shell_exec', { command: 'echo "hello from the governed shell"' }));

  step(6, 'a utilities hash');
  show(await execute(client, 'utilities', 'hash', { input: 'kestrova', algorithm: 'sha256' }));

  step(7, 'a destructive call: git_commit in a scratch repository needs approval');
  const args = { repo_path: scratch, message: 'demo: first commit', files: ['hello.txt'] };
  const preview = JSON.parse(await execute(client, 'git', 'git_commit', args));
  console.log(`preview: ${preview.audit.summary}`);
  console.log(`confirmation_id: ${preview.audit.confirmation_id}`);

  step(8, 'confirm_action: the user approved, so the id becomes a token');
  const confirmed = await client.callTool({
    name: 'confirm_action',
    arguments: { slug: 'git', tool: 'git_commit', confirmation_id: preview.audit.confirmation_id },
  });
  if (confirmed.isError) throw new Error(`confirm_action refused: ${textOf(confirmed)}`);
  const token = JSON.parse(textOf(confirmed)).confirmation_token;
  console.log(`confirmation_token: ${token.slice(0, 12)}...`);

  step(9, 'the same call again with the token: now it runs');
  show(await execute(client, 'git', 'git_commit', args, { confirmed: true, confirmation_token: token }));
  show(await execute(client, 'git', 'git_log', { repo_path: scratch, max_count: 1 }));

  step(10, 'a replayed token is refused');
  const replay = await client.callTool({
    name: 'execute_tool',
    arguments: { slug: 'git', tool: 'git_commit', args, confirmed: true, confirmation_token: token },
  });
  console.log(`${replay.isError ? 'refused' : 'NOT refused'}: ${textOf(replay)}`);
  if (!replay.isError) throw new Error('a used confirmation token was accepted');
} catch (e) {
  console.error(`\ndemo failed: ${e.message}`);
  if (gatewayLog) console.error(`--- gateway log ---\n${gatewayLog}`);
  process.exitCode = 1;
} finally {
  await client.close().catch(() => {});
}
