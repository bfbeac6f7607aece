"""Opens a sealed store with Python's AESGCM and checks what the system
promises about its plaintext. Prints "ok <n>" (n records) or fails.

usage: check_sealed.py KEYFILE STORE sessions [--ordered]
"""
import json
import re
import sys
import time

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

key = open(sys.argv[1], "rb").read()
data = open(sys.argv[2], "rb").read()
kind = sys.argv[3]
ordered = "--ordered" in sys.argv[4:]
plain = AESGCM(key).decrypt(data[:12], data[12:], None)
text = plain.decode("utf-8")
obj = json.loads(text)
# Compact: exactly what a compact writer makes of the same members in the same order.
assert text == json.dumps(obj, separators=(",", ":"), ensure_ascii=False), text
assert obj["schema_version"] == 1, obj["schema_version"]
now = time.time()


def seconds(t):
    assert isinstance(t, int), t
    assert abs(t - now) < 86400, "not Unix seconds: %r" % t


if kind == "sessions":
    keys = ["id", "parent_id", "workspace", "slug", "title", "agent", "version", "cost",
            "tokens_input", "tokens_output", "tokens_reasoning", "tokens_cache_read",
            "tokens_cache_write", "metadata_json", "time_created", "time_updated",
            "time_compacting", "time_archived"]
    prev = None
    for s in obj["sessions"]:
        got = list(s.keys())
        assert got == [k for k in keys if k in s], got
        sid = s["id"]
        assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", sid), sid
        ms = int(sid.replace("-", "")[:12], 16)
        assert s["time_created"] * 1000 <= ms < (s["time_created"] + 1) * 1000, (sid, s["time_created"])
        hexid = sid.replace("-", "")
        assert re.fullmatch(r"[0-9a-f]{6}(-[a-z0-9]+)*", s["slug"]), s["slug"]
        assert s["slug"].startswith(hexid[:6]), s["slug"]
        assert len(s["slug"]) <= 6 + 1 + 40, s["slug"]
        seconds(s["time_created"])
        seconds(s["time_updated"])
        if ordered and prev is not None:
            assert sid > prev, (prev, sid)
        prev = sid
    print("ok", len(obj["sessions"]), end="")
else:
    sys.exit("unknown kind " + kind)
