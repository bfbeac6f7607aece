// The fake Argo CD read by a real client of its API: argocd-mcp, started
// over stdio with the fake's URL and token, asked through the MCP SDK's
// client. Prints one JSON object of what each tool answered.
//
//   node check_client.mjs http://127.0.0.1:port t0ken
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { createRequire } from "node:module";

const [url, token] = process.argv.slice(2);
const require = createRequire(import.meta.url);
const server = require.resolve("argocd-mcp/dist/index.js");

const transport = new StdioClientTransport({
  command: process.execPath,
  args: [server, "stdio"],
  env: { ...process.env, ARGOCD_BASE_URL: url, ARGOCD_API_TOKEN: token },
  stderr: "ignore",
});
const client = new Client({ name: "check", version: "1" });
await client.connect(transport);

async function call(name, args) {
  const r = await client.callTool({ name, arguments: args });
  const text = r.content?.[0]?.text ?? "";
  if (r.isError) return { error: text };
  try {
    return JSON.parse(text);
  } catch {
    return { text };
  }
}

const out = {
  list: await call("list_applications", {}),
  search: await call("list_applications", { search: "pay" }),
  get: await call("get_application", { applicationName: "guestbook" }),
  project: await call("get_appproject", { projectName: "payments" }),
  missing: await call("get_application", { applicationName: "nope" }),
  sync: await call("sync_application", { applicationName: "guestbook", revision: "abc123", prune: true }),
};
await client.close();
process.stdout.write(JSON.stringify(out));
