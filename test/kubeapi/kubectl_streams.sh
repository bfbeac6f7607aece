#!/bin/sh
# kubectl of each version from 1.29 against the fake's streaming
# subresources: exec with standard input and its end, exit codes, output on
# both streams, and kubectl cp both ways through the container's busybox tar.
set -eu
. "$(dirname "$0")/fake_env.sh"
fail() { echo "FAIL kubectl $v: $*"; exit 1; }
head -c 1048576 /dev/zero >"$work/zero"
found=0
for k in /usr/lib/google-cloud-sdk/bin/kubectl.1.*; do
  v="${k##*kubectl.}"
  case "$v" in 1.2[0-8]) continue ;; esac
  found=1
  fake_reset
  export KUBECTL_REMOTE_COMMAND_WEBSOCKETS=true
  "$k" run web --image=busybox >/dev/null || fail run
  [ "$(printf 'hi\nthere' | "$k" exec -i web -- cat)" = "$(printf 'hi\nthere')" ] || fail "exec -i cat"
  rc=0; "$k" exec web -- sh -c 'echo out; echo err >&2; exit 3' >"$work/o" 2>"$work/e" || rc=$?
  [ $rc = 3 ] || fail "exit code $rc"
  [ "$(cat "$work/o")" = out ] || fail "stdout $(cat "$work/o")"
  grep -q '^err$' "$work/e" || fail "stderr $(cat "$work/e")"
  "$k" exec web -- head -c 1M /dev/zero | cmp -s - "$work/zero" || fail "1 MiB of output"
  root=$(curl -s -k -H "X-Fake-Admin: $admin_token" -X POST -d '{"namespace":"default","pod":"web","container":"web"}' "$server/__admin/container-root" | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log(JSON.parse(s).path))')
  mkdir -p "$root/data/sub" "$work/src$v/up"
  echo hello >"$root/data/a.txt"; echo deep >"$root/data/sub/b.txt"; echo up >"$work/src$v/up/u.txt"
  "$k" cp web:/data "$work/got$v" 2>/dev/null || fail "cp from pod"
  diff -r "$root/data" "$work/got$v" || fail "cp from pod differs"
  "$k" cp "$work/src$v/up" web:/tmp/up || fail "cp to pod"
  diff -r "$work/src$v/up" "$root/tmp/up" || fail "cp to pod differs"
  echo "ok kubectl $v"
done
[ $found = 1 ] || { echo "no kubectl versions found"; exit 1; }
