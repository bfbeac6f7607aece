// Runs the real Secret Manager and Resource Manager libraries (REST mode)
// and the IAM discovery client against the fake; prints one JSON line.
import { OrganizationsClient, ProjectsClient } from '@google-cloud/resource-manager';
import { SecretManagerServiceClient } from '@google-cloud/secret-manager';
import { iam } from '@googleapis/iam';
import { OAuth2Client } from 'google-auth-library';

const port = Number(process.argv[2]);
const grant = await fetch(`https://127.0.0.1:${port}/token`, { method: 'POST' }).then((r) => r.json());
const authClient = new OAuth2Client();
authClient.setCredentials({ access_token: grant.access_token, expiry_date: Date.now() + 3600_000 });
const opts = { fallback: true, apiEndpoint: '127.0.0.1', port, protocol: 'https', authClient };
const out = {};

const sm = new SecretManagerServiceClient(opts);
const [created] = await sm.createSecret({
  parent: 'projects/p', secretId: 'new',
  secret: { labels: { team: 'core' }, replication: { userManaged: { replicas: [{ location: 'us-east1' }] } } },
});
out.created = { name: created.name, labels: created.labels, replicas: created.replication.userManaged.replicas.map((r) => r.location) };
const [added] = await sm.addSecretVersion({ parent: 'projects/p/secrets/new', payload: { data: Buffer.from('s3cr3t') } });
out.added = { name: added.name, state: added.state };
const [access] = await sm.accessSecretVersion({ name: 'projects/p/secrets/new/versions/latest' });
out.access = { name: access.name, data: Buffer.from(access.payload.data).toString() };
const [listed] = await sm.listSecrets({ parent: 'projects/p', pageSize: 7 });
out.secrets = listed.length;
const [disabled] = await sm.disableSecretVersion({ name: 'projects/p/secrets/new/versions/1' });
out.disabled = disabled.state;
try {
  await sm.getSecret({ name: 'projects/p/secrets/nope' });
} catch (err) {
  out.notFound = err.code;
}

const orgs = new OrganizationsClient(opts);
const [found] = await orgs.searchOrganizations({ pageSize: 25 });
out.organizations = found.length;
out.owner = found[0].directoryCustomerId;
const projects = new ProjectsClient(opts);
const [project] = await projects.getProject({ name: 'projects/p1' });
out.project = { name: project.name, state: project.state };
const [policy] = await projects.getIamPolicy({ resource: 'projects/p1' });
out.policy = { role: policy.bindings[0].role, etag: Buffer.from(policy.etag).toString('base64') };

const admin = iam({ version: 'v1', auth: authClient, rootUrl: `https://127.0.0.1:${port}/` });
const accounts = [];
let pageToken;
do {
  const { data } = await admin.projects.serviceAccounts.list({ name: 'projects/p', pageSize: 10, pageToken });
  accounts.push(...(data.accounts || []));
  pageToken = data.nextPageToken;
} while (pageToken);
out.accounts = accounts.length;
const { data: one } = await admin.projects.serviceAccounts.get({ name: 'projects/-/serviceAccounts/sa3@p.iam.gserviceaccount.com' });
out.account = one.uniqueId;
const { data: roles } = await admin.roles.list({});
out.roles = roles.roles.map((r) => r.name);

await Promise.all([sm.close(), orgs.close(), projects.close()]);
console.log(JSON.stringify(out));
