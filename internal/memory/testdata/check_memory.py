"""Opens memory.sealed with Python's AESGCM and checks its plaintext: compact
JSON, keys in their order, schema_version 1, times in Unix seconds. Prints
"ok <decisions> <project entries>" or fails.

usage: check_memory.py KEYFILE STORE
"""
import json
import re
import sys
import time

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

key = open(sys.argv[1], "rb").read()
data = open(sys.argv[2], "rb").read()
text = AESGCM(key).decrypt(data[:12], data[12:], None).decode("utf-8")
obj = json.loads(text)
assert text == json.dumps(obj, separators=(",", ":"), ensure_ascii=False), text
assert list(obj.keys()) == ["schema_version", "state", "project_md", "environment_md",
                            "corrections_md", "sessions", "decisions"], list(obj.keys())
assert obj["schema_version"] == 1
st = obj["state"]
assert st["enabled"] is True
now = time.time()
for k in ("last_recall", "last_save"):
    if k in st:
        assert isinstance(st[k], int) and abs(st[k] - now) < 86400, (k, st[k])
assert list(obj["sessions"].keys()) == sorted(obj["sessions"].keys())
for d in obj["decisions"] or []:
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)", d["timestamp"]), d
entries = [l for l in obj["project_md"].split("\n") if l.strip().startswith("- ") and " :: " in l]
print("ok", len(obj["decisions"] or []), len(entries), end="")
