// Runs @google-cloud/storageinsights 2 (REST mode) against the in-process
// fake (test/gcp/cc/fake_storage.h) at argv[2]: lists the dataset
// configurations of project p in every location, reads one, and prints one
// JSON line with each configuration turned into the tool's plain record.
import { createRequire } from 'node:module';
import { StorageInsightsClient } from '@google-cloud/storageinsights';

const url = new URL(process.argv[2]);
const grant = await fetch(`${url.origin}/token`, { method: 'POST' }).then((r) => r.json());
// The auth library of the client's own google-gax.
const require = createRequire(createRequire(import.meta.url).resolve('@google-cloud/storageinsights'));
const { OAuth2Client } = createRequire(require.resolve('google-gax'))('google-auth-library');
const authClient = new OAuth2Client();
authClient.setCredentials({ access_token: grant.access_token, expiry_date: Date.now() + 3600_000 });
const client = new StorageInsightsClient({
  fallback: true, apiEndpoint: url.hostname, port: Number(url.port), protocol: 'http', authClient,
});

// The plain record: members left out when empty, oneof groups always
// present under their UpperCamelCase name, enums as numbers.
const n = (v) => (v === undefined || v === null ? 0 : Number(String(v)));
const some = (o) => Object.fromEntries(Object.entries(o).filter(([, v]) => v !== undefined));
const nonEmpty = (v) => (v === undefined || v === null || v === '' || v === 0 || v === false
  || (Array.isArray(v) && v.length === 0) || (typeof v === 'object' && !Array.isArray(v) && Object.keys(v).length === 0)
  ? undefined : v);
const ts = (t) => (t ? nonEmpty(some({ seconds: nonEmpty(n(t.seconds)), nanos: nonEmpty(n(t.nanos)) })) : undefined);
const enumNumber = (type, v) => (typeof v === 'string' ? type.values[v] : n(v));
const protos = require('google-gax').protobuf.Root.fromJSON(require('../protos/protos.json'));
const V1 = 'google.cloud.storageinsights.v1';
const IdentityType = protos.lookupEnum(`${V1}.Identity.IdentityType`);
const ConfigState = protos.lookupEnum(`${V1}.DatasetConfig.ConfigState`);

function bucket(b) {
  if (b.bucketName) return { CloudStorageBucket: { BucketName: b.bucketName } };
  if (b.bucketPrefixRegex) return { CloudStorageBucket: { BucketPrefixRegex: b.bucketPrefixRegex } };
  return { CloudStorageBucket: null };
}

function record(c) {
  let source = null;
  if (c.sourceProjects) source = { SourceProjects: some({ project_numbers: nonEmpty((c.sourceProjects.projectNumbers ?? []).map(n)) }) };
  else if (c.sourceFolders) source = { SourceFolders: some({ folder_numbers: nonEmpty((c.sourceFolders.folderNumbers ?? []).map(n)) }) };
  else if (c.organizationScope !== undefined && c.organizationScope !== null) source = { OrganizationScope: c.organizationScope };
  let locations = null;
  if (c.includeCloudStorageLocations) locations = { IncludeCloudStorageLocations: some({ locations: nonEmpty(c.includeCloudStorageLocations.locations) }) };
  else if (c.excludeCloudStorageLocations) locations = { ExcludeCloudStorageLocations: some({ locations: nonEmpty(c.excludeCloudStorageLocations.locations) }) };
  let buckets = null;
  if (c.includeCloudStorageBuckets) buckets = { IncludeCloudStorageBuckets: some({ cloud_storage_buckets: nonEmpty((c.includeCloudStorageBuckets.cloudStorageBuckets ?? []).map(bucket)) }) };
  else if (c.excludeCloudStorageBuckets) buckets = { ExcludeCloudStorageBuckets: some({ cloud_storage_buckets: nonEmpty((c.excludeCloudStorageBuckets.cloudStorageBuckets ?? []).map(bucket)) }) };
  const labels = c.labels && Object.keys(c.labels).length
    ? Object.fromEntries(Object.keys(c.labels).sort().map((k) => [k, c.labels[k]])) : undefined;
  return some({
    name: nonEmpty(c.name),
    create_time: ts(c.createTime),
    update_time: ts(c.updateTime),
    labels,
    uid: nonEmpty(c.uid),
    organization_number: nonEmpty(n(c.organizationNumber)),
    SourceOptions: source,
    CloudStorageLocations: locations,
    CloudStorageBuckets: buckets,
    include_newly_created_buckets: nonEmpty(c.includeNewlyCreatedBuckets),
    skip_verification_and_ingest: nonEmpty(c.skipVerificationAndIngest),
    retention_period_days: nonEmpty(n(c.retentionPeriodDays)),
    link: c.link ? nonEmpty(some({ dataset: nonEmpty(c.link.dataset), linked: nonEmpty(c.link.linked) })) : undefined,
    identity: c.identity ? nonEmpty(some({ name: nonEmpty(c.identity.name), type: nonEmpty(enumNumber(IdentityType, c.identity.type)) })) : undefined,
    status: c.status ? nonEmpty(some({
      code: nonEmpty(n(c.status.code)),
      message: nonEmpty(c.status.message),
      details: nonEmpty((c.status.details ?? []).map((d) => some({
        type_url: nonEmpty(d.type_url ?? d.typeUrl),
        value: nonEmpty(d.value && d.value.length ? Buffer.from(d.value).toString('base64') : undefined),
      }))),
    })) : undefined,
    dataset_config_state: nonEmpty(enumNumber(ConfigState, c.datasetConfigState)),
    description: nonEmpty(c.description),
  });
}

const out = {};
const [all] = await client.listDatasetConfigs({ parent: 'projects/p/locations/-' });
out.configs = all.map(record);
const [first, , page] = await client.listDatasetConfigs({ parent: 'projects/p/locations/-' }, { autoPaginate: false });
out.firstPage = { count: first.length, token: page?.nextPageToken ?? '' };
const [one] = await client.getDatasetConfig({ name: 'projects/p/locations/us/datasetConfigs/full' });
out.one = record(one);
console.log(JSON.stringify(out));
