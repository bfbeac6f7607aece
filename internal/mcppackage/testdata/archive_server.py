"""Serves release archives over HTTPS on loopback for the toolchain tests.

usage: archive_server.py ROOT CERT KEY

/files/NAME      the file ROOT/NAME
/redirect/NAME   302 to /files/NAME
/zeros/N         N zero bytes
anything else    404

Every request path is appended to ROOT/requests.log. Prints "PORT n" once
it listens.
"""
import http.server
import os
import ssl
import sys

root, cert, key = sys.argv[1:4]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(os.path.join(root, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        if self.path.startswith("/files/"):
            path = os.path.join(root, os.path.basename(self.path))
            if not os.path.isfile(path):
                self.send_error(404)
                return
            with open(path, "rb") as f:
                data = f.read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        elif self.path.startswith("/redirect/"):
            self.send_response(302)
            self.send_header("Location", "/files/" + os.path.basename(self.path))
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif self.path.startswith("/zeros/"):
            n = int(os.path.basename(self.path))
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            chunk = b"\0" * (1 << 20)
            try:
                while n > 0:
                    piece = chunk[: min(n, len(chunk))]
                    self.wfile.write(piece)
                    n -= len(piece)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass
        else:
            self.send_error(404)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
