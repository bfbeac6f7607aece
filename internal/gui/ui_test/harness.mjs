// Runs the built companion with its window off in a home folder of its own,
// and Debian's Chromium, headless with a fresh profile, to drive its page.
//
//   const app = await startCompanion();            // app.base, app.token, app.openURL
//   const browser = await launchBrowser();
//   const app = await startCompanion(platformEnv(pf)); await signIn(app, pf);
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const fakeKestrova = fileURLToPath(new URL('../testdata/fake_kestrova', import.meta.url));

const peers = process.env.KESTROVA_PEERS_DIR;
const require = createRequire(join(peers, 'package.json'));
const { chromium } = require('playwright-core');

// extraEnv is laid over the test's own environment (the fake platform's
// settings, PATH with a kestrova on it).
export async function startCompanion(extraEnv = {}) {
  const home = mkdtempSync(join(tmpdir(), 'kv-ui-'));
  // Stored credentials are sealed with this key instead of the keychain's.
  writeFileSync(join(home, 'master.key'), Buffer.from(Array.from({ length: 32 }, (_, i) => i + 1)), { mode: 0o600 });
  const env = { ...process.env, HOME: home, KESTROVA_MASTER_KEY_FILE: join(home, 'master.key') };
  for (const k of ['KESTROVA_PRODUCT', 'KESTROVA_ENVIRONMENT', 'KESTROVA_API_URL']) delete env[k];
  // Nothing leaves the machine: the release index is a closed loopback port
  // unless a test gives the fake platform's, and the kestrova the companion
  // runs is the fake one.
  env.KESTROVA_TEST_PLATFORM_RELEASES_URL = 'http://127.0.0.1:9';
  mkdirSync(join(home, 'bin'));
  symlinkSync(fakeKestrova, join(home, 'bin', 'kestrova'));
  env.PATH = `${join(home, 'bin')}:${process.env.PATH}`;
  Object.assign(env, extraEnv);
  const child = spawn(process.env.KESTROVA_GUI_BINARY, ['-no-window'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const openURL = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`companion did not start: ${err}`)), 20000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/^Kestrova GUI running: (\S+)$/m);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on('exit', (code) => reject(new Error(`companion exited ${code}: ${err}`)));
  });
  const u = new URL(openURL);
  return {
    home,
    openURL,
    base: u.origin,
    token: u.searchParams.get('t'),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const done = new Promise((r) => child.on('exit', r));
        child.kill('SIGTERM');
        await done;
      }
      rmSync(home, { recursive: true, force: true });
    },
  };
}

function chromiumPath() {
  if (process.env.KESTROVA_CHROMIUM) return process.env.KESTROVA_CHROMIUM;
  return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: ['--no-sandbox', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// Waits until fn(arg) is true in the page, asking from here: the page's own
// timers may be stopped by page.clock.
export async function until(page, fn, arg, what, ms = 5000) {
  for (let i = 0; i < ms / 50; i++) {
    if (await page.evaluate(fn, arg)) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`${what}: not seen in ${ms / 1000} s`);
}

export const text = (page, sel) => page.locator(sel).evaluate((e) => e.textContent);
export const visible = (page, sel) => page.locator(sel).isVisible();

// The settings that point the companion at the fake platform `pf`.
export function platformEnv(pf) {
  return {
    KESTROVA_ENVIRONMENT: 'local',
    KESTROVA_API_URL: pf.api_url,
    KESTROVA_POLICY_URL: pf.api_url,
    CURL_CA_BUNDLE: pf.ca_file,
    SSL_CERT_FILE: pf.ca_file,
    KESTROVA_TEST_PLATFORM_PORT: String(pf.port),
    KESTROVA_TEST_PLATFORM_CA_FILE: pf.ca_file,
    KESTROVA_TEST_PLATFORM_API_URL: pf.api_url,
    KESTROVA_TEST_PLATFORM_REALM_URL: pf.realm_url,
    KESTROVA_TEST_PLATFORM_MCP_DOMAIN: pf.mcp_domain,
    KESTROVA_TEST_PLATFORM_RELEASES_URL: pf.releases_url,
    KESTROVA_TEST_PLATFORM_POLICY_KEY_ID: pf.policy_key_id,
    KESTROVA_TEST_PLATFORM_POLICY_PUBLIC_KEY: pf.policy_public_key_raw,
  };
}

// What a browser does with the sign-in address: follow the redirects up to
// the companion's loopback callback, then load it. Returns the last status.
export function followSignIn(pf, home, url) {
  const script = 'url=$1; for i in $(seq 10); do case "$url" in http://127.0.0.1:*) break;; esac; ' +
    'url=$(curl -sS --max-time 20 --cacert "$2" -b "$3" -c "$3" -o /dev/null -w "%{redirect_url}" "$url"); done; ' +
    'curl -sS --max-time 20 -o /dev/null -w "%{http_code}" "$url"';
  return execFileSync('bash', ['-c', script, 'follow', url, pf.ca_file, join(home, 'jar')], { encoding: 'utf8' });
}

// A request to the companion's API as the page makes it.
export async function api(app, method, path, body) {
  const r = await fetch(app.base + path, {
    method,
    headers: { Authorization: `Bearer ${app.token}`, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await r.text();
  let json = null;
  try { json = JSON.parse(text); } catch { /* a plain-text refusal */ }
  return { status: r.status, json, text };
}

// Signs the companion in at the fake platform without a page, and waits
// until its status says so.
export async function signIn(app, pf) {
  const login = await api(app, 'POST', '/api/auth/login');
  if (login.status !== 200) throw new Error(`log in: ${login.status} ${login.text}`);
  const code = followSignIn(pf, app.home, login.json.auth_url);
  if (!/^[23]/.test(code)) throw new Error(`sign-in callback answered ${code}`);
  for (let i = 0; i < 200; i++) {
    if ((await api(app, 'GET', '/api/status')).json?.Authenticated) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('the companion never showed signed in');
}
