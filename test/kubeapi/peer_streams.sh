#!/bin/sh
# The client libraries' exec and port-forward against the fake's streaming
# subresources: @kubernetes/client-node (test/peers) and python3-kubernetes
# (Debian).
set -eu
. "$(dirname "$0")/fake_env.sh"
here="$(cd "$(dirname "$0")" && pwd)"
node "$here/client_node_streams.mjs"
fake_reset
/usr/bin/python3 "$here/python_streams.py"
