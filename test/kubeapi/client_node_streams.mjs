// @kubernetes/client-node's Exec and PortForward against the fake's
// streaming subresources (KUBECONFIG set by fake_env.sh).
import * as k8s from '@kubernetes/client-node';
import assert from 'node:assert/strict';
import { get } from 'node:http';
import { createServer } from 'node:net';
import { PassThrough, Readable } from 'node:stream';

const kc = new k8s.KubeConfig();
kc.loadFromDefault();
const core = kc.makeApiClient(k8s.CoreV1Api);
await core.createNamespacedPod({ namespace: 'default', body: {
  metadata: { name: 'web' },
  spec: { containers: [{ name: 'app', image: 'busybox', ports: [{ name: 'http', containerPort: 8080 }] }] },
  status: { phase: 'Running' },
} });

const collect = () => { const s = new PassThrough(); s.text = ''; s.on('data', (d) => { s.text += d; }); return s; };
const exec = new k8s.Exec(kc);
const run = (command, stdin) => new Promise((resolve, reject) => {
  const out = collect();
  const err = collect();
  exec.exec('default', 'web', 'app', command, out, err, stdin, false, (status) => resolve({ status, out: out.text, err: err.text })).catch(reject);
});

// Standard input and its end (v5's close of channel 0).
let r = await run(['cat'], Readable.from([Buffer.from('hi')]));
assert.equal(r.status.status, 'Success');
assert.equal(r.out, 'hi');
r = await run(['sh', '-c', 'echo out; echo err >&2; exit 3'], null);
assert.equal(r.out, 'out\n');
assert.equal(r.err, 'err\n');
assert.equal(r.status.details.causes.find((c) => c.reason === 'ExitCode').message, '3');

// PortForward as its documentation uses it: one WebSocket per local socket.
const pf = new k8s.PortForward(kc);
const server = createServer((socket) => { pf.portForward('default', 'web', [8080], socket, null, socket); });
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const body = await new Promise((resolve, reject) => {
  get({ host: '127.0.0.1', port: server.address().port, path: '/', agent: false }, (res) => {
    let s = '';
    res.on('data', (d) => { s += d; }).on('end', () => resolve(s));
  }).on('error', reject);
});
assert.equal(body, 'hello from default/web port 8080\n');
server.close();
console.log('ok client-node streams');
process.exit(0);
