#!/usr/bin/env node
// Fake GitHub for the GitHub provider's tests.
//
//   node server.mjs --state <dir>
//
// HTTPS on 127.0.0.1 (a free port) with a test CA made at start. Hosts are
// chosen by the Host header: api.ghfake.localhost is the public API,
// ghe.ghfake.localhost an Enterprise server (REST under /api/v3, GraphQL at
// /api/graphql), codeload.ghfake.localhost an archive host. Answers, in
// order: an injected fault; the GitHub App endpoints (JWTs verified against
// the App key made at start); a recording of @octokit/fixtures replayed
// (URLs rewritten to this host); any other operation of GitHub's OpenAPI
// description (@octokit/openapi) answered with its example after the query
// and JSON body are checked against the operation (ajv). README.md lists the
// admin interface.
import { createPublicKey, createVerify, randomBytes } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { appendFileSync, chmodSync, createReadStream, mkdirSync, readFileSync, readdirSync, renameSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { isDeepStrictEqual } from 'node:util';
import Ajv from 'ajv';

const require = createRequire(import.meta.url);
export const DOMAIN = 'ghfake.localhost';
const APP_ID = 42;
const INSTALLATION_ID = 4242;
const APP_ORG = 'octokit-fixture-org';
const LOG_BODY_LIMIT = 64 * 1024;

function openssl(args, cwd) {
  execFileSync('openssl', args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
}

function makePKI(dir) {
  const p = (n) => join(dir, n);
  openssl(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', p('ca.key'), '-out', p('ca.pem'), '-days', '7', '-subj', '/CN=Fake GitHub Test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign'], dir);
  openssl(['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', p('server.key'), '-out', p('server.csr'), '-subj', `/CN=api.${DOMAIN}`], dir);
  writeFileSync(p('server.ext'), [
    'basicConstraints=CA:FALSE', 'keyUsage=critical,digitalSignature,keyEncipherment',
    'extendedKeyUsage=serverAuth', `subjectAltName=DNS:*.${DOMAIN},IP:127.0.0.1`, ''].join('\n'));
  openssl(['x509', '-req', '-in', p('server.csr'), '-CA', p('ca.pem'), '-CAkey', p('ca.key'),
    '-CAcreateserial', '-out', p('server.pem'), '-days', '7', '-extfile', p('server.ext')], dir);
  // The App's key in both encodings GitHub hands out or people convert to.
  openssl(['genrsa', '-traditional', '-out', p('app-pkcs1.pem'), '2048'], dir);
  openssl(['pkcs8', '-topk8', '-nocrypt', '-in', p('app-pkcs1.pem'), '-out', p('app-pkcs8.pem')], dir);
  for (const f of ['ca.key', 'server.key', 'app-pkcs1.pem', 'app-pkcs8.pem']) chmodSync(p(f), 0o600);
  return { ca: p('ca.pem'), cert: p('server.pem'), key: p('server.key'),
    appKeyPkcs1: p('app-pkcs1.pem'), appKeyPkcs8: p('app-pkcs8.pem') };
}

// ---- recordings ----------------------------------------------------------

// Decoded query pairs in one order, comparable as text.
function queryKey(pairs) {
  return JSON.stringify([...pairs].sort((a, b) => (a[0] === b[0] ? (a[1] < b[1] ? -1 : a[1] > b[1] ? 1 : 0) : a[0] < b[0] ? -1 : 1)));
}

function loadRecordings() {
  const root = join(dirname(require.resolve('@octokit/fixtures/package.json')), 'scenarios', 'api.github.com');
  const out = [];
  for (const scenario of readdirSync(root)) {
    let list;
    try {
      list = JSON.parse(readFileSync(join(root, scenario, 'normalized-fixture.json'), 'utf8'));
    } catch {
      continue;
    }
    list.forEach((r, i) => {
      // A recorded query is matched by its decoded values, so "%20" and "+"
      // (or a different key order) still name the same request.
      const [path, rawQuery] = r.path.split('?');
      const query = rawQuery === undefined ? undefined : queryKey([...new URLSearchParams(rawQuery).entries()]);
      out.push({ scenario, index: i, ...r, path, query, method: r.method.toUpperCase() });
    });
  }
  return out;
}

// GraphQL: documents are checked with @octokit/graphql-schema's validate and
// the variables coerced by graphql-js against the same schema; both load at
// the first GraphQL request, since they take a while.
let graphqlChecker;
async function graphqlProblems(body) {
  if (!graphqlChecker) {
    const { validate, schema } = await import('@octokit/graphql-schema');
    const g = await import('graphql');
    const { getVariableValues } = await import('graphql/execution/values.js');
    graphqlChecker = { validate, g, getVariableValues, schema: g.buildClientSchema(schema.json) };
  }
  const { validate, g, getVariableValues } = graphqlChecker;
  if (!body || typeof body.query !== 'string') return ['body has no query text'];
  if (body.variables !== undefined && (typeof body.variables !== 'object' || Array.isArray(body.variables) || body.variables === null)) {
    return ['variables must be an object'];
  }
  let doc;
  try {
    doc = g.parse(body.query);
  } catch (e) {
    return [`parse: ${e.message}`];
  }
  const invalid = validate(body.query).map((e) => e.message);
  if (invalid.length) return invalid;
  const op = g.getOperationAST(doc);
  if (!op) return ['no single operation in the document'];
  const coerced = getVariableValues(graphqlChecker.schema, op.variableDefinitions || [], body.variables || {});
  return (coerced.errors || []).map((e) => e.message);
}

function rewriteHosts(value, base) {
  const text = JSON.stringify(value).replaceAll('https://api.github.com/', base);
  return JSON.parse(text);
}

// ---- OpenAPI -------------------------------------------------------------

function loadSpec() {
  const file = join(dirname(require.resolve('@octokit/openapi/package.json')), 'generated', 'api.github.com.json');
  // References become absolute so ajv resolves them inside one added schema.
  const text = readFileSync(file, 'utf8').replace(/"\$ref":\s*"#\/components\//g, '"$ref":"gh.json#/components/');
  const spec = JSON.parse(text);
  // ajv reads OpenAPI's "nullable" only beside a "type"; elsewhere (a oneOf
  // of a text or a number, as an issue's title) it becomes an anyOf with null.
  const relax = (node) => {
    if (Array.isArray(node)) return node.forEach(relax);
    if (!node || typeof node !== 'object') return;
    Object.values(node).forEach(relax);
    if (node.nullable === true && node.type === undefined && node.$ref === undefined) {
      const inner = { ...node };
      delete inner.nullable;
      for (const k of Object.keys(node)) if (k !== 'description') delete node[k];
      node.anyOf = [inner, { type: 'null' }];
    }
  };
  relax(spec.paths);
  relax(spec.components);
  const ajv = new Ajv({ strict: false, allErrors: true, validateFormats: false, coerceTypes: false });
  ajv.addSchema({ $id: 'gh.json', components: spec.components });
  const deref = (o) => {
    let x = o;
    for (let n = 0; x && x.$ref && n < 10; n++) {
      x = x.$ref.replace('gh.json#/', '').split('/').reduce((a, k) => a?.[k.replaceAll('~1', '/')], spec);
    }
    return x;
  };
  const routes = [];
  for (const [template, item] of Object.entries(spec.paths)) {
    const names = [];
    const source = template.replace(/[.*+?^$()|[\]\\]/g, '\\$&').replace(/\{([^}]+)\}/g, (_, name) => {
      names.push(name);
      // A git reference or a content path spans segments.
      return name === 'ref' || name === 'path' ? '(.+)' : '([^/]+)';
    });
    routes.push({ template, re: new RegExp(`^${source}$`), names, item, literals: template.split('{').length,
      fixed: template.replace(/\{[^}]+\}/g, '').length });
  }
  // Literal segments beat parameters: /user/repos before /users/{username};
  // with as many parameters, the longer literal text first, so a ref that
  // spans segments does not swallow /commits/{ref}/check-runs.
  routes.sort((a, b) => a.literals - b.literals || b.fixed - a.fixed);
  const validators = new Map();
  const validator = (key, schema) => {
    if (!validators.has(key)) {
      // ajv reads OpenAPI's "nullable" itself.
      validators.set(key, ajv.compile(schema));
    }
    return validators.get(key);
  };
  return { spec, routes, deref, validator };
}

function findOperation(api, method, path) {
  for (const r of api.routes) {
    const m = r.re.exec(path);
    if (!m) continue;
    const op = r.item[method.toLowerCase()];
    if (!op) continue;
    const params = Object.fromEntries(r.names.map((n, i) => [n, decodeURIComponent(m[i + 1])]));
    return { template: r.template, op, params };
  }
  return undefined;
}

function checkRequest(api, found, query, body) {
  const problems = [];
  const declared = new Map();
  for (const p of found.op.parameters || []) {
    const d = api.deref(p);
    if (d) declared.set(`${d.in}:${d.name}`, d);
  }
  for (const [k, v] of query) {
    const d = declared.get(`query:${k}`);
    if (!d) {
      problems.push(`unknown query parameter ${JSON.stringify(k)}`);
      continue;
    }
    const schema = api.deref(d.schema) || {};
    let value = v;
    if (schema.type === 'integer' || schema.type === 'number') {
      if (!/^-?\d+(\.\d+)?$/.test(v)) {
        problems.push(`query parameter ${k} must be ${schema.type}, got ${JSON.stringify(v)}`);
        continue;
      }
      value = Number(v);
    } else if (schema.type === 'boolean') {
      if (v !== 'true' && v !== 'false') problems.push(`query parameter ${k} must be boolean`);
      continue;
    }
    const check = api.validator(`q:${found.template}:${k}`, schema);
    if (!check(value)) problems.push(`query parameter ${k}: ${api.spec && check.errors.map((e) => e.message).join(', ')}`);
  }
  const rb = found.op.requestBody && api.deref(found.op.requestBody);
  const schema = rb?.content?.['application/json']?.schema;
  if (schema) {
    if (body === undefined) {
      if (rb.required) problems.push('request body is required');
    } else {
      const check = api.validator(`b:${found.template}:${found.method}`, schema);
      if (!check(body)) {
        problems.push(...check.errors.map((e) => `body${e.instancePath} ${e.message}`));
      }
    }
  }
  return problems;
}

function exampleAnswer(api, op) {
  const codes = Object.keys(op.responses || {}).filter((c) => /^2\d\d$/.test(c)).sort();
  const code = codes[0] || '200';
  const resp = api.deref(op.responses?.[code]) || {};
  const content = resp.content?.['application/json'];
  let value;
  if (content) {
    const ex = content.examples && Object.values(content.examples)[0];
    value = ex ? api.deref(ex)?.value : content.example;
  }
  return { status: Number(code), value };
}

// ---- JWTs ----------------------------------------------------------------

function b64urlJSON(part) {
  try {
    return JSON.parse(Buffer.from(part, 'base64url').toString('utf8'));
  } catch {
    return undefined;
  }
}

function verifyAppJWT(rt, token) {
  const parts = token.split('.');
  if (parts.length !== 3) return 'A JSON web token could not be decoded';
  const header = b64urlJSON(parts[0]);
  const claims = b64urlJSON(parts[1]);
  if (!header || header.alg !== 'RS256' || !claims) return 'A JSON web token could not be decoded';
  const v = createVerify('RSA-SHA256');
  v.update(`${parts[0]}.${parts[1]}`);
  if (!v.verify(rt.appPublicKey, Buffer.from(parts[2], 'base64url'))) {
    return 'A JSON web token could not be decoded';
  }
  if (String(claims.iss) !== String(APP_ID)) return "'Issuer' claim ('iss') must be an Integer";
  const now = rt.now();
  if (!Number.isInteger(claims.iat) || claims.iat > now + 60) {
    return "'Issued at' claim ('iat') must be an Integer representing a time in the past";
  }
  if (!Number.isInteger(claims.exp) || claims.exp <= now || claims.exp - claims.iat > 600) {
    return "'Expiration time' claim ('exp') is too far in the future";
  }
  rt.jwts.push({ header: parts[0], claims });
  return undefined;
}

// ---- server --------------------------------------------------------------

function send(res, status, value, headers = {}) {
  const body = value === undefined ? Buffer.alloc(0)
    : Buffer.isBuffer(value) ? value : Buffer.from(typeof value === 'string' ? value : JSON.stringify(value));
  const h = { 'content-length': body.length, ...headers };
  if (value !== undefined && !Buffer.isBuffer(value) && typeof value !== 'string') {
    h['content-type'] = 'application/json; charset=utf-8';
  }
  res.writeHead(status, h);
  res.end(body);
}

function matches(f, host, method, path) {
  if (f.host && f.host !== host) return false;
  if (f.method && f.method.toUpperCase() !== method) return false;
  if (!f.path) return true;
  return f.path.endsWith('*') ? path.startsWith(f.path.slice(0, -1)) : f.path === path;
}

async function main() {
  const argv = process.argv.slice(2);
  const stateIndex = argv.indexOf('--state');
  if (stateIndex < 0 || !argv[stateIndex + 1]) throw new Error('usage: server.mjs --state <dir>');
  const dir = resolve(argv[stateIndex + 1]);
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const pki = makePKI(dir);
  const logFile = join(dir, 'requests.jsonl');
  writeFileSync(logFile, '');
  const recordings = loadRecordings();
  const api = loadSpec();
  const adminToken = randomBytes(16).toString('hex');
  const rt = {
    appPublicKey: createPublicKey(readFileSync(pki.appKeyPkcs1)),
    faults: [],
    log: [],
    seq: 0,
    jwts: [],
    tokens: new Map(),
    replayed: new Map(),
    settings: {},
    graphql: [],
    archive: undefined,
    now: () => Math.floor(Date.now() / 1000) + (rt.settings.clock_offset_s || 0),
  };
  const reset = () => {
    rt.faults = [];
    rt.jwts = [];
    rt.tokens = new Map();
    rt.replayed = new Map();
    rt.settings = { token_ttl_s: 3600, clock_offset_s: 0, require_user_agent: true };
    rt.graphql = [];
    rt.archive = undefined;
  };
  reset();
  let port = 0;
  let archiveBase = '';

  // The archive host: the bytes the test set (a file or a text), with or
  // without Content-Length; by default a small text naming the path.
  const serveArchive = (entry, res, path) => {
    const a = rt.archive;
    entry.status = a?.status || 200;
    const headers = { 'content-type': 'application/x-gzip', ...(a?.headers || {}) };
    if (!a) {
      const body = Buffer.from(`archive ${path}`);
      res.writeHead(200, { ...headers, 'content-length': body.length });
      return res.end(body);
    }
    if (a.file) {
      if (!a.chunked) headers['content-length'] = a.content_length ?? statSync(a.file).size;
      res.writeHead(entry.status, headers);
      return createReadStream(a.file).pipe(res);
    }
    const body = Buffer.from(a.text || '', a.base64 ? 'base64' : 'utf8');
    if (!a.chunked) headers['content-length'] = a.content_length ?? body.length;
    res.writeHead(entry.status, headers);
    if (a.chunked) res.write(body);
    return res.end(a.chunked ? undefined : body);
  };

  const handle = async (req, res) => {
    const chunks = [];
    let size = 0;
    for await (const c of req) {
      size += c.length;
      if (size > 16 * 1024 * 1024) return send(res, 413, { message: 'request body too large' });
      chunks.push(c);
    }
    const raw = Buffer.concat(chunks);
    const host = String(req.headers.host || '').split(':')[0].toLowerCase();
    const url = new URL(req.url, `https://${host}`);
    let path = req.url.split('?')[0];
    const query = [...url.searchParams.entries()];
    let body;
    let bodyError = false;
    if (raw.length) {
      try {
        body = JSON.parse(raw.toString('utf8'));
      } catch {
        bodyError = true;
      }
    }
    if (path.startsWith('/__admin/')) return admin(req, res, path, body);

    const entry = {
      seq: ++rt.seq, host, method: req.method, path, raw_url: req.url, query: Object.fromEntries(query),
      headers: { ...req.headers }, body: raw.length > LOG_BODY_LIMIT ? '[large]' : body,
      raw_body: raw.length > LOG_BODY_LIMIT ? '' : raw.toString('utf8'),
    };
    rt.log.push(entry);
    appendFileSync(logFile, `${JSON.stringify(entry)}\n`);
    const answer = (status, value, headers = {}) => {
      entry.status = status;
      return send(res, status, value, headers);
    };

    const fault = rt.faults.find((f) => matches(f, host, req.method, path));
    if (fault) {
      if (fault.times !== undefined && --fault.times <= 0) rt.faults.splice(rt.faults.indexOf(fault), 1);
      if (fault.delay_ms) await new Promise((r) => setTimeout(r, fault.delay_ms));
      if (fault.drop) return req.socket.destroy();
      if (fault.cut) {
        // The head and a part of the body, then the connection goes.
        entry.status = fault.status;
        res.writeHead(fault.status, { 'content-type': 'application/json', 'content-length': 1000 });
        res.write('{"token":');
        return setTimeout(() => req.socket.destroy(), 20);
      }
      if (fault.status) {
        let value = fault.body;
        if (fault.body_bytes) value = Buffer.alloc(fault.body_bytes, fault.fill || ' ');
        return answer(fault.status, value, fault.headers || {});
      }
    }

    if (host === `codeload.${DOMAIN}`) return serveArchive(entry, res, path);
    let base;
    if (host === `api.${DOMAIN}`) {
      base = `https://api.${DOMAIN}:${port}/`;
    } else if (host === `ghe.${DOMAIN}`) {
      base = `https://ghe.${DOMAIN}:${port}/api/v3/`;
      if (path === '/api/graphql') path = '/graphql';
      else if (path.startsWith('/_codeload/')) return serveArchive(entry, res, path);
      else if (path.startsWith('/api/v3/')) path = path.slice(7);
      else return answer(404, { message: 'Not Found' });
    } else {
      return answer(421, { message: `unknown host ${host}` });
    }
    // GitHub refuses requests without a user agent.
    if (rt.settings.require_user_agent && !req.headers['user-agent']) {
      return answer(403, 'Request forbidden by administrative rules. Please make sure your request has a User-Agent header (https://docs.github.com/en/rest/overview/resources-in-the-rest-api#user-agent-required).',
        { 'content-type': 'text/plain' });
    }
    if (bodyError) return answer(400, { message: 'Problems parsing JSON' });

    // The scheme's letter case is free ("bearer" from Octokit, "Bearer" elsewhere).
    const authHeader = String(req.headers.authorization || '');
    const bearer = /^bearer /i.test(authHeader) ? authHeader.slice(7) : '';
    const appRoute = (req.method === 'GET' && /^\/orgs\/[^/]+\/installation$/.test(path)) ||
      (req.method === 'POST' && /^\/app\/installations\/[^/]+\/access_tokens$/.test(path));
    if (appRoute) {
      const why = verifyAppJWT(rt, bearer);
      if (why) return answer(401, { message: why, documentation_url: 'https://docs.github.com/rest' });
      if (req.method === 'GET') {
        const org = decodeURIComponent(path.split('/')[2]);
        if (org !== APP_ORG) return answer(404, { message: 'Not Found' });
        return answer(200, { id: INSTALLATION_ID, account: { login: APP_ORG }, app_id: APP_ID });
      }
      if (path.split('/')[3] !== String(INSTALLATION_ID)) return answer(404, { message: 'Not Found' });
      const token = `ghs_${randomBytes(12).toString('hex')}`;
      const expires = new Date((rt.now() + rt.settings.token_ttl_s) * 1000).toISOString().replace(/\.\d+Z$/, 'Z');
      rt.tokens.set(token, { expires: rt.now() + rt.settings.token_ttl_s });
      return answer(201, { token, expires_at: expires, permissions: { contents: 'read' }, repository_selection: 'all' });
    }
    // Installation tokens are checked; any other credential is taken as given.
    const credential = bearer || authHeader.replace(/^token /i, '');
    if (credential.startsWith('ghs_')) {
      const t = rt.tokens.get(credential);
      if (!t || t.revoked || t.expires <= rt.now()) return answer(401, { message: 'Bad credentials' });
    }

    // GraphQL answers come from the test's script, after the checks.
    if (path === '/graphql' && req.method === 'POST') {
      const problems = await graphqlProblems(body);
      entry.operation = 'graphql';
      entry.problems = problems;
      if (problems.length) return answer(200, { errors: problems.map((message) => ({ message })) });
      const next = rt.graphql.shift();
      if (!next) return answer(200, { errors: [{ message: 'fake: no scripted GraphQL answer' }] });
      return answer(next.status || 200, next.body, next.headers || {});
    }
    // A source archive link: a 302 to the archive host, shaped like the
    // get-archive recording's.
    const tarball = req.method === 'GET' && /^\/repos\/([^/]+)\/([^/]+)\/tarball\/(.+)$/.exec(path);
    if (tarball && !recordings.some((r) => r.method === 'GET' && r.path === path)) {
      const rec = recordings.find((r) => r.scenario === 'get-archive' && r.status === 302);
      const headers = {};
      for (const [k, v] of Object.entries(rec.headers)) {
        if (!['content-length', 'connection', 'transfer-encoding', 'content-encoding'].includes(k)) headers[k] = v;
      }
      // An Enterprise server serves archives on its own host.
      const where = host === `ghe.${DOMAIN}` ? `https://ghe.${DOMAIN}:${port}/_codeload/` : archiveBase;
      headers.location = `${where}${tarball[1]}/${tarball[2]}/legacy.tar.gz/${tarball[3]}`;
      entry.recording = 'get-archive#0 (shape)';
      return answer(302, undefined, headers);
    }
    // A recording whose request matches; repeated ones are served in turn.
    const candidates = recordings.filter((r) => r.method === req.method && r.path === path &&
      (r.query === undefined || r.query === queryKey(query)) &&
      (r.body === undefined || r.body === '' || isDeepStrictEqual(r.body, body)));
    if (candidates.length) {
      const key = `${req.method} ${path} ${raw.toString('utf8')}`;
      const n = rt.replayed.get(key) || 0;
      rt.replayed.set(key, n + 1);
      const rec = candidates[n % candidates.length];
      entry.recording = `${rec.scenario}#${rec.index}`;
      const headers = {};
      for (const [k, v] of Object.entries(rec.headers || {})) {
        if (['content-length', 'connection', 'transfer-encoding', 'content-encoding'].includes(k)) continue;
        headers[k] = typeof v === 'string' ? v.replaceAll('https://api.github.com/', base).replaceAll('https://codeload.github.com/', archiveBase) : v;
      }
      const value = rec.response === '' || rec.response === undefined ? undefined : rewriteHosts(rec.response, base);
      return answer(rec.status, value, headers);
    }

    const found = findOperation(api, req.method, path);
    if (!found) return answer(404, { message: 'Not Found', documentation_url: 'https://docs.github.com/rest' });
    found.method = req.method;
    entry.operation = found.op.operationId;
    const problems = checkRequest(api, found, query, body);
    entry.problems = problems;
    if (problems.length) {
      return answer(422, { message: 'Invalid request.', errors: problems, documentation_url: 'https://docs.github.com/rest' });
    }
    const ex = exampleAnswer(api, found.op);
    return answer(ex.status, ex.value === undefined ? undefined : rewriteHosts(ex.value, base));
  };

  const admin = (req, res, path, body) => {
    if (req.headers['x-fake-admin'] !== adminToken) return send(res, 401, { message: 'admin token' });
    const sub = path.slice('/__admin'.length);
    if (sub === '/requests' && req.method === 'GET') return send(res, 200, rt.log);
    if (sub === '/reset' && req.method === 'POST') {
      reset();
      rt.log = [];
      return send(res, 200, { ok: true });
    }
    if (sub === '/faults' && req.method === 'POST') {
      rt.faults.push(body || {});
      return send(res, 200, { ok: true });
    }
    if (sub === '/faults' && req.method === 'DELETE') {
      rt.faults = [];
      return send(res, 200, { ok: true });
    }
    if (sub === '/settings' && req.method === 'PATCH') {
      Object.assign(rt.settings, body || {});
      return send(res, 200, rt.settings);
    }
    if (sub === '/revoke-tokens' && req.method === 'POST') {
      for (const t of rt.tokens.values()) t.revoked = true;
      return send(res, 200, { ok: true });
    }
    if (sub === '/jwts' && req.method === 'GET') return send(res, 200, rt.jwts);
    if (sub === '/graphql' && req.method === 'POST') {
      rt.graphql.push(...(body?.answers || []));
      return send(res, 200, { ok: true });
    }
    if (sub === '/archive' && req.method === 'PUT') {
      rt.archive = body || undefined;
      return send(res, 200, { ok: true });
    }
    return send(res, 404, { message: 'unknown admin path' });
  };

  const server = createServer({ key: readFileSync(pki.key), cert: readFileSync(pki.cert) }, (req, res) => {
    handle(req, res).catch((e) => {
      try {
        send(res, 500, { message: `fake: ${e.message}` });
      } catch {
        res.destroy();
      }
    });
  });
  server.listen(0, '127.0.0.1', () => {
    port = server.address().port;
    archiveBase = `https://codeload.${DOMAIN}:${port}/`;
    const ready = {
      port,
      ca_file: pki.ca,
      admin_token: adminToken,
      request_log: logFile,
      public_base: `https://api.${DOMAIN}:${port}/`,
      enterprise_url: `https://ghe.${DOMAIN}:${port}`,
      archive_host: `codeload.${DOMAIN}:${port}`,
      app_id: APP_ID,
      installation_id: INSTALLATION_ID,
      app_org: APP_ORG,
      app_key_pkcs1: pki.appKeyPkcs1,
      app_key_pkcs8: pki.appKeyPkcs8,
    };
    writeFileSync(join(dir, 'ready.json.tmp'), JSON.stringify(ready));
    renameSync(join(dir, 'ready.json.tmp'), join(dir, 'ready.json'));
    console.log(`github ready ${JSON.stringify(ready)}`);
  });
  const stop = () => server.close(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
