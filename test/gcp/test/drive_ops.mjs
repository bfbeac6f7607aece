// Runs the real Logging, Monitoring and Backup and DR libraries (REST mode)
// and the googleapis Trace and Error Reporting clients against
// ops_server.mjs; prints one JSON line.
import { BackupDRClient } from '@google-cloud/backupdr';
import loggingPkg from '@google-cloud/logging';
import monitoring from '@google-cloud/monitoring';
import { OAuth2Client } from 'google-auth-library';
import { google } from 'googleapis';
import { createRequire } from 'node:module';

const port = Number(process.argv[2]);
const grant = await fetch(`https://127.0.0.1:${port}/token`, { method: 'POST' }).then((r) => r.json());
const authClient = new OAuth2Client();
authClient.setCredentials({ access_token: grant.access_token, expiry_date: Date.now() + 3600_000 });
const opts = { fallback: true, apiEndpoint: '127.0.0.1', port, protocol: 'https', authClient };
const out = {};

// The Logging library carries google-gax 4 with its own google-auth-library
// 9, which takes the credentials as `auth`, of its own kind.
const require = createRequire(createRequire(import.meta.url).resolve('@google-cloud/logging'));
const gaxRequire = createRequire(require.resolve('google-gax'));
const { OAuth2Client: LoggingOAuth2Client } = gaxRequire('google-auth-library');
const loggingAuth = new LoggingOAuth2Client();
loggingAuth.setCredentials({ access_token: grant.access_token, expiry_date: Date.now() + 3600_000 });
const loggingOpts = { ...opts, authClient: undefined, auth: loggingAuth };
const { v2 } = loggingPkg;
const logs = new v2.LoggingServiceV2Client(loggingOpts);
const [entries, , page] = await logs.listLogEntries(
  { resourceNames: ['projects/p'], pageSize: 2, orderBy: 'timestamp desc' }, { autoPaginate: false });
out.entries = entries.map((e) => e.insertId);
out.next = page.nextPageToken;
out.payloadKeys = Object.keys(entries[0].jsonPayload.fields).sort();
const [names] = await logs.listLogs({ parent: 'projects/p' }, { autoPaginate: false });
out.logNames = names.length;
const config = new v2.ConfigServiceV2Client(loggingOpts);
const [buckets] = await config.listBuckets({ parent: 'projects/p/locations/-' }, { autoPaginate: false });
out.bucketDays = buckets.map((b) => b.retentionDays);
const [views] = await config.listViews({ parent: 'projects/p/locations/global/buckets/_Default' }, { autoPaginate: false });
const [sinks] = await config.listSinks({ parent: 'projects/p' }, { autoPaginate: false });
out.views = views.length;
out.sinks = sinks.map((s) => s.destination);

const metrics = new monitoring.MetricServiceClient(opts);
const [series] = await metrics.listTimeSeries({
  name: 'projects/p', filter: 'metric.type="custom.googleapis.com/m"',
  interval: { endTime: { seconds: 1767225600 } }, view: 'FULL',
}, { autoPaginate: false });
out.points = series[0].points.map((p) => p.value.int64Value !== undefined && p.value.int64Value !== null ? String(p.value.int64Value) : p.value.doubleValue);
const [descriptors] = await metrics.listMetricDescriptors({ name: 'projects/p' }, { autoPaginate: false });
out.descriptors = descriptors.map((d) => d.type);
const alerts = new monitoring.AlertPolicyServiceClient(opts);
const [policies] = await alerts.listAlertPolicies({ name: 'projects/p' }, { autoPaginate: false });
out.policies = policies.map((p) => p.enabled.value);

const rootUrl = `https://127.0.0.1:${port}/`;
const trace = google.cloudtrace({ version: 'v1', auth: authClient, rootUrl });
const listed = await trace.projects.traces.list({ projectId: 'p', view: 'ROOTSPAN', pageSize: 2 });
out.traces = listed.data.traces.map((t) => t.traceId);
out.traceNext = listed.data.nextPageToken;
const got = await trace.projects.traces.get({ projectId: 'p', traceId: 't1' });
out.spans = got.data.spans.map((s) => s.spanId);
const errors = google.clouderrorreporting({ version: 'v1beta1', auth: authClient, rootUrl });
const stats = await errors.projects.groupStats.list({ projectName: 'projects/p', 'timeRange.period': 'PERIOD_6_HOURS', order: 'COUNT_DESC' });
out.counts = stats.data.errorGroupStats.map((s) => s.count);

const backupdr = new BackupDRClient(opts);
const loc = 'projects/p/locations/us-central1';
const [op] = await backupdr.createBackupVault({
  parent: loc, backupVaultId: 'v9', backupVault: { backupMinimumEnforcedRetentionDuration: { seconds: 86400 } },
});
const [vault] = await op.promise();
out.vault = { name: vault.name, seconds: String(vault.backupMinimumEnforcedRetentionDuration.seconds) };
const [vaults, , vaultPage] = await backupdr.listBackupVaults({ parent: loc, pageSize: 2 }, { autoPaginate: false });
out.vaults = vaults.map((v) => v.name.split('/').pop());
out.vaultNext = vaultPage.nextPageToken;
const [plan] = await backupdr.getBackupPlan({ name: `${loc}/backupPlans/bp1` });
out.plan = plan.state;
try {
  await backupdr.getBackup({ name: `${loc}/backupVaults/v1/dataSources/d1/backups/missing` });
} catch (err) {
  out.notFound = err.code;
}
console.log(JSON.stringify(out));
