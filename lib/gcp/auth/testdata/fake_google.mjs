// A small stand-in for Google's token endpoint, metadata server, userinfo
// endpoint and Secret Manager, on 127.0.0.1 at a port of its own choosing.
//
//   node fake_google.mjs <public-key.pem>     prints "listening <port>"
//
// JWT bearer assertions are verified RS256 against the public key: the
// header, the claims (iss, aud = this token URL, scope, a one-hour
// lifetime) and the signature. POST /control changes behaviour; GET /log
// returns every request seen.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';

const publicKey = crypto.createPublicKey(fs.readFileSync(process.argv[2]));
const state = {
  tokenErrors: [],        // replies for the next token requests, in order
  userinfo: {status: 200, email: 'sa@example.iam.gserviceaccount.com'},
  secrets: {},            // resource name -> base64 payload
  secretCrc: {},          // resource name -> dataCrc32c text to send instead
  holdSecrets: false,     // keep secret replies until set false again
  issued: 0,
  userExpiresIn: 3599,   // lifetime of refresh-grant tokens
};
const log = [];
const held = [];  // secret replies waiting for holdSecrets to end

function b64urlJSON(part) {
  return JSON.parse(Buffer.from(part, 'base64url').toString('utf8'));
}

function verifyAssertion(assertion, audience) {
  const parts = assertion.split('.');
  if (parts.length !== 3) return 'assertion is not three parts';
  const header = b64urlJSON(parts[0]);
  const claims = b64urlJSON(parts[1]);
  if (header.alg !== 'RS256' || header.typ !== 'JWT') return 'bad header ' + JSON.stringify(header);
  const ok = crypto.verify('RSA-SHA256', Buffer.from(parts[0] + '.' + parts[1]), publicKey,
                           Buffer.from(parts[2], 'base64url'));
  if (!ok) return 'Invalid JWT Signature.';
  if (claims.aud !== audience) return 'aud ' + claims.aud + ' is not ' + audience;
  if (!claims.iss || !claims.scope) return 'iss or scope missing';
  if (claims.exp - claims.iat !== 3600) return 'lifetime is not one hour';
  return {header, claims};
}

function send(res, status, body) {
  res.writeHead(status, {'Content-Type': 'application/json'});
  res.end(typeof body === 'string' ? body : JSON.stringify(body));
}

const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (c) => { body += c; });
  req.on('end', () => {
    const url = new URL(req.url, 'http://' + req.headers.host);
    const entry = {method: req.method, path: url.pathname, query: url.search,
                   authorization: req.headers.authorization || '',
                   metadataFlavor: req.headers['metadata-flavor'] || ''};
    log.push(entry);
    if (url.pathname === '/control' && req.method === 'POST') {
      Object.assign(state, JSON.parse(body));
      if (!state.holdSecrets) held.splice(0).forEach((f) => f());
      return send(res, 200, {});
    }
    if (url.pathname === '/log') return send(res, 200, log);
    if (url.pathname === '/token' && req.method === 'POST') {
      const form = new URLSearchParams(body);
      entry.grant_type = form.get('grant_type');
      if (state.tokenErrors.length > 0) {
        const e = state.tokenErrors.shift();
        return send(res, e.status || 400, e.body || {error: e.error, error_description: e.error_description});
      }
      if (entry.grant_type === 'urn:ietf:params:oauth:grant-type:jwt-bearer') {
        const audience = 'http://' + req.headers.host + '/token';
        const v = verifyAssertion(form.get('assertion') || '', audience);
        if (typeof v === 'string') {
          entry.rejected = v;
          return send(res, 400, {error: 'invalid_grant', error_description: v});
        }
        entry.verified = true;
        entry.iss = v.claims.iss;
        entry.scope = v.claims.scope;
        entry.kid = v.header.kid || '';
        state.issued++;
        return send(res, 200, {access_token: 'sa-token-' + state.issued, expires_in: 3600,
                               token_type: 'Bearer'});
      }
      if (entry.grant_type === 'refresh_token') {
        entry.client_id = form.get('client_id');
        entry.refresh_token = form.get('refresh_token');
        if (!form.get('client_secret') || !entry.refresh_token)
          return send(res, 400, {error: 'invalid_request'});
        state.issued++;
        return send(res, 200, {access_token: 'user-token-' + state.issued, expires_in: state.userExpiresIn,
                               token_type: 'Bearer', scope: 'openid'});
      }
      return send(res, 400, {error: 'unsupported_grant_type'});
    }
    if (url.pathname.startsWith('/computeMetadata/v1/')) {
      if (req.headers['metadata-flavor'] !== 'Google') return send(res, 403, 'missing flavor');
      if (url.pathname.endsWith('/service-accounts/default/token')) {
        state.issued++;
        return send(res, 200, {access_token: 'gce-token-' + state.issued, expires_in: 3000,
                               token_type: 'Bearer'});
      }
      if (url.pathname.endsWith('/project/project-id')) {
        res.writeHead(200, {'Content-Type': 'application/text'});
        return res.end('gce-project');
      }
      return send(res, 404, 'not found');
    }
    if (url.pathname === '/v1/userinfo') {
      if (state.userinfo.status !== 200) return send(res, state.userinfo.status, {error: 'denied'});
      return send(res, 200, {email: state.userinfo.email, sub: '1'});
    }
    const m = url.pathname.match(/^\/v1\/(projects\/[^/]+\/secrets\/[^/]+\/versions\/[^/:]+):access$/);
    if (m) {
      const name = decodeURIComponent(m[1]);
      const reply = () => {
        if (!(name in state.secrets))
          return send(res, 404, {error: {code: 404, status: 'NOT_FOUND',
                                         message: 'Secret [' + name + '] not found or has no versions.'}});
        const data = Buffer.from(state.secrets[name], 'base64');
        const payload = {data: state.secrets[name]};
        if (name in state.secretCrc) payload.dataCrc32c = state.secretCrc[name];
        return send(res, 200, {name, payload});
      };
      if (state.holdSecrets) return held.push(reply);
      return reply();
    }
    send(res, 404, {error: 'no route ' + url.pathname});
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write('listening ' + server.address().port + '\n');
});

// A test that dies leaves no server behind: leave when the parent goes.
const parent = process.ppid;
setInterval(() => { if (process.ppid !== parent) process.exit(0); }, 200).unref();
