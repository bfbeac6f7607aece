// Secret Manager v1, Resource Manager v3 and IAM admin v1 as the fake
// serves them: request bodies and query parameters checked against the
// vendored protos, replies checked before they go out, enums written as
// numbers when the client asks for `$alt=json;enum-encoding=int` (the
// client libraries' REST mode) and by name otherwise.
import { createHash } from 'node:crypto';
import { checkMessage, checkQuery, loadProtos } from './proto.mjs';

const SM = 'google.cloud.secretmanager.v1.';
const RM = 'google.cloud.resourcemanager.v3.';
const IAM = 'google.iam.admin.v1.';

export function defaultCloudState() {
  return { secrets: 0, organizations: 0, projects: 0, folders: 0, accounts: 0, serve: 1000, failPage: -1 };
}

function googleError(code, status, message) {
  return { status: code, body: { error: { code, message, status } } };
}

// Enum names to numbers along `type`, for replies in int encoding.
function enumsToNumbers(type, value) {
  if (!value || typeof value !== 'object') return value;
  const out = Array.isArray(value) ? [] : {};
  for (const [k, v] of Object.entries(value)) {
    const field = type.fields[k];
    if (!field || !field.resolvedType) {
      out[k] = v;
      continue;
    }
    const conv = (x) => {
      if (field.resolvedType.values) return typeof x === 'string' ? field.resolvedType.values[x] : x;
      if (field.resolvedType.fields && !field.resolvedType.fullName.startsWith('.google.protobuf.')) return enumsToNumbers(field.resolvedType, x);
      return x;
    };
    out[k] = field.map ? Object.fromEntries(Object.entries(v).map(([mk, mv]) => [mk, conv(mv)]))
      : field.repeated ? v.map(conv) : conv(v);
  }
  return out;
}

export function makeCloud() {
  const root = loadProtos([
    'google/cloud/secretmanager/v1/service.proto',
    'google/cloud/resourcemanager/v3/projects.proto',
    'google/cloud/resourcemanager/v3/folders.proto',
    'google/cloud/resourcemanager/v3/organizations.proto',
    'google/iam/admin/v1/iam.proto',
  ]);
  const T = (name) => root.lookupType(name);
  let state = defaultCloudState();
  let pages = 0;
  let secrets = new Map();  // name -> {secret, versions: [{name, state, data}]}

  function reset(patch = {}) {
    state = { ...defaultCloudState(), ...patch };
    pages = 0;
    secrets = new Map();
    for (let i = 0; i < state.secrets; i++) {
      const name = `projects/p/secrets/s-${String(i).padStart(4, '0')}`;
      secrets.set(name, { secret: { name, createTime: '2026-01-02T03:04:05.500Z', replication: { automatic: {} } }, versions: [] });
    }
  }
  reset();

  // A page of `all` after pageToken: pageSize items at most (default 25),
  // never more than `serve`.
  function page(all, q, key, type) {
    if (state.failPage >= 0 && pages++ >= state.failPage) return googleError(500, 'INTERNAL', 'backend down');
    const start = Number(q.get('pageToken') || 0);
    const size = Number(q.get('pageSize') || 0) || 25;
    const end = Math.min(all.length, start + size, start + state.serve);
    const body = { [key]: all.slice(start, end) };
    if (end < all.length) body.nextPageToken = String(end);
    return { status: 200, body, type };
  }
  const org = (i) => ({ name: `organizations/${1000 + i}`, displayName: `org-${i}`, state: 'ACTIVE', createTime: '2026-01-02T03:04:05Z',
    ...(i % 2 === 0 ? { directoryCustomerId: `C${i}` } : {}) });
  const project = (id) => ({ name: `projects/${id}`, projectId: id, state: 'ACTIVE', displayName: `Project ${id}`, createTime: '2026-01-02T03:04:05Z' });
  const account = (i) => {
    const email = `sa${i}@p.iam.gserviceaccount.com`;
    return { name: `projects/p/serviceAccounts/${email}`, projectId: 'p', uniqueId: String(100 + i), email, etag: 'MDEyMw==' };
  };
  const version = (v) => ({ name: v.name, state: v.state, createTime: '2026-01-02T03:04:05Z', replicationStatus: { automatic: {} } });

  // [method, pattern, request type (query and body checked), body?, handler]
  const routes = [
    ['GET', /^\/v1\/projects\/p\/secrets$/, SM + 'ListSecretsRequest', false, (m, q) =>
      page([...secrets.values()].map((s) => s.secret), q, 'secrets', T(SM + 'ListSecretsResponse'))],
    ['POST', /^\/v1\/projects\/p\/secrets$/, SM + 'CreateSecretRequest', 'secret', (m, q, b) => {
      const name = `projects/p/secrets/${q.get('secretId')}`;
      if (secrets.has(name)) return googleError(409, 'ALREADY_EXISTS', `Secret [${name}] already exists.`);
      const secret = { ...b, name, createTime: '2026-01-02T03:04:05Z' };
      secrets.set(name, { secret, versions: [] });
      return { status: 200, body: secret, type: T(SM + 'Secret') };
    }],
    ['GET', /^\/v1\/(projects\/p\/secrets\/[^/:]+)$/, SM + 'GetSecretRequest', false, (m) => {
      const s = secrets.get(m[1]);
      return s ? { status: 200, body: s.secret, type: T(SM + 'Secret') } : googleError(404, 'NOT_FOUND', `Secret [${m[1]}] not found or has no versions.`);
    }],
    ['DELETE', /^\/v1\/(projects\/p\/secrets\/[^/:]+)$/, SM + 'DeleteSecretRequest', false, (m) => {
      if (!secrets.delete(m[1])) return googleError(404, 'NOT_FOUND', `Secret [${m[1]}] not found.`);
      return { status: 200, body: {}, type: T('google.protobuf.Empty') };
    }],
    ['POST', /^\/v1\/(projects\/p\/secrets\/[^/:]+):addVersion$/, SM + 'AddSecretVersionRequest', '*', (m, q, b) => {
      const s = secrets.get(m[1]);
      if (!s) return googleError(404, 'NOT_FOUND', `Secret [${m[1]}] not found.`);
      const v = { name: `${m[1]}/versions/${s.versions.length + 1}`, state: 'ENABLED', data: b.payload?.data || '' };
      s.versions.push(v);
      return { status: 200, body: version(v), type: T(SM + 'SecretVersion') };
    }],
    ['GET', /^\/v1\/(projects\/p\/secrets\/[^/:]+)\/versions$/, SM + 'ListSecretVersionsRequest', false, (m, q) => {
      const s = secrets.get(m[1]);
      if (!s) return googleError(404, 'NOT_FOUND', `Secret [${m[1]}] not found.`);
      return page(s.versions.map(version), q, 'versions', T(SM + 'ListSecretVersionsResponse'));
    }],
    ['GET', /^\/v1\/(projects\/p\/secrets\/[^/:]+)\/versions\/([^/:]+):access$/, SM + 'AccessSecretVersionRequest', false, (m) => {
      const s = secrets.get(m[1]);
      const v = s && (m[2] === 'latest' ? s.versions.at(-1) : s.versions[Number(m[2]) - 1]);
      if (!v) return googleError(404, 'NOT_FOUND', `Secret Version [${m[1]}/versions/${m[2]}] not found.`);
      if (v.state !== 'ENABLED') return googleError(400, 'FAILED_PRECONDITION', `${v.name} is in ${v.state} state.`);
      const crc = createHash('sha256').update(v.data).digest().readUInt32BE(0);
      return { status: 200, body: { name: v.name, payload: { data: v.data, dataCrc32c: String(crc) } }, type: T(SM + 'AccessSecretVersionResponse') };
    }],
    ['POST', /^\/v1\/(projects\/p\/secrets\/[^/:]+)\/versions\/(\d+):(disable|enable|destroy)$/, null, '*', (m, q, b, verb) => {
      const s = secrets.get(m[1]);
      const v = s && s.versions[Number(m[2]) - 1];
      if (!v) return googleError(404, 'NOT_FOUND', `Secret Version [${m[1]}/versions/${m[2]}] not found.`);
      v.state = { disable: 'DISABLED', enable: 'ENABLED', destroy: 'DESTROYED' }[m[3]];
      return { status: 200, body: version(v), type: T(SM + 'SecretVersion') };
    }, (m) => SM + m[3][0].toUpperCase() + m[3].slice(1) + 'SecretVersionRequest'],

    ['GET', /^\/v3\/organizations:search$/, RM + 'SearchOrganizationsRequest', false, (m, q) =>
      page(Array.from({ length: state.organizations }, (_, i) => org(i)), q, 'organizations', T(RM + 'SearchOrganizationsResponse'))],
    ['GET', /^\/v3\/organizations\/(\d+)$/, RM + 'GetOrganizationRequest', false, (m) =>
      Number(m[1]) - 1000 < state.organizations ? { status: 200, body: org(Number(m[1]) - 1000), type: T(RM + 'Organization') }
        : googleError(403, 'PERMISSION_DENIED', 'The caller does not have permission')],
    ['GET', /^\/v3\/projects(:search)?$/, null, false, (m, q) =>
      page(Array.from({ length: state.projects }, (_, i) => project(`p${i}`)), q, 'projects',
        T(RM + (m[1] ? 'SearchProjectsResponse' : 'ListProjectsResponse')))
    , (m) => RM + (m[1] ? 'SearchProjectsRequest' : 'ListProjectsRequest')],
    ['GET', /^\/v3\/projects\/([^/:]+)$/, RM + 'GetProjectRequest', false, (m) =>
      ({ status: 200, body: project(m[1]), type: T(RM + 'Project') })],
    ['POST', /^\/v3\/projects\/([^/:]+):getIamPolicy$/, 'google.iam.v1.GetIamPolicyRequest', '*', () => ({
      status: 200, type: T('google.iam.v1.Policy'),
      body: { version: 1, bindings: [{ role: 'roles/owner', members: ['user:a@example.com'] }], etag: 'BwXk' },
    })],
    ['GET', /^\/v3\/folders(:search)?$/, null, false, (m, q) =>
      page(Array.from({ length: state.folders }, (_, i) => ({ name: `folders/${i + 1}`, parent: 'organizations/1000', state: 'ACTIVE' })), q, 'folders',
        T(RM + (m[1] ? 'SearchFoldersResponse' : 'ListFoldersResponse'))),
    (m) => RM + (m[1] ? 'SearchFoldersRequest' : 'ListFoldersRequest')],
    ['GET', /^\/v3\/folders\/(\d+)$/, RM + 'GetFolderRequest', false, (m) =>
      ({ status: 200, body: { name: `folders/${m[1]}`, parent: 'organizations/1000', state: 'ACTIVE' }, type: T(RM + 'Folder') })],

    ['GET', /^\/v1\/projects\/p\/serviceAccounts$/, IAM + 'ListServiceAccountsRequest', false, (m, q) =>
      page(Array.from({ length: state.accounts }, (_, i) => account(i)), q, 'accounts', T(IAM + 'ListServiceAccountsResponse'))],
    ['POST', /^\/v1\/projects\/p\/serviceAccounts$/, IAM + 'CreateServiceAccountRequest', '*', (m, q, b) => ({
      status: 200, type: T(IAM + 'ServiceAccount'),
      body: { ...account(0), name: `projects/p/serviceAccounts/${b.accountId}@p.iam.gserviceaccount.com`,
        email: `${b.accountId}@p.iam.gserviceaccount.com`, ...(b.serviceAccount || {}) },
    })],
    ['GET', /^\/v1\/projects\/(?:p|-)\/serviceAccounts\/sa(\d+)(?:@|%40)p\.iam\.gserviceaccount\.com$/, IAM + 'GetServiceAccountRequest', false, (m) =>
      Number(m[1]) < state.accounts ? { status: 200, body: account(Number(m[1])), type: T(IAM + 'ServiceAccount') }
        : googleError(404, 'NOT_FOUND', 'Unknown service account')],
    ['GET', /^\/v1\/roles$/, IAM + 'ListRolesRequest', false, () =>
      ({ status: 200, body: { roles: [{ name: 'roles/viewer', title: 'Viewer', stage: 'GA' }], nextPageToken: 'more' }, type: T(IAM + 'ListRolesResponse') })],
  ];

  return {
    reset,
    // The reply to a request, or null when no route of these APIs is it.
    answer(req, url, rawBody) {
      for (const [method, pattern, requestName, bodyKind, handle, requestOf] of routes) {
        const m = url.pathname.match(pattern);
        if (!m || req.method !== method) continue;
        const requestType = T(requestName || requestOf(m));
        const bad = checkQuery(requestType, url.searchParams);
        if (bad) return googleError(400, 'INVALID_ARGUMENT', `fake: ${bad}`);
        let body = {};
        if (bodyKind) {
          try {
            body = JSON.parse(rawBody.toString('utf8') || '{}');
          } catch {
            return googleError(400, 'INVALID_ARGUMENT', 'fake: body is no JSON');
          }
          const bodyType = bodyKind === '*' ? requestType : requestType.fields[bodyKind].resolvedType;
          const err = checkMessage(bodyType, body);
          if (err) return googleError(400, 'INVALID_ARGUMENT', `fake: ${err}`);
        } else if (rawBody.length > 0) {
          return googleError(400, 'INVALID_ARGUMENT', 'fake: this method takes no body');
        }
        const out = handle(m, url.searchParams, body);
        if (out.type) {
          const err = checkMessage(out.type, out.body);
          if (err) return googleError(500, 'INTERNAL', `fake: reply is no ${out.type.name}: ${err}`);
          if (String(url.searchParams.get('$alt') || '').includes('enum-encoding=int')) out.body = enumsToNumbers(out.type, out.body);
        }
        return out;
      }
      return null;
    },
  };
}
