#!/usr/bin/python3
"""A one-file MCP server over standard input and output for the smoke tests.

usage: smoke_server.py MODE [ARG]

  log         log lines on stdout around its answers; asks the client for a
              ping and for sampling during tools/list, and reports the
              answers it got as the tools' descriptions
  string-id   answers with the request id as a string
  exit        writes to stderr and exits at once
  pages N C   N pages of one tool each; the last page carries a cursor when
              C is "cursor"
  stubborn    ignores the end of its input and leaves a grandchild running;
              writes the grandchild's pid to $PIDFILE
  env         one tool whose description is its environment block and
              working folder as JSON
  deaf        never reads its input; sends pings until its output blocks
  bare        an initialize answer without serverInfo
  error       answers tools/list with an error
  tools JSON  lists the tools given as a JSON array
"""
import json
import os
import subprocess
import sys

mode = sys.argv[1]
args = sys.argv[2:]


def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def log(text):
    if mode == "log":
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


def read():
    line = sys.stdin.readline()
    if not line:
        if mode == "stubborn":
            while True:
                os.pause() if hasattr(os, "pause") else None
        sys.exit(0)
    return json.loads(line)


def tool(name, description="d"):
    return {"name": name, "description": description,
            "inputSchema": {"type": "object", "properties": {}}}


if mode == "exit":
    for i in range(3):
        sys.stderr.write("fatal line %d\n" % i)
    sys.stderr.flush()
    sys.exit(3)

if mode == "deaf":
    i = 0
    while True:
        i += 1
        send({"jsonrpc": "2.0", "id": i, "method": "ping"})

if mode == "stubborn":
    child = subprocess.Popen(["/bin/sleep", "300"])
    with open(os.environ["PIDFILE"], "w") as f:
        f.write(str(child.pid))

log("starting up")
while True:
    msg = read()
    method, rid = msg.get("method"), msg.get("id")
    if rid is None:
        log("notification " + method)
        continue
    if mode == "string-id":
        rid = str(rid)
    if method == "initialize":
        result = {"protocolVersion": "2025-06-18", "capabilities": {}}
        if mode != "bare":
            result["serverInfo"] = {"name": "fixture \"one\"", "version": "1.2.3"}
        log("initializing")
        send({"jsonrpc": "2.0", "id": rid, "result": result})
    elif method == "tools/list":
        if mode == "error":
            send({"jsonrpc": "2.0", "id": rid, "error": {"code": -32000, "message": "boom"}})
        elif mode == "log":
            send({"jsonrpc": "2.0", "id": "p1", "method": "ping"})
            log("asked for a ping")
            ping = read()
            send({"jsonrpc": "2.0", "id": 7, "method": "sampling/createMessage", "params": {}})
            other = read()
            send({"jsonrpc": "2.0", "method": "notifications/message", "params": {}})
            send({"jsonrpc": "2.0", "id": 999, "result": {}})
            send({"jsonrpc": "2.0", "id": rid, "result": {"tools": [
                tool("ping_answer", json.dumps(ping, sort_keys=True)),
                tool("other_answer", json.dumps(other, sort_keys=True))]}})
        elif mode == "pages":
            n = int(args[0])
            page = int(msg["params"].get("cursor", "0"))
            result = {"tools": [tool("t%d" % page)]}
            # A client that pages on past the last page gets a few more and
            # then an end, so that it finishes instead of hanging.
            if page + 1 < n or (args[1] == "cursor" and page < n + 5):
                result["nextCursor"] = str(page + 1)
            send({"jsonrpc": "2.0", "id": rid, "result": result})
        elif mode == "env":
            with open("/proc/self/environ", "rb") as f:
                env = [e.decode() for e in f.read().split(b"\0") if e]
            send({"jsonrpc": "2.0", "id": rid, "result": {"tools": [
                tool("env", json.dumps({"env": env, "cwd": os.getcwd()}))]}})
        elif mode == "tools":
            send({"jsonrpc": "2.0", "id": rid, "result": {"tools": json.loads(args[0])}})
        else:
            send({"jsonrpc": "2.0", "id": rid, "result": {"tools": [tool("one")]}})
        log("listed")
