// A local MCP server over stdio whose tools change while it runs, for the
// local provider's tests. $SDK is the MCP SDK's package folder. With
// $LIST_CHANGED=1 it declares tools.listChanged and sends
// notifications/tools/list_changed before answering a call that changed its
// tools; otherwise it changes them without a word.
// Tools: "add" and "remove" (argument "name") change the list; "lists"
// answers how many tools/list requests it has had.
const sdk = process.env.SDK;
const { Server } = await import(`${sdk}/dist/esm/server/index.js`);
const { StdioServerTransport } = await import(`${sdk}/dist/esm/server/stdio.js`);
const { CallToolRequestSchema, ListToolsRequestSchema } = await import(`${sdk}/dist/esm/types.js`);

const notify = process.env.LIST_CHANGED === '1';
const names = new Set(['echo', 'add', 'remove', 'lists']);
let lists = 0;

const server = new Server({ name: 'changing', version: '1.0.0' },
  { capabilities: { tools: notify ? { listChanged: true } : {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => {
  lists++;
  return { tools: [...names].map((name) => ({ name, inputSchema: { type: 'object' } })) };
});
server.setRequestHandler(CallToolRequestSchema, async (req) => {
  const { name, arguments: args = {} } = req.params;
  const text = (t) => ({ content: [{ type: 'text', text: String(t) }] });
  if (!names.has(name)) return { ...text(`unknown tool ${name}`), isError: true };
  if (name === 'lists') return text(lists);
  if (name === 'add' || name === 'remove') {
    if (name === 'add') names.add(args.name); else names.delete(args.name);
    if (notify) await server.notification({ method: 'notifications/tools/list_changed' });
    return text('changed');
  }
  return text(JSON.stringify(args));
});
await server.connect(new StdioServerTransport());
