// ops_server.mjs against the real client libraries (REST), so the fake
// answers as the services do for what the libraries send.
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
  fake = await startFake('../ops_server.mjs');
});
after(async () => {
  await fake?.stop();
});

test('the Logging, Monitoring, Trace, Error Reporting and Backup and DR clients get what the services would give', async () => {
  await fake.admin('POST', 'reset');
  await fake.admin('PATCH', 'state', { entries: 5, items: 3 });
  const { stdout } = await promisify(execFile)(process.execPath, [join(here, 'drive_ops.mjs'), String(fake.ready.port)], {
    env: { ...process.env, NODE_EXTRA_CA_CERTS: fake.ready.ca_file, METADATA_SERVER_DETECTION: 'none' },
    timeout: 60000,
  });
  const got = JSON.parse(stdout.trim().split('\n').pop());
  assert.deepEqual(got.entries, ['e0', 'e1']);
  assert.equal(got.next, '2');
  assert.deepEqual(got.payloadKeys, ['alpha', 'big', 'zeta']);
  assert.equal(got.logNames, 3);
  assert.deepEqual(got.bucketDays, [30, 30, 30]);
  assert.equal(got.views, 3);
  assert.equal(got.sinks[0], 'storage.googleapis.com/b');
  assert.deepEqual(got.points, ['9007199254740993', 0]);
  assert.deepEqual(got.descriptors, ['custom.googleapis.com/m0', 'custom.googleapis.com/m1', 'custom.googleapis.com/m2']);
  assert.deepEqual(got.policies, [true, true, true]);
  assert.deepEqual(got.traces, ['t0', 't1']);
  assert.equal(got.traceNext, '2');
  assert.deepEqual(got.spans, ['1', '2']);
  assert.deepEqual(got.counts, ['10', '9', '8']);
  assert.deepEqual(got.vault, { name: 'projects/p/locations/us-central1/backupVaults/v9', seconds: '86400' });
  assert.deepEqual(got.vaults, ['x-0000', 'x-0001']);
  assert.equal(got.vaultNext, '2');
  assert.ok(['ACTIVE', 2].includes(got.plan), String(got.plan));
  assert.equal(got.notFound, 404);
  const log = await fake.admin('GET', 'requests');
  // The libraries poll the operation where the providers read it.
  assert.ok(log.some((r) => r.method === 'GET' && r.path === '/v1/projects/p/locations/us-central1/operations/op-1'), JSON.stringify(log.map((r) => r.path)));
  const failed = log.filter((r) => r.status >= 400 && !r.path.endsWith('/missing'));
  assert.deepEqual(failed, []);
});
