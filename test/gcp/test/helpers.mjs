// Starts a fake (server.mjs unless named) for a node test file and stops it
// afterwards.
import { spawn } from 'node:child_process';
import { request } from 'node:https';
import { existsSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

export async function startFake(script = '../server.mjs') {
  const dir = mkdtempSync(join(tmpdir(), 'gcp-fake-'));
  const child = spawn(process.execPath, [join(here, script), '--state', dir], { stdio: ['ignore', 'ignore', 'inherit'] });
  const exited = new Promise((r) => child.once('exit', r));
  for (let i = 0; i < 300 && !existsSync(join(dir, 'ready.json')); i++) {
    if (child.exitCode !== null) throw new Error('fake exited before it was ready');
    await new Promise((r) => setTimeout(r, 100));
  }
  const ready = JSON.parse(readFileSync(join(dir, 'ready.json'), 'utf8'));
  const ca = readFileSync(ready.ca_file);
  const admin = (method, path, body) => new Promise((resolveReply, reject) => {
    const req = request(`${ready.url}/__admin/${path}`, {
      method, ca, headers: { 'x-gcp-admin': ready.admin_token, 'content-type': 'application/json' },
    }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolveReply(text ? JSON.parse(text) : null));
    });
    req.on('error', reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
  return {
    ready, dir, admin,
    async stop() {
      child.kill('SIGTERM');
      await exited;
    },
  };
}
