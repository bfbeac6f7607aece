// The fake API server's pod "portforward" over WebSocket, as a kubelet
// serves it: `ports=` (repeated or comma-separated) names the pod's ports;
// port i gets data channel 2i and error channel 2i+1, each opened by the
// port number in two bytes, little-endian. Behind each container port that
// a pod declares runs a small HTTP server of the fake's own, answering
// "hello from <ns>/<pod> port <n>\n" (the path "/big/N" answers N bytes); a
// port the pod does not declare gets the kubelet's refusal on its error
// channel. A session whose pod is deleted (or replaced) is closed, as the
// kubelet drops it.
import { createServer as createHTTP } from 'node:http';
import { connect } from 'node:net';
import { WebSocketServer } from 'ws';

const PROTOCOLS = ['v4.channel.k8s.io', 'channel.k8s.io'];

export function portForwards({ pod }) {
  const backends = new Map(); // "uid/port" -> Promise<port on 127.0.0.1>
  const sessions = new Set(); // { ws, ns, name, uid }
  const wss = new WebSocketServer({ noServer: true, maxPayload: 16 << 20, handleProtocols: (offered) => PROTOCOLS.find((p) => offered.has(p)) ?? false });

  const backend = (ns, name, uid, port) => {
    const k = `${uid}/${port}`;
    if (!backends.has(k)) {
      backends.set(k, new Promise((resolve) => {
        const srv = createHTTP((req, res) => {
          const big = /^\/big\/(\d+)$/.exec(req.url);
          if (big) { res.writeHead(200, { 'Content-Type': 'application/octet-stream' }); return res.end(Buffer.alloc(Number(big[1]), 'x')); }
          res.writeHead(200, { 'Content-Type': 'text/plain' });
          res.end(`hello from ${ns}/${name} port ${port}\n`);
        });
        srv.keepAliveTimeout = 500;
        srv.listen(0, '127.0.0.1', () => resolve({ srv, port: srv.address().port }));
        srv.unref();
      }));
    }
    return backends.get(k);
  };

  const sweep = setInterval(() => {
    for (const s of sessions) {
      const cur = pod(s.ns, s.name);
      if (!cur || cur.metadata.uid !== s.uid) { sessions.delete(s); s.ws.terminate(); }
    }
  }, 100);
  sweep.unref();

  return {
    // Takes the upgrade when it is a portforward request; false otherwise.
    upgrade(req, socket, head, url, done, status) {
      const m = url.pathname.match(/^\/api\/v1\/namespaces\/([^/]+)\/pods\/([^/]+)\/portforward$/);
      if (!m) return false;
      const [, ns, name] = m.map(decodeURIComponent);
      const p0 = pod(ns, name);
      if (!p0) { done(status(404, 'NotFound', `pods "${name}" not found`, { name, kind: 'pods' })); return true; }
      if (p0.status?.phase !== 'Running') { done(status(400, 'BadRequest', `pod ${name} is not running`)); return true; }
      const ports = [];
      for (const v of url.searchParams.getAll('ports')) {
        for (const s of v.split(',')) {
          const n = Number(s);
          if (!/^\d+$/.test(s) || n < 1 || n > 65535) { done(status(400, 'BadRequest', `invalid port "${s}"`)); return true; }
          ports.push(n);
        }
      }
      if (!ports.length) { done(status(400, 'BadRequest', 'query parameter "port" is required')); return true; }
      const offered = (req.headers['sec-websocket-protocol'] || '').split(',').map((s) => s.trim());
      if (!PROTOCOLS.some((p) => offered.includes(p))) { done(status(400, 'BadRequest', `unable to upgrade: no supported protocol in ${JSON.stringify(offered)}`)); return true; }
      const declared = new Set((p0.spec?.containers || []).flatMap((c) => (c.ports || []).map((q) => q.containerPort)));
      const uid = p0.metadata.uid;
      done(null);
      wss.handleUpgrade(req, socket, head, (ws) => {
        const session = { ws, ns, name, uid };
        sessions.add(session);
        const conns = [];
        let open = ports.length;
        const ended = () => { if (--open === 0) ws.close(1000); };
        ports.forEach((port, i) => {
          const hdr = (ch) => Buffer.from([ch, port & 0xff, port >> 8]);
          ws.send(hdr(2 * i));
          ws.send(hdr(2 * i + 1));
          if (!declared.has(port)) {
            ws.send(Buffer.concat([Buffer.from([2 * i + 1]), Buffer.from(`error forwarding port ${port} to pod ${name}, uid ${uid}: failed to connect to localhost:${port} inside namespace: connection refused`)]));
            return ended();
          }
          const pending = [];
          conns[i] = { pending, sock: null };
          backend(ns, name, uid, port).then(({ port: local }) => {
            const sock = connect(local, '127.0.0.1');
            conns[i].sock = sock;
            for (const b of pending) sock.write(b);
            sock.on('data', (d) => { if (ws.readyState === ws.OPEN) ws.send(Buffer.concat([Buffer.from([2 * i]), d])); });
            sock.on('error', () => {});
            sock.on('close', ended);
          });
        });
        ws.on('message', (data, binary) => {
          if (!binary || data.length < 1) return;
          const ch = data[0];
          if (ch % 2 || !conns[ch / 2]) return;
          const c = conns[ch / 2];
          const body = data.subarray(1);
          if (c.sock) c.sock.write(body); else c.pending.push(body);
        });
        ws.on('close', () => { sessions.delete(session); for (const c of conns) c?.sock?.destroy(); });
        ws.on('error', () => {});
      });
      return true;
    },
    reset() { for (const s of sessions) s.ws.terminate(); sessions.clear(); },
  };
}
