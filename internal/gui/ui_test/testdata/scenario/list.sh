# "kestrova list --json" of three servers, one of which will not start.
cat <<'JSON'
{"servers": [
  {"slug": "gh", "name": "GitHub", "kind": "remote", "tools": 3},
  {"slug": "lint", "name": "Linter <b>", "kind": "managed_local_mcp", "tools": 0,
   "local": {"state": "failed", "reason": "invalid", "detail": "manifest: unexpected end of JSON input"}},
  {"slug": "fs", "name": "Files", "kind": "embedded", "tools": 1}
]}
JSON
