#!/bin/bash
# Stands in for Codex Desktop's executable in a fake ChatGPT.app. Its orders
# come from Contents/Resources/standin-orders of its own bundle, one a line:
#
#   record <folder>          write <folder>/<pid>.txt: argv, working folder,
#                            environment, and the entries of the runtime
#                            folder (the parent of CODEX_HOME) with modes
#   cli <args...>            run "$CODEX_CLI_PATH" <args> as the application
#                            does; its output and exit status are recorded
#   app-server <file> <s>    run "$CODEX_CLI_PATH" app-server with the lines
#                            of <file> as input, kept open <s> seconds
#   session <ws> <model>     one scripted app-server session through
#                            "$CODEX_CLI_PATH" (codex_app_session.py)
#   child                    start a child in our group that ignores SIGTERM
#   escapee                  start a process in a session of its own whose
#                            command line names the runtime folder
#   copy-config <file>       copy config.toml of CODEX_HOME to <file>
#   exit <code>              write the record and exit with <code>
#   wait                     write the record and stay until signalled
#   crash                    write the record and die of SIGKILL
#
# The record is written to a temporary name and renamed, so a reader never
# sees half of one.
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
rec_dir=""
out=$(mktemp)

line() { printf '%s\n' "$*" >>"$out"; }

finish() {
  [ -n "$rec_dir" ] || return 0
  cp "$out" "$rec_dir/.$$.tmp" && mv "$rec_dir/.$$.tmp" "$rec_dir/$$.txt"
}

record_start() {
  line "pid $$"
  for a in "$0" "$@"; do line "argv $a"; done
  line "cwd $(pwd)"
  while IFS= read -r -d '' e; do line "env ${e//$'\n'/\\n}"; done < <(env -0)
  local runtime
  runtime=$(dirname "${CODEX_HOME:-/nonexistent/x}")
  line "runtime $runtime"
  if [ -d "$runtime" ]; then
    (cd "$runtime" && find . -mindepth 1 -maxdepth 2 | sort) | while IFS= read -r p; do
      line "entry ${p#./} $(stat -c '%a %F' "$runtime/$p")"
    done
  fi
}

args=("$@")
while read -r order rest; do
  case "$order" in
    record) rec_dir="$rest"; record_start "${args[@]}" ;;
    cli)
      # shellcheck disable=SC2086
      result=$("$CODEX_CLI_PATH" $rest 2>/dev/null); code=$?
      while IFS= read -r l; do line "cli-out $l"; done <<<"$result"
      line "cli-exit $code" ;;
    app-server)
      read -r file secs <<<"$rest"
      result=$({ cat "$file"; sleep "$secs"; } | "$CODEX_CLI_PATH" app-server 2>/dev/null); code=$?
      while IFS= read -r l; do line "app $l"; done <<<"$result"
      line "app-exit $code" ;;
    session)
      read -r ws model <<<"$rest"
      result=$(python3 "$here/Resources/codex_app_session.py" "$CODEX_CLI_PATH" "$ws" "$model")
      while IFS= read -r l; do line "app $l"; done <<<"$result" ;;
    child)
      bash -c 'trap "" TERM; while :; do sleep 1; done' &
      line "child $!" ;;
    escapee)
      setsid bash -c 'exec -a "$0" sleep 300' "$(dirname "$CODEX_HOME")/escapee" &
      line "escapee $!" ;;
    copy-config) cp "$CODEX_HOME/config.toml" "$rest" ;;
    exit) finish; exit "$rest" ;;
    crash) finish; kill -KILL $$ ;;
    wait) finish; trap 'exit 0' TERM; while :; do sleep 1; done ;;
  esac
done <"$here/Resources/standin-orders"
finish
