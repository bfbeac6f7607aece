// Bearer checks of the platform services: the token must be a JWT that the
// fake signed (identity service or harness mint), unexpired, not on the
// test's rejection list, and for the organisation whose host was called.
import { createHash } from 'node:crypto';
import { jwtVerify } from 'jose';
import { bearer, sendJSON } from './http.mjs';

export function tokenFingerprint(token) {
  return createHash('sha256').update(token).digest('hex').slice(0, 16);
}

// At most this many verified tokens are kept; then the map starts again.
const VERIFIED_LIMIT = 4096;

export function makeAuth(rt) {
  // Tokens whose signature and issuer were verified, with their claims: the
  // same token is checked again only for its times, as jwtVerify would.
  const verified = new Map();

  async function verifiedClaims(token) {
    const known = verified.get(token);
    if (known) {
      const now = Math.floor(Date.now() / 1000);
      const live = (known.exp === undefined || known.exp > now) && (known.nbf === undefined || known.nbf <= now);
      if (live) return { ...known };
      verified.delete(token);  // jwtVerify gives the error
    }
    const { payload } = await jwtVerify(token, rt.publicKey, { issuer: rt.issuer });
    if (verified.size >= VERIFIED_LIMIT) verified.clear();
    verified.set(token, payload);
    return { ...payload };
  }

  async function verify(token) {
    if (!token) return { error: 'missing bearer token' };
    for (const r of rt.rejected) {
      if (r.token && r.token === token) return { error: 'token rejected' };
    }
    let claims;
    try {
      claims = await verifiedClaims(token);
    } catch (err) {
      return { error: `invalid token: ${err.code || err.message}` };
    }
    for (const r of rt.rejected) {
      if ((r.sub && r.sub === claims.sub) || (r.azp && r.azp === claims.azp)) return { error: 'token rejected' };
    }
    return { claims };
  }

  // Answers 401/403 itself and returns undefined when the request may not pass.
  async function require(req, res, orgName) {
    const { claims, error } = await verify(bearer(req));
    if (!claims) {
      sendJSON(res, 401, { detail: error }, { 'www-authenticate': 'Bearer realm="kestrova"' });
      return undefined;
    }
    if (orgName !== undefined && claims.organization_name !== orgName) {
      sendJSON(res, 403, { detail: `token is not for organization ${orgName}` });
      return undefined;
    }
    return claims;
  }

  return { verify, require };
}
