// The companion's window on a real X server (scripts/headless runs this
// binary): found, hidden and shown with xdotool, its links clicked, its
// hand-offs to the browser caught by a fake xdg-open.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "lib/testing/testing.h"

namespace kestrova::gui {
namespace {

namespace fs = std::filesystem;
using lib::testing::ReadFile;
using lib::testing::RunCommand;
using lib::testing::TempDir;
using lib::testing::WriteFile;

std::string Q(const fs::path& p) { return "'" + p.string() + "'"; }

// Shell functions every script below uses: start the companion, wait for a
// log line, find the visible window.
std::string Prelude(const fs::path& home) {
  fs::path bin = home / "bin";
  fs::create_directories(bin);
  WriteFile(bin / "xdg-open", "#!/bin/sh\necho \"$*\" >> \"$HOME/opened\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  return "set -u; export HOME=" + Q(home) + "; export PATH=" + Q(bin) +
         ":$PATH; unset KESTROVA_PRODUCT KESTROVA_ENVIRONMENT KESTROVA_API_URL; "
         "gui=" KESTROVA_GUI_BINARY
         "; log=\"$HOME/err\"; "
         "start() { (exec \"$gui\" \"$@\" >>\"$HOME/out\" 2>>\"$log\") & pid=$!; "
         "  for i in $(seq 200); do grep -q 'GUI running' \"$HOME/out\" 2>/dev/null && return 0; "
         "sleep 0.05; done; echo 'no start'; }; "
         "waitlog() { for i in $(seq 200); do grep -qF -- \"$1\" \"$log\" && return 0; sleep 0.05; "
         "done; echo \"missing: $1\"; return 1; }; "
         "count() { grep -cF -- \"$1\" \"$log\" || true; }; "
         "visible() { xdotool search --onlyvisible --name '^Kestrova$' 2>/dev/null; }; "
         "waitvisible() { for i in $(seq 200); do [ -n \"$(visible)\" ] && return 0; sleep 0.05; "
         "done; echo 'never visible'; }; "
         "waithidden() { for i in $(seq 200); do [ -z \"$(visible)\" ] && return 0; sleep 0.05; "
         "done; echo 'still visible'; }; "
         "keyto() { w=$(visible); [ -n \"$w\" ] || return 1; xdotool windowfocus --sync $w "
         "2>/dev/null; xdotool key \"$1\"; }; "
         "hide() { for i in $(seq 50); do [ -z \"$(visible)\" ] && return 0; keyto ctrl+w; "
         "sleep 0.1; done; echo 'never hidden'; }; "
         "waitexit() { for i in $(seq 200); do kill -0 $pid 2>/dev/null || break; sleep 0.05; "
         "done; kill -0 $pid 2>/dev/null && { echo 'no exit'; kill -9 $pid; }; wait $pid; }; "
         "base() { sed -n 's/^Kestrova GUI running: \\(http[^?]*\\)\\/?t=.*/\\1/p' \"$HOME/out\" | "
         "head -1; }; ";
}

std::string RunScript(const fs::path& home, const std::string& script) {
  auto run = RunCommand("bash -c \"$(cat <<'EOS'\n" + Prelude(home) + "\n" + script + "\nEOS\n)\"");
  return run.out;
}

TEST(WindowE2ETest, HideShowAndQuit) {
  TempDir home;
  std::string out = RunScript(home.Path(), R"sh(
start
waitvisible
xdotool search --onlyvisible --name '^Kestrova$' getwindowgeometry | sed -n 's/.*Geometry: //p'
waitlog "kestrova-gui: test: loaded "
hide
kill -0 $pid && echo alive
loads=$(count "kestrova-gui: test: loaded ")
"$gui" >/dev/null 2>&1; echo second=$?
waitvisible
sleep 0.5
echo reloaded=$(( $(count "kestrova-gui: test: loaded ") - loads ))
keyto ctrl+q
waitexit; echo quit=$?
tail -n 1 "$HOME/Library/Logs/Kestrova/gui.log" | sed 's/^[^ ]* //' 
[ -e "$HOME/.kestrova/gui.sock" ] && echo sock-left
: > "$HOME/out"; start; kill -0 $pid && echo restarted; kill $pid; wait $pid
)sh");
  EXPECT_EQ(out,
            "900x620\nalive\nsecond=0\nreloaded=0\nquit=0\nkestrova-gui: shutting down\n"
            "restarted\n");
}

TEST(WindowE2ETest, FailedFirstLoadLoadsAgainAtTheNextShow) {
  TempDir home;
  std::string out = RunScript(home.Path(), R"sh(
export KESTROVA_GUI_TEST_START_PATH=/no-such-page
start
waitlog "kestrova-gui: test: load-failed "
hide
"$gui" >/dev/null 2>&1
waitvisible
waitlog "kestrova-gui: test: loaded $(base)/"
kill $pid; wait $pid
)sh");
  EXPECT_EQ(out, "");
}

TEST(WindowE2ETest, NoWindowStartShowsNothingUntilAShowRequest) {
  TempDir home;
  std::string out = RunScript(home.Path(), R"sh(
start -no-window
sleep 1
[ -n "$(visible)" ] && echo shown-early
[ "$(count 'kestrova-gui: test: loaded')" = 0 ] || echo loaded-early
"$gui" >/dev/null 2>&1
waitvisible
waitlog "kestrova-gui: test: loaded "
kill $pid; wait $pid
)sh");
  EXPECT_EQ(out, "");
}

TEST(WindowE2ETest, WithoutADisplayTheStartFailsAndCleansUp) {
  TempDir home;
  std::string out = RunScript(home.Path(), R"sh(
env -u DISPLAY -u WAYLAND_DISPLAY GDK_BACKEND=x11 "$gui" >"$HOME/out" 2>"$log"; echo status=$?
grep -c '^kestrova-gui: open display: ' "$log"
[ -e "$HOME/.kestrova/gui.sock" ] && echo sock-left
start; kill -0 $pid && echo restarted; kill $pid; wait $pid
)sh");
  EXPECT_EQ(out, "status=1\n1\nrestarted\n");
}

// Five links, one full-width band each, 80 pixels tall; the own port
// comes from the page's own address.
constexpr char kLinks[] = R"html(<!doctype html><html><head><style>
body{margin:0} a{display:block;height:80px;line-height:80px;font-size:30px}
</style></head><body>
<a id="lh" href="#">localhost, own port</a>
<a href="http://127.0.0.1:PORT/socat">another loopback port</a>
<a href="https://example.test/blank" target="_blank">new window</a>
<a href="mailto:someone@example.test">mail</a>
<a href="/licenses.txt">own origin</a>
<script>document.getElementById('lh').href='http://localhost:'+location.port+'/';</script>
</body></html>
)html";

TEST(WindowE2ETest, LinksStayInsideOnlyForTheOwnOrigin) {
  TempDir home;
  std::string out = RunScript(home.Path(), std::string(R"sh(
socat -d -d TCP-LISTEN:0,bind=127.0.0.1,fork SYSTEM:true 2>"$HOME/socat.log" & spid=$!
for i in $(seq 100); do port=$(sed -n 's/.*listening on .*:\([0-9]*\)$/\1/p' "$HOME/socat.log"); [ -n "$port" ] && break; sleep 0.05; done
cat > "$HOME/links.html" <<'HTML'
)sh") + kLinks + R"sh(HTML
sed -i "s/PORT/$port/" "$HOME/links.html"
export KESTROVA_GUI_TEST_PAGE="$HOME/links.html"
start
waitvisible
waitlog "kestrova-gui: test: loaded "
wid=$(visible)
own=$(base); ownport=${own##*:}
click() { xdotool mousemove --window $wid 200 $1 click 1; }
click 40;  waitlog "kestrova-gui: test: browser http://localhost:$ownport/"
click 120; waitlog "kestrova-gui: test: browser http://127.0.0.1:$port/socat"
click 200; waitlog "kestrova-gui: test: browser https://example.test/blank"
click 280; waitlog "kestrova-gui: test: cancel mailto:someone@example.test"
click 360; waitlog "kestrova-gui: test: allow $own/licenses.txt"
sleep 0.5
sed -e "s/:$ownport\//:OWN\//" -e "s/:$port\//:SOCAT\//" "$HOME/opened"
echo windows=$(xdotool search --onlyvisible --pid $pid 2>/dev/null | wc -l)
grep -c "accepting connection" "$HOME/socat.log"; grep -i "accepting\|transferred\|read" "$HOME/socat.log" >&2
kill $pid; wait $pid; kill $spid
)sh");
  EXPECT_EQ(out,
            "http://localhost:OWN/\nhttp://127.0.0.1:SOCAT/socat\nhttps://example.test/blank\n"
            "windows=1\n0\n");
}

}  // namespace
}  // namespace kestrova::gui
