// Runs @google-cloud/storage 7 against the in-process Cloud Storage fake
// (test/gcp/cc/fake_storage.h) at argv[2]: makes a bucket and objects the
// library's way (settings patched, multipart and resumable uploads, holds,
// retention, contexts, a rewrite of several rounds, a ranged read, IAM),
// then prints one JSON line with what the library reports, each bucket and
// object turned into the tool records key by key, and the listings page by
// page with the library's own tokens.
import { createRequire } from 'node:module';
import { Storage } from '@google-cloud/storage';

// The auth library the client itself carries: a newer one's headers do not
// reach its requests.
const { OAuth2Client } = createRequire(createRequire(import.meta.url).resolve('@google-cloud/storage'))('google-auth-library');

const url = process.argv[2];
const grant = await fetch(`${url}/token`, { method: 'POST' }).then((r) => r.json());
const authClient = new OAuth2Client();
authClient.setCredentials({ access_token: grant.access_token, expiry_date: Date.now() + 3600_000 });
const storage = new Storage({
  projectId: 'p', apiEndpoint: url, authClient, useAuthWithCustomEndpoint: true,
  retryOptions: { autoRetry: false },
});
// Resumable sessions leave the custom-endpoint auth flag behind and fall back
// to no credentials; the interceptor's headers still reach them.
storage.interceptors.push({
  request: (opts) => ({ ...opts, headers: { ...opts.headers, Authorization: `Bearer ${grant.access_token}` } }),
});
const out = { ops: {}, buckets: {}, objects: {}, lists: {} };

// --- The records as the tools' tables name them ---------------------------
const ZERO = '0001-01-01T00:00:00Z';
// RFC 3339 as the service wrote it, fraction without trailing zeros.
function time(v) {
  if (typeof v !== 'string' || v === '') return ZERO;
  const m = /^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d+))?(Z|[+-]\d\d:\d\d)$/.exec(v);
  if (!m) return ZERO;
  const frac = (m[2] ?? '').replace(/0+$/, '');
  return m[1] + (frac ? `.${frac}` : '') + m[3];
}
const date = (v) => (typeof v === 'string' && v ? time(`${v}T00:00:00Z`) : ZERO);
const text = (v) => (typeof v === 'string' ? v : '');
const num = (v) => (v === undefined || v === null ? 0 : Number(v));
const ns = (v) => num(v) * 1e9;
const list = (v) => (Array.isArray(v) ? v : null);
const sortedMap = (v) => (v && typeof v === 'object'
  ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, v[k]])) : null);
const rule = (r) => ({
  Entity: text(r.entity), EntityID: text(r.entityId), Role: text(r.role), Domain: text(r.domain),
  Email: text(r.email),
  ProjectTeam: r.projectTeam ? { ProjectNumber: text(r.projectTeam.projectNumber), Team: text(r.projectTeam.team) } : null,
});
const rules = (v) => (Array.isArray(v) ? v.map(rule) : null);
const lockable = (v) => ({ Enabled: v?.enabled === true, LockedTime: time(v?.lockedTime) });
const enforcement = (v) => (v ? { RestrictionMode: text(v.restrictionMode), EffectiveTime: time(v.effectiveTime) } : null);
const PAP = { unspecified: 1, enforced: 2, inherited: 3 };
const RPO = { DEFAULT: 1, ASYNC_TURBO: 2 };

function bucketRecord(m) {
  const iam = m.iamConfiguration ?? {};
  const lc = m.lifecycle?.rule;
  return {
    Name: text(m.name),
    ACL: rules(m.acl),
    BucketPolicyOnly: lockable(iam.bucketPolicyOnly),
    UniformBucketLevelAccess: lockable(iam.uniformBucketLevelAccess),
    PublicAccessPrevention: PAP[iam.publicAccessPrevention] ?? 0,
    DefaultObjectACL: rules(m.defaultObjectAcl),
    DefaultEventBasedHold: m.defaultEventBasedHold === true,
    PredefinedACL: '',
    PredefinedDefaultObjectACL: '',
    Location: text(m.location),
    CustomPlacementConfig: m.customPlacementConfig ? { DataLocations: list(m.customPlacementConfig.dataLocations) } : null,
    MetaGeneration: num(m.metageneration),
    StorageClass: text(m.storageClass),
    Created: time(m.timeCreated),
    Updated: time(m.updated),
    VersioningEnabled: m.versioning?.enabled === true,
    Labels: sortedMap(m.labels),
    RequesterPays: m.billing?.requesterPays === true,
    Lifecycle: {
      Rules: Array.isArray(lc) ? lc.map((r) => {
        const c = r.condition ?? {};
        return {
          Action: { Type: text(r.action?.type), StorageClass: text(r.action?.storageClass) },
          Condition: {
            AllObjects: c.age !== undefined && num(c.age) === 0,
            AgeInDays: num(c.age),
            CreatedBefore: date(c.createdBefore),
            CustomTimeBefore: date(c.customTimeBefore),
            DaysSinceCustomTime: num(c.daysSinceCustomTime),
            DaysSinceNoncurrentTime: num(c.daysSinceNoncurrentTime),
            Liveness: c.isLive === undefined ? 0 : c.isLive ? 1 : 2,
            MatchesPrefix: list(c.matchesPrefix),
            MatchesStorageClasses: list(c.matchesStorageClass),
            MatchesSuffix: list(c.matchesSuffix),
            NoncurrentTimeBefore: date(c.noncurrentTimeBefore),
            NumNewerVersions: num(c.numNewerVersions),
          },
        };
      }) : null,
    },
    RetentionPolicy: m.retentionPolicy ? {
      RetentionPeriod: ns(m.retentionPolicy.retentionPeriod),
      EffectiveTime: time(m.retentionPolicy.effectiveTime),
      IsLocked: m.retentionPolicy.isLocked === true,
    } : null,
    CORS: Array.isArray(m.cors) ? m.cors.map((c) => ({
      MaxAge: ns(c.maxAgeSeconds), Methods: list(c.method), Origins: list(c.origin), ResponseHeaders: list(c.responseHeader),
    })) : null,
    Encryption: m.encryption ? { DefaultKMSKeyName: text(m.encryption.defaultKmsKeyName) } : null,
    GoogleManagedEncryptionEnforcementConfig: enforcement(m.encryption?.googleManagedEncryptionEnforcementConfig),
    CustomerManagedEncryptionEnforcementConfig: enforcement(m.encryption?.customerManagedEncryptionEnforcementConfig),
    CustomerSuppliedEncryptionEnforcementConfig: enforcement(m.encryption?.customerSuppliedEncryptionEnforcementConfig),
    Logging: m.logging ? { LogBucket: text(m.logging.logBucket), LogObjectPrefix: text(m.logging.logObjectPrefix) } : null,
    Website: m.website ? { MainPageSuffix: text(m.website.mainPageSuffix), NotFoundPage: text(m.website.notFoundPage) } : null,
    Etag: text(m.etag),
    LocationType: text(m.locationType),
    ProjectNumber: num(m.projectNumber),
    RPO: RPO[m.rpo] ?? 0,
    Autoclass: m.autoclass ? {
      Enabled: m.autoclass.enabled === true, ToggleTime: time(m.autoclass.toggleTime),
      TerminalStorageClass: text(m.autoclass.terminalStorageClass),
      TerminalStorageClassUpdateTime: time(m.autoclass.terminalStorageClassUpdateTime),
    } : null,
    ObjectRetentionMode: text(m.objectRetention?.mode),
    SoftDeletePolicy: m.softDeletePolicy ? {
      EffectiveTime: time(m.softDeletePolicy.effectiveTime), RetentionDuration: ns(m.softDeletePolicy.retentionDurationSeconds),
    } : null,
    HierarchicalNamespace: m.hierarchicalNamespace ? { Enabled: m.hierarchicalNamespace.enabled === true } : null,
    OwnerEntity: text(m.owner?.entity),
  };
}

function crc32c(b64) {
  const raw = typeof b64 === 'string' ? Buffer.from(b64, 'base64') : Buffer.alloc(0);
  return raw.length === 4 ? raw.readUInt32BE(0) : 0;
}

function objectRecord(m) {
  const custom = m.contexts?.custom;
  return {
    Bucket: text(m.bucket),
    Name: text(m.name),
    ContentType: text(m.contentType),
    ContentLanguage: text(m.contentLanguage),
    CacheControl: text(m.cacheControl),
    EventBasedHold: m.eventBasedHold === true,
    TemporaryHold: m.temporaryHold === true,
    RetentionExpirationTime: time(m.retentionExpirationTime),
    ACL: rules(m.acl),
    PredefinedACL: '',
    Owner: text(m.owner?.entity),
    Size: num(m.size),
    ContentEncoding: text(m.contentEncoding),
    ContentDisposition: text(m.contentDisposition),
    MD5: typeof m.md5Hash === 'string' ? Buffer.from(m.md5Hash, 'base64').toString('base64') : null,
    CRC32C: crc32c(m.crc32c),
    MediaLink: text(m.mediaLink),
    Metadata: sortedMap(m.metadata),
    Generation: num(m.generation),
    Metageneration: num(m.metageneration),
    StorageClass: text(m.storageClass),
    Created: time(m.timeCreated),
    Finalized: time(m.timeFinalized),
    Deleted: time(m.timeDeleted),
    Updated: time(m.updated),
    CustomerKeySHA256: text(m.customerEncryption?.keySha256),
    KMSKeyName: text(m.kmsKeyName),
    Prefix: '',
    Etag: text(m.etag),
    CustomTime: time(m.customTime),
    ComponentCount: num(m.componentCount),
    Retention: m.retention ? { Mode: text(m.retention.mode), RetainUntil: time(m.retention.retainUntilTime) } : null,
    SoftDeleteTime: time(m.softDeleteTime),
    HardDeleteTime: time(m.hardDeleteTime),
    Contexts: m.contexts ? {
      Custom: custom ? Object.fromEntries(Object.keys(custom).sort().map((k) => [k, {
        Value: text(custom[k].value), Delete: false, CreateTime: time(custom[k].createTime), UpdateTime: time(custom[k].updateTime),
      }])) : null,
    } : null,
  };
}

async function failure(p) {
  try {
    await p;
    return null;
  } catch (err) {
    return { code: err.code, message: err.message };
  }
}

// --- The library makes the state --------------------------------------------
const [made] = await storage.createBucket('made', {
  location: 'EU', storageClass: 'NEARLINE', versioning: { enabled: true }, rpo: 'ASYNC_TURBO',
});
await made.setLabels({ team: 'storage', env: 'dev' });
await made.addLifecycleRule({ action: { type: 'Delete' }, condition: { age: 30, isLive: false, matchesPrefix: ['logs/'] } });
await made.addLifecycleRule({
  action: { type: 'SetStorageClass', storageClass: 'COLDLINE' },
  condition: { createdBefore: '2024-01-15', matchesStorageClass: ['NEARLINE'], numNewerVersions: 3 },
});
await made.setCorsConfiguration([{ maxAgeSeconds: 3600, method: ['GET', 'HEAD'], origin: ['https://a.example'], responseHeader: ['Content-Type'] }]);
await made.setRetentionPeriod(86400);
await made.setMetadata({ softDeletePolicy: { retentionDurationSeconds: '604800' }, iamConfiguration: { publicAccessPrevention: 'enforced' } });

const small = made.file('dir/multi part.txt');
await small.save('hello from the library', { resumable: false, metadata: { contentType: 'text/plain', metadata: { k: 'v' } } });
await small.save('second generation', { resumable: false, metadata: { contentType: 'text/plain' } });
const big = Buffer.alloc(600 * 1024);
for (let i = 0; i < big.length; i++) big[i] = (i * 31 + 7) & 0xff;
const resumable = made.file('dir/resumable.bin');
await resumable.save(big, { resumable: true, chunkSize: 256 * 1024, metadata: { contentType: 'application/octet-stream' } });
const held = made.file('held.txt');
await held.save('keep me', { resumable: false });
await held.setMetadata({
  temporaryHold: true, eventBasedHold: true,
  retention: { mode: 'Unlocked', retainUntilTime: '2031-02-03T04:05:06.500Z' },
  contexts: { custom: { team: { value: 'storage' } } },
});
out.ops.heldDelete = await failure(held.delete());
const [copied] = await held.copy(made.file('copy/of held.txt'));
out.ops.copied = copied.name;
const [range] = await resumable.download({ start: 100, end: 109 });
out.ops.range = [...range];
out.ops.rangeWant = [...big.subarray(100, 110)];
const [whole] = await resumable.download();
out.ops.wholeEqual = Buffer.compare(whole, big) === 0;
const [policy] = await storage.bucket('rich').iam.getPolicy();
out.ops.bindings = policy.bindings;
const [perms] = await storage.bucket('rich').iam.testPermissions(['storage.objects.get', 'storage.buckets.delete']);
out.ops.permissions = perms;

// --- What the library reports -----------------------------------------------
for (const name of ['made', 'rich']) {
  const [m] = await storage.bucket(name).getMetadata();
  out.buckets[name] = bucketRecord(m);
}
for (const [b, o] of [['made', 'dir/multi part.txt'], ['made', 'dir/resumable.bin'], ['made', 'held.txt'],
  ['made', 'copy/of held.txt'], ['rich', 'full.txt']]) {
  const [m] = await storage.bucket(b).file(o).getMetadata();
  out.objects[`${b}/${o}`] = objectRecord(m);
}

// Each listing page by page as the library reads it, entries as the tool
// lists them: objects first, then prefixes.
async function pages(bucket, query) {
  const got = [];
  let q = { ...query, autoPaginate: false };
  for (let i = 0; i < 50; i++) {
    const [files, next, resp] = await storage.bucket(bucket).getFiles(q);
    const entries = files.map((f) => ({ Name: f.name, Generation: num(f.metadata.generation), Prefix: '' }));
    for (const p of resp.prefixes ?? []) entries.push({ Name: '', Generation: 0, Prefix: p });
    got.push({ entries, token: next?.pageToken ?? '' });
    if (!next?.pageToken) break;
    q = { ...q, pageToken: next.pageToken };
  }
  return got;
}
out.lists.prefix = await pages('made', { prefix: 'dir/' });
out.lists.delimiter = await pages('tree', { prefix: 'a/', delimiter: '/' });
out.lists.versions = await pages('made', { versions: true });
out.lists.ten = await pages('tree', { maxResults: 10, delimiter: '/', versions: true });
out.lists.many = await pages('many', { maxResults: 5000 });
const [all] = await storage.bucket('many').getFiles();
out.lists.manyAll = all.map((f) => f.name);

console.log(JSON.stringify(out));
