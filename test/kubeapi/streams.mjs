// The fake API server's streaming subresources: a pod's "exec" over the
// WebSocket channel protocols (v5.channel.k8s.io, then v4), answered by a
// few scripted behaviours instead of a container runtime. Commands, as argv
// or as `sh -c "a; b"`:
//   echo [-n] WORDS [>&2]   cat (stdin to stdout until stdin ends)
//   exit N   true   false   sleep SECONDS   head -c N[K|M] /dev/zero
//   psql ... -d DB -c SQL (prints "DB: SQL" for each -c; a statement naming
//   the table "missing" fails as the server would, exit 1)
// anything else: "<cmd>: not found" on stderr and exit 127. `tar` alone runs
// for real, in the container's folder entered with chroot: Debian's
// busybox-static, plus GNU tar and its libraries for the image "gnutar";
// the image "eviltar" has a tar that prints a hostile archive (a symlink,
// `../x`, an absolute name) made with Python's tarfile, and "noisytar" one
// that writes 2 MiB of complaints and exits 2. Frames are one
// channel byte and data: 0 stdin, 1 stdout, 2 stderr, 3 the closing Status,
// and (v5 only) 255 + channel when that side is closed.
//
// It also keeps a pod's ephemeralcontainers subresource (PUT of the whole
// pod; only spec.ephemeralContainers is taken), reporting each new debug
// container's status by its image: "crash" terminated (Error, exit 1),
// "nopull" waiting on ErrImagePull, "silent" no status at all, anything
// else running.
//
// Admin: POST /__admin/streams {"protocols": [...]} limits what exec
// accepts (a server that only speaks v4, say); reset restores both. POST
// /__admin/container-root {namespace, pod, container} answers {path}, the
// container's folder (made at first use).
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readFileSync, rmSync, symlinkSync } from 'node:fs';
import { STATUS_CODES } from 'node:http';
import { dirname, join } from 'node:path';
import { WebSocketServer } from 'ws';
import { portForwards } from './portforward.mjs';

const V5 = 'v5.channel.k8s.io';
const V4 = 'v4.channel.k8s.io';
const CHUNK = 32 << 10;

export function attachStreams(server, { userOf, pod, log, status, dir }) {
  let protocols = [V5, V4];
  const forwards = portForwards({ pod });
  const rootOf = (ns, name, container) => {
    const p0 = pod(ns, name);
    const image = [...(p0?.spec?.containers || []), ...(p0?.spec?.ephemeralContainers || [])].find((c) => c.name === container)?.image || '';
    return containerRoot(join(dir, 'roots', ns, name, container), image);
  };
  const wss = new WebSocketServer({ noServer: true, maxPayload: 16 << 20, handleProtocols: (offered) => protocols.find((p) => offered.has(p)) ?? false });
  const refuse = (socket, out) => {
    const b = JSON.stringify(out.body);
    socket.end(`HTTP/1.1 ${out.code} ${STATUS_CODES[out.code]}\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(b)}\r\nConnection: close\r\n\r\n${b}`);
  };

  server.on('upgrade', (req, socket, head) => {
    const url = new URL(req.url, 'https://x');
    const q = url.searchParams;
    const user = userOf(req);
    const entry = log({ method: req.method, path: url.pathname, query: url.search.slice(1), user, headers: req.headers, body: '', status: 0 });
    const done = (out) => { entry.status = out.code; refuse(socket, out); };
    if (!user) return done(status(401, 'Unauthorized', 'Unauthorized'));
    if (forwards.upgrade(req, socket, head, url, (out) => (out ? done(out) : (entry.status = 101)), status)) return;
    const m = url.pathname.match(/^\/api\/v1\/namespaces\/([^/]+)\/pods\/([^/]+)\/(exec|attach)$/);
    if (!m) return done(status(404, 'NotFound', 'the server could not find the requested resource'));
    const [, ns, name, sub] = m.map(decodeURIComponent);
    const p0 = pod(ns, name);
    if (!p0) return done(status(404, 'NotFound', `pods "${name}" not found`, { name, kind: 'pods' }));
    const container = q.get('container') || p0.spec?.containers?.[0]?.name;
    const names = [...(p0.spec?.containers || []), ...(p0.spec?.ephemeralContainers || [])].map((c) => c.name);
    if (!names.includes(container)) return done(status(400, 'BadRequest', `container ${container} is not valid for pod ${name}`));
    const phase = p0.status?.phase;
    if (phase === 'Succeeded' || phase === 'Failed') return done(status(400, 'BadRequest', `cannot exec into a container in a completed pod; current phase is ${phase}`));
    if (sub !== 'exec') return done(status(400, 'BadRequest', 'attach is not served by this fake'));
    const command = q.getAll('command');
    if (!command.length) return done(status(400, 'BadRequest', 'you must specify at least 1 command'));
    const offered = (req.headers['sec-websocket-protocol'] || '').split(',').map((s) => s.trim());
    if (!protocols.some((p) => offered.includes(p))) return done(status(400, 'BadRequest', `unable to upgrade: no supported protocol in ${JSON.stringify(offered)}`));
    entry.status = 101;
    wss.handleUpgrade(req, socket, head, (ws) => runExec(ws, command, { root: () => rootOf(ns, name, container), evil: () => evilArchive(dir), stdin: flag(q, 'stdin'), stdout: flag(q, 'stdout'), stderr: flag(q, 'stderr'), tty: flag(q, 'tty') }));
  });

  return {
    reset() { protocols = [V5, V4]; forwards.reset(); rmSync(join(dir, 'roots'), { recursive: true, force: true }); },
    admin(path, body) {
      if (path === '/container-root') return { path: rootOf(body.namespace, body.pod, body.container).path };
      protocols = body.protocols || [V5, V4];
      return {};
    },
  };
}

// A query flag as the API server's strconv.ParseBool reads it ("True" from
// python3-kubernetes, "true" from client-go).
const flag = (q, k) => ['1', 't', 'T', 'true', 'TRUE', 'True'].includes(q.get(k));

export function updateEphemeral(cur, body, status, store) {
  if (!cur) return status(404, 'NotFound', 'pods not found');
  let o;
  try { o = JSON.parse(body); } catch (e) { return status(400, 'BadRequest', `json: ${e.message}`); }
  const name = cur.metadata.name;
  if (o?.metadata?.resourceVersion && o.metadata.resourceVersion !== cur.metadata.resourceVersion) return status(409, 'Conflict', `Operation cannot be fulfilled on pods "${name}": the object has been modified; please apply your changes to the latest version and try again`, { name, kind: 'pods' });
  const had = new Set((cur.spec?.ephemeralContainers || []).map((c) => c.name));
  const wanted = o?.spec?.ephemeralContainers || [];
  for (const c of had) if (!wanted.some((w) => w.name === c)) return status(422, 'Invalid', `Pod "${name}" is invalid: spec.ephemeralContainers: Forbidden: existing ephemeral containers "${c}" may not be removed`);
  const next = structuredClone(cur);
  next.spec.ephemeralContainers = wanted;
  const statuses = next.status?.ephemeralContainerStatuses || [];
  const at = new Date().toISOString().replace(/\.\d+Z$/, 'Z');
  for (const c of wanted) {
    if (had.has(c.name) || c.image === 'silent') continue;
    const state = c.image === 'crash' ? { terminated: { exitCode: 1, reason: 'Error', startedAt: at, finishedAt: at } }
      : c.image === 'nopull' ? { waiting: { reason: 'ErrImagePull', message: `failed to pull image "${c.image}": not found` } }
        : { running: { startedAt: at } };
    statuses.push({ name: c.name, image: c.image, imageID: '', ready: false, restartCount: 0, state });
  }
  next.status = { ...next.status, ephemeralContainerStatuses: statuses };
  store(next);
  return { code: 200, body: next };
}

// A container's folder: busybox (and GNU tar for "gnutar") under bin/.
function containerRoot(path, image) {
  if (!existsSync(join(path, 'bin'))) {
    mkdirSync(join(path, 'bin'), { recursive: true });
    mkdirSync(join(path, 'tmp'), { recursive: true });
    copyFileSync('/bin/busybox', join(path, 'bin/busybox'));
    for (const n of ['sh', 'cat', 'ls']) symlinkSync('busybox', join(path, 'bin', n));
    if (image === 'gnutar') {
      copyFileSync('/bin/tar', join(path, 'bin/tar'));
      const libs = execFileSync('ldd', ['/bin/tar']).toString().matchAll(/(\/\S+\.so[.\d]*)/g);
      for (const [lib] of libs) { mkdirSync(join(path, dirname(lib)), { recursive: true }); copyFileSync(lib, join(path, lib)); }
    } else symlinkSync('busybox', join(path, 'bin/tar'));
  }
  return { path, tar: image === 'gnutar' ? ['/bin/tar'] : ['/bin/busybox', 'tar'], evil: image === 'eviltar', noisy: image === 'noisytar' };
}

// The archive the "eviltar" image's tar prints, whatever it is asked.
function evilArchive(dir) {
  const p = join(dir, 'evil.tar');
  if (!existsSync(p)) {
    execFileSync('python3', ['-c', `
import io, tarfile, sys
t = tarfile.open(sys.argv[1], "w", format=tarfile.USTAR_FORMAT)
def add(name, data=b"", kind=tarfile.REGTYPE, link=""):
    i = tarfile.TarInfo(name); i.type = kind; i.linkname = link; i.size = len(data); i.mode = 0o644
    t.addfile(i, io.BytesIO(data) if data else None)
add("ok.txt", b"fine\\n")
add("link", kind=tarfile.SYMTYPE, link="/etc/passwd")
add("/abs/name.txt", b"absolute\\n")
add("../x", b"escape\\n")
add("after.txt", b"never\\n")
t.close()`, p]);
  }
  return p;
}

// One exec session: the command's output on its channels, then the Status.
function runExec(ws, command, opts) {
  const v5 = ws.protocol === V5;
  const stdin = { chunks: [], ended: !opts.stdin, wake: null };
  let gone = false;
  // One message on the wire at a time, so each goes out in TLS records of
  // its own, as a kubelet's output spread over time does (python3-kubernetes
  // polls the socket and misses messages that share a record).
  const queue = [];
  let writing = false;
  let closing = false;
  const pump = () => {
    if (writing || gone) return;
    if (!queue.length) { if (closing) ws.close(1000); return; }
    writing = true;
    ws.send(queue.shift(), () => { writing = false; pump(); });
  };
  const out = (buf) => { queue.push(buf); pump(); };
  const finish = (buf) => { out(buf); closing = true; pump(); };
  ws.on('message', (data, binary) => {
    if (!binary || !data.length) return;
    const ch = data[0];
    if (ch === 0) stdin.chunks.push(data.subarray(1));
    else if (ch === 255 && v5 && data[1] === 0) stdin.ended = true;
    stdin.wake?.();
  });
  ws.on('close', () => { gone = true; stdin.ended = true; stdin.wake?.(); });
  const send = (ch, buf) => {
    if (gone || !buf.length) return;
    if (opts.tty) { ch = 1; buf = Buffer.from(buf.toString('latin1').replace(/\r?\n/g, '\r\n'), 'latin1'); }
    if ((ch === 1 && !opts.stdout) || (ch === 2 && !opts.stderr)) return;
    for (let i = 0; i < buf.length; i += CHUNK) out(Buffer.concat([Buffer.from([ch]), buf.subarray(i, i + CHUNK)]));
  };
  const nextStdin = () => new Promise((resolve) => {
    const check = () => {
      if (stdin.chunks.length) { stdin.wake = null; resolve(stdin.chunks.shift()); } else if (stdin.ended) { stdin.wake = null; resolve(null); } else stdin.wake = check;
    };
    check();
  });
  const io = { send, nextStdin, gone: () => gone };
  (async () => {
    let code = 0;
    if (command[0] === 'tar') code = await runTar(command.slice(1), opts, io);
    else for (const argv of script(command)) {
      const r = await runOne(argv, io);
      if (typeof r === 'object') { code = r.exit; break; }
      code = r;
      if (gone) return;
    }
    if (gone) return;
    // A kubelet's Status trails the output by a moment; sent at once after
    // it, kubectl 1.29 now and then printed none of the output (seen on a
    // loaded machine, and once more with a 50 ms pause under a sanitizer
    // run's load).
    await new Promise((r) => setTimeout(r, 200));
    if (gone) return;
    const st = code === 0
      ? { metadata: {}, status: 'Success' }
      : { metadata: {}, status: 'Failure', message: `command terminated with non-zero exit code: error executing command [${command.join(' ')}], exit code ${code}`, reason: 'NonZeroExitCode', details: { causes: [{ reason: 'ExitCode', message: String(code) }] } };
    finish(Buffer.concat([Buffer.from([3]), Buffer.from(JSON.stringify(st))]));
  })().catch((e) => {
    // A fault of the fake itself ends this session, not the server.
    if (gone) return;
    finish(Buffer.concat([Buffer.from([3]), Buffer.from(JSON.stringify({ metadata: {}, status: 'Failure', reason: 'InternalError', message: `fake: ${e.message}` }))]));
  });
}

// The container's tar, chrooted into its folder, with the session's
// standard input and its end.
async function runTar(args, opts, io) {
  const root = opts.root();
  if (root.evil) { io.send(1, readFileSync(opts.evil())); return 0; }
  if (root.noisy) { io.send(2, Buffer.alloc(2 << 20, 'e')); return 2; }
  const child = spawn('chroot', [root.path, ...root.tar, ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
  child.stdout.on('data', (d) => io.send(1, d));
  child.stderr.on('data', (d) => io.send(2, d));
  child.stdin.on('error', () => {});
  const exited = new Promise((resolve) => child.on('close', (code, signal) => resolve(code ?? (signal ? 128 + 9 : 1))));
  (async () => {
    for (let c; (c = await io.nextStdin()) !== null;) if (!child.stdin.write(c)) await new Promise((r) => child.stdin.once('drain', r));
    child.stdin.end();
  })();
  const watch = setInterval(() => { if (io.gone()) child.kill('SIGKILL'); }, 100);
  const code = await exited;
  clearInterval(watch);
  return code;
}

// The simple commands of a command line: `sh -c` splits its script on ";".
function script(command) {
  if ((command[0] === 'sh' || command[0] === '/bin/sh') && command[1] === '-c') {
    return (command[2] || '').split(';').map((s) => words(s)).filter((w) => w.length);
  }
  return [command];
}
function words(s) {
  const out = [];
  for (const m of s.matchAll(/'([^']*)'|"([^"]*)"|(\S+)/g)) out.push(m[1] ?? m[2] ?? m[3]);
  return out;
}

// Runs one simple command: its exit code, or {exit} to end the script.
async function runOne(argv, io) {
  const [cmd, ...args] = argv;
  switch (cmd) {
    case 'echo': {
      let toErr = false;
      if (args.at(-1) === '>&2') { toErr = true; args.pop(); }
      const n = args[0] === '-n';
      io.send(toErr ? 2 : 1, Buffer.from(args.slice(n ? 1 : 0).join(' ') + (n ? '' : '\n')));
      return 0;
    }
    case 'cat':
      for (let c; (c = await io.nextStdin()) !== null;) io.send(1, c);
      return 0;
    case 'exit': return { exit: Number(args[0]) || 0 };
    case 'true': return 0;
    case 'false': return 1;
    case 'sleep': {
      const until = Date.now() + Number(args[0]) * 1000;
      while (!io.gone() && Date.now() < until) await new Promise((r) => setTimeout(r, Math.min(50, until - Date.now())));
      return 0;
    }
    case 'psql': {
      let db = '';
      const statements = [];
      for (let i = 0; i < args.length; i++) {
        if (args[i] === '-d') db = args[++i];
        else if (args[i] === '-c') statements.push(args[++i]);
      }
      for (const sql of statements) {
        if (/\bmissing\b/.test(sql)) { io.send(2, Buffer.from('ERROR:  relation "missing" does not exist\n')); return { exit: 1 }; }
        io.send(1, Buffer.from(`${db}: ${sql}\n`));
      }
      return 0;
    }
    case 'head': {
      const m = args[0] === '-c' && args[2] === '/dev/zero' && /^(\d+)([KM]?)$/.exec(args[1]);
      if (!m) break;
      let left = Number(m[1]) * (m[2] === 'M' ? 1 << 20 : m[2] === 'K' ? 1 << 10 : 1);
      const zeros = Buffer.alloc(CHUNK);
      while (left > 0 && !io.gone()) { const n = Math.min(left, CHUNK); io.send(1, zeros.subarray(0, n)); left -= n; await new Promise((r) => setImmediate(r)); }
      return 0;
    }
  }
  io.send(2, Buffer.from(`sh: ${cmd}: not found\n`));
  return 127;
}
