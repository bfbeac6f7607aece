// Runs the built companion with its window off in a home folder of its own,
// and Debian's Chromium, headless with a fresh profile, to drive its page.
//
//   const app = await startCompanion();            // app.base, app.token, app.openURL
//   const browser = await launchBrowser();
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
export async function until(page, fn, arg, what) {
  for (let i = 0; i < 100; i++) {
    if (await page.evaluate(fn, arg)) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`${what}: not seen in 5 s`);
}

export const text = (page, sel) => page.locator(sel).evaluate((e) => e.textContent);
export const visible = (page, sel) => page.locator(sel).isVisible();
