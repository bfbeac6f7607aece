// The companion's window on a real X server (scripts/headless runs this
// binary): found, hidden and shown with xdotool, its links clicked, its
// hand-offs to the browser caught by a fake xdg-open, a launch's question
// answered with a key press.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/auth/credentials.h"
#include "internal/config/config.h"
#include "internal/secureenc/secureenc.h"
#include "lib/base/base64.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::gui {
namespace {

namespace fs = std::filesystem;
using lib::testing::ReadFile;
using lib::testing::RunCommand;
using lib::testing::ScopedEnv;
using lib::testing::TempDir;
using lib::testing::WriteFile;

// Single quotes keep spaces and dollar signs literal in the shell; the path itself must hold no
// single quote.
std::string Q(const fs::path& p) { return "'" + p.string() + "'"; }

// Shell functions every script below uses: start the companion, wait for a
// log line, find the visible window.
std::string Prelude(const fs::path& home) {
  fs::path bin = home / "bin";
  // Does nothing when the folder exists, as in the quit-question test, which has already put its
  // kestrova link there.
  fs::create_directories(bin);
  // Writes down its arguments instead of opening them. The script puts this folder first in PATH,
  // so the companion's browser hand-offs land in $HOME/opened.
  WriteFile(bin / "xdg-open", "#!/bin/sh\necho \"$*\" >> \"$HOME/opened\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // The wait helpers poll 200 times, 0.05 seconds apart, so about ten seconds, and print a message
  // on giving up, which then spoils the compared output. `start` uses exec in its subshell, so
  // $pid is the companion itself and can be killed and waited for. It looks for the running line
  // in $HOME/out, which is appended to, so a second start needs that file emptied first. `hide`
  // repeats the key press until the window is gone. `base` cuts the printed address before "/?t=",
  // leaving scheme, host and port.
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

// Puts the Prelude first, so a test's own exports come after its unset and hold. The script's exit
// status is dropped: a step has to print something for a test to notice it.
std::string RunScript(const fs::path& home, const std::string& script) {
  // The quoted EOS stops the outer shell from expanding anything, so $pid and the like reach the
  // inner bash untouched. No script may have a line that is just EOS.
  auto run = RunCommand("bash -c \"$(cat <<'EOS'\n" + Prelude(home) + "\n" + script + "\nEOS\n)\"");
  return run.out;
}

TEST(WindowE2ETest, HideShowAndQuit) {
  TempDir home;
  // The second run of the binary exits with 0 and the first one's window comes back. It must not
  // load again: content_loaded is still true, so LoadAppContent returns early and the count of
  // "loaded" lines stays the same. The half second before counting gives a wrong reload time to
  // appear.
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
  // A leftover socket would add "sock-left" between the log line and "restarted".
  EXPECT_EQ(out,
            "900x620\nalive\nsecond=0\nreloaded=0\nquit=0\nkestrova-gui: shutting down\n"
            "restarted\n");
}

TEST(WindowE2ETest, FailedFirstLoadLoadsAgainAtTheNextShow) {
  TempDir home;
  // The start path replaces only the slash, so "/?t=x" becomes "/no-such-page?t=x". The error
  // status leaves content_loaded false, and the next show request then loads the normal page.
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
  // Empty means success here, since the helpers print only when they give up.
  EXPECT_EQ(out, "");
}

TEST(WindowE2ETest, NoWindowStartShowsNothingUntilAShowRequest) {
  TempDir home;
  // Without show_window the page is not even loaded; the first show request does both. The
  // one-second sleep comes first because the two checks after it look for things that must not
  // have happened.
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
  // Runs in the foreground because it must end by itself: gtk_init_check fails and RunNativeTray
  // returns its "open display" error. The start that follows has the display again and shows that
  // nothing left behind blocks it.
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
  // Ports differ on each run, so sed replaces them with names. The mail link is cancelled and so
  // is not among the opened addresses; the final 0 counts connections to socat.
  EXPECT_EQ(out,
            "http://localhost:OWN/\nhttp://127.0.0.1:SOCAT/socat\nhttps://example.test/blank\n"
            "windows=1\n0\n");
}

// Stores a sign-in for the "local" environment of `home`, sealed with a key
// file beside it, and returns the settings the companion needs to read it.
// The environment's API is a closed loopback port: nothing leaves the machine.
std::string SignedIn(const fs::path& home) {
  std::string key(32, '\0');
  for (int i = 0; i < 32; ++i) key[i] = static_cast<char>(i + 1);
  WriteFile(home / "master.key", key);
  const std::string claims =
      R"({"iss":"https://id.test","sub":"user-1","organization_name":"acme","exp":4102444800})";
  const std::string token =
      "eyJhbGciOiJub25lIn0." + lib::base::Base64Encode(claims, lib::base::kBase64RawURL) + ".";
  // Holds only while this function stores the credential. The companion is a separate process and
  // gets its settings from the returned text, so both must name the same key file and environment.
  ScopedEnv env({{"HOME", home.string()},
                 {"KESTROVA_MASTER_KEY_FILE", (home / "master.key").string()},
                 {"KESTROVA_PRODUCT", std::nullopt},
                 {"KESTROVA_ENVIRONMENT", std::nullopt}});
  secureenc::ResetCache();
  auth::CredentialStore store(config::CredentialPath("kestrova", "local"));
  // EXPECT_OK, because a fatal gtest assertion cannot be used in a function that returns a value.
  EXPECT_OK(store.Save({.AccessToken = token, .ExpiresAt = 4102444800, .TokenType = "Bearer"}));
  secureenc::ResetCache();
  // $HOME stays unexpanded here and is filled in by the script's shell, where the Prelude has set
  // it.
  return "export KESTROVA_MASTER_KEY_FILE=\"$HOME/master.key\" KESTROVA_ENVIRONMENT=local "
         "KESTROVA_API_URL=http://127.0.0.1:9 KESTROVA_POLICY_URL=http://127.0.0.1:9 "
         "KESTROVA_TEST_PLATFORM_RELEASES_URL=http://127.0.0.1:9; ";
}

// A launch that finds Claude Desktop open asks in the hidden window, which
// comes up with the question; Return accepts it and the next run quits
// Claude Desktop. The fake kestrova refuses while Claude Desktop is "open".
// The launch is asked for as soon as the companion serves, which can be
// before GTK has built the window: the question must bring it up anyway.
TEST(WindowE2ETest, TheQuitQuestionComesUpInTheWindowAndReturnAcceptsIt) {
  TempDir home;
  const std::string settings = SignedIn(home.Path());
  const fs::path scenario = home.Path() / "scenario";
  // Records each call's arguments, then fails only those with the refuse flag. A call with "=quit"
  // matches no case and succeeds.
  WriteFile(scenario / "run.sh",
            "printf '%s\\n' \"$*\" >> \"$FAKE_KESTROVA_SCENARIO/calls\"\n"
            "case \"$*\" in *--if-claude-desktop-open=refuse*)\n"
            "  echo 'Error: Claude Desktop is open: quit it and launch again'; exit 1;;\nesac\n");
  fs::create_directories(home.Path() / "bin");
  fs::create_symlink(fs::path(KESTROVA_TESTDATA_DIR) / "fake_kestrova",
                     home.Path() / "bin" / "kestrova");
  // The status loop waits until the stored sign-in is seen before the launch is posted. Return is
  // pressed up to 20 times, half a second apart, until a second call is recorded; the first is the
  // refused one. The last sleep lets a surplus launch show up as a third line.
  std::string out = RunScript(home.Path(), settings + R"sh(
export FAKE_KESTROVA_SCENARIO="$HOME/scenario"
calls="$HOME/scenario/calls"
start -no-window
tok=$(sed -n 's/^Kestrova GUI running: .*\/?t=\([^&]*\)$/\1/p' "$HOME/out" | head -1)
for i in $(seq 100); do
  curl -s -H "Authorization: Bearer $tok" "$(base)/api/status" | grep -q '"Authenticated":true' && break
  sleep 0.1
done
[ -n "$(visible)" ] && echo shown-early
curl -s -o /dev/null -w 'launch=%{http_code}\n' -X POST -H "Authorization: Bearer $tok" \
  "$(base)/api/claude-desktop"
waitlog "kestrova-gui: Claude Desktop is open; asking before quitting it"
waitvisible
waitlog "kestrova-gui: test: loaded $(base)/"
# The page draws the question at its next poll, two seconds at most, with
# the accept button focused; until then Return finds nothing to press.
for i in $(seq 20); do
  [ "$(wc -l < "$calls")" -ge 2 ] && break
  keyto Return
  sleep 0.5
done
sleep 1
cat "$calls" | sed "s|$HOME|HOME|"
kill $pid; wait $pid
)sh");
  // 202 comes back for the launch although the first run is refused; the question is settled
  // later. Exactly two calls may follow, refuse and then quit.
  EXPECT_EQ(out,
            "launch=202\n"
            "run claude-desktop --workspace HOME --if-claude-desktop-open=refuse\n"
            "run claude-desktop --workspace HOME --if-claude-desktop-open=quit\n");
}

}  // namespace
}  // namespace kestrova::gui
