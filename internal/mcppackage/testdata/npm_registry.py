"""A static npm registry on the loopback address for bun install.

usage: npm_registry.py DIR

Serves every DIR/*.tgz (an npm tarball, with package/package.json inside):
GET /<name> answers the package document built from the tarballs of that
name, GET /-/t/<file> the tarball. Prints "PORT <n>" once it listens.
"""
import base64
import hashlib
import http.server
import json
import os
import sys
import tarfile
import urllib.parse

root = sys.argv[1]
packages = {}
for f in sorted(os.listdir(root)):
    if not f.endswith(".tgz"):
        continue
    path = os.path.join(root, f)
    with tarfile.open(path) as t:
        meta = json.load(t.extractfile("package/package.json"))
    data = open(path, "rb").read()
    meta["dist"] = {
        "file": f,
        "shasum": hashlib.sha1(data).hexdigest(),
        "integrity": "sha512-" + base64.b64encode(hashlib.sha512(data).digest()).decode(),
    }
    packages.setdefault(meta["name"], {})[meta["version"]] = meta


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def send(self, code, body, kind):
        self.send_response(code)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = urllib.parse.unquote(self.path.split("?")[0])
        if path.startswith("/-/t/"):
            f = os.path.join(root, os.path.basename(path))
            if os.path.isfile(f):
                return self.send(200, open(f, "rb").read(), "application/octet-stream")
            return self.send(404, b"{}", "application/json")
        name = path.lstrip("/")
        versions = packages.get(name)
        if not versions:
            return self.send(404, b'{"error":"not found"}', "application/json")
        host = "http://127.0.0.1:%d" % self.server.server_address[1]
        doc = {"name": name, "dist-tags": {"latest": sorted(versions)[-1]}, "versions": {}}
        for v, meta in versions.items():
            m = dict(meta)
            m["dist"] = {
                "tarball": host + "/-/t/" + meta["dist"]["file"],
                "shasum": meta["dist"]["shasum"],
                "integrity": meta["dist"]["integrity"],
            }
            doc["versions"][v] = m
        self.send(200, json.dumps(doc).encode(), "application/json")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
