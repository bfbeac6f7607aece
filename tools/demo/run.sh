#!/usr/bin/env bash
# `make run`: the gateway governing real tool calls, on this machine, with no
# account. Builds kestrova, starts the fake organisation platform of
# test/platform on the loopback address, points a throwaway configuration at
# it (environment "local"), signs in with client credentials, syncs, starts
# `kestrova serve` and drives it with the MCP SDK's client; then stops
# everything it started and removes the throwaway folder.
#
#   tools/demo/run.sh            # or: make run
#   KEEP=1 tools/demo/run.sh     # keep the throwaway folder to look at
#   KESTROVA_BIN=build/test/cmd/kestrova/kestrova tools/demo/run.sh   # a build of your own (test seams on)
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
# ccache keys entries by paths relative to the clone's parent, so other
# clones of the tree share them (as the Makefile sets it).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$root")}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
# The build folder of `make test` (same options), so the two commands share
# one build.
build="${DEMO_BUILD_DIR:-$root/build/test}"
jobs="${JOBS:-$("$root/scripts/jobs")}"
# Colours only for a person at a terminal, and never when NO_COLOR is set.
if [[ -t 1 && -z "${NO_COLOR:-}" ]]; then
  on=$'\033[1m' off=$'\033[0m'
else
  on="" off=""
fi
step=""
bold() {
  step="$*"
  printf '\n%s== %s%s\n' "$on" "$*" "$off"
}

work=""
platform_dir=""
# On failure the last line names the step that failed; the exit status is
# that of the command that failed (the build's own, for the build).
cleanup() {
  local rc=$? failed="$step"
  if [[ -n "$platform_dir" ]]; then
    bold "stopping everything"
    "$root/test/platform/platform.sh" stop "$platform_dir" || true
    echo "fake platform stopped"
  fi
  if [[ -n "$work" ]]; then
    if [[ -n "${KEEP:-}" ]]; then
      echo "kept $work"
    else
      rm -rf "$work"
      echo "removed $work"
    fi
  fi
  if ((rc != 0)); then
    echo "make run: step \"$failed\" failed with exit status $rc" >&2
  fi
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

kestrova="${KESTROVA_BIN:-}"
if [[ -z "$kestrova" ]]; then
  bold "building kestrova ($build)"
  # The local presets reach a platform on this machine at the port the fake
  # picked; only builds with the test seams read that port. The build's own
  # progress and errors reach the terminal.
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKESTROVA_TEST_SEAMS=ON >/dev/null
  cmake --build "$build" -j "$jobs" --target kestrova
  kestrova="$build/cmd/kestrova/kestrova"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/kestrova-demo.XXXXXX")"

bold "starting the fake platform on 127.0.0.1"
platform_dir="$work/platform"
eval "$("$root/test/platform/platform.sh" start "$platform_dir")"
echo "platform on port $PLATFORM_PORT (organisation hosts under $PLATFORM_MCP_DOMAIN)"

admin() {
  curl -sS --fail --cacert "$PLATFORM_CA" -H "X-Platform-Admin: $PLATFORM_ADMIN_TOKEN" \
    -H 'content-type: application/json' "$@"
}
# The organisation also installs the built-in git and shell providers, and
# its policy holds commits for the user's approval. Each built-in
# installation is the registry's record of the module as this kestrova
# compiled it (its own tools, no configuration it does not take), so the
# fake's own kubernetes row, made for the platform's tests, is replaced.
state="$(admin "https://app.$PLATFORM_MCP_DOMAIN/__admin/state")"
embedded=()
for slug in kubernetes git shell; do
  embedded+=("$(HOME="$work/manifest" "$root/test/platform/embedded_server.py" "$kestrova" "$slug")")
done
patch="$(node -e '
  const [state, ...embedded] = process.argv.slice(1).map((s) => JSON.parse(s));
  const slugs = new Set(embedded.map((s) => s.slug));
  const servers = [...state.orgs.acme.servers.filter((s) => !slugs.has(s.slug)), ...embedded];
  console.log(JSON.stringify({ orgs: { acme: { servers,
    policy: { decisions: { "git/git_commit": "NEEDS_APPROVAL" } } } } }));
' "$state" "${embedded[@]}")"
admin -X PATCH --data "$patch" "https://app.$PLATFORM_MCP_DOMAIN/__admin/state" >/dev/null
echo "organisation acme: remote github and linear, kubernetes, git and shell; commits need approval"

bold "a throwaway configuration (environment \"local\")"
export HOME="$work/home"
mkdir -p -m 0700 "$HOME/.kestrova"
printf 'environment = "local"\n' >"$HOME/.kestrova/config.toml"
printf '[user]\n\tname = Kestrova Demo\n\temail = demo@kestrova.localhost\n' >"$HOME/.gitconfig"
export KESTROVA_TEST_PLATFORM_PORT="$PLATFORM_PORT"
export CURL_CA_BUNDLE="$PLATFORM_CA" SSL_CERT_FILE="$PLATFORM_CA"
unset KESTROVA_ENVIRONMENT KESTROVA_PRODUCT KESTROVA_API_URL KESTROVA_POLICY_URL \
  KESTROVA_CLIENT_ID KESTROVA_CLIENT_SECRET KESTROVA_GOVERNED_RUN KESTROVA_MASTER_KEY_FILE
echo "HOME=$HOME"
cat "$HOME/.kestrova/config.toml"

bold "kestrova auth login --client-id acme-m2m --client-secret ... --no-sync"
"$kestrova" auth login --client-id acme-m2m --client-secret acme-m2m-secret --no-sync

bold "kestrova sync"
"$kestrova" sync

scratch="$HOME/scratch"
mkdir -p "$scratch"
git -C "$scratch" init -q
echo "hello" >"$scratch/hello.txt"

bold "kestrova serve, driven by the MCP SDK's client"
node "$root/tools/demo/client.mjs" "$kestrova" "$root" "$scratch"
