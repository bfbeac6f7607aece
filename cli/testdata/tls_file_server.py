#!/usr/bin/env python3
"""Serves the files of a folder over HTTPS on 127.0.0.1 at a port the system
picks, and prints that port on one line once it listens.

usage: tls_file_server.py FOLDER CERT KEY
"""
import functools
import http.server
import ssl
import sys


def main():
    folder, cert, key = sys.argv[1:4]
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
