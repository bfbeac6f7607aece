import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { after, before, test } from 'node:test';
import { startPlatform } from './helpers.mjs';

let pf;
let disc;
before(async () => {
  pf = await startPlatform();
  disc = await (await pf.fetch(`${pf.realm_url}/.well-known/openid-configuration`)).json();
});
after(() => pf?.stop());

const claimsOf = (jwt) => JSON.parse(Buffer.from(jwt.split('.')[1], 'base64url').toString());
const form = (o) => ({ method: 'POST', headers: { 'content-type': 'application/x-www-form-urlencoded' }, body: new URLSearchParams(o).toString() });

// Plays the browser: follows redirects with cookies until the loopback callback.
async function browserSignIn(scope = 'openid offline_access email profile') {
  const verifier = randomBytes(64).toString('base64url');
  const challenge = createHash('sha256').update(verifier).digest('base64url');
  const redirect = 'http://127.0.0.1:49152/callback';
  let url = `${disc.authorization_endpoint}?${new URLSearchParams({ response_type: 'code', client_id: 'kestrova-cli',
    redirect_uri: redirect, scope, state: 'st-1', code_challenge: challenge, code_challenge_method: 'S256' })}`;
  const jar = new Map();
  for (let i = 0; i < 10; i++) {
    const r = await pf.fetch(url, { headers: { cookie: [...jar].map(([k, v]) => `${k}=${v}`).join('; ') } });
    for (const c of (r.headers.get('set-cookie') || '').split(/,(?=\s*[^;,]+=)/)) {
      const [kv] = c.trim().split(';');
      const eq = kv.indexOf('=');
      if (eq > 0) jar.set(kv.slice(0, eq), kv.slice(eq + 1));
    }
    const loc = r.headers.get('location');
    assert.ok(loc, `redirect expected, got ${r.status}: ${await r.text()}`);
    url = new URL(loc, url).toString();
    if (url.startsWith('http://127.0.0.1:49152/callback')) return { params: new URL(url).searchParams, verifier, redirect };
  }
  throw new Error('no callback redirect');
}

test('discovery names the realm endpoints and client credentials give a JWT with the claims', async () => {
  assert.equal(disc.issuer, pf.realm_url);
  assert.match(disc.token_endpoint, /\/realms\/kestrova\/protocol\/openid-connect\/token$/);
  assert.ok(disc.code_challenge_methods_supported.includes('S256'));
  const tok = await pf.clientCredentials();
  assert.equal(tok.token_type, 'Bearer');
  assert.ok(tok.expires_in > 0);
  const c = claimsOf(tok.access_token);
  assert.equal(c.iss, pf.realm_url);
  assert.equal(c.azp, 'acme-m2m');
  assert.equal(c.organization_name, 'acme');
  assert.match(c.internal_organization_id, /^[0-9a-f-]{36}$/);
  assert.ok(c.sub && c.exp > Date.now() / 1000);
  const bad = await pf.fetch(disc.token_endpoint, form({ grant_type: 'client_credentials', client_id: 'acme-m2m', client_secret: 'wrong' }));
  assert.equal(bad.status, 401);
});

test('PKCE sign-in, refresh with rotation, and invalid_grant for a used refresh token', async () => {
  const { params, verifier, redirect } = await browserSignIn('openid offline_access email profile organization:globex');
  assert.equal(params.get('state'), 'st-1');
  const code = params.get('code');
  assert.ok(code);
  const tok = await (await pf.fetch(disc.token_endpoint, form({ grant_type: 'authorization_code', client_id: 'kestrova-cli',
    code, redirect_uri: redirect, code_verifier: verifier }))).json();
  assert.ok(tok.refresh_token, JSON.stringify(tok));
  const c = claimsOf(tok.access_token);
  assert.deepEqual([c.sub, c.azp, c.organization_name], ['user-bob', 'kestrova-cli', 'globex']);

  const refresh = (rt) => pf.fetch(disc.token_endpoint, form({ grant_type: 'refresh_token', client_id: 'kestrova-cli', refresh_token: rt }));
  const r1 = await refresh(tok.refresh_token);
  assert.equal(r1.status, 200);
  const t1 = await r1.json();
  assert.ok(t1.refresh_token && t1.refresh_token !== tok.refresh_token, 'refresh tokens rotate');
  const reuse = await refresh(tok.refresh_token);
  assert.equal(reuse.status, 400);
  assert.equal((await reuse.json()).error, 'invalid_grant');

  const wrongVerifier = await browserSignIn();
  const ex = await pf.fetch(disc.token_endpoint, form({ grant_type: 'authorization_code', client_id: 'kestrova-cli',
    code: wrongVerifier.params.get('code'), redirect_uri: wrongVerifier.redirect, code_verifier: randomBytes(64).toString('base64url') }));
  assert.equal((await ex.json()).error, 'invalid_grant');
});

test('switches: denied sign-in, token endpoint errors and rejected tokens', async () => {
  await pf.admin('PATCH', '/state', { deny_login: 'no seats left' });
  const denied = await browserSignIn();
  assert.equal(denied.params.get('error'), 'access_denied');
  assert.equal(denied.params.get('error_description'), 'no seats left');
  await pf.admin('POST', '/reset');

  await pf.admin('POST', '/faults', { path: '/realms/kestrova/protocol/openid-connect/token', body_contains: 'grant_type=client_credentials',
    status: 503, body: { error: 'temporarily_unavailable' }, times: 1 });
  const failing = await pf.fetch(disc.token_endpoint, form({ grant_type: 'client_credentials', client_id: 'acme-m2m', client_secret: 'acme-m2m-secret' }));
  assert.equal(failing.status, 503);
  const tok = await pf.clientCredentials();
  assert.ok(tok.access_token, 'the fault fired once only');

  const call = () => pf.fetch(pf.url('acme', '/api/registry/cli/sync-bundle'), { headers: { authorization: `Bearer ${tok.access_token}` } });
  assert.equal((await call()).status, 200);
  await pf.admin('POST', '/reject-token', { token: tok.access_token });
  assert.equal((await call()).status, 401);
  await pf.admin('POST', '/reset');
  assert.equal((await call()).status, 200);
});

test('a token accepted before is refused once it has expired', async () => {
  // Its times are whole seconds: a one-second token made late in a second
  // is already spent at the next, so it lives three.
  const { access_token: token } = await pf.admin('POST', '/tokens', { client_id: 'acme-m2m', ttl_seconds: 3 });
  const call = () => pf.fetch(pf.url('acme', '/api/registry/cli/sync-bundle'), { headers: { authorization: `Bearer ${token}` } });
  assert.equal((await call()).status, 200);
  assert.equal((await call()).status, 200);
  const exp = claimsOf(token).exp;
  await new Promise((r) => setTimeout(r, Math.max(0, exp * 1000 - Date.now()) + 100));
  const late = await call();
  assert.equal(late.status, 401);
  assert.equal((await late.json()).detail, 'invalid token: ERR_JWT_EXPIRED');
});
