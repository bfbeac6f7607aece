"""HTTPS server of artifact downloads for the download-cache tests.

Usage: download_server.py CERT KEY BODY_FILE. Serves on two ports of
127.0.0.1 and prints "PORTS <a> <b>" once both listen.
"""
import http.server
import ssl
import sys
import threading

cert, key, body_file = sys.argv[1:4]
with open(body_file, "rb") as f:
    BODY = f.read()
ports = []


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def send(self, code, body=b"", location=None):
        self.send_response(code)
        if location:
            self.send_header("Location", location)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        a, b = ports
        p = self.path
        if p == "/exe":
            self.send(200, BODY)
        elif p == "/long":
            self.send(200, BODY + b"x")
        elif p == "/short":
            self.send(200, BODY[:-1])
        elif p == "/wrong":
            self.send(200, bytes(len(BODY)))
        elif p == "/other-host":
            self.send(302, location="https://localhost:%d/exe" % a)
        elif p == "/plain-http":
            self.send(302, location="http://127.0.0.1:%d/exe" % a)
        elif p == "/other-port":
            self.send(302, location="https://127.0.0.1:%d/exe" % b)
        elif p.startswith("/chain/"):
            n = int(p[len("/chain/"):])
            if n == 0:
                self.send(200, BODY)
            else:
                self.send(302, location="/chain/%d" % (n - 1))
        else:
            self.send(404, b"missing")


ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
servers = []
for _ in range(2):
    s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    s.socket = ctx.wrap_socket(s.socket, server_side=True)
    ports.append(s.server_address[1])
    servers.append(s)
for s in servers[1:]:
    threading.Thread(target=s.serve_forever, daemon=True).start()
print("PORTS %d %d" % tuple(ports), flush=True)
servers[0].serve_forever()
