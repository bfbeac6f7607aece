#!/bin/sh
# Inside scripts/netns-run: openssl s_server on 192.0.2.10:443 for
# acme.mcp.test under a test CA, and the shim with its egress proxy for
# acme.mcp.test and closed.mcp.test (nothing listens there); curl goes
# through the proxy case by case.
#   netns_egress.sh WORKDIR HELPER
set -eu
dir=$1 helper=$2
cd "$dir"
ossl() { openssl "$@" 2>/dev/null; }
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
ossl req -x509 $ec -days 1 -subj "/CN=egress test CA" -keyout ca.key -out ca.pem
ossl req $ec -subj "/CN=acme.mcp.test" -keyout leaf.key -out leaf.csr
printf 'subjectAltName=DNS:acme.mcp.test\n' > leaf.ext
ossl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile leaf.ext \
  -out leaf.pem
openssl s_server -accept 192.0.2.10:443 -cert leaf.pem -key leaf.key -www > server.log 2>&1 &
server=$!
mkfifo in
"$helper" serve acme.mcp.test,closed.mcp.test < in > urls.txt 2> helper.err &
helper_pid=$!
exec 3> in
trap 'exec 3>&-; kill $server 2>/dev/null || true; wait $helper_pid 2>/dev/null || true' EXIT
i=0
until grep -q ACCEPT server.log && grep -q '^token ' urls.txt; do
  i=$((i + 1)); [ $i -lt 500 ] || { cat server.log helper.err; exit 1; }; sleep 0.02
done
proxy=$(sed -n 's/^proxy //p' urls.txt)
base=$(sed -n 's/^base //p' urls.txt)
token=$(sed -n 's/^token //p' urls.txt)
pass=${proxy#http://kestrova:}
pass=${pass%@*}

connect() {  # name target [user]
  echo "== $1"
  if [ $# -ge 3 ]; then
    auth="Proxy-Authorization: Basic $(printf '%s:%s' "$3" "$pass" | base64 -w0)"
    curl -sS -i --max-time 15 -X CONNECT --request-target "$2" -H "$auth" "$base/" | tr -d '\r'
  else
    curl -sS -i --max-time 15 -X CONNECT --request-target "$2" "$base/" | tr -d '\r'
  fi
  echo
}

echo "== tls"
curl -sS --max-time 15 --proxytunnel -x "$proxy" --cacert ca.pem -o body.html \
  -w 'connect %{http_connect} status %{http_code}\n' https://acme.mcp.test/
grep -q 's_server' body.html && echo page
echo "== tls-untrusted"
curl -sS --max-time 15 --proxytunnel -x "$proxy" -o /dev/null https://acme.mcp.test/ 2>&1 \
  | head -1 || true
echo "== tunnel-407"
curl -sS --max-time 15 --proxytunnel -x "$base" -o /dev/null -w 'connect %{http_connect}\n' \
  https://acme.mcp.test/ 2>/dev/null || true
connect no-credentials acme.mcp.test:443
connect other-user acme.mcp.test:443 someone
connect port-80 acme.mcp.test:80 kestrova
connect two-dots acme.mcp.test..:443 kestrova
connect other-host example.com:443 kestrova
connect nothing-listening closed.mcp.test:443 kestrova
echo "== relay"
curl -sS --max-time 15 -o /dev/null -w '%{http_code}\n' "$base/v1/models"
curl -sS --max-time 15 -o /dev/null -w '%{http_code}\n' -H "Authorization: Bearer $token" \
  "$base/v1/models"
echo "== tunnel"
"$helper" tunnel echo.mcp.test ECHO.MCP.TEST.:443 127.0.0.6
