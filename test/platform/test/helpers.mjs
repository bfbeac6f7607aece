// Starts the fake once per test file and offers a fetch that reaches the
// virtual hosts: every name goes to 127.0.0.1 and the test CA is trusted.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { request } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Readable } from 'node:stream';
import { fileURLToPath } from 'node:url';

const serverPath = fileURLToPath(new URL('../server.mjs', import.meta.url));

export async function startPlatform() {
  const dir = mkdtempSync(join(tmpdir(), 'fake-platform-'));
  const child = spawn(process.execPath, [serverPath, '--state', dir], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const ready = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const line = out.split('\n').find((l) => l.startsWith('platform ready '));
      if (line) resolve(JSON.parse(line.slice('platform ready '.length)));
    });
    child.on('exit', (code) => reject(new Error(`fake platform exited ${code}: ${stderr}`)));
  });
  const ca = readFileSync(ready.ca_file);
  const pf = {
    ...ready,
    dir,
    url: (host, path = '') => `https://${host}.${ready.mcp_domain}${path}`,
    fetch: (url, init = {}) => platformFetch(url, init, ca),
    async admin(method, path, body) {
      const r = await pf.fetch(pf.url('admin', `/__admin${path}`), {
        method, headers: { 'x-platform-admin': ready.admin_token, 'content-type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      if (r.status !== 200) throw new Error(`admin ${method} ${path}: ${r.status} ${await r.text()}`);
      return r.json();
    },
    async clientCredentials(clientId = 'acme-m2m', secret = 'acme-m2m-secret') {
      const disc = await (await pf.fetch(`${ready.realm_url}/.well-known/openid-configuration`)).json();
      const r = await pf.fetch(disc.token_endpoint, {
        method: 'POST', headers: { 'content-type': 'application/x-www-form-urlencoded' },
        body: new URLSearchParams({ grant_type: 'client_credentials', client_id: clientId, client_secret: secret }).toString(),
      });
      return r.json();
    },
    async stop() {
      if (child.exitCode === null) {
        const done = new Promise((r) => child.on('exit', r));
        child.kill('SIGTERM');
        await done;
      }
      if (existsSync(dir)) rmSync(dir, { recursive: true, force: true });
    },
  };
  return pf;
}

// A fetch over node:https that connects every host to 127.0.0.1 and trusts the
// test CA; the reply body streams, so SSE and streamable HTTP work.
export function platformFetch(input, init = {}, ca) {
  const url = new URL(typeof input === 'string' || input instanceof URL ? input : input.url);
  const headers = new Headers(init.headers || (input instanceof Request ? input.headers : undefined));
  const method = init.method || (input instanceof Request ? input.method : 'GET');
  return new Promise((resolve, reject) => {
    const req = request(url, {
      method, ca, headers: Object.fromEntries(headers),
      lookup: (_h, opts, cb) => (opts?.all ? cb(null, [{ address: '127.0.0.1', family: 4 }]) : cb(null, '127.0.0.1', 4)),
    }, (res) => {
      const h = new Headers();
      for (const [k, v] of Object.entries(res.headers)) h.set(k, Array.isArray(v) ? v.join(', ') : v);
      const nobody = res.statusCode === 204 || res.statusCode === 304 || method === 'HEAD';
      resolve(new Response(nobody ? null : Readable.toWeb(res), { status: res.statusCode, headers: h }));
    });
    req.on('error', reject);
    if (init.signal) init.signal.addEventListener('abort', () => req.destroy(new Error('aborted')));
    if (init.body !== undefined && init.body !== null) req.write(typeof init.body === 'string' ? init.body : Buffer.from(init.body));
    req.end();
  });
}
