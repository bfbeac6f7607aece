#!/usr/bin/env bash
# The serve benchmark: `kestrova serve` in front of server-everything beside
# server-everything called directly, with the same MCP SDK client, in one run.
#
#   bench/serve/run.sh                    # CALLS=4000 CONCURRENCY=32 COLD_RUNS=5
#   BASELINE_KESTROVA=<kestrova> bench/serve/run.sh   # an earlier build beside it
#
# Sets up, in a throwaway folder: the fake platform, a machine sign-in, a
# publisher key pinned by managed preferences, server-everything signed as
# the organisation's managed local MCP package and served from a loopback
# HTTPS download server, and a sync that fetches it; and the stand-in
# platform (standin_platform.cc) in front of the fake. Then bench.mjs
# measures, against the fake and against the stand-in.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BENCH_BUILD_DIR:-$root/build/test}"
jobs="${JOBS:-$(nproc)}"
everything="$root/test/peers/node_modules/@modelcontextprotocol/server-everything/dist/index.js"

kestrova="${KESTROVA_BIN:-}"
if [[ -z "$kestrova" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKESTROVA_TEST_SEAMS=ON >/dev/null
  cmake --build "$build" -j "$jobs" --target kestrova >/dev/null
  kestrova="$build/cmd/kestrova/kestrova"
fi
standin="${STANDIN_BIN:-}"
if [[ -z "$standin" ]]; then
  cmake --build "$build" -j "$jobs" --target bench_serve_standin >/dev/null
  standin="$build/bench/serve/bench_serve_standin"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/kestrova-bench.XXXXXX")"
dl_pid=""
standin_pid=""
cleanup() {
  local rc=$?
  [[ -n "$dl_pid" ]] && kill "$dl_pid" 2>/dev/null || true
  [[ -n "$standin_pid" ]] && kill "$standin_pid" 2>/dev/null || true
  "$root/test/platform/platform.sh" stop "$work/platform" || true
  [[ -n "${KEEP:-}" ]] && echo "kept $work" >&2 || rm -rf "$work"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

eval "$("$root/test/platform/platform.sh" start "$work/platform")"
export HOME="$work/home" KESTROVA_TEST_ROOT="$work/root"
mkdir -p "$HOME/.kestrova" "$work/pub"
printf 'environment = "local"\n' >"$HOME/.kestrova/config.toml"
export KESTROVA_TEST_PLATFORM_PORT="$PLATFORM_PORT"
unset KESTROVA_ENVIRONMENT KESTROVA_PRODUCT KESTROVA_API_URL KESTROVA_POLICY_URL \
  KESTROVA_CLIENT_ID KESTROVA_CLIENT_SECRET KESTROVA_GOVERNED_RUN KESTROVA_MASTER_KEY_FILE
pub="$work/pub"

# The package's download server, with a CA of its own beside the platform's.
(
  cd "$pub"
  openssl req -x509 -newkey ed25519 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=dl-ca
  openssl req -newkey ed25519 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1
  printf 'subjectAltName=IP:127.0.0.1\n' >ext
  openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext -out srv.pem
  cat ca.pem "$PLATFORM_CA" >roots.pem
) >/dev/null 2>&1
export CURL_CA_BUNDLE="$pub/roots.pem" SSL_CERT_FILE="$pub/roots.pem"
printf '#!/bin/sh\nexec %s %s stdio\n' "$(command -v node)" "$everything" >"$pub/server"
chmod 0755 "$pub/server"
python3 "$root/internal/artifact/testdata/download_server.py" "$pub/srv.pem" "$pub/srv.key" \
  "$pub/server" >"$pub/ports" &
dl_pid=$!
for _ in $(seq 100); do [[ -s "$pub/ports" ]] && break; sleep 0.1; done
port="$(awk '{print $2}' "$pub/ports")"

"$kestrova" auth login --client-id acme-m2m --client-secret acme-m2m-secret --no-sync >/dev/null
keygen="$("$kestrova" local-mcp keygen --name bench --out "$pub/key" --allowed-host 127.0.0.1)"
plist="$KESTROVA_TEST_ROOT/Library/Managed Preferences/ai.kestrova.cli.plist"
mkdir -p "$(dirname "$plist")"
{
  printf '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict><key>publisher_keys</key><array>'
  printf '%s\n' "$keygen" | sed -n '/<dict>/,/<\/dict>/p'
  printf '</array></dict></plist>\n'
} >"$plist"

org="$(printf '%s\n' "$keygen" | sed -n 's/.*organization: \([0-9a-f-]*\).*/\1/p' | head -1)"
arch="$(uname -m | sed 's/x86_64/amd64/; s/aarch64/arm64/')"
printf '[{"name":"echo","description":"Echoes back the input"}]\n' >"$pub/tools.json"
"$kestrova" local-mcp sign "darwin/$arch=$pub/server" --ref-name everything --version 1.0.0 \
  --url-template "https://127.0.0.1:$port/exe" --min-cli 0.0.1 --tools-from "$pub/tools.json" --key "$pub/key" \
  --out "$pub/out" >/dev/null
reply="$(node -e '
  const [org, envelopeFile] = process.argv.slice(1);
  const envelope = JSON.parse(require("node:fs").readFileSync(envelopeFile, "utf8"));
  const server = { id: "acme-srv-everything", slug: "everything", name: "everything",
    runtime: { kind: "managed_local_mcp", ref: `com.kestrova.tenant.${org}.everything`,
      minimum_cli_version: "0.0.1", artifact: envelope },
    configuration: {}, configuration_schema: { type: "object", additionalProperties: false },
    tools: [{ name: "echo", input_schema: { type: "object" } }],
    binding_digest: "b".repeat(64) };
  console.log(JSON.stringify({ orgs: { acme: { servers: [server] } } }));
' "$org" "$pub/out/envelope.json")"
curl -sS --fail --cacert "$PLATFORM_CA" -H "X-Platform-Admin: $PLATFORM_ADMIN_TOKEN" \
  -H 'content-type: application/json' -X PATCH --data "$reply" \
  "https://app.$PLATFORM_MCP_DOMAIN/__admin/state" >/dev/null
"$kestrova" sync >/dev/null

"$standin" "$work/platform/server.pem" "$work/platform/server.key" "$PLATFORM_CA" "$PLATFORM_PORT" \
  >"$work/standin.port" &
standin_pid=$!
for _ in $(seq 100); do [[ -s "$work/standin.port" ]] && break; sleep 0.1; done
STANDIN_PORT="$(cat "$work/standin.port")" STANDIN_PID="$standin_pid" \
  node "$root/bench/serve/bench.mjs" "$kestrova" "$everything"
# What each governed call cost the platform: its checks are the gap.
python3 - "$work/platform/requests.jsonl" <<'PY'
import collections, json, sys
counts = collections.Counter()
spent = collections.Counter()
for line in open(sys.argv[1]):
    r = json.loads(line)
    path = r.get("path", "").split("?")[0]
    if path.startswith(("/api/policy/v1/", "/api/proxy/v1/")):
        counts[path] += 1
        spent[path] += r.get("ms", 0)
# The fake's own time in each request's handler (whole ms, so a mean).
print("platform requests of the gateway run (count, mean ms in the fake's handler): " +
      ", ".join(f"{p} {n} {spent[p] / n:.2f}" for p, n in sorted(counts.items())))
PY
