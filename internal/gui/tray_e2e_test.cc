// The companion's menu as the panel sees it: a stand-in watcher
// (test/desktop/sni_watcher) takes the indicator's registration, and
// gdbus reads and clicks the menu over com.canonical.dbusmenu.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/auth/credentials.h"
#include "internal/claudeusage/claudeusage.h"
#include "internal/config/config.h"
#include "internal/secureenc/secureenc.h"
#include "lib/base/base64.h"
#include "lib/base/clock.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::gui {
namespace {

namespace fs = std::filesystem;
using lib::testing::ReadFile;
using lib::testing::RunCommand;
using lib::testing::TempDir;
using lib::testing::WriteFile;

// Quotes a path for the shell scripts below; the path itself must hold no single quote.
std::string Q(const fs::path& p) { return "'" + p.string() + "'"; }

// The defaults follow the menu protocol, which may leave out a property at its default value: a
// row without 'visible' or 'enabled' is shown and enabled.
struct MenuItem {
  std::string label;
  bool visible = true;
  bool enabled = true;
  bool separator = false;
  bool operator==(const MenuItem&) const = default;
};

// The items of a GetLayout reply as gdbus prints it.
std::vector<MenuItem> ParseLayout(const std::string& text) {
  std::vector<MenuItem> out;
  // The first "[<(" opens the root's list of children, so the root's own entry is skipped. An item
  // runs up to its empty child list, which means that only a flat menu can be read. A reply that
  // breaks off yields the items read so far, and the size checks in the tests catch that.
  size_t at = text.find("[<(");
  while (at != std::string::npos) {
    size_t end = text.find("@av [])>", at);
    if (end == std::string::npos) break;
    std::string item = text.substr(at, end - at);
    MenuItem m;
    m.separator = item.find("'type': <'separator'>") != std::string::npos;
    m.visible = item.find("'visible': <false>") == std::string::npos;
    m.enabled = item.find("'enabled': <false>") == std::string::npos;
    if (size_t l = item.find("'label': <'"); l != std::string::npos) {
      // 11 is the length of the text searched for, so l lands on the label's first character.
      l += 11;
      m.label = item.substr(l, item.find("'>", l) - l);
    }
    out.push_back(m);
    at = text.find("<(", end);
  }
  return out;
}

class TrayE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path bin = home_.Path() / "bin";
    fs::create_directories(bin);
    // Each open is also an event for the script (see Prelude).
    WriteFile(
        bin / "xdg-open",
        "#!/bin/sh\necho \"$*\" >> \"$HOME/opened\"\necho \"opened $*\" > \"$HOME/events\"\n");
    // PATH lists this folder first, so an xdg-open call reaches the stub, which must be executable
    // for that. The stub writes the file before the event, so a script woken by the event finds
    // the line in it.
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    std::string key(32, '\0');
    // A fixed key of bytes 1 to 32. The companion and the test that saves credentials itself are
    // both pointed at this file.
    for (int i = 0; i < 32; ++i) key[i] = static_cast<char>(i + 1);
    WriteFile(home_.Path() / "master.key", key);
  }

  // Shell functions: the watcher, the companion, the menu. Every wait is on
  // an event: lines on the "events" FIFO (the watcher's registrations, the
  // companion's start, exit and standard error, the browser stub's opens),
  // the menu's D-Bus signals (dbus-monitor, subscribed before the companion
  // starts) and the X server's map events (x_window_wait). A bound only ends
  // a wait that never comes. The menu drops a click that comes while it
  // refreshes, so `clickuntil` clicks again until the click's effect shows.
  // Whatever ends the script ends the companion too: none outlives its test.
  std::string Prelude() {
    // Both FIFOs are opened for reading and writing, so the open does not block for want of a
    // partner and no end of file comes when a writer leaves. await discards events that do not
    // match, keeping only what pid and exited lines say, so a script has to await events in the
    // order they come. With a 5 second check, the 12 tries of clickuntil add up to about a minute.
    return "set -u; export HOME=" + Q(home_.Path()) + "; export PATH=" + Q(home_.Path() / "bin") +
           ":$PATH; export KESTROVA_MASTER_KEY_FILE=" + Q(home_.Path() / "master.key") +
           "; unset KESTROVA_PRODUCT KESTROVA_ENVIRONMENT KESTROVA_API_URL; "
           "gui=" KESTROVA_GUI_BINARY "; xwait=" KESTROVA_X_WINDOW_WAIT
           "; "
           R"sh(
gpid=; status=; mpid=; wpid=; spid=
trap 'kill $gpid $spid $mpid $wpid 2>/dev/null' EXIT
mkfifo "$HOME/events" "$HOME/signals"
exec 3<>"$HOME/events" 4<>"$HOME/signals"
# await GLOB [SECONDS]: the next event matching GLOB, in $ev; 1 when none came.
await() {
  local line
  while IFS= read -r -t "${2:-60}" -u 3 line; do
    case "$line" in "pid "*) gpid=${line#pid } ;; "exited "*) status=${line#exited } ;; esac
    case "$line" in $1) ev=$line; return 0 ;; esac
  done
  return 1
}
dbus-monitor --session "type='signal',interface='com.canonical.dbusmenu'" \
  "type='signal',interface='org.kde.StatusNotifierItem'" >&4 2>/dev/null & mpid=$!
while IFS= read -r -t 60 -u 4 line; do case "$line" in *member=NameLost*) break ;; esac; done
)sh" KESTROVA_SNI_WATCHER R"sh( "$HOME/items" >&3 & wpid=$!
await ready || { echo 'no watcher'; exit 1; }
start() {
  # Each line of standard error reaches the file before it is an event.
  ( "$gui" "$@" 2> >(while IFS= read -r l; do printf '%s\n' "$l" >>"$HOME/err"
                      printf 'err %s\n' "$l" >&3; done) >>"$HOME/out" & p=$!
    echo "pid $p" >&3; wait $p; echo "exited $?" >&3 ) & spid=$!
  await 'registered *' || { echo 'no menu registered'; exit 1; }
  read -r _ svc path <<< "$ev"
  [ -n "$gpid" ] || await 'pid *' 5
}
layout() { gdbus call --session -d $svc -o $path/Menu -m com.canonical.dbusmenu.GetLayout -- 0 -1 '@as []'; }
# waitmenu CMD: until CMD succeeds, wait for the menu's next signal.
waitmenu() {
  until eval "$1"; do IFS= read -r -t 60 -u 4 _ || { echo "menu never: $1"; exit 1; }; done
}
idof() { layout | grep -o "<([0-9]*, {[^}]*'label': <'$1'>" | sed 's/^<(\([0-9]*\),.*/\1/'; }
click() {
  gdbus call --session -d $svc -o $path/Menu -m com.canonical.dbusmenu.Event -- $(idof "$1") clicked '<0>' 0 >/dev/null
}
# clickuntil LABEL CMD: click until CMD says the click took effect.
clickuntil() {
  local i
  for i in $(seq 12); do click "$1"; eval "$2" && return 0; done
  echo "no effect: $1"; exit 1
}
quit() {
  [ -n "$status" ] || clickuntil 'Quit' '[ -n "$status" ] || await "exited *" 5'
  echo quit=$status
}
)sh";
  }
  std::string RunScript(const std::string& script) {
    // The quoted 'EOS' keeps the calling shell from expanding anything, and bash is named because
    // the script uses its read -u and process substitution. The tests compare the whole output, so
    // a message such as "no effect: Quit" fails them.
    return RunCommand("bash -c \"$(cat <<'EOS'\n" + Prelude() + "\n" + script + "\nEOS\n)\"").out;
  }

  TempDir home_;
};

TEST_F(TrayE2ETest, SignedOutMenuOpenInBrowserAndQuit) {
  std::string out = RunScript(R"sh(
start
waitmenu 'layout | grep -q "Not authenticated"'
layout > "$HOME/layout"
clickuntil 'Open in Browser' 'await "opened *" 5'
quit
)sh");
  EXPECT_EQ(out, "quit=0\n");
  // Hidden rows are listed too, with the state they were built with. The three optional launches
  // are hidden yet enabled, because ComputeTrayView sets only visible for an unavailable one;
  // Claude Desktop is shown but disabled, as nobody is signed in.
  const std::vector<MenuItem> want = {
      {"Not authenticated", true, false},
      {"", false, false},
      {"", true, true, true},
      {"Claude plan usage", false, false},
      {"Claude usage", false, false},
      {"Claude usage", false, false},
      {"Claude usage", false, false},
      {"Claude usage", false, false},
      {"Codex plan usage", false, false},
      {"Codex usage", false, false},
      {"Codex usage", false, false},
      {"", true, true, true},
      {"Show Window", true, true},
      {"Open in Browser", true, true},
      {"", true, true, true},
      {"Launch Claude Desktop", true, false},
      {"Launch Codex Desktop", false, true},
      {"Launch Kilo Desktop", false, true},
      {"Kilo Code (VS Code)", false, true},
      {"", true, true, true},
      {"Log in", true, true},
      {"Log out", false, true},
      {"", true, true, true},
      {"Open source licences", true, true},
      {"Quit", true, true},
  };
  std::vector<MenuItem> got = ParseLayout(ReadFile(home_.Path() / "layout"));
  // Has to be an ASSERT: the loop below indexes got by the size of want.
  ASSERT_EQ(got.size(), want.size()) << ReadFile(home_.Path() / "layout");
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].label, want[i].label) << i;
    EXPECT_EQ(got[i].visible, want[i].visible) << i << " " << want[i].label;
    EXPECT_EQ(got[i].enabled, want[i].enabled) << i << " " << want[i].label;
    EXPECT_EQ(got[i].separator, want[i].separator) << i;
  }
  std::string printed = ReadFile(home_.Path() / "out");
  std::string url = printed.substr(0, printed.find('\n'));
  url = url.substr(url.find("http://"));
  EXPECT_NE(url.find("/?t="), std::string::npos);
  // One line per click that took effect; each opens the page.
  const std::string opened = ReadFile(home_.Path() / "opened");
  ASSERT_FALSE(opened.empty());
  // Depends on the newline that echo puts after each line: for "ab\ncd\n" the starts are 0, 3 and
  // 6, and 6 is the size, which ends the loop. There may be several lines, because clickuntil
  // clicks again when the effect is slow to show.
  for (size_t at = 0; at < opened.size(); at = opened.find('\n', at) + 1) {
    EXPECT_EQ(opened.substr(at, opened.find('\n', at) - at), url);
  }
  std::string log = ReadFile(home_.Path() / "Library" / "Logs" / "Kestrova" / "gui.log");
  // A clean quit has this as its last log line and leaves no socket behind.
  EXPECT_TRUE(log.ends_with("kestrova-gui: shutting down\n")) << log;
  EXPECT_FALSE(fs::exists(home_.Path() / ".kestrova" / "gui.sock"));
}

TEST_F(TrayE2ETest, ShowWindowShowsTheHiddenWindow) {
  // The window is checked as hidden before the click, so "shown" can only be the click's doing.
  // The count of 1 says that the page was loaded once, however many clicks it took; the line is in
  // the err file before its event, so grep cannot come too early.
  std::string out = RunScript(R"sh(
start -no-window
waitmenu 'layout | grep -q "Show Window"'
"$xwait" "$gpid" Kestrova hidden 0 || echo shown-early
clickuntil 'Show Window' '"$xwait" "$gpid" Kestrova shown 5'
echo shown
await 'err kestrova-gui: test: loaded *' || echo 'never loaded'
grep -c 'kestrova-gui: test: loaded ' "$HOME/err"
quit
)sh");
  EXPECT_EQ(out, "shown\n1\nquit=0\n");
}

// A companion that is killed leaves no folder behind in the temporary
// folder: its tray icon lives in a folder of its own that the next start
// takes over, and a clean quit removes.
TEST_F(TrayE2ETest, KilledCompanionLeavesNoIconFolder) {
  // kill -9 gives the companion no chance to clean up, and the 0 says that nothing of its own is
  // left in TMPDIR. gpid and status must be emptied before the second start: otherwise start would
  // not wait for the new pid, and quit would take the killed run's status for the new one and
  // never click.
  std::string out = RunScript(R"sh(
export TMPDIR="$HOME/tmp"; mkdir -p "$TMPDIR"
icon() {
  gdbus call --session -d $svc -o $path -m org.freedesktop.DBus.Properties.Get \
    org.kde.StatusNotifierItem IconThemePath
}
start -no-window
waitmenu 'icon | grep -q "/"'
icon > "$HOME/icon-path"
kill -9 $gpid; await 'exited *'
ls "$TMPDIR" | grep -c '^kestrova-tray'
gpid=; status=
start -no-window
waitmenu 'icon | grep -q "/"'
quit
[ -e "$HOME/.kestrova/tray" ] && echo kept || echo removed
)sh");
  EXPECT_EQ(out, "0\nquit=0\nremoved\n");
  EXPECT_NE(ReadFile(home_.Path() / "icon-path").find(home_.Path().string() + "/.kestrova/tray"),
            std::string::npos)
      << ReadFile(home_.Path() / "icon-path");
}

std::string Token() {
  // The result is the same on each call, which the signed-in test needs: it stores one copy and
  // derives the usage scope from another. exp equals the ExpiresAt saved with it and lies far
  // ahead.
  std::string claims =
      R"({"iss":"https://id.test","sub":"user-1","organization_name":"acme","exp":4102444800})";
  return "eyJhbGciOiJub25lIn0." + lib::base::Base64Encode(claims, lib::base::kBase64RawURL) + ".";
}

TEST_F(TrayE2ETest, SignedInMenuShowsTheAccountsUsage) {
  // Gives this process the same HOME, key file and unset variables that Prelude gives the
  // companion, so the credentials saved here land where the companion looks.
  lib::testing::ScopedEnv env({{"HOME", home_.Path().string()},
                               {"KESTROVA_MASTER_KEY_FILE", (home_.Path() / "master.key").string()},
                               {"KESTROVA_PRODUCT", std::nullopt},
                               {"KESTROVA_ENVIRONMENT", std::nullopt}});
  secureenc::ResetCache();
  auth::CredentialStore store(config::CredentialPath("kestrova", "prod"));
  ASSERT_OK(store.Save({.AccessToken = Token(), .ExpiresAt = 4102444800, .TokenType = "Bearer"}));
  secureenc::ResetCache();
  claudeusage::Snapshot s;
  auto now = lib::base::SystemClock().Now();
  // A reading of 97 percent with a warning status, which should come out as a "warn" row and so as
  // the "near limit" heading.
  s.five_hour = {.utilization = 0.97, .status = "allowed_warning", .reset = 4102444800};
  s.observed_at = now;
  s.five_hour_observed_at = now;
  // Must be computed from the same product, environment and token as the stored login, or the
  // companion would not take the reading as its own.
  const std::string mine = claudeusage::Scope("kestrova", "prod", Token());
  ASSERT_FALSE(mine.empty());
  fs::create_directories(home_.Path() / ".kestrova" / "usage");
  WriteFile(home_.Path() / "mine.json",
            "{\"scope\":\"" + mine + "\",\"snapshot\":" + s.ToJson() + "}\n");
  // Two sockets answer, one with this account's reading and one for another scope. The new trap
  // replaces the one in Prelude, so it has to name the earlier processes again. settled wants the
  // usage heading present and Syncing gone, because either can come first.
  std::string out = RunScript(R"sh(
u="$HOME/.kestrova/usage"
socat UNIX-LISTEN:"$u/a.sock",fork SYSTEM:"cat $HOME/mine.json" & s1=$!
socat UNIX-LISTEN:"$u/b.sock",fork SYSTEM:"echo '{\"scope\":\"other\",\"snapshot\":null}'" & s2=$!
trap 'kill $gpid $spid $mpid $wpid $s1 $s2 2>/dev/null' EXIT
start
# The start's own sync may still run under load: its label says "Syncing…".
settled() {
  local l; l=$(layout)
  case "$l" in *"Claude plan usage — near limit"*) case "$l" in *Syncing*) return 1 ;; esac ;; *) return 1 ;; esac
}
waitmenu settled
layout > "$HOME/layout"
quit
)sh");
  EXPECT_EQ(out, "quit=0\n");
  std::vector<MenuItem> got = ParseLayout(ReadFile(home_.Path() / "layout"));
  // 20 items and 5 separators; the fixed indexes below rest on this count.
  ASSERT_EQ(got.size(), 25u) << ReadFile(home_.Path() / "layout");
  // The last case of SignedInStatusTitle: signed in, not syncing and without a cache.
  EXPECT_EQ(got[0].label, "kestrova / prod — no cache");
  EXPECT_EQ(got[3].label, "Claude plan usage — near limit");
  EXPECT_TRUE(got[3].visible);
  EXPECT_TRUE(got[4].visible);
  EXPECT_TRUE(got[4].label.starts_with("\u2003\u2003")) << got[4].label;
  // Just one usage row is filled, so the other scope's answer added none.
  EXPECT_FALSE(got[5].visible);
  EXPECT_FALSE(got[20].visible);  // Log in
  EXPECT_TRUE(got[21].visible);   // Log out
  EXPECT_TRUE(got[15].enabled);   // Launch Claude Desktop
}

}  // namespace
}  // namespace kestrova::gui
