#!/usr/bin/env node
// Fake of Compute Engine, Secret Manager, Resource Manager, IAM and BigQuery over
// REST, with a token endpoint, for the Google Cloud provider tests and the
// real client libraries.
//
//   node server.mjs --state <dir>
//
// HTTPS on 127.0.0.1 at a free port with a test CA made at start. When it
// listens it writes <dir>/ready.json: port, url, ca_file, admin_token and
// sa_key_file, a throwaway service-account key whose token_uri is this
// fake's /token. Replies are checked against the vendored protos before
// they go out, and query parameters and bodies against each method's
// request type; a mismatch answers 400 or 500 "fake: ...", so a test sees
// it. README.md lists the rest.
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { makeBigQuery } from './lib/bigquery.mjs';
import { makeCloud } from './lib/cloud.mjs';
import { checkMessage, checkQuery, loadCompute } from './lib/proto.mjs';
import { listenAndAnnounce, makeCredentials, stateDir } from './lib/start.mjs';

const P = 'google.cloud.compute.v1.';

function defaultState() {
  // zone -> instance count; `serve` caps every page whatever is asked.
  return { instances: { z: 3 }, serve: 500, failPage: -1, disks: 2, networks: 1, firewalls: 1 };
}

function instance(i, zone) {
  return {
    kind: 'compute#instance', id: String(1000 + i), name: `vm-${i}`,
    zone: `https://compute.googleapis.com/compute/v1/projects/p/zones/${zone}`,
    status: 'RUNNING', creationTimestamp: '2026-01-01T00:00:00.000-08:00', canIpForward: false,
    machineType: `zones/${zone}/machineTypes/e2-small`,
  };
}

function computeError(code, message) {
  return { status: code, body: { error: { code, message, errors: [{ message, domain: 'global', reason: 'notFound' }] } } };
}

async function main() {
  const dir = stateDir(process.argv, 'server.mjs');
  const pki = makeCredentials(dir);
  const root = loadCompute();
  const cloud = makeCloud();
  const bigquery = makeBigQuery();
  const type = (name) => root.lookupType(P + name);
  const adminToken = randomBytes(16).toString('hex');
  const tokens = new Set();
  let state = defaultState();
  let pages = 0;
  let log = [];

  // One page of a list: `all` items after pageToken, at most maxResults
  // (500 when absent) and `serve`.
  function page(all, params, listType) {
    if (state.failPage >= 0 && pages++ >= state.failPage) return { status: 500, body: { error: { code: 500, message: 'backend down' } } };
    const start = Number(params.get('pageToken') || 0);
    const max = params.has('maxResults') ? Number(params.get('maxResults')) : 500;
    const end = Math.min(all.length, start + max, start + state.serve);
    const body = { kind: `compute#${listType}`, id: 'x', items: all.slice(start, end) };
    if (end < all.length) body.nextPageToken = String(end);
    return { status: 200, body, type: type(listType === 'instanceList' ? 'InstanceList' : listType[0].toUpperCase() + listType.slice(1)) };
  }
  function operation(name) {
    return { status: 200, body: { kind: 'compute#operation', name, status: 'RUNNING', operationType: name.split('-')[1] }, type: type('Operation') };
  }

  // [method, pattern, request type, handler(match, params)]
  const routes = [
    ['GET', /^\/compute\/v1\/projects\/p\/zones\/([^/]+)\/instances$/, 'ListInstancesRequest', (m, q) => {
      const n = state.instances[m[1]] || 0;
      return page(Array.from({ length: n }, (_, i) => instance(i, m[1])), q, 'instanceList');
    }],
    ['GET', /^\/compute\/v1\/projects\/p\/aggregated\/instances$/, 'AggregatedListInstancesRequest', () => {
      const items = {};
      for (const zone of Object.keys(state.instances).sort().reverse()) {
        const n = state.instances[zone];
        items[`zones/${zone}`] = n ? { instances: Array.from({ length: n }, (_, i) => instance(i, zone)) }
          : { warning: { code: 'NO_RESULTS_ON_PAGE', message: 'none' } };
      }
      return { status: 200, body: { kind: 'compute#instanceAggregatedList', items }, type: type('InstanceAggregatedList') };
    }],
    ['GET', /^\/compute\/v1\/projects\/p\/zones\/([^/]+)\/instances\/([^/]+)$/, 'GetInstanceRequest', (m) => {
      const i = Number((m[2].match(/^vm-(\d+)$/) || [])[1]);
      if (!(i < (state.instances[m[1]] || 0))) return computeError(404, `The resource 'projects/p/zones/${m[1]}/instances/${m[2]}' was not found`);
      return { status: 200, body: instance(i, m[1]), type: type('Instance') };
    }],
    ['POST', /^\/compute\/v1\/projects\/p\/zones\/([^/]+)\/instances\/(vm-\d+)\/(start|stop|reset)$/, null, (m) => operation(`operation-${m[3]}-${m[2]}`)],
    ['DELETE', /^\/compute\/v1\/projects\/p\/zones\/([^/]+)\/instances\/(vm-\d+)$/, 'DeleteInstanceRequest', (m) => operation(`operation-delete-${m[2]}`)],
    ['GET', /^\/compute\/v1\/projects\/p\/zones$/, 'ListZonesRequest', () => ({
      status: 200, type: type('ZoneList'),
      body: { items: [{ name: 'us-a', region: 'https://compute.googleapis.com/compute/v1/projects/p/regions/us', status: 'UP', description: 'hidden', id: '1' }, { name: 'us-b', status: 'DOWN' }] },
    })],
    ['GET', /^\/compute\/v1\/projects\/p\/zones\/([^/]+)\/disks$/, 'ListDisksRequest', (m, q) =>
      page(Array.from({ length: state.disks }, (_, i) => ({ name: `d-${i}`, sizeGb: '10', zone: m[1] })), q, 'diskList')],
    ['GET', /^\/compute\/v1\/projects\/p\/zones\/([^/]+)\/disks\/([^/]+)$/, 'GetDiskRequest', (m) =>
      ({ status: 200, body: { name: m[2], sizeGb: '10', status: 'READY' }, type: type('Disk') })],
    ['GET', /^\/compute\/v1\/projects\/p\/global\/networks$/, 'ListNetworksRequest', (m, q) =>
      page(Array.from({ length: state.networks }, (_, i) => ({ name: `net-${i}`, autoCreateSubnetworks: true })), q, 'networkList')],
    ['GET', /^\/compute\/v1\/projects\/p\/global\/networks\/([^/]+)$/, 'GetNetworkRequest', (m) =>
      ({ status: 200, body: { name: m[1], mtu: 1460 }, type: type('Network') })],
    ['GET', /^\/compute\/v1\/projects\/p\/global\/firewalls$/, 'ListFirewallsRequest', (m, q) =>
      page(Array.from({ length: state.firewalls }, (_, i) => ({ name: `fw-${i}`, priority: 1000, allowed: [{ IPProtocol: 'tcp', ports: ['22'] }] })), q, 'firewallList')],
    ['GET', /^\/compute\/v1\/projects\/p\/global\/firewalls\/([^/]+)$/, 'GetFirewallRequest', (m) =>
      ({ status: 200, body: { name: m[1], priority: 1000, direction: 'INGRESS' }, type: type('Firewall') })],
  ];

  function answer(req, url, body) {
    if (url.pathname === '/token' && req.method === 'POST') {
      const token = `ya29.fake-${randomBytes(8).toString('hex')}`;
      tokens.add(token);
      return { status: 200, body: { access_token: token, expires_in: 3600, token_type: 'Bearer' } };
    }
    const auth = String(req.headers.authorization || '');
    const bearer = auth.startsWith('Bearer ') ? auth.slice(7) : '';
    // A token of ours, or a self-signed JWT of the key (the Node library
    // signs its own for a custom endpoint).
    if (!tokens.has(bearer) && bearer.split('.').length !== 3) {
      return { status: 401, body: { error: { code: 401, message: 'Request had invalid authentication credentials.', status: 'UNAUTHENTICATED' } } };
    }
    const bq = bigquery.answer(req, url, body);
    if (bq) return bq;
    const other = cloud.answer(req, url, body);
    if (other) return other;
    if (body.length > 0) return { status: 400, body: { error: { code: 400, message: 'fake: these methods take no body' } } };
    for (const [method, pattern, requestType, handle] of routes) {
      const m = url.pathname.match(pattern);
      if (!m || req.method !== method) continue;
      if (requestType) {
        const err = checkQuery(type(requestType), url.searchParams);
        if (err) return { status: 400, body: { error: { code: 400, message: `fake: ${err}` } } };
      }
      const out = handle(m, url.searchParams);
      if (out.type) {
        const err = checkMessage(out.type, out.body);
        if (err) return { status: 500, body: { error: { code: 500, message: `fake: reply is no ${out.type.name}: ${err}` } } };
      }
      return out;
    }
    return computeError(404, `fake: no route ${req.method} ${url.pathname}`);
  }

  function admin(req, url, body, res) {
    if (req.headers['x-gcp-admin'] !== adminToken) return send(res, { status: 403, body: { error: 'admin token' } });
    if (url.pathname === '/__admin/requests') return send(res, { status: 200, body: log });
    if (url.pathname === '/__admin/reset' && req.method === 'POST') {
      state = defaultState();
      pages = 0;
      log = [];
      cloud.reset();
      bigquery.reset();
      return send(res, { status: 204 });
    }
    if (url.pathname === '/__admin/state' && req.method === 'PATCH') {
      state = { ...state, ...JSON.parse(body.toString('utf8') || '{}') };
      pages = 0;
      return send(res, { status: 200, body: state });
    }
    if (url.pathname === '/__admin/bigquery' && req.method === 'PUT') {
      bigquery.seed(JSON.parse(body.toString('utf8') || '{}'));
      return send(res, { status: 204 });
    }
    if (url.pathname === '/__admin/cloud' && req.method === 'PUT') {
      cloud.reset(JSON.parse(body.toString('utf8') || '{}'));
      return send(res, { status: 204 });
    }
    return send(res, { status: 404, body: { error: 'no admin route' } });
  }

  function send(res, out) {
    if (out.status === 204) {
      res.writeHead(204);
      res.end();
      return;
    }
    const data = Buffer.from(JSON.stringify(out.body));
    res.writeHead(out.status, { 'content-type': 'application/json; charset=UTF-8', 'content-length': data.length });
    res.end(data);
  }

  const server = createServer({ cert: readFileSync(pki.certFile), key: readFileSync(pki.keyFile) }, async (req, res) => {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const body = Buffer.concat(chunks);
    const url = new URL(req.url, 'https://127.0.0.1');
    if (url.pathname.startsWith('/__admin/')) return admin(req, url, body, res);
    const out = answer(req, url, body);
    if (url.pathname !== '/token') log.push({ method: req.method, path: url.pathname, query: url.search.slice(1), status: out.status });
    send(res, out);
  });
  listenAndAnnounce(server, dir, pki, adminToken);
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
