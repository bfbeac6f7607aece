// The tool router's MCP endpoint "/mcp" on an organisation's host: the SDK's
// streamable-HTTP server transport, one session per initialize, answering the
// meta-tools with JSON envelopes and offering projected tools server__tool.
import { randomUUID } from 'node:crypto';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { CallToolRequestSchema, ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';
import { sendJSON } from './http.mjs';
import { describeTools, routerServer, searchTools } from './org.mjs';

const ok = (result) => ({ content: [{ type: 'text', text: JSON.stringify({ success: true, version: '1', result }) }] });
const fail = (code, message) => ({ content: [{ type: 'text', text: JSON.stringify({ success: false, version: '1', error: { error: code, message } }) }] });

const obj = (properties, required = []) => ({ type: 'object', properties, required });

function metaTools(o) {
  return [
    { name: 'execute_tool', description: 'Run a tool of a connected server.',
      inputSchema: obj({ server_id: { type: 'string' }, tool_name: { type: 'string' }, tool_args: { type: 'object' },
        confirmed: { type: 'boolean' }, confirmation_token: { type: 'string' }, refresh: { type: 'boolean' } }, ['server_id', 'tool_name']) },
    { name: 'search_tools', description: 'Search the tools of the connected servers.',
      inputSchema: obj({ query: { type: 'string' }, limit: { type: 'integer' }, offset: { type: 'integer' }, refresh: { type: 'boolean' } }, ['query']) },
    { name: 'describe_tools', description: 'Describe chosen tools.',
      inputSchema: obj({ tools: { type: 'array', items: obj({ server_id: { type: 'string' }, tool_name: { type: 'string' } }) }, refresh: { type: 'boolean' } }, ['tools']) },
    { name: 'help', description: 'Help and the list of servers (action "list_servers").',
      inputSchema: obj({ action: { type: 'string' }, refresh: { type: 'boolean' } }) },
    { name: 'confirm_write_operation', description: 'Confirm a pending write operation.',
      inputSchema: obj({ server_id: { type: 'string' }, tool_name: { type: 'string' }, pending_write_id: { type: 'string' } }),
      _meta: { 'kestrova/bound_pending_writes': Boolean(o.router.bound_pending_writes) } },
    { name: 'confirm_bound_pending_write', description: 'Confirm a pending write bound to its server.',
      inputSchema: obj({ server_id: { type: 'string' }, pending_write_id: { type: 'string' } }, ['server_id', 'pending_write_id']) },
  ];
}

function projectedTools(o) {
  const out = [];
  for (const [slug, tools] of Object.entries(o.router.tools)) {
    if (!routerServer(o, slug)) continue;
    for (const t of tools) {
      out.push({ name: `${slug}__${t.tool_name}`, description: t.description, inputSchema: t.inputSchema,
        annotations: t.crud_operation === 'read' ? { readOnlyHint: true } : { destructiveHint: t.crud_operation === 'delete' },
        _meta: { 'kestrova/server_id': slug } });
    }
  }
  return out;
}

export function makeRouterMCP(rt) {
  // session id -> { transport, org }
  const sessions = new Map();

  function notConnected(o, slug, refresh) {
    const mode = o.router.disconnected[slug];
    if (!mode) return false;
    if (mode === 'stale' && refresh) {
      delete o.router.disconnected[slug];
      return false;
    }
    return true;
  }

  function execute(orgName, o, args, claims) {
    const { server_id: slug, tool_name: toolName } = args;
    const s = routerServer(o, slug);
    if (!s) return fail('unknown_server', `Unknown server '${slug}'`);
    if (notConnected(o, slug, args.refresh)) return fail('not_connected', `Server '${slug}' is not connected`);
    const t = s.tools.find((x) => x.tool_name === toolName);
    if (!t) return fail('unknown_tool', `Unknown tool '${toolName}' on server '${slug}'`);
    const toolArgs = args.tool_args || {};
    if (t.crud_operation !== 'read') {
      if (args.confirmed) {
        const c = rt.confirmations.get(args.confirmation_token);
        if (!c || c.org !== orgName || c.slug !== slug || c.tool !== toolName) {
          return fail('invalid_confirmation', 'The confirmation token is unknown or for another call');
        }
        rt.confirmations.delete(args.confirmation_token);
      } else {
        const id = `pw-${randomUUID()}`;
        rt.pendingWrites.set(id, { org: orgName, slug, tool: toolName, args: toolArgs });
        return ok({ status: 'confirmation_required', message: `${toolName} on ${slug} changes data; confirm it first`,
          audit: { pending_write_id: id } });
      }
    }
    rt.executions.push({ org: orgName, server: slug, tool: toolName, args: toolArgs, sub: claims?.sub, azp: claims?.azp });
    return ok({ server_id: slug, tool_name: toolName, output: `${toolName} ran on ${slug}`, arguments: toolArgs });
  }

  function confirm(orgName, o, args) {
    let slug = args.server_id;
    let tool = args.tool_name;
    if (args.pending_write_id) {
      const p = rt.pendingWrites.get(args.pending_write_id);
      if (!p || p.org !== orgName || (slug && slug !== p.slug)) return fail('unknown_pending_write', 'Unknown pending write');
      rt.pendingWrites.delete(args.pending_write_id);
      slug = p.slug;
      tool = p.tool;
    }
    if (!routerServer(o, slug)) return fail('unknown_server', `Unknown server '${slug}'`);
    const token = `ct-${randomUUID()}`;
    rt.confirmations.set(token, { org: orgName, slug, tool });
    return ok({ confirmation_token: token, server_id: slug, tool_name: tool });
  }

  function callTool(orgName, name, args, claims) {
    const o = rt.state.orgs[orgName];
    switch (name) {
      case 'execute_tool':
        return execute(orgName, o, args, claims);
      case 'search_tools':
        if (args.refresh) for (const k of Object.keys(o.router.disconnected)) notConnected(o, k, true);
        return ok(searchTools(o, args.query, args.limit, args.offset));
      case 'describe_tools':
        return ok(describeTools(o, args.tools));
      case 'help':
        if (args.action === 'list_servers') {
          if (args.refresh) for (const k of Object.keys(o.router.disconnected)) notConnected(o, k, true);
          return ok({ servers: o.servers.filter((s) => s.runtime.kind === 'remote').map((s) => ({
            server_id: s.slug, server_name: s.name, connected: !o.router.disconnected[s.slug] })) });
        }
        return { content: [{ type: 'text', text: o.router.instructions }] };
      case 'confirm_write_operation':
      case 'confirm_bound_pending_write':
        return confirm(orgName, o, args);
      default: {
        const i = name.indexOf('__');
        if (i > 0 && i + 2 < name.length) {
          const slug = name.slice(0, i);
          if (notConnected(o, slug, false)) return fail('not_connected', `Server '${slug}' is not connected`);
          return execute(orgName, o, { server_id: slug, tool_name: name.slice(i + 2), tool_args: args }, claims);
        }
        return { content: [{ type: 'text', text: `unknown tool ${name}` }], isError: true };
      }
    }
  }

  function newServer(orgName) {
    const o = rt.state.orgs[orgName];
    const server = new Server({ name: 'kestrova-tool-router', version: '1.0.0' },
      { capabilities: { tools: {} }, instructions: o.router.instructions });
    server.setRequestHandler(ListToolsRequestSchema, async () => ({
      tools: [...metaTools(rt.state.orgs[orgName]), ...projectedTools(rt.state.orgs[orgName])] }));
    server.setRequestHandler(CallToolRequestSchema, async (request, extra) =>
      callTool(orgName, request.params.name, request.params.arguments || {}, extra.authInfo?.extra?.claims));
    return server;
  }

  async function handle(req, res, orgName, body) {
    const claims = await rt.auth.require(req, res, orgName);
    if (!claims) return;
    req.auth = { token: 'redacted', clientId: claims.azp, scopes: [], extra: { claims } };
    const sid = req.headers['mcp-session-id'];
    if (sid) {
      const s = sessions.get(sid);
      if (!s || s.org !== orgName) {
        sendJSON(res, 404, { jsonrpc: '2.0', error: { code: -32001, message: 'Session not found' }, id: null });
        return;
      }
      await s.transport.handleRequest(req, res, body);
      return;
    }
    if (req.method !== 'POST') {
      sendJSON(res, 400, { jsonrpc: '2.0', error: { code: -32000, message: 'Bad Request: No valid session ID provided' }, id: null });
      return;
    }
    const transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      onsessioninitialized: (id) => sessions.set(id, { transport, org: orgName }),
    });
    transport.onclose = () => {
      if (transport.sessionId) sessions.delete(transport.sessionId);
    };
    await newServer(orgName).connect(transport);
    await transport.handleRequest(req, res, body);
  }

  // Forgets every session: the next request of a client gets 404.
  function expireSessions() {
    const n = sessions.size;
    for (const s of sessions.values()) s.transport.close().catch(() => {});
    sessions.clear();
    return n;
  }

  return { handle, expireSessions, sessionCount: () => sessions.size };
}
