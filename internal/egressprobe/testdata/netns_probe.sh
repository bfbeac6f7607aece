#!/bin/sh
# Inside scripts/netns-run: a TLS server on 192.0.2.10:443 presents a
# certificate for api.anthropic.com from one test CA and, to clients naming
# gw.kestrova.localhost, one from another; the probe runs once per case
# with SSL_CERT_FILE trusting one CA or both.
#   netns_probe.sh WORKDIR PROBE
set -eu
dir=$1 probe=$2
cd "$dir"
ossl() { openssl "$@" 2>/dev/null; }
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
for ca in provider gateway; do
  ossl req -x509 $ec -days 1 -subj "/CN=$ca test CA" -keyout $ca-ca.key -out $ca-ca.pem
done
leaf() {  # name ca
  ossl req $ec -subj "/CN=$1" -keyout $1.key -out $1.csr
  printf 'subjectAltName=DNS:%s\n' "$1" > $1.ext
  ossl x509 -req -in $1.csr -CA $2-ca.pem -CAkey $2-ca.key -CAcreateserial -days 1 \
    -extfile $1.ext -out $1.pem
}
leaf api.anthropic.com provider
leaf gw.kestrova.localhost gateway
cat provider-ca.pem gateway-ca.pem > both-ca.pem

openssl s_server -accept 192.0.2.10:443 -cert api.anthropic.com.pem -key api.anthropic.com.key \
  -servername gw.kestrova.localhost -cert2 gw.kestrova.localhost.pem \
  -key2 gw.kestrova.localhost.key -www > server.log 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
i=0
until grep -q ACCEPT server.log; do
  i=$((i + 1)); [ $i -lt 500 ] || { cat server.log; exit 1; }; sleep 0.02
done

run() {  # name trust gateway control [addrs]
  name=$1 trust=$2; shift 2
  echo "== $name"
  SSL_CERT_FILE=$dir/$trust-ca.pem "$probe" "$@"
}
run trusted both - 0
run trusted-control both - 1
run gateway-only gateway gw.kestrova.localhost 0
run no-gateway gateway - 0
run seam gateway gw.kestrova.localhost 0 127.0.0.1,192.0.2.10
