#!/usr/bin/env node
// Fake of the organisation's cloud platform for end-to-end tests.
//
//   node server.mjs --state <dir> [--port N]
//
// Serves HTTPS on 127.0.0.1 with a test CA made at start; virtual hosts under
// kestrova.localhost are chosen by the Host header. When it listens it writes
// <dir>/ready.json and prints one line "platform ready {...}". README.md
// lists the hosts, endpoints and the admin interface under "/__admin/".
import { randomBytes, randomUUID } from 'node:crypto';
import { appendFileSync, mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { join, resolve } from 'node:path';
import { exportJWK, generateKeyPair, SignJWT } from 'jose';
import { makeAPI } from './lib/api.mjs';
import { makeAuth, tokenFingerprint } from './lib/auth.mjs';
import { makeTestPKI } from './lib/certs.mjs';
import { bearer, parseBody, readBody, sendEmpty, sendJSON, unverifiedClaims } from './lib/http.mjs';
import { CLI_CLIENT_ID, makeIdentity, REALM_PATH } from './lib/identity.mjs';
import { makeRouterMCP } from './lib/mcp.mjs';
import { makeOrgServices } from './lib/org.mjs';
import { makeLLMScript } from './lib/llm_script.mjs';
import { handleReleases } from './lib/releases.mjs';
import { deepMerge, defaultState } from './lib/state.mjs';

export const DOMAIN = 'kestrova.localhost';
const RESERVED = new Set(['auth', 'app', 'releases', 'admin']);
const REDACT = new Set(['client_secret', 'refresh_token', 'code', 'code_verifier', 'password', 'access_token', 'credential']);
const LOG_BODY_LIMIT = 64 * 1024;
const ORG_HOST = new RegExp(`^([a-z0-9][a-z0-9-]*)\\.${DOMAIN.replace('.', '\\.')}$`);

function args(argv) {
  const out = { port: 0 };
  for (let i = 2; i < argv.length; i++) {
    if (argv[i] === '--state') out.state = argv[++i];
    else if (argv[i] === '--port') out.port = Number(argv[++i]);
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  if (!out.state) throw new Error('usage: server.mjs --state <dir> [--port N]');
  return out;
}

function redact(v) {
  if (Array.isArray(v)) return v.map(redact);
  if (v && typeof v === 'object') {
    return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, REDACT.has(k) ? '[redacted]' : redact(x)]));
  }
  return v;
}

function pathMatches(pattern, path) {
  if (!pattern) return true;
  return pattern.endsWith('*') ? path.startsWith(pattern.slice(0, -1)) : pattern === path;
}

async function main() {
  const opts = args(process.argv);
  const dir = resolve(opts.state);
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const pki = makeTestPKI(dir);
  const { privateKey, publicKey } = await generateKeyPair('ES256', { extractable: true });
  const jwk = { ...(await exportJWK(privateKey)), kid: 'fake-platform-1', alg: 'ES256', use: 'sig' };
  const logFile = join(dir, 'requests.jsonl');
  writeFileSync(logFile, '');

  const rt = {
    state: defaultState(),
    publicKey,
    signingKey: pki.signingKey,
    issuer: '',
    faults: [],
    rejected: [],
    log: [],
    seq: 0,
    llmSessions: new Map(),
    llmRequests: [],
    llmScript: makeLLMScript(),
    pendingWrites: new Map(),
    confirmations: new Map(),
    audit: [],
    executions: [],
    bundles: [],
    usageHeaders: null,
    accountUsage: null,
  };
  rt.auth = makeAuth(rt);
  rt.mcp = makeRouterMCP(rt);
  rt.signToken = (claims, ttl) => {
    const now = Math.floor(Date.now() / 1000);
    const jwt = new SignJWT({ ...claims, client_id: claims.azp })
      .setProtectedHeader({ alg: 'ES256', kid: jwk.kid, typ: 'at+jwt' })
      .setIssuer(rt.issuer).setAudience('kestrova-platform').setIssuedAt(now).setJti(randomUUID());
    jwt.setExpirationTime(now + (ttl > 0 ? ttl : 86400 * 365));
    return jwt.sign(privateKey);
  };
  const org = makeOrgServices(rt);
  const api = makeAPI(rt);
  const adminToken = randomBytes(16).toString('hex');
  let identity;

  function reset() {
    rt.state = defaultState();
    rt.faults = [];
    rt.rejected = [];
    rt.llmSessions.clear();
    rt.llmRequests = [];
    rt.llmScript.reset();
    rt.pendingWrites.clear();
    rt.confirmations.clear();
    rt.audit = [];
    rt.executions = [];
    rt.bundles = [];
    rt.usageHeaders = null;
    rt.accountUsage = null;
    rt.mcp.expireSessions();
  }

  async function admin(req, res, url, body) {
    if (req.headers['x-platform-admin'] !== adminToken) return sendJSON(res, 403, { detail: 'admin token required' });
    const p = url.pathname.slice('/__admin'.length);
    const m = req.method;
    if (p === '/requests' && m === 'GET') {
      const since = Number(url.searchParams.get('since') || 0);
      return sendJSON(res, 200, { requests: rt.log.filter((e) => e.seq > since) });
    }
    if (p === '/reset' && m === 'POST') { reset(); return sendJSON(res, 200, { reset: true }); }
    if (p === '/state' && m === 'GET') return sendJSON(res, 200, rt.state);
    if (p === '/state' && m === 'PATCH') { deepMerge(rt.state, body || {}); return sendJSON(res, 200, rt.state); }
    if (p === '/faults' && m === 'POST') {
      const f = { id: randomUUID(), hits: 0, ...(body || {}) };
      rt.faults.push(f);
      return sendJSON(res, 200, f);
    }
    if (p === '/faults' && m === 'GET') return sendJSON(res, 200, { faults: rt.faults });
    if (p === '/faults' && m === 'DELETE') { rt.faults = []; return sendJSON(res, 200, { faults: [] }); }
    if (p === '/reject-token' && m === 'POST') { rt.rejected.push(body || {}); return sendJSON(res, 200, { rejected: rt.rejected.length }); }
    if (p === '/reject-token' && m === 'DELETE') { rt.rejected = []; return sendJSON(res, 200, { rejected: 0 }); }
    if (p === '/mcp/expire-sessions' && m === 'POST') return sendJSON(res, 200, { expired: rt.mcp.expireSessions() });
    if (p === '/llm/expire-sessions' && m === 'POST') {
      for (const s of rt.llmSessions.values()) s.expiresAt = new Date(Date.now() - 1000);
      return sendJSON(res, 200, { expired: rt.llmSessions.size });
    }
    if (p === '/llm/script' && m === 'POST') {
      const answers = Array.isArray(body?.answers) ? body.answers : [];
      return sendJSON(res, 200, { queued: rt.llmScript.push(answers) });
    }
    if (p === '/llm/release' && m === 'POST') {
      rt.llmScript.release();
      return sendJSON(res, 200, { held: rt.llmScript.held });
    }
    if (p === '/llm/usage' && m === 'PUT') {
      rt.usageHeaders = body?.headers ?? null;
      rt.accountUsage = body?.account ?? null;
      return sendJSON(res, 200, {});
    }
    if (p === '/records' && m === 'GET') {
      return sendJSON(res, 200, {
        audit: rt.audit, executions: rt.executions, llm_requests: rt.llmRequests, bundles: rt.bundles,
        llm_sessions: [...rt.llmSessions.values()].map(({ credential: _, ...s }) => s),
        mcp_sessions: rt.mcp.sessionCount(),
        llm_streams: { held: rt.llmScript.held, released: rt.llmScript.released, queued: rt.llmScript.queue.length },
      });
    }
    if (p === '/tokens' && m === 'POST') {
      // A token as the identity service would issue it, without a browser.
      const b = body || {};
      let claims;
      if (b.client_id && rt.state.m2m_clients[b.client_id]) {
        const o = rt.state.orgs[rt.state.m2m_clients[b.client_id].org];
        claims = { sub: b.client_id, azp: b.client_id, organization_name: o.name, internal_organization_id: o.id };
      } else {
        const sub = b.sub || rt.state.login_user;
        const u = rt.state.users[sub];
        if (!u) return sendJSON(res, 404, { detail: `unknown user ${sub}` });
        const o = rt.state.orgs[u.org];
        claims = { sub, azp: b.azp || CLI_CLIENT_ID, organization_name: o.name, internal_organization_id: o.id, email: u.email };
      }
      const ttl = b.ttl_seconds ?? rt.state.tokens.access_ttl_seconds;
      return sendJSON(res, 200, { access_token: await rt.signToken(claims, ttl), expires_in: ttl });
    }
    return sendJSON(res, 404, { detail: 'no such admin route' });
  }

  function record(entry) {
    rt.log.push(entry);
    if (rt.log.length > 20000) rt.log.splice(0, rt.log.length - 20000);
    appendFileSync(logFile, `${JSON.stringify(entry)}\n`);
  }

  async function handle(req, res) {
    const started = Date.now();
    const hostHeader = String(req.headers.host || '').toLowerCase();
    const host = hostHeader.replace(/:\d+$/, '');
    const url = new URL(req.url, `https://${hostHeader || '127.0.0.1'}`);
    const raw = await readBody(req).catch(() => Buffer.alloc(0));
    const body = parseBody(req, raw);
    if (body !== undefined) req.body = body;

    const entry = { seq: ++rt.seq, time: new Date(started).toISOString(), host, method: req.method,
      path: url.pathname, query: Object.fromEntries(url.searchParams) };
    const token = bearer(req);
    if (token) {
      const c = unverifiedClaims(token) || {};
      entry.auth = { fingerprint: tokenFingerprint(token), sub: c.sub, azp: c.azp, org: c.organization_name };
    }
    if (req.headers['x-api-key']) entry.api_key = tokenFingerprint(String(req.headers['x-api-key']));
    if (req.headers['mcp-session-id']) entry.mcp_session = String(req.headers['mcp-session-id']);
    if (body !== undefined) {
      const redacted = redact(body);
      entry.body = JSON.stringify(redacted).length > LOG_BODY_LIMIT ? { truncated: true, size: raw.length } : redacted;
    } else if (raw.length) {
      entry.body_size = raw.length;
    }
    res.on('finish', () => {
      if (url.pathname.startsWith('/__admin/')) return;
      record({ ...entry, status: res.statusCode, ms: Date.now() - started });
    });
    res.on('close', () => {
      if (!res.writableFinished && !url.pathname.startsWith('/__admin/')) {
        record({ ...entry, status: res.headersSent ? res.statusCode : 0, dropped: true, ms: Date.now() - started });
      }
    });

    if (url.pathname.startsWith('/__admin/')) return admin(req, res, url, body);

    const bodyText = raw.toString('utf8');
    const fault = rt.faults.find((f) => (!f.host || f.host === '*' || f.host === host)
      && (!f.method || f.method === req.method) && pathMatches(f.path, url.pathname)
      && (!f.body_contains || bodyText.includes(f.body_contains)) && (f.times === undefined || f.hits < f.times));
    if (fault) {
      fault.hits++;
      entry.fault = fault.id;
      if (fault.delay_ms) await new Promise((r) => setTimeout(r, fault.delay_ms));
      if (fault.drop) { req.socket.destroy(); return undefined; }
      if (fault.status) {
        const b = fault.body === undefined ? '' : typeof fault.body === 'string' ? fault.body : JSON.stringify(fault.body);
        res.writeHead(fault.status, { 'content-type': typeof fault.body === 'string' ? 'text/plain' : 'application/json',
          'content-length': Buffer.byteLength(b), ...(fault.headers || {}) });
        return res.end(b);
      }
    }

    if (host === `auth.${DOMAIN}`) {
      if (url.pathname === REALM_PATH || url.pathname.startsWith(`${REALM_PATH}/`)) return identity.handle(req, res);
      return sendEmpty(res, 404);
    }
    if (host === `app.${DOMAIN}`) {
      if (url.pathname.startsWith('/api/')) return api.handle(req, res, url, body);
      return sendEmpty(res, 404);
    }
    if (host === `releases.${DOMAIN}`) return handleReleases(rt, req, res, url);
    const m = ORG_HOST.exec(host);
    if (m && !RESERVED.has(m[1])) return org.handle(req, res, m[1], url, body);
    return sendEmpty(res, 404);
  }

  const server = createServer({ key: readFileSync(pki.keyFile), cert: readFileSync(pki.certFile) }, (req, res) => {
    handle(req, res).catch((err) => {
      process.stderr.write(`[platform] ${req.method} ${req.url}: ${err.stack}\n`);
      if (!res.headersSent) sendJSON(res, 500, { detail: 'internal error' });
      else res.destroy();
    });
  });
  await new Promise((r) => server.listen(opts.port, '127.0.0.1', r));
  const { port } = server.address();
  rt.issuer = `https://auth.${DOMAIN}:${port}${REALM_PATH}`;
  identity = makeIdentity({ issuer: rt.issuer, rt, jwk });

  const ready = {
    port, pid: process.pid, state_dir: dir, ca_file: pki.caFile,
    policy_public_key_file: pki.policyPublicKeyFile, policy_public_key_raw: pki.policyPublicKeyRaw, policy_key_id: 'local-dev',
    admin_token: adminToken, domain: DOMAIN, mcp_domain: `${DOMAIN}:${port}`,
    realm_url: rt.issuer, api_url: `https://app.${DOMAIN}:${port}/api`, releases_url: `https://releases.${DOMAIN}:${port}`,
    request_log: logFile,
  };
  writeFileSync(join(dir, 'ready.json.tmp'), `${JSON.stringify(ready, null, 2)}\n`, { mode: 0o600 });
  renameSync(join(dir, 'ready.json.tmp'), join(dir, 'ready.json'));
  process.stdout.write(`platform ready ${JSON.stringify(ready)}\n`);

  const stop = () => {
    server.close(() => process.exit(0));
    server.closeAllConnections();
    setTimeout(() => process.exit(0), 2000).unref();
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main().catch((err) => {
  process.stderr.write(`[platform] ${err.stack || err}\n`);
  process.exit(1);
});
