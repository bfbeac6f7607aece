// Test PKI made fresh at every start with the openssl command: a CA, a server
// certificate for kestrova.localhost and *.kestrova.localhost (and 127.0.0.1),
// and the Ed25519 key that signs policy bundles.
import { execFileSync } from 'node:child_process';
import { createPrivateKey, createPublicKey } from 'node:crypto';
import { chmodSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

function openssl(args, cwd) {
  execFileSync('openssl', args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
}

export function makeTestPKI(dir) {
  const p = (name) => join(dir, name);
  openssl(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', p('ca.key'), '-out', p('ca.pem'), '-days', '7', '-subj', '/CN=Kestrova Test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign'], dir);
  openssl(['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', p('server.key'), '-out', p('server.csr'), '-subj', '/CN=kestrova.localhost'], dir);
  writeFileSync(p('server.ext'), [
    'basicConstraints=CA:FALSE',
    'keyUsage=critical,digitalSignature,keyEncipherment',
    'extendedKeyUsage=serverAuth',
    'subjectAltName=DNS:kestrova.localhost,DNS:*.kestrova.localhost,IP:127.0.0.1',
    '',
  ].join('\n'));
  openssl(['x509', '-req', '-in', p('server.csr'), '-CA', p('ca.pem'), '-CAkey', p('ca.key'),
    '-CAcreateserial', '-out', p('server.pem'), '-days', '7', '-extfile', p('server.ext')], dir);

  openssl(['genpkey', '-algorithm', 'ed25519', '-out', p('policy-signing.key')], dir);
  openssl(['pkey', '-in', p('policy-signing.key'), '-pubout', '-out', p('policy-signing.pub.pem')], dir);
  for (const f of ['ca.key', 'server.key', 'policy-signing.key']) chmodSync(p(f), 0o600);

  const signingKey = createPrivateKey(readFileSync(p('policy-signing.key')));
  const publicDer = createPublicKey(signingKey).export({ format: 'der', type: 'spki' });
  // The raw 32-byte key is the tail of the SubjectPublicKeyInfo.
  const raw = publicDer.subarray(publicDer.length - 32);
  writeFileSync(p('policy-signing.pub.raw.b64'), raw.toString('base64') + '\n');
  return {
    caFile: p('ca.pem'),
    certFile: p('server.pem'),
    keyFile: p('server.key'),
    policyKeyFile: p('policy-signing.key'),
    policyPublicKeyFile: p('policy-signing.pub.pem'),
    policyPublicKeyRaw: raw.toString('base64'),
    signingKey,
  };
}
