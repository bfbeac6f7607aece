#!/usr/bin/env node
// Fake of Artifact Registry v1 and Container Analysis v1 (occurrences) over
// REST, with a token endpoint, for the Artifact Registry provider's tests
// and the real client libraries in REST mode.
//
//   node artifact_registry_server.mjs
//
// Plain HTTP on 127.0.0.1 at a free port; prints `artifact ready {"port",
// "url"}` when it listens. Project "proj-a", location "us-central1",
// repository "docker-repo" hold what PUT /__admin/state sets:
// {"repos", "images", "packages", "versions", "occurrences", "otherKindAt",
// "serve", "failPage"} (`serve` caps every page whatever is asked; page
// `failPage`, counted from 0 after the change, answers 500). GET
// /__admin/requests lists {method, path, query, status, problem}.
//
// Every reply is checked against the protos (Artifact Registry from
// gen/googleapis, Grafeas from the Container Analysis package) and every
// query parameter against the method's request type; a mismatch answers
// 500 or 400 with a message beginning "fake: ". With `$alt=json;enum-
// encoding=int` (the libraries' REST mode) enums go out as numbers.
import { createServer } from 'node:http';
import { existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import protobuf from 'protobufjs';
import { checkMessage, checkQuery } from './lib/proto.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const BASES = [
  resolve(here, '../../gen/googleapis'),
  resolve(here, 'node_modules/@google-cloud/containeranalysis/build/protos'),
  resolve(here, 'node_modules/protobufjs'),
];

function loadRoot() {
  const root = new protobuf.Root();
  root.resolvePath = (origin, target) => {
    for (const base of BASES) {
      const p = join(base, target);
      if (existsSync(p)) return p;
    }
    return protobuf.util.path.resolve(origin, target);
  };
  root.loadSync(['google/devtools/artifactregistry/v1/service.proto', 'grafeas/v1/grafeas.proto'], { keepCase: false });
  root.resolveAll();
  return root;
}

const root = loadRoot();
const AR = (n) => root.lookupType(`google.devtools.artifactregistry.v1.${n}`);
const G = (n) => root.lookupType(`grafeas.v1.${n}`);

const PROJECT = 'proj-a';
const LOC = `projects/${PROJECT}/locations/us-central1`;
const REPO = `${LOC}/repositories/docker-repo`;
const PKG = `${REPO}/packages/web`;
const IMAGE_URL = (i) => `https://us-central1-docker.pkg.dev/${PROJECT}/docker-repo/web@sha256:${String(i % 2).repeat(64)}`;

function defaultState() {
  return { repos: 3, images: 3, packages: 2, versions: 2, occurrences: 3, otherKindAt: -1, serve: 1000, failPage: -1 };
}

function repository(i) {
  return {
    name: i === 0 ? REPO : `${LOC}/repositories/repo-${String(i).padStart(4, '0')}`,
    format: 'DOCKER', mode: 'STANDARD_REPOSITORY', description: `repo ${i}`,
    labels: { team: 'core' }, createTime: '2026-01-02T03:04:05.500Z', updateTime: '2026-01-02T03:04:05Z',
    sizeBytes: String(1024 * i),
  };
}

function image(i) {
  const digest = `sha256:${String(i).padStart(64, '0')}`;
  return {
    name: `${REPO}/dockerImages/web@${digest}`,
    uri: `us-central1-docker.pkg.dev/${PROJECT}/docker-repo/web@${digest}`,
    tags: i === 0 ? ['latest', 'v1'] : [], imageSizeBytes: String(5000 + i),
    uploadTime: '2026-02-03T04:05:06Z', mediaType: 'application/vnd.docker.distribution.manifest.v2+json',
  };
}

function occurrence(i, kind) {
  return {
    name: `projects/${PROJECT}/occurrences/occ-${i}`,
    resourceUri: IMAGE_URL(i), noteName: `projects/goog-vulnz/notes/CVE-2026-${1000 + i}`,
    kind, remediation: 'upgrade', createTime: '2026-03-04T05:06:07.123456Z', updateTime: '2026-03-05T00:00:00Z',
    vulnerability: {
      cvssScore: 7.5, severity: 'HIGH', effectiveSeverity: i % 2 ? 'CRITICAL' : 'MEDIUM', fixAvailable: i % 2 === 1,
      shortDescription: `CVE-2026-${1000 + i}`, longDescription: 'long text', cvssVersion: 'CVSS_VERSION_3',
      packageIssue: [{
        affectedCpeUri: 'cpe:/o:debian:debian_linux:12', affectedPackage: 'openssl',
        affectedVersion: { epoch: 1, name: '3.0.11', revision: '1~deb12u2', kind: 'NORMAL', fullName: '' },
        fixedCpeUri: 'cpe:/o:debian:debian_linux:12', fixedPackage: 'openssl',
        fixedVersion: i % 2 ? { name: '3.0.13', revision: '1~deb12u1', kind: 'NORMAL' } : { kind: 'MAXIMUM' },
        fixAvailable: i % 2 === 1, packageType: 'OS', effectiveSeverity: 'HIGH',
      }],
    },
  };
}

// Enum names to numbers, for the libraries' integer encoding.
function enumsToNumbers(type, value) {
  if (Array.isArray(value)) return value.map((v) => enumsToNumbers(type, v));
  if (value === null || typeof value !== 'object') return value;
  const out = {};
  for (const [k, v] of Object.entries(value)) {
    const f = type.fields[k];
    const conv = (x) => (f && f.resolvedType instanceof protobuf.Enum ? f.resolvedType.values[x]
      : f && f.resolvedType instanceof protobuf.Type && !f.map ? enumsToNumbers(f.resolvedType, x) : x);
    out[k] = f && f.repeated ? v.map(conv) : conv(v);
  }
  return out;
}

function error(code, status, message) {
  return { status: code, body: { error: { code, message, status } } };
}

function main() {
  let state = defaultState();
  let pages = 0;
  let log = [];

  // One page of `make(i)` for i below `count`, after pageToken, at most
  // pageSize (`dflt` when absent or 0) and `serve`.
  function page(count, make, params, key, type, dflt) {
    if (state.failPage >= 0 && pages++ >= state.failPage) return error(500, 'INTERNAL', 'backend down');
    const start = Number(params.get('pageToken') || 0);
    const size = Number(params.get('pageSize') || 0) || dflt;
    const end = Math.min(count, start + size, start + state.serve);
    const items = [];
    for (let i = start; i < end; i++) items.push(make(i));
    const body = { [key]: items };
    if (end < count) body.nextPageToken = String(end);
    return { status: 200, body, type };
  }

  function route(method, path, params) {
    const m = (re) => path.match(re);
    if (method === 'GET' && path === `/v1/${LOC}/repositories`)
      return { ...page(state.repos, repository, params, 'repositories', AR('ListRepositoriesResponse'), 50), req: AR('ListRepositoriesRequest') };
    if (method === 'GET' && path === `/v1/${REPO}/dockerImages`)
      return { ...page(state.images, image, params, 'dockerImages', AR('ListDockerImagesResponse'), 50), req: AR('ListDockerImagesRequest') };
    if (method === 'GET' && path === `/v1/${REPO}/packages`)
      return { ...page(state.packages, (i) => ({ name: `${REPO}/packages/pkg-${i}`, displayName: `pkg-${i}`, createTime: '2026-01-01T00:00:00Z' }),
        params, 'packages', AR('ListPackagesResponse'), 50), req: AR('ListPackagesRequest') };
    if (method === 'GET' && path === `/v1/${PKG}/versions`)
      return { ...page(state.versions, (i) => ({ name: `${PKG}/versions/sha256:${i}`, description: `v${i}` }),
        params, 'versions', AR('ListVersionsResponse'), 50), req: AR('ListVersionsRequest') };
    if (method === 'GET' && m(/^\/v1\/projects\/proj-a\/locations\/us-central1\/repositories\/[^/]+$/)) {
      const name = path.slice(4);
      for (let i = 0; i < state.repos; i++) if (repository(i).name === name) return { status: 200, body: repository(i), type: AR('Repository'), req: AR('GetRepositoryRequest') };
      return error(404, 'NOT_FOUND', `Requested entity was not found.`);
    }
    if (method === 'GET' && path === `/v1/${PKG}`)
      return { status: 200, body: { name: PKG, displayName: 'web', createTime: '2026-01-01T00:00:00Z' }, type: AR('Package'), req: AR('GetPackageRequest') };
    if (method === 'DELETE' && (path === `/v1/${REPO}` || path.startsWith(`/v1/${PKG}/versions/`))) {
      const op = { name: `${LOC}/operations/op-${log.length}`, done: false };
      return { status: 200, body: op, type: root.lookupType('google.longrunning.Operation'),
        req: AR(path === `/v1/${REPO}` ? 'DeleteRepositoryRequest' : 'DeleteVersionRequest') };
    }
    if (method === 'GET' && path === `/v1/projects/${PROJECT}/occurrences`) {
      const filter = params.get('filter') || '';
      const f = filter.match(/^kind="VULNERABILITY"(?: AND resourceUrl="([^"\\]+)")?$/);
      if (!f) return error(400, 'INVALID_ARGUMENT', `fake: unsupported filter ${filter}`);
      const all = [];
      for (let i = 0; i < state.occurrences; i++) {
        if (f[1] && IMAGE_URL(i) !== f[1]) continue;
        all.push(occurrence(i, i === state.otherKindAt ? 'PACKAGE' : 'VULNERABILITY'));
      }
      return { ...page(all.length, (i) => all[i], params, 'occurrences', G('ListOccurrencesResponse'), 100), req: G('ListOccurrencesRequest') };
    }
    if (method === 'GET' && m(/^\/v1\/projects\/proj-a\/occurrences\/occ-\d+$/)) {
      const i = Number(path.split('-').pop());
      if (i >= state.occurrences) return error(404, 'NOT_FOUND', `occurrence not found`);
      return { status: 200, body: occurrence(i, i === state.otherKindAt ? 'PACKAGE' : 'VULNERABILITY'), type: G('Occurrence'), req: G('GetOccurrenceRequest') };
    }
    return error(404, 'NOT_FOUND', `fake: no route ${method} ${path}`);
  }

  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      const send = (status, value) => {
        res.writeHead(status, { 'content-type': 'application/json' });
        res.end(JSON.stringify(value));
      };
      if (url.pathname === '/token') return send(200, { access_token: 'fake-token', expires_in: 3600, token_type: 'Bearer' });
      if (url.pathname === '/__admin/state' && req.method === 'PUT') {
        state = { ...defaultState(), ...JSON.parse(body || '{}') };
        pages = 0;
        log = [];
        return send(200, state);
      }
      if (url.pathname === '/__admin/requests') return send(200, log);
      const entry = { method: req.method, path: url.pathname, query: url.search.slice(1), status: 0, problem: '' };
      log.push(entry);
      const finish = (status, value) => {
        entry.status = status;
        if (status >= 400 && value?.error?.message?.startsWith('fake: ')) entry.problem = value.error.message;
        send(status, value);
      };
      if (req.headers.authorization !== 'Bearer fake-token') return finish(401, { error: { code: 401, message: 'no token', status: 'UNAUTHENTICATED' } });
      const reply = route(req.method, url.pathname, url.searchParams);
      if (reply.req) {
        const problem = checkQuery(reply.req, url.searchParams);
        if (problem) return finish(400, { error: { code: 400, message: `fake: ${problem}`, status: 'INVALID_ARGUMENT' } });
      }
      if (reply.type) {
        const problem = checkMessage(reply.type, reply.body);
        if (problem) return finish(500, { error: { code: 500, message: `fake: ${problem}`, status: 'INTERNAL' } });
      }
      const ints = (url.searchParams.get('$alt') || '').includes('enum-encoding=int');
      finish(reply.status, ints && reply.type ? enumsToNumbers(reply.type, reply.body) : reply.body);
    });
  });
  server.listen(0, '127.0.0.1', () => {
    const { port } = server.address();
    process.stdout.write(`artifact ready ${JSON.stringify({ port, url: `http://127.0.0.1:${port}` })}\n`);
  });
  process.on('SIGTERM', () => server.close(() => process.exit(0)));
}

main();
