# "kestrova run ...": each call adds its arguments as one line of "calls";
# the word in "mode" chooses the answer.
d=$FAKE_KESTROVA_SCENARIO
printf '%s\n' "$*" >> "$d/calls"
case $(cat "$d/mode" 2>/dev/null) in
hold)
  # Runs until the test creates "go" (20 s at most).
  i=0
  while [ ! -e "$d/go" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i + 1)); done
  rm -f "$d/go"
  ;;
open)
  case "$*" in *--if-claude-desktop-open=refuse*)
    echo "Error: Claude Desktop is open: quit it and launch again"
    exit 1
    ;;
  esac
  ;;
signin)
  if [ ! -e "$d/refused" ]; then
    : > "$d/refused"
    echo "Error: Claude sign-in missing; run 'claude auth login'"
    exit 1
  fi
  ;;
fail)
  echo "Error: the governed profile is locked"
  exit 3
  ;;
esac
