// The fake against the real client libraries (REST), so the fake answers
// as the services do for what the libraries send.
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

async function drive(script = 'drive_compute.mjs') {
  const { stdout } = await promisify(execFile)(process.execPath, [join(here, script), String(fake.ready.port)], {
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

test('the Secret Manager, Resource Manager and IAM clients get what the services would give', async () => {
  await fake.admin('POST', 'reset');
  await fake.admin('PUT', 'cloud', { secrets: 30, organizations: 60, accounts: 23 });
  const got = await drive('drive_cloud.mjs');
  assert.deepEqual(got.created, { name: 'projects/p/secrets/new', labels: { team: 'core' }, replicas: ['us-east1'] });
  assert.deepEqual(got.added, { name: 'projects/p/secrets/new/versions/1', state: 'ENABLED' });
  assert.deepEqual(got.access, { name: 'projects/p/secrets/new/versions/1', data: 's3cr3t' });
  assert.equal(got.secrets, 31);
  assert.equal(got.disabled, 'DISABLED');
  assert.equal(got.notFound, 404);
  assert.equal(got.organizations, 60);
  assert.equal(got.owner, 'C0');
  assert.deepEqual(got.project, { name: 'projects/p1', state: 'ACTIVE' });
  assert.deepEqual(got.policy, { role: 'roles/owner', etag: 'BwXk' });
  assert.equal(got.accounts, 23);
  assert.equal(got.account, '103');
  assert.deepEqual(got.roles, ['roles/viewer']);
  const log = await fake.admin('GET', 'requests');
  // The libraries' REST mode asks for enums as numbers.
  assert.ok(log.some((r) => r.path === '/v1/projects/p/secrets' && r.query.includes('enum-encoding=int')), JSON.stringify(log.slice(0, 3)));
  const failed = log.filter((r) => r.status >= 400 && r.path !== '/v1/projects/p/secrets/nope');
  assert.deepEqual(failed, []);
});
