// The start every HTTPS fake here shares (server.mjs, ops_server.mjs): the
// --state folder with a test CA and a throwaway RSA key in it and, once the
// server listens, the service-account key file (its token_uri this fake's)
// and ready.json, announced on standard output as "gcp ready {...}" for
// test/gcp/cc's launcher.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { makeTestPKI } from '../../platform/lib/certs.mjs';

// The --state folder of `argv`, made 0700; `script` names the usage line.
export function stateDir(argv, script) {
  let state;
  for (let i = 2; i < argv.length; i++) {
    if (argv[i] === '--state') state = argv[++i];
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  if (!state) throw new Error(`usage: ${script} --state <dir>`);
  const dir = resolve(state);
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  return dir;
}

// The test CA (see makeTestPKI) and the service account's key, both in `dir`.
export function makeCredentials(dir) {
  const pki = makeTestPKI(dir);
  execFileSync('openssl', ['genpkey', '-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:2048', '-out', join(dir, 'sa.pem')],
    { stdio: ['ignore', 'ignore', 'pipe'] });
  return pki;
}

// Listens on 127.0.0.1 at a free port, then writes the key file and
// ready.json and announces them; SIGTERM closes the server.
export function listenAndAnnounce(server, dir, pki, adminToken) {
  server.listen(0, '127.0.0.1', () => {
    const port = server.address().port;
    const url = `https://127.0.0.1:${port}`;
    const key = {
      type: 'service_account', project_id: 'p', private_key_id: 'kid-1',
      private_key: readFileSync(join(dir, 'sa.pem'), 'utf8'),
      client_email: 'tester@p.iam.gserviceaccount.com', client_id: '1', token_uri: `${url}/token`,
    };
    writeFileSync(join(dir, 'sa-key.json'), JSON.stringify(key), { mode: 0o600 });
    const ready = { pid: process.pid, port, url, ca_file: pki.caFile, admin_token: adminToken, sa_key_file: join(dir, 'sa-key.json') };
    writeFileSync(join(dir, 'ready.json.tmp'), JSON.stringify(ready));
    renameSync(join(dir, 'ready.json.tmp'), join(dir, 'ready.json'));
    console.log(`gcp ready ${JSON.stringify(ready)}`);
  });
  process.on('SIGTERM', () => server.close(() => process.exit(0)));
}
