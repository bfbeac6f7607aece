// Runs the real @google-cloud/compute client against the fake and prints
// what it got as one JSON line. Run by compute.test.mjs with the fake's CA
// in NODE_EXTRA_CA_CERTS.
import compute from '@google-cloud/compute';
import { OAuth2Client } from 'google-auth-library';

const port = Number(process.argv[2]);
// The library sends a service-account key's grant to Google's own token
// address whatever its token_uri says, so the token comes from the fake's
// endpoint here and the library is handed it.
const grant = await fetch(`https://127.0.0.1:${port}/token`, { method: 'POST' }).then((r) => r.json());
const authClient = new OAuth2Client();
authClient.setCredentials({ access_token: grant.access_token, expiry_date: Date.now() + 3600_000 });
const opts = { apiEndpoint: '127.0.0.1', port, protocol: 'https', projectId: 'p', authClient };
const instances = new compute.InstancesClient(opts);
const zones = new compute.ZonesClient(opts);
const out = {};
const [all] = await instances.list({ project: 'p', zone: 'z', maxResults: 2 });
out.names = all.map((i) => i.name);
out.firstId = all[0]?.id;
const [one] = await instances.get({ project: 'p', zone: 'z', instance: 'vm-1' });
out.got = { name: one.name, status: one.status, canIpForward: one.canIpForward };
const agg = [];
for await (const [zone, scoped] of instances.aggregatedListAsync({ project: 'p' })) {
  agg.push([zone, (scoped.instances || []).length]);
}
out.aggregated = agg;
const [zoneList] = await zones.list({ project: 'p' });
out.zones = zoneList.map((z) => z.name);
try {
  await instances.get({ project: 'p', zone: 'z', instance: 'vm-99' });
} catch (err) {
  out.notFound = { code: err.code, message: err.message };
}
await instances.close();
await zones.close();
console.log(JSON.stringify(out));
