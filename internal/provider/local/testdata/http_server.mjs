// A local MCP server over streamable HTTP on 127.0.0.1:$PORT/mcp with one
// tool, "echo", for the local provider's tests. $SDK is the MCP SDK's
// package folder. $MODE changes how it answers:
//   slow-delete  a session DELETE is answered after 500 ms
//   cross-origin every request is redirected to another host
//   redirect-loop every request is redirected to /mcp again, without end
import http from 'node:http';
import { randomUUID } from 'node:crypto';

const sdk = process.env.SDK;
const { Server } = await import(`${sdk}/dist/esm/server/index.js`);
const { StreamableHTTPServerTransport } = await import(`${sdk}/dist/esm/server/streamableHttp.js`);
const { CallToolRequestSchema, ListToolsRequestSchema } = await import(`${sdk}/dist/esm/types.js`);

const port = Number(process.env.PORT);
const mode = process.env.MODE || '';
const sessions = new Map();

function newServer() {
  const server = new Server({ name: 'test-http', version: '1.0.0' }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({
    tools: [{ name: 'echo', description: 'echo', inputSchema: { type: 'object' } }] }));
  server.setRequestHandler(CallToolRequestSchema, async (req) => ({
    content: [{ type: 'text', text: JSON.stringify(req.params.arguments || {}) }] }));
  return server;
}

async function readBody(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const text = Buffer.concat(chunks).toString();
  return text ? JSON.parse(text) : undefined;
}

http.createServer(async (req, res) => {
  if (mode === 'cross-origin') {
    res.writeHead(307, { location: `http://localhost:${port}/mcp` }).end();
    return;
  }
  if (mode === 'redirect-loop') {
    res.writeHead(307, { location: `/mcp?hop=${randomUUID()}` }).end();
    return;
  }
  const body = req.method === 'POST' ? await readBody(req) : undefined;
  const sid = req.headers['mcp-session-id'];
  if (sid && sessions.has(sid)) {
    if (req.method === 'DELETE' && mode === 'slow-delete') await new Promise((r) => setTimeout(r, 500));
    await sessions.get(sid).handleRequest(req, res, body);
    return;
  }
  if (req.method !== 'POST') {
    res.writeHead(400).end('no session');
    return;
  }
  const transport = new StreamableHTTPServerTransport({
    sessionIdGenerator: () => randomUUID(),
    onsessioninitialized: (id) => sessions.set(id, transport),
  });
  transport.onclose = () => sessions.delete(transport.sessionId);
  await newServer().connect(transport);
  await transport.handleRequest(req, res, body);
}).listen(port, '127.0.0.1', () => console.error(`listening on ${port}`));
