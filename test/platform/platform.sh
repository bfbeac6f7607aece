#!/usr/bin/env bash
# Starts and stops the fake platform for shell-driven tests.
#
#   eval "$(test/platform/platform.sh start /tmp/state)"   # exports PLATFORM_* variables
#   curl --cacert "$PLATFORM_CA" "https://acme.$PLATFORM_MCP_DOMAIN/api/policy/health"
#   test/platform/platform.sh stop /tmp/state
#
# start waits (up to 30 s) for ready.json and prints export lines; curl
# resolves every *.localhost name to the loopback address by itself.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cmd="${1:-}"
state="${2:-}"
if [[ -z "$cmd" || -z "$state" ]]; then
  echo "usage: $0 start|stop <state-dir>" >&2
  exit 2
fi

case "$cmd" in
  start)
    mkdir -p "$state"
    rm -f "$state/ready.json"
    node "$here/server.mjs" --state "$state" >"$state/server.out" 2>"$state/server.err" &
    pid=$!
    echo "$pid" >"$state/server.pid"
    for _ in $(seq 300); do
      [[ -f "$state/ready.json" ]] && break
      if ! kill -0 "$pid" 2>/dev/null; then
        echo "fake platform exited before it was ready:" >&2
        cat "$state/server.err" >&2
        exit 1
      fi
      sleep 0.1
    done
    if [[ ! -f "$state/ready.json" ]]; then
      echo "fake platform not ready after 30s" >&2
      kill "$pid" 2>/dev/null || true
      exit 1
    fi
    node -e '
      const r = require(process.argv[1]);
      const q = (s) => "\x27" + String(s).replace(/\x27/g, "\x27\\\x27\x27") + "\x27";
      const v = {
        PLATFORM_PID: r.pid, PLATFORM_PORT: r.port, PLATFORM_CA: r.ca_file,
        PLATFORM_POLICY_PUBKEY: r.policy_public_key_file, PLATFORM_POLICY_PUBKEY_RAW: r.policy_public_key_raw,
        PLATFORM_POLICY_KEY_ID: r.policy_key_id, PLATFORM_ADMIN_TOKEN: r.admin_token,
        PLATFORM_MCP_DOMAIN: r.mcp_domain, PLATFORM_REALM_URL: r.realm_url, PLATFORM_API_URL: r.api_url,
        PLATFORM_RELEASES_URL: r.releases_url, PLATFORM_REQUEST_LOG: r.request_log,
      };
      for (const [k, x] of Object.entries(v)) console.log(`export ${k}=${q(x)}`);
    ' "$state/ready.json"
    ;;
  stop)
    if [[ -f "$state/server.pid" ]]; then
      pid="$(cat "$state/server.pid")"
      if kill "$pid" 2>/dev/null; then
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$pid" 2>/dev/null || true
      fi
      rm -f "$state/server.pid"
    fi
    ;;
  *)
    echo "usage: $0 start|stop <state-dir>" >&2
    exit 2
    ;;
esac
