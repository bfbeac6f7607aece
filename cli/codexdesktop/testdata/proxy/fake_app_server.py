# A stand-in app-server speaking newline-delimited JSON-RPC on its standard
# streams, for the proxy's supervision tests. The mode is the first argument:
#   echo        answer every request; at the end of input, one more line after
#               a pause, then exit 0
#   exit-early  one line, then exit 3 without reading
#   tail        answer as echo, and end the output without a line feed
#   hang        answer as echo and ignore the end of input
# "--pid FILE" first writes the process id to FILE.
import json
import os
import sys
import time

args = sys.argv[1:]
if args[:1] == ["--pid"]:
    with open(args[1], "w") as f:
        f.write(str(os.getpid()))
    args = args[2:]
mode = args[0] if args else "echo"
out = sys.stdout

def send(obj, end="\n"):
    out.write(json.dumps(obj, separators=(",", ":")) + end)
    out.flush()

if mode == "exit-early":
    send({"method": "early"})
    sys.exit(3)

for line in sys.stdin:
    msg = json.loads(line)
    sys.stderr.write("got " + msg.get("method", "?") + "\n")
    sys.stderr.flush()
    if "id" not in msg:
        continue
    if msg.get("method") == "model/list":
        send({"id": msg["id"], "result": {"data": [
            {"id": "gpt-5.5", "model": "gpt-5.5"},
            {"id": "other", "model": "other"},
            {"id": "fast", "model": "fast"}]}})
    else:
        send({"id": msg["id"], "result": {"method": msg.get("method")}})

if mode == "hang":
    while True:
        time.sleep(1)
time.sleep(0.2)
send({"method": "late"})
if mode == "tail":
    out.write("partial")
    out.flush()
