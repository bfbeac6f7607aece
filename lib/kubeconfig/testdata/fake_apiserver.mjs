// A stand-in Kubernetes API server over HTTPS on 127.0.0.1: prints "listening <port>",
// then "auth <Authorization header>" for each request, and answers every
// request with a version object.
//
//   node fake_apiserver.mjs <key.pem> <cert.pem>
import fs from 'node:fs';
import https from 'node:https';
const server = https.createServer({key: fs.readFileSync(process.argv[2]), cert: fs.readFileSync(process.argv[3])}, (req, res) => {
  process.stdout.write('auth ' + (req.headers.authorization || '') + '\n');
  res.writeHead(200, {'Content-Type': 'application/json'});
  res.end(JSON.stringify({major: '1', minor: '32', gitVersion: 'v1.32.0'}));
});
server.listen(0, '127.0.0.1', () => process.stdout.write('listening ' + server.address().port + '\n'));

// A test that dies leaves no server behind: leave when the parent goes.
const parent = process.ppid;
setInterval(() => { if (process.ppid !== parent) process.exit(0); }, 200).unref();
