#!/usr/bin/env python3
"""Drives the application's CLI as Codex Desktop does for one session.

codex_app_session.py <cli> <workspace> <model>: starts the app-server as
the application does,
initializes, starts a thread in <workspace>, lists the MCP servers' status,
runs one turn asking for <model> and waits for it to complete, then closes
the input. Every line the app-server wrote is printed as it came; the
script's own verdicts are printed as "session <word> <json>".
"""
import json
import queue
import subprocess
import sys
import threading
import time

cli, workspace, model = sys.argv[1:4]
# The invocation Codex Desktop uses for its app-server.
proc = subprocess.Popen([cli, "-c", "features.code_mode_host=true", "app-server",
                         "--analytics-default-enabled"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                        stderr=subprocess.DEVNULL, text=True, bufsize=1)
lines = queue.Queue()


def pump():
    for line in proc.stdout:
        lines.put(line.rstrip("\n"))
    lines.put(None)


threading.Thread(target=pump, daemon=True).start()


def send(obj):
    proc.stdin.write(json.dumps(obj) + "\n")
    proc.stdin.flush()


def await_message(match, limit=60):
    end = time.time() + limit
    while time.time() < end:
        try:
            line = lines.get(timeout=max(0.1, end - time.time()))
        except queue.Empty:
            break
        if line is None:
            break
        print(line, flush=True)
        try:
            msg = json.loads(line)
        except ValueError:
            continue
        if match(msg):
            return msg
    return None


def answer(i):
    return await_message(lambda m: m.get("id") == i and "method" not in m)


def verdict(word, value):
    print("session %s %s" % (word, json.dumps(value)), flush=True)


send({"id": 1, "method": "initialize",
      "params": {"clientInfo": {"name": "codex_desktop", "title": "Codex Desktop", "version": "26.1"}}})
verdict("initialize", answer(1))
send({"method": "initialized"})
send({"id": 2, "method": "thread/start", "params": {"cwd": workspace}})
started = answer(2)
verdict("thread", started)
thread = ((started or {}).get("result") or {}).get("thread", {}).get("id")
status = None
for attempt in range(50):
    send({"id": 100 + attempt, "method": "mcpServerStatus/list", "params": {}})
    status = answer(100 + attempt)
    data = ((status or {}).get("result") or {}).get("data") or []
    if any(s.get("name") == "kestrova" for s in data):
        break
    time.sleep(0.2)
verdict("mcp", status)
if thread:
    send({"id": 3, "method": "turn/start",
          "params": {"threadId": thread, "model": model,
                     "input": [{"type": "text", "text": "hello from the stand-in"}]}})
    verdict("turn", answer(3))
    verdict("completed", await_message(lambda m: m.get("method") == "turn/completed"))
proc.stdin.close()
try:
    proc.wait(timeout=20)
except subprocess.TimeoutExpired:
    proc.kill()
verdict("exit", proc.wait())
