// The fake API server's streaming subresources: a pod's "exec" over the
// WebSocket channel protocols (v5.channel.k8s.io, then v4), answered by a
// few scripted behaviours instead of a container runtime. Commands, as argv
// or as `sh -c "a; b"`:
//   echo [-n] WORDS [>&2]   cat (stdin to stdout until stdin ends)
//   exit N   true   false   sleep SECONDS   head -c N[K|M] /dev/zero
// anything else: "<cmd>: not found" on stderr and exit 127. Frames are one
// channel byte and data: 0 stdin, 1 stdout, 2 stderr, 3 the closing Status,
// and (v5 only) 255 + channel when that side is closed.
//
// Admin: POST /__admin/streams {"protocols": [...]} limits what exec
// accepts (a server that only speaks v4, say); reset restores both.
import { STATUS_CODES } from 'node:http';
import { WebSocketServer } from 'ws';

const V5 = 'v5.channel.k8s.io';
const V4 = 'v4.channel.k8s.io';
const CHUNK = 32 << 10;

export function attachStreams(server, { userOf, pod, log, status }) {
  let protocols = [V5, V4];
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
    wss.handleUpgrade(req, socket, head, (ws) => runExec(ws, command, { stdin: q.get('stdin') === 'true', stdout: q.get('stdout') === 'true', stderr: q.get('stderr') === 'true', tty: q.get('tty') === 'true' }));
  });

  return {
    reset() { protocols = [V5, V4]; },
    admin(body) { protocols = body.protocols || [V5, V4]; return {}; },
  };
}

// One exec session: the command's output on its channels, then the Status.
function runExec(ws, command, opts) {
  const v5 = ws.protocol === V5;
  const stdin = { chunks: [], ended: !opts.stdin, wake: null };
  let gone = false;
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
    for (let i = 0; i < buf.length; i += CHUNK) ws.send(Buffer.concat([Buffer.from([ch]), buf.subarray(i, i + CHUNK)]));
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
    for (const argv of script(command)) {
      const r = await runOne(argv, io);
      if (typeof r === 'object') { code = r.exit; break; }
      code = r;
      if (gone) return;
    }
    if (gone) return;
    const st = code === 0
      ? { metadata: {}, status: 'Success' }
      : { metadata: {}, status: 'Failure', message: `command terminated with non-zero exit code: error executing command [${command.join(' ')}], exit code ${code}`, reason: 'NonZeroExitCode', details: { causes: [{ reason: 'ExitCode', message: String(code) }] } };
    ws.send(Buffer.concat([Buffer.from([3]), Buffer.from(JSON.stringify(st))]));
    ws.close(1000);
  })();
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
