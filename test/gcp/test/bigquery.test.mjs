// The BigQuery part of the fake against @google-cloud/bigquery, so the fake
// answers as the service does for what the library sends.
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

test('@google-cloud/bigquery makes datasets, runs query jobs and decodes their rows through the fake', async () => {
  await fake.admin('POST', 'reset');
  const { stdout } = await promisify(execFile)(process.execPath, [join(here, 'drive_bigquery.mjs'), String(fake.ready.port)], {
    env: { ...process.env, NODE_EXTRA_CA_CERTS: fake.ready.ca_file, METADATA_SERVER_DETECTION: 'none' },
    timeout: 60000,
  });
  const got = JSON.parse(stdout.trim().split('\n').pop());
  assert.deepEqual(got.dataset, { id: 'sales', location: 'EU' });
  assert.deepEqual(got.datasets, ['sales']);
  assert.equal(got.duplicate, 409);
  assert.equal(got.rows, 3);
  assert.deepEqual(got.row, {
    s: 'text ü ✓', i: -42, f: 2.5, b: true, by: 'AAH/', n: '1.25', bn: '-0.125', d: '2024-02-29',
    t: '12:34:56.123456789', dt: '2024-01-02T03:04:05.5', ts: '2023-11-14T22:13:20.123456000Z',
    iv: '1-2 3 4:5:6.5', r: ['2024-01-01T00:00:00.000Z', null], rec: { y: 'in', x: 7 },
    rep: [], g: 'POINT(1 2)', j: '{"z":1,"a":[2]}', nul: null,
  });
  assert.equal(got.polled, 3);
  assert.equal(got.paged.length, 25);
  assert.equal(got.dryBytes, '1234');
  assert.match(got.failed.message, /Syntax error/);
  assert.deepEqual(got.slow, { state: 'RUNNING', location: 'EU' });
  assert.equal(got.cancelled, 'DONE');
  assert.equal(got.jobs, 5);
  assert.deepEqual(got.firstPage, { jobs: 2, token: '2' });
  assert.equal(got.running, 0);
  const log = await fake.admin('GET', 'requests');
  const results = log.filter((r) => r.path.startsWith('/bigquery/v2/projects/p/queries/'));
  assert.ok(results.length > 0);
  assert.ok(results.every((r) => new URLSearchParams(r.query).get('formatOptions.useInt64Timestamp') === 'true'), JSON.stringify(results));
  const failed = log.filter((r) => r.status >= 400 && r.status !== 409 && !(r.status === 400 && r.path.includes('/queries/')));
  assert.deepEqual(failed, []);
});
