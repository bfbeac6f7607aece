// The fake against the real Compute Engine client library (REST), so the
// fake answers as the service does for what the library sends.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { startFake } from './helpers.mjs';

const here = dirname(fileURLToPath(import.meta.url));
let fake;

before(async () => {
  fake = await startFake();
});
after(async () => fake?.stop());

async function drive() {
  const { stdout } = await promisify(execFile)(process.execPath, [join(here, 'drive_compute.mjs'), String(fake.ready.port)], {
    env: {
      ...process.env,
      NODE_EXTRA_CA_CERTS: fake.ready.ca_file,
      METADATA_SERVER_DETECTION: 'none',
    },
    timeout: 60000,
  });
  return JSON.parse(stdout.trim().split('\n').pop());
}

test('the client library pages, gets, flattens and reads errors through the fake', async () => {
  await fake.admin('POST', 'reset');
  await fake.admin('PATCH', 'state', { instances: { z: 5, 'us-a': 2, 'us-b': 0 } });
  const got = await drive();
  assert.deepEqual(got.names, ['vm-0', 'vm-1', 'vm-2', 'vm-3', 'vm-4']);
  assert.equal(got.firstId, '1000');
  assert.deepEqual(got.got, { name: 'vm-1', status: 'RUNNING', canIpForward: false });
  assert.deepEqual(got.aggregated.sort(), [['zones/us-a', 2], ['zones/us-b', 0], ['zones/z', 5]]);
  assert.deepEqual(got.zones, ['us-a', 'us-b']);
  assert.equal(got.notFound.code, 404);
  assert.match(got.notFound.message, /was not found/);
  const log = await fake.admin('GET', 'requests');
  const lists = log.filter((r) => r.path === '/compute/v1/projects/p/zones/z/instances');
  assert.deepEqual(lists.map((r) => new URLSearchParams(r.query).get('pageToken')), [null, '2', '4']);
  assert.ok(log.every((r) => r.status !== 400 && r.status !== 500), JSON.stringify(log.filter((r) => r.status >= 400)));
});
