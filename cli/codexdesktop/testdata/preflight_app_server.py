#!/usr/bin/env python3
# A stand-in for the app-server of Codex Desktop's CLI: records how it was
# started and what it was sent, answers with the lines of $FAKE_ANSWERS,
# writes $FAKE_STDERR to standard error, and with FAKE_HANG set then creates
# the file it names and waits.
import json
import os
import sys
import time

requests = [sys.stdin.readline() for _ in range(4)]
record = os.environ.get("FAKE_RECORD")
if record:
    with open(record, "w") as f:
        json.dump({
            "pid": os.getpid(),
            "argv": sys.argv[1:],
            "codex_home": [e.decode() for e in open("/proc/self/environ", "rb").read().split(b"\0")
                           if e.startswith(b"CODEX_HOME")],
            "requests": requests,
        }, f)
with open(os.environ["FAKE_ANSWERS"]) as f:
    sys.stdout.write(f.read())
sys.stdout.flush()
sys.stderr.write(os.environ.get("FAKE_STDERR", ""))
sys.stderr.flush()
if os.environ.get("FAKE_HANG"):
    open(os.environ["FAKE_HANG"], "w").close()
    time.sleep(3600)
