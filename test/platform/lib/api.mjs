// Services on the application host app.kestrova.localhost under "/api":
// agent-attributed token mint, organisation settings, the LLM gateway's agent
// sessions, its Messages/Responses upstream (SSE) and account usage.
import { randomBytes, randomUUID } from 'node:crypto';
import { bearer, sendEmpty, sendJSON, sendText } from './http.mjs';
import { messagesEvents, responsesEvents, streamScripted } from './llm_script.mjs';
import { HARNESSES } from './state.mjs';

function anthropicError(res, status, type, message) {
  sendJSON(res, status, { type: 'error', error: { type, message } });
}

function lastUserText(body) {
  const msgs = Array.isArray(body?.messages) ? body.messages : Array.isArray(body?.input) ? body.input : [];
  const last = [...msgs].reverse().find((m) => m.role === 'user') || {};
  if (typeof body?.input === 'string') return body.input;
  if (typeof last.content === 'string') return last.content;
  if (Array.isArray(last.content)) return last.content.map((c) => c.text || '').join('');
  return '';
}

// The tool results an agent sends back in a request (Messages tool_result
// blocks, Responses function_call_output items), as texts, so a test can
// see that a tool's answer reached the next turn.
function toolResults(body) {
  const out = [];
  const text = (c) => (typeof c === 'string' ? c : Array.isArray(c) ? c.map((x) => x?.text || '').join('') : JSON.stringify(c ?? ''));
  for (const m of Array.isArray(body?.messages) ? body.messages : []) {
    for (const c of Array.isArray(m?.content) ? m.content : []) {
      if (c?.type === 'tool_result') out.push(text(c.content));
    }
  }
  for (const item of Array.isArray(body?.input) ? body.input : []) {
    if (item?.type === 'function_call_output') out.push(text(item.output));
  }
  return out;
}

// The names of the tools a request offers the model (a namespace's tools
// as "<namespace>/<tool>").
function toolNames(body) {
  const out = [];
  // Codex's lighter requests offer them in an additional_tools input item.
  const extra = (Array.isArray(body?.input) ? body.input : []).filter((i) => i?.type === 'additional_tools');
  const offered = [...(Array.isArray(body?.tools) ? body.tools : []), ...extra.flatMap((i) => i.tools || [])];
  for (const t of offered) {
    if (Array.isArray(t?.tools)) {
      for (const inner of t.tools) out.push(`${t.name}/${inner?.name ?? inner?.function?.name ?? inner?.type}`);
    } else {
      out.push(t?.name ?? t?.function?.name ?? t?.type);
    }
  }
  return out;
}

function sse(res, headers, events) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache', ...headers });
  for (const [event, data] of events) res.write(`event: ${event}\ndata: ${JSON.stringify(data)}\n\n`);
  res.end();
}

function usageHeaders(rt) {
  const u = rt.usageHeaders;
  return u || {
    'anthropic-ratelimit-unified-5h-utilization': '0.25',
    'anthropic-ratelimit-unified-5h-status': 'allowed',
    'anthropic-ratelimit-unified-5h-reset': String(Math.floor(Date.now() / 1000) + 3600),
    'anthropic-ratelimit-unified-7d-utilization': '0.5',
    'anthropic-ratelimit-unified-7d-status': 'allowed',
    'anthropic-ratelimit-unified-7d-reset': String(Math.floor(Date.now() / 1000) + 86400 * 3),
  };
}

export function makeAPI(rt) {
  function mint(req, res, claims, body) {
    const o = rt.state.orgs[claims.organization_name];
    const harness = typeof body?.harness === 'string' ? body.harness.trim() : '';
    const clientName = typeof body?.client_name === 'string' ? body.client_name.trim() : '';
    if (!harness && !clientName) return sendText(res, 400, 'request names neither a harness nor a client_name');
    if (harness && !HARNESSES.includes(harness)) return sendText(res, 400, `harness ${harness} is not supported`);
    const agent = o?.agents.find((a) => (harness ? (a.harness === harness || (a.aliases || []).includes(harness)) : a.client_names.includes(clientName)));
    if (!agent) return sendText(res, 409, `no agent registered for ${harness || clientName}`);
    const ttl = rt.state.tokens.harness_ttl_seconds;
    return rt.signToken({
      sub: claims.sub, azp: agent.azp, organization_name: claims.organization_name,
      internal_organization_id: claims.internal_organization_id, agent_id: agent.id, harness: agent.harness,
    }, ttl).then((token) => sendJSON(res, 200, {
      access_token: token, token_type: 'Bearer', ...(ttl > 0 ? { expires_in: ttl } : {}),
      harness: agent.harness, agent_id: agent.id, agent_name: agent.name, azp: agent.azp }));
  }

  function profile(client) {
    const codex = client.startsWith('codex');
    return {
      id: `profile-${client}`, slug: `default-${client}`, version: 3,
      config: codex ? { model: rt.state.llm.codex_model } : { model: 'claude-sonnet-4-5', ANTHROPIC_DEFAULT_HAIKU_MODEL: 'claude-haiku-4-5' },
      capabilities: rt.state.llm.capabilities || {
        schema_version: 1, preset: 'guarded_development', filesystem: 'read_only', shell: 'kestrova', network: 'kestrova',
        browser: 'disabled', skills: true, subagents: true, environment: 'scrubbed',
      },
    };
  }

  function createSession(req, res, claims, body) {
    if (!body || typeof body.client !== 'string' || !body.client) {
      return sendJSON(res, 422, { error: { message: 'client is required' } });
    }
    const llm = rt.state.llm;
    const id = `gws-${randomUUID()}`;
    const credential = `kvgw_${randomBytes(24).toString('hex')}`;
    const expiresAt = llm.session_ttl_seconds ? new Date(Date.now() + llm.session_ttl_seconds * 1000) : null;
    rt.llmSessions.set(id, { id, credential, client: body.client, sub: claims.sub, org: claims.organization_name,
      expiresAt, revoked: false, request: body });
    const codex = body.client.startsWith('codex');
    return sendJSON(res, 201, {
      id, credential, gateway_url: '/llm-gateway',
      ...(expiresAt ? { expires_at: expiresAt.toISOString() } : {}),
      requires_client_oauth: llm.requires_client_oauth,
      model_presentation: {}, allowed_models: llm.allowed_models, model_discovery: false,
      codex_models: codex ? (llm.codex_models ?? [{ alias: 'gpt-5-codex', upstream_model: 'gpt-5-codex', context_window: 272000 }]) : [],
      warnings: llm.warnings, profile: profile(body.client),
    });
  }

  // The gateway key of a live session, or an error answer already sent.
  function gatewaySession(req, res) {
    const key = String(req.headers['x-api-key'] || '');
    const s = [...rt.llmSessions.values()].find((x) => x.credential === key);
    if (!s || s.revoked || (s.expiresAt && s.expiresAt.getTime() <= Date.now())) {
      anthropicError(res, 401, 'authentication_error', 'invalid or expired gateway key');
      return undefined;
    }
    return s;
  }

  function messages(req, res, s, body) {
    if (!body || typeof body.model !== 'string') return anthropicError(res, 400, 'invalid_request_error', 'model is required');
    if (!rt.state.llm.allowed_models.includes(body.model)) {
      return anthropicError(res, 400, 'invalid_request_error', `model ${body.model} is not allowed`);
    }
    const levels = rt.state.llm.supported_efforts;
    const effort = typeof body.output_config?.effort === 'string' ? body.output_config.effort : body.effort;
    if (Array.isArray(levels) && typeof effort === 'string' && !levels.includes(effort)) {
      rt.llmRequests.push({ session: s.id, path: '/v1/messages', model: body.model, effort, refused: true });
      return anthropicError(res, 400, 'invalid_request_error',
        `${body.model} does not support effort level '${effort}'. Supported levels: ${levels.join(', ')}`);
    }
    const text = `echo: ${lastUserText(body)}`;
    const id = `msg_${randomBytes(8).toString('hex')}`;
    const usage = { input_tokens: 10, output_tokens: text.split(' ').length };
    const headers = usageHeaders(rt);
    rt.llmRequests.push({ session: s.id, path: '/v1/messages', model: body.model, stream: Boolean(body.stream),
      subscriber: bearer(req) !== '', tool_results: toolResults(body), tools: toolNames(body),
      ...(Array.isArray(levels) ? { effort } : {}) });
    const scripted = body.stream ? rt.llmScript.next(body.model, toolResults(body)) : undefined;
    if (scripted?.login_rejected) {
      // The gateway found the passed-through sign-in rejected upstream.
      return sendJSON(res, 401, { type: 'error', error: { type: 'authentication_error', message: 'OAuth token has been revoked' } },
        { 'x-kv-login-credential-rejected': scripted.login_rejected });
    }
    if (scripted) return streamScripted(res, rt.llmScript, headers, scripted, messagesEvents(scripted, body.model));
    if (!body.stream) {
      return sendJSON(res, 200, { id, type: 'message', role: 'assistant', model: body.model,
        content: [{ type: 'text', text }], stop_reason: 'end_turn', stop_sequence: null, usage }, headers);
    }
    const words = text.split(/(?<= )/);
    return sse(res, headers, [
      ['message_start', { type: 'message_start', message: { id, type: 'message', role: 'assistant', model: body.model,
        content: [], stop_reason: null, stop_sequence: null, usage: { input_tokens: 10, output_tokens: 0 } } }],
      ['content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }],
      ...words.map((w) => ['content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: w } }]),
      ['content_block_stop', { type: 'content_block_stop', index: 0 }],
      ['message_delta', { type: 'message_delta', delta: { stop_reason: 'end_turn', stop_sequence: null }, usage: { output_tokens: usage.output_tokens } }],
      ['message_stop', { type: 'message_stop' }],
    ]);
  }

  function responses(req, res, s, body) {
    if (!body || typeof body.model !== 'string') return sendJSON(res, 400, { error: { message: 'model is required', type: 'invalid_request_error' } });
    if (!rt.state.llm.allowed_models.includes(body.model)) {
      return sendJSON(res, 400, { error: { message: `model ${body.model} is not allowed`, type: 'invalid_request_error' } });
    }
    const text = `echo: ${lastUserText(body)}`;
    const id = `resp_${randomBytes(8).toString('hex')}`;
    const item = { id: `msg_${randomBytes(6).toString('hex')}`, type: 'message', role: 'assistant', status: 'completed',
      content: [{ type: 'output_text', text, annotations: [] }] };
    const done = { id, object: 'response', status: 'completed', model: body.model, output: [item],
      usage: { input_tokens: 10, output_tokens: 3, total_tokens: 13 } };
    rt.llmRequests.push({ session: s.id, path: '/v1/responses', model: body.model, stream: Boolean(body.stream),
      tool_results: toolResults(body), tools: toolNames(body), ...(rt.state.llm.record_bodies ? { body } : {}) });
    const scripted = body.stream ? rt.llmScript.next(body.model, toolResults(body)) : undefined;
    if (scripted) return streamScripted(res, rt.llmScript, {}, scripted, responsesEvents(scripted, body.model));
    if (!body.stream) return sendJSON(res, 200, done);
    const words = text.split(/(?<= )/);
    return sse(res, {}, [
      ['response.created', { type: 'response.created', response: { ...done, status: 'in_progress', output: [] } }],
      ['response.output_item.added', { type: 'response.output_item.added', output_index: 0, item: { ...item, status: 'in_progress', content: [] } }],
      ...words.map((w) => ['response.output_text.delta', { type: 'response.output_text.delta', item_id: item.id, output_index: 0, content_index: 0, delta: w }]),
      ['response.output_text.done', { type: 'response.output_text.done', item_id: item.id, output_index: 0, content_index: 0, text }],
      ['response.output_item.done', { type: 'response.output_item.done', output_index: 0, item }],
      ['response.completed', { type: 'response.completed', response: done }],
    ]);
  }

  // OpenAI chat completions (the Kilo CLI's provider form), plain or
  // streamed as "data:" chunks ending in [DONE]. A scripted answer (text or
  // one tool call) is taken for streamed requests, as the other routes do.
  function chatCompletions(req, res, s, body) {
    if (!body || typeof body.model !== 'string') return sendJSON(res, 400, { error: { message: 'model is required', type: 'invalid_request_error' } });
    if (!rt.state.llm.allowed_models.includes(body.model)) {
      return sendJSON(res, 400, { error: { message: `model ${body.model} is not allowed`, type: 'invalid_request_error' } });
    }
    const msgs = Array.isArray(body.messages) ? body.messages : [];
    const results = msgs.filter((m) => m?.role === 'tool')
      .map((m) => (typeof m.content === 'string' ? m.content : JSON.stringify(m.content ?? '')));
    rt.llmRequests.push({ session: s.id, path: '/v1/chat/completions', model: body.model, stream: Boolean(body.stream),
      tool_results: results, tools: toolNames(body), ...(rt.state.llm.record_bodies ? { body } : {}) });
    const id = `chatcmpl-${randomBytes(8).toString('hex')}`;
    const created = Math.floor(Date.now() / 1000);
    const usage = { prompt_tokens: 10, completion_tokens: 3, total_tokens: 13 };
    const scripted = body.stream ? rt.llmScript.next(body.model, results) : undefined;
    const text = scripted ? (scripted.text || '') : `echo: ${lastUserText(body)}`;
    const call = scripted?.tool ? { index: 0, id: `call_${randomBytes(6).toString('hex')}`, type: 'function',
      function: { name: scripted.tool.name, arguments: JSON.stringify(scripted.tool.input || {}) } } : undefined;
    const finish = call ? 'tool_calls' : 'stop';
    if (!body.stream) {
      return sendJSON(res, 200, { id, object: 'chat.completion', created, model: body.model,
        choices: [{ index: 0, message: { role: 'assistant', content: text }, finish_reason: finish }], usage });
    }
    const chunk = (delta, finish_reason = null, extra = {}) => ({ id, object: 'chat.completion.chunk', created,
      model: body.model, choices: [{ index: 0, delta, finish_reason }], ...extra });
    const chunks = [chunk({ role: 'assistant', content: '' })];
    for (const w of text ? text.split(/(?<= )/) : []) chunks.push(chunk({ content: w }));
    if (call) chunks.push(chunk({ tool_calls: [call] }));
    chunks.push(chunk({}, finish, { usage }));
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    for (const c of chunks) res.write(`data: ${JSON.stringify(c)}\n\n`);
    res.write('data: [DONE]\n\n');
    return res.end();
  }

  // The gateway's model list: every allowed model, or the ids of
  // llm.model_list when a test sets one.
  function models(res) {
    const ids = rt.state.llm.model_list || rt.state.llm.allowed_models;
    const data = ids.map((id) => ({ type: 'model', id, display_name: `Gateway ${id}`, created_at: '2025-01-01T00:00:00Z' }));
    return sendJSON(res, 200, { data, has_more: false, first_id: ids[0] ?? null, last_id: ids.at(-1) ?? null });
  }

  async function handle(req, res, url, body) {
    const path = url.pathname;
    const gw = '/api/llm-gateway';
    if (path.startsWith(`${gw}/v1/`)) {
      const sub = path.slice(gw.length);
      const s = gatewaySession(req, res);
      if (!s) return undefined;
      if (sub === '/v1/messages' && req.method === 'POST') return messages(req, res, s, body);
      if (sub === '/v1/messages/count_tokens' && req.method === 'POST') {
        return sendJSON(res, 200, { input_tokens: lastUserText(body).length });
      }
      if (sub === '/v1/responses' && req.method === 'POST') return responses(req, res, s, body);
      if (sub === '/v1/chat/completions' && req.method === 'POST') return chatCompletions(req, res, s, body);
      if (sub === '/v1/models' && req.method === 'GET') return models(res);
      if (sub === '/v1/claude/account-usage' && req.method === 'GET') {
        if (!bearer(req)) return anthropicError(res, 401, 'authentication_error', 'subscriber token required');
        return sendJSON(res, 200, rt.accountUsage || { limits: [
          { kind: 'five_hour', percent: 25, severity: 'normal', resets_at: new Date(Date.now() + 3600e3).toISOString() },
          { kind: 'weekly_all', percent: 50, severity: 'normal', resets_at: new Date(Date.now() + 3 * 86400e3).toISOString() },
        ] });
      }
      return anthropicError(res, 404, 'not_found_error', `no route ${sub}`);
    }

    const claims = await rt.auth.require(req, res);
    if (!claims) return undefined;
    if (path === '/api/identity/token/harness' && req.method === 'POST') return mint(req, res, claims, body);
    if (path === '/api/identity/organizations/current' && req.method === 'GET') {
      const o = rt.state.orgs[claims.organization_name];
      if (!o) return sendJSON(res, 404, { detail: 'organization not found' });
      return sendJSON(res, 200, { id: o.id, name: o.name, display_name: o.display_name, tellan_governance: o.governance });
    }
    if (path === `${gw}/user/agent-sessions` && req.method === 'POST') return createSession(req, res, claims, body);
    const m = new RegExp(`^${gw}/user/agent-sessions/([^/]+)$`).exec(path);
    if (m && req.method === 'DELETE') {
      const s = rt.llmSessions.get(m[1]);
      if (!s || s.revoked || s.sub !== claims.sub) return sendJSON(res, 404, { error: { message: 'session not found' } });
      s.revoked = true;
      return sendEmpty(res, 204);
    }
    return sendJSON(res, 404, { detail: 'Not Found' });
  }
  return { handle };
}
