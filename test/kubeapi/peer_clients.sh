#!/bin/sh
# The client libraries of other languages against the fake API server:
# @kubernetes/client-node (test/peers) and python3-kubernetes (Debian).
set -eu
. "$(dirname "$0")/fake_env.sh"
here="$(cd "$(dirname "$0")" && pwd)"
node "$here/client_node.mjs"
fake_reset
/usr/bin/python3 "$here/python_client.py" "$admin_token" "$server"
