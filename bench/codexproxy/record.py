# Records what the real Codex app-server (test/peers codex-0169) prints for the
# requests in testdata/requests.jsonl, offline, in a fresh Codex home:
#   python3 bench/codexproxy/record.py > bench/codexproxy/testdata/app_server_output.jsonl
import json
import os
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(os.path.dirname(here))
codex = os.path.join(root, "test/peers/node_modules/codex-0169/bin/codex.js")
with open(os.path.join(here, "testdata/requests.jsonl")) as f:
    requests = [line.strip() for line in f if line.strip()]
with tempfile.TemporaryDirectory() as home:
    env = {"PATH": os.environ["PATH"], "HOME": home, "CODEX_HOME": home}
    p = subprocess.Popen(["node", codex, "app-server"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, cwd=home)
    ids = set()
    for r in requests:
        msg = json.loads(r)
        p.stdin.write((r + "\n").encode())
        p.stdin.flush()
        if "id" in msg:
            ids.add(json.dumps(msg["id"]))
    out = b""
    deadline = time.time() + 60
    # Until every request is answered.
    while ids and time.time() < deadline:
        line = p.stdout.readline()
        if not line:
            break
        out += line
        m = json.loads(line)
        if "id" in m and "method" not in m:
            ids.discard(json.dumps(m["id"]))
    p.stdin.close()
    p.wait(timeout=30)
    sys.stdout.write(out.decode().replace(home, "/home/user"))
