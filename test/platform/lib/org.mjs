// Services on an organisation's host <org>.kestrova.localhost: registry sync
// bundle and local-provider catalogue, policy service, local-tool DLP and the
// tool router's REST interface.
import { randomUUID } from 'node:crypto';
import { sendEmpty, sendJSON, sendText } from './http.mjs';
import { encodePolicyBundle, encodeSignedPolicyBundle, signBundle } from './bundle.mjs';

const MAX_BUNDLE = 32 * 1024 * 1024;

function v3Body(o) {
  return { version: 3, servers: o.servers, credentials_by_slug: o.registry.credentials_by_slug };
}

function padTo(text, size) {
  return text.length >= size ? text : text + ' '.repeat(size - text.length);
}

export function syncBundleBody(o) {
  const mode = o.registry.mode;
  switch (mode) {
    case 'v2':
      return JSON.stringify({
        version: 2,
        servers: o.servers.map((s) => ({
          id: s.id, slug: s.slug, name: s.name, type: s.runtime.kind === 'remote' ? 'remote' : s.runtime.kind,
          description: s.description || '',
        })),
        credentials_by_slug: o.registry.credentials_by_slug,
      });
    case 'version4':
      return JSON.stringify({ version: 4, servers: [], capabilities: ['future'] });
    case 'unknown-member': {
      const body = v3Body(o);
      body.servers = body.servers.map((s, i) => (i === 0 ? { ...s, runtime: { ...s.runtime, surprise: true } } : s));
      return JSON.stringify(body);
    }
    case 'oversize':
      return padTo(JSON.stringify(v3Body(o)), MAX_BUNDLE + 1);
    case 'max-size':
      return padTo(JSON.stringify(v3Body(o)), MAX_BUNDLE);
    case 'custom':
      return typeof o.registry.custom === 'string' ? o.registry.custom : JSON.stringify(o.registry.custom);
    default:
      return JSON.stringify(v3Body(o));
  }
}

function decide(o, slug, tool) {
  const d = o.policy.decisions;
  return d[`${slug}/${tool}`] || d[`${slug}/*`] || o.policy.default;
}

// Finds the server a policy request names: by id when one is sent, else by slug.
function policyServer(o, serverId, slug, res) {
  if (serverId) {
    const s = o.servers.find((x) => x.id === serverId);
    if (!s) {
      sendJSON(res, 404, { detail: 'MCP server not found' });
      return undefined;
    }
    if (o.disabled_servers.includes(s.slug)) {
      sendJSON(res, 404, { detail: 'MCP server is disabled' });
      return undefined;
    }
    return s;
  }
  if (o.disabled_servers.includes(slug)) {
    sendJSON(res, 404, { detail: 'MCP server is disabled' });
    return undefined;
  }
  return o.servers.find((x) => x.slug === slug) || { id: '', slug };
}

function textResult(text, isError = false) {
  return { content: [{ type: 'text', text }], isError };
}

function dlpScan(res, o, path, body) {
  const headers = o.dlp.offered ? { 'x-kestrova-local-tool-dlp': '1' } : {};
  if (!o.dlp.offered) {
    sendJSON(res, 404, { detail: 'Not Found' });
    return;
  }
  if (!body || typeof body.mcp_server_id !== 'string') {
    sendJSON(res, 422, { detail: 'mcp_server_id is required' }, headers);
    return;
  }
  if (path === '/resolve') {
    sendJSON(res, 200, { tool_input: o.dlp.org_enabled && o.dlp.tool_input,
      tool_output: o.dlp.org_enabled && o.dlp.tool_output, org_enabled: o.dlp.org_enabled }, headers);
    return;
  }
  if (path === '/tool-input') {
    const text = JSON.stringify(body.arguments ?? null);
    const hit = o.dlp.input_markers.find((m) => text.includes(m));
    if (hit) {
      sendJSON(res, 200, { action: 'refuse', arguments: null,
        result: textResult(`Blocked by DLP: the input of ${body.tool_name} contains a secret (${hit}...)`, true) }, headers);
      return;
    }
    sendJSON(res, 200, { action: 'allow', arguments: null, result: null }, headers);
    return;
  }
  if (path === '/tool-output') {
    const text = JSON.stringify(body.result ?? null);
    const hit = o.dlp.output_markers.find((m) => text.includes(m));
    if (hit) {
      const content = (body.result?.content || []).map((c) =>
        (c.type === 'text' ? { ...c, text: c.text.replace(new RegExp(`${hit}[A-Za-z0-9_-]*`, 'g'), '[REDACTED]') } : c));
      sendJSON(res, 200, { action: 'rewrite', arguments: null,
        result: { content, isError: Boolean(body.result?.isError) } }, headers);
      return;
    }
    sendJSON(res, 200, { action: 'allow', arguments: null, result: null }, headers);
    return;
  }
  sendJSON(res, 404, { detail: 'Not Found' }, headers);
}

// FastAPI-style validation errors, which the catalogue client renders.
function missing(body, fields) {
  const detail = fields.filter((f) => body?.[f] === undefined || body?.[f] === '')
    .map((f) => ({ loc: ['body', f], msg: 'field required', type: 'missing' }));
  return detail.length ? detail : undefined;
}

function catalog(rt, req, res, o, claims, path, body) {
  const admin = claims.azp === 'kestrova-cli' || claims.azp?.startsWith('kestrova-agent-')
    ? Boolean(rt.state.users[claims.sub]?.admin)
    : Boolean(rt.state.m2m_clients[claims.azp]?.admin);
  if (!admin) return sendJSON(res, 403, { detail: 'organization admin role required' });
  const base = '/api/registry/v1/local-providers';
  const rest = path.slice(base.length);
  const m = req.method;
  if (rest === '/catalog' && m === 'GET') return sendJSON(res, 200, o.catalog);
  if (rest === '/catalog' && m === 'POST') {
    const bad = missing(body, ['slug', 'name', 'runtime']);
    if (bad) return sendJSON(res, 422, { detail: bad });
    if (o.catalog.some((e) => e.slug === body.slug)) return sendJSON(res, 409, { detail: 'slug taken' });
    const entry = { id: randomUUID(), ...catalogFields(body) };
    o.catalog.push(entry);
    return sendJSON(res, 201, entry);
  }
  let mm = /^\/catalog\/([^/]+)$/.exec(rest);
  if (mm && m === 'PUT') {
    const entry = o.catalog.find((e) => e.id === mm[1]);
    if (!entry) return sendJSON(res, 404, { detail: 'catalog entry not found' });
    const bad = missing(body, ['name', 'runtime']);
    if (bad) return sendJSON(res, 422, { detail: bad });
    Object.assign(entry, catalogFields({ ...body, slug: entry.slug }));
    for (const inst of o.installations.filter((i) => i.catalog_id === entry.id)) inst.tools = entry.tools;
    return sendJSON(res, 200, entry);
  }
  if (rest === '/installations' && m === 'GET') return sendJSON(res, 200, o.installations);
  if (rest === '/installations' && m === 'POST') {
    const bad = missing(body, ['catalog_id', 'slug', 'name']);
    if (bad) return sendJSON(res, 422, { detail: bad });
    if (body.availability !== undefined && !o.supports_availability) {
      return sendJSON(res, 422, { detail: [{ loc: ['body', 'availability'], msg: 'extra fields not permitted' }] });
    }
    const entry = o.catalog.find((e) => e.id.toLowerCase() === String(body.catalog_id).toLowerCase());
    if (!entry) return sendJSON(res, 404, { detail: 'catalog entry not found' });
    const inst = { id: randomUUID(), catalog_id: entry.id, slug: body.slug, name: body.name,
      enabled: Boolean(body.enabled), configuration: body.configuration ?? {},
      availability: o.supports_availability ? (body.availability ?? 'required') : undefined, tools: entry.tools };
    o.installations.push(inst);
    return sendJSON(res, 201, inst);
  }
  mm = /^\/installations\/([^/]+)$/.exec(rest);
  if (mm && m === 'PUT') {
    const inst = o.installations.find((i) => i.id === mm[1]);
    if (!inst) return sendJSON(res, 404, { detail: 'installation not found' });
    if (body?.availability !== undefined && !o.supports_availability) {
      return sendJSON(res, 422, { detail: [{ loc: ['body', 'availability'], msg: 'extra fields not permitted' }] });
    }
    inst.enabled = Boolean(body?.enabled);
    if (body?.configuration !== undefined) inst.configuration = body.configuration;
    if (body?.availability !== undefined) inst.availability = body.availability;
    return sendJSON(res, 200, inst);
  }
  return sendJSON(res, 404, { detail: 'Not Found' });
}

function catalogFields(b) {
  return {
    slug: b.slug, name: b.name, description: b.description ?? null, requires_auth: Boolean(b.requires_auth),
    credential_schema: b.credential_schema ?? null, configuration_schema: b.configuration_schema ?? null,
    runtime: { kind: b.runtime?.kind, ref: b.runtime?.ref, minimum_cli_version: b.runtime?.minimum_cli_version,
      artifact: b.runtime?.artifact ?? null },
    tools: b.tools ?? [],
  };
}

function routerServer(o, slug) {
  const tools = o.router.tools[slug];
  const server = o.servers.find((s) => s.slug === slug && s.runtime.kind === 'remote');
  return server && tools ? { server, tools } : undefined;
}

function searchTools(o, query, limit, offset) {
  const q = String(query || '').toLowerCase();
  const all = [];
  for (const [slug, tools] of Object.entries(o.router.tools)) {
    const s = routerServer(o, slug);
    if (!s) continue;
    for (const t of tools) {
      const hay = `${slug} ${t.tool_name} ${t.short_description} ${t.description}`.toLowerCase();
      if (!q || q.split(/\s+/).some((w) => hay.includes(w))) {
        all.push({ type: 'tool', server_id: slug, server_name: s.server.name, tool_name: t.tool_name,
          short_description: t.short_description, server_connected: !o.router.disconnected[slug],
          annotations: { readOnlyHint: t.crud_operation === 'read' } });
      }
    }
  }
  all.forEach((c, i) => { c.rank = i + 1; });
  const lim = limit > 0 ? limit : 10;
  const off = offset > 0 ? offset : 0;
  return { candidates: all.slice(off, off + lim), total: all.length, limit: lim, offset: off };
}

function describeTools(o, tools) {
  const results = [];
  for (const req of tools || []) {
    const s = routerServer(o, req.server_id);
    const t = s?.tools.find((x) => x.tool_name === req.tool_name);
    if (!t) continue;
    results.push({ server_id: req.server_id, server_name: s.server.name, tool_name: t.tool_name,
      description: t.description, inputSchema: t.inputSchema, outputSchema: { type: 'object' },
      ...(t.write_operation ? { write_operation: t.write_operation } : {}),
      ...(t.preview_template ? { preview_template: t.preview_template } : {}) });
  }
  return { results };
}

// The connected values of a managed installation, for the manifest they were
// connected for: 404 never connected, 409 another manifest.
function managedCredentials(res, o, id, url) {
  const entry = o.managed_credentials[id];
  if (!entry) return sendJSON(res, 404, { detail: 'installation not connected' });
  if (entry.manifest_sha256 && entry.manifest_sha256 !== url.searchParams.get('manifest_sha256')) {
    return sendJSON(res, 409, { detail: 'manifest changed' });
  }
  return sendJSON(res, 200, { additional_fields: entry.additional_fields });
}

export function makeOrgServices(rt) {
  async function handle(req, res, orgName, url, body) {
    const o = rt.state.orgs[orgName];
    const path = url.pathname;
    if (!o) return sendJSON(res, 404, { detail: `unknown organization ${orgName}` });

    if (path === '/api/policy/health' && req.method === 'GET') return sendJSON(res, 200, { status: 'ok' });
    if (path === '/mcp') return rt.mcp.handle(req, res, orgName, body);

    const claims = await rt.auth.require(req, res, orgName);
    if (!claims) return undefined;

    if (path === '/api/registry/cli/sync-bundle' && req.method === 'GET') {
      const text = syncBundleBody(o);
      res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
      return res.end(text);
    }
    const cred = /^\/api\/registry\/v1\/local-providers\/installations\/([^/]+)\/credentials$/.exec(path);
    if (cred && req.method === 'GET') return managedCredentials(res, o, decodeURIComponent(cred[1]), url);
    if (path.startsWith('/api/registry/v1/local-providers/')) return catalog(rt, req, res, o, claims, path, body);

    if (path.startsWith('/api/policy/v1/') && req.method === 'POST') {
      const sub = path.slice('/api/policy/v1'.length);
      if (sub === '/authorize/tool-calls') {
        if (!body || !Array.isArray(body.calls)) return sendJSON(res, 422, { detail: 'calls is required' });
        const server = policyServer(o, body.mcp_server_id, body.server_slug, res);
        if (!server) return undefined;
        const decisions = body.calls.map((c) => {
          const decision = decide(o, server.slug, c.tool_name);
          return {
            mcp_server_id: server.id, request_id: c.request_id, decision, decision_id: `dec-${randomUUID()}`,
            policy_revision: o.policy.revision,
            reason_code: decision === 'ALWAYS_ALLOW' ? 'POLICY_ALLOW' : decision === 'BLOCKED' ? 'POLICY_DENY' : 'POLICY_APPROVAL',
            user_message: decision === 'BLOCKED' ? `${c.tool_name} is blocked by your organization's policy` : '',
          };
        });
        return sendJSON(res, 200, { decisions });
      }
      if (sub === '/check/bulk') {
        if (!body || !Array.isArray(body.tool_names)) return sendJSON(res, 422, { detail: 'tool_names is required' });
        const server = o.servers.find((x) => x.id === body.mcp_server_id || x.slug === body.mcp_server_id);
        if (!server) return sendJSON(res, 404, { detail: 'MCP server not found' });
        const now = new Date();
        const decisions = {};
        for (const n of body.tool_names) decisions[n] = decide(o, server.slug, n);
        const bytes = encodePolicyBundle({
          mcp_server_id: server.id, server_slug: server.slug, issued_at: now,
          expires_at: o.policy.bundle_ttl_seconds === null ? null : new Date(now.getTime() + o.policy.bundle_ttl_seconds * 1000),
          tool_decisions: decisions, organization_id: claims.internal_organization_id, user_id: claims.sub,
          agent_id: claims.agent_id || '', policy_revision: o.policy.revision, tool_names: body.tool_names,
          external_user_id: claims.sub, agent_client_id: claims.azp,
        });
        const signed = o.policy.tamper_signature ? Buffer.concat([bytes, Buffer.from([0])]) : bytes;
        const signature = signBundle(signed, rt.signingKey);
        rt.bundles.push({ org: orgName, server: server.slug, bundle: bytes.toString('base64') });
        return sendJSON(res, 200, { bundle: bytes.toString('base64'), signature: signature.toString('base64'), key_id: o.policy.key_id });
      }
      if (sub === '/audit/tool-call') {
        if (!body || typeof body.tool_name !== 'string') return sendJSON(res, 422, { detail: 'tool_name is required' });
        rt.audit.push({ org: orgName, sub: claims.sub, azp: claims.azp, report: body });
        return sendJSON(res, 200, { accepted: true });
      }
    }

    const dlpBase = '/api/proxy/v1/local-tool-dlp';
    if (path.startsWith(`${dlpBase}/`) && req.method === 'POST') return dlpScan(res, o, path.slice(dlpBase.length), body);

    if (path.startsWith('/narvex/api/')) {
      const sub = path.slice('/narvex/api'.length);
      if (sub === '/tools/list' && req.method === 'GET') {
        const id = url.searchParams.get('instance_id');
        const s = routerServer(o, id);
        if (!s) return sendText(res, 404, `unknown instance ${id}\n`);
        return sendJSON(res, 200, { success: true, version: '1', result: {
          name: s.server.name, slug: id, toolset_version: 'v1',
          tools: s.tools.map((t) => ({ tool_name: t.tool_name, readable_name: t.readable_name,
            short_description: t.short_description, crud_operation: t.crud_operation, status: 'active',
            risk_level: t.risk_level, audit: t.crud_operation !== 'read', paywalled: false })) } });
      }
      if (sub === '/tools/search' && req.method === 'POST') {
        if (!body || typeof body.query !== 'string') return sendText(res, 422, 'query is required\n');
        return sendJSON(res, 200, { success: true, version: '1', result: searchTools(o, body.query, body.limit, body.offset) });
      }
      if (sub === '/tools/describe' && req.method === 'POST') {
        if (!body || !Array.isArray(body.tools) || body.tools.length === 0) return sendText(res, 422, 'tools is required\n');
        return sendJSON(res, 200, { success: true, version: '1', result: describeTools(o, body.tools) });
      }
    }
    return sendEmpty(res, 404);
  }
  return { handle };
}

export { searchTools, describeTools, routerServer };
