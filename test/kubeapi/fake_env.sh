# Sourced by the peer scripts: starts the fake API server (server.mjs, $1)
# in a temporary folder and writes $work/config with the contexts "token"
# (the current one) and "cert". Sets work, st, server, pid; cleans up on exit.
server_js="$1"
work="$(mktemp -d)"
pid=""
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
node "$server_js" --state "$work/state" >"$work/out" 2>"$work/err" &
pid=$!
i=0
while [ ! -f "$work/state/ready.json" ]; do
  i=$((i + 1)); [ $i -gt 600 ] && { cat "$work/err"; exit 1; }
  kill -0 "$pid" 2>/dev/null || { cat "$work/err"; exit 1; }
  sleep 0.05
done
server=$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1])).server)' "$work/state/ready.json")
admin_token=$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1])).admin_token)' "$work/state/ready.json")
st="$work/state"
cat >"$work/config" <<CFG
apiVersion: v1
kind: Config
clusters:
- name: fake
  cluster: {server: "$server", certificate-authority: "$st/ca.pem"}
users:
- name: token
  user: {token: admin-token}
- name: cert
  user: {client-certificate: "$st/client.pem", client-key: "$st/client.key"}
contexts:
- name: token
  context: {cluster: fake, user: token, namespace: default}
- name: cert
  context: {cluster: fake, user: cert}
current-context: token
CFG
export KUBECONFIG="$work/config" HOME="$work"
fake_reset() { curl -s -o /dev/null -k -H "X-Fake-Admin: $admin_token" -X POST "$server/__admin/reset"; }
