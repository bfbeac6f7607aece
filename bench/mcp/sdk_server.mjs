// The benchmark's reference: a stdio MCP server written with the TypeScript
// SDK, with the same trivial echo tool as lib_mcp_test_server.
// Usage: PEERS_DIR=<test/peers> node sdk_server.mjs
import { createRequire } from 'node:module';

const require = createRequire(process.env.PEERS_DIR + '/package.json');
const { Server } = require('@modelcontextprotocol/sdk/server/index.js');
const { StdioServerTransport } = require('@modelcontextprotocol/sdk/server/stdio.js');
const { ListToolsRequestSchema, CallToolRequestSchema } = require('@modelcontextprotocol/sdk/types.js');

const server = new Server({ name: 'sdk-bench-server', version: '1.0.0' }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({
  tools: [{ name: 'echo', description: 'Echo the text argument', inputSchema: { type: 'object' } }],
}));
server.setRequestHandler(CallToolRequestSchema, async (req) => ({
  content: [{ type: 'text', text: String(req.params.arguments?.text ?? '') }],
}));
await server.connect(new StdioServerTransport());
