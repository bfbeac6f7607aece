// `doctor` over a test root (managed preferences, the companion's CLI, the
// link folder) and the test's home, with the egress probe replaced.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/egressprobe/egressprobe.h"
#include "cli/maintenance.h"
#include "cli/testkit/test_tree.h"
#include "internal/sessions/test_home.h"
#include "lib/proc/lookpath.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::cli {

using testkit::Ran;
using testkit::RunTree;
namespace {

namespace fs = std::filesystem;
using egressprobe::HostResult;
using egressprobe::Outcome;
using lib::base::ScopedOverride;
using lib::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

// Only the overall status and the gateway's outcome vary; the two provider rows stay the same in
// every result. A test can therefore pair rows that failed with a status such as kNotBlocked,
// which shows that the printed verdict follows Status and is not worked out again from the rows.
egressprobe::Result Probed(egressprobe::Status status, Outcome gateway = Outcome::kReachable) {
  return {.Status = status,
          .Providers = {{.Host = "api.anthropic.com",
                         .Addrs = {"0.0.0.0"},
                         .Outcome = Outcome::kResolveBlocked,
                         .Err = "resolved only to sinkhole addresses"},
                        {.Host = "api.openai.com",
                         .Outcome = Outcome::kConnectFailed,
                         .Err = "dial tcp 1.2.3.4:443: i/o timeout"}},
          .Gateway = {.Host = "gw", .Outcome = gateway, .Err = "refused"}};
}

// Member order matters here. The base class provides home_, so Root() already works when env_ is
// initialised, and the recording fields and probe_ come before the override whose lambda uses
// them, so they also outlive it.
class DoctorTest : public sessions::HomeTest {
 protected:
  fs::path Root() const { return home_.Path() / "root"; }
  fs::path Companion() const {
    return Root() / "Applications/Kestrova.app/Contents/Helpers/kestrova";
  }
  // Writes the whole preferences file, so a second call replaces the keys of the first instead of
  // adding to them. The dict text goes in unescaped and must already be well-formed plist XML.
  void Prefs(const std::string& dict) {
    WriteFile(Root() / "Library/Managed Preferences/ai.kestrova.cli.plist",
              R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>)" +
                  dict + "</dict></plist>\n");
  }
  // The mode matters as much as the content: a PATH search accepts only files with an execute bit.
  // The script has no commands, so anything the report says about it must come from its path.
  static void Executable(const fs::path& p) {
    WriteFile(p, "#!/bin/sh\n");
    ::chmod(p.c_str(), 0755);
  }
  // Expects success whatever the report finds: a blocked resolver, a shadowed command or a missing
  // bwrap is text in the output, not a failed command. EXPECT rather than ASSERT lets the output
  // be returned even after a failure.
  std::string Doctor() {
    Ran r = RunTree({"doctor"});
    EXPECT_TRUE(r.ok) << r.err;
    return r.out;
  }
  // The starting value differs from the empty string because an empty host is a real argument: the
  // probe receives one when the API URL has no host.
  std::string gateway_seen_ = "<none>";
  bool control_seen_ = false;
  egressprobe::Result probe_ = Probed(egressprobe::Status::kBlocked);
  // PATH names a folder that no test creates, so neither `kestrova` nor bwrap is found until a
  // test sets PATH itself. The API URL, product and environment are cleared so that the
  // developer's own shell cannot change the report.
  lib::testing::ScopedEnv env_{{{"KESTROVA_TEST_ROOT", Root().string()},
                                {"KESTROVA_API_URL", std::optional<std::string>()},
                                {"KESTROVA_PRODUCT", std::nullopt},
                                {"KESTROVA_ENVIRONMENT", std::nullopt},
                                {"PATH", (home_.Path() / "empty-path").string()}}};
  // The lambda reads probe_ when it is called, so a test may assign a new result between two
  // Doctor() runs without installing the override again. It also records its arguments, which is
  // how the tests see what host and control flag the command worked out.
  ScopedOverride<EgressProbeFunc> probe_override_{
      egressProbeSeam(), [this](const lib::base::Context&, const std::string& gw, bool control) {
        gateway_seen_ = gw;
        control_seen_ = control;
        return probe_;
      }};
};

TEST_F(DoctorTest, EverySectionOnABareMachine) {
  const std::string out = Doctor();
  // StartsWith pins the first lines to the very top of the report; the later checks accept their
  // text anywhere.
  EXPECT_THAT(out, ::testing::StartsWith("kestrova dev\n\nConfiguration:\n  Config file: " +
                                         (ConfigDir() / "config.toml").string() + "\n"));
  EXPECT_THAT(out, HasSubstr("  Product:     kestrova\n  Environment: prod\n  API URL:     "));
  EXPECT_THAT(out, HasSubstr("  Launch settings: organization client settings (launch profiles "
                             "are replaced)\n\nManaged preferences (MDM):\n  Present:     no\n"
                             "\nTenant publisher keys (MDM):\n  (none pinned)\n"));
  EXPECT_THAT(out, HasSubstr("\nDirect inference egress:\n  DNS control (MDM dns_control_source): "
                             "(not set)\n  api.anthropic.com: blocked at the resolver (0.0.0.0)\n"
                             "  api.openai.com: unreachable (dial tcp 1.2.3.4:443: i/o "
                             "timeout)\n"));
  EXPECT_THAT(out, HasSubstr("  Result:      blocked: provider hosts are unreachable and the "
                             "gateway is reachable\n"));
  // No dns_control_source preference exists here, so the probe must be told there is no control.
  // ManagedPreferencesAndKeys checks the opposite case.
  EXPECT_FALSE(control_seen_);
  // The other subsystems' sections, in their order, then the terminal and
  // the companion's log.
  const char* headings[] = {
      "\nClaude policy (raw Claude Code and Claude Desktop refuse outside Kestrova):\n",
      "\nClaude Desktop session profile (Tellan's per-launch config library entry):\n",
      "\nGitHub Copilot / VS Code MCP allowlist (only Kestrova and the org catalog):\n",
      "\nCursor MCP auto-run allowlist (the hard block is the Enterprise dashboard allowlist):\n",
      "\nTerminal command (`kestrova` on PATH):\n  Tellan CLI:  not installed (nothing to "
      "compare)\n\nMenu-bar app diagnostics:\n",
  };
  // Each search starts where the previous heading was found, so a heading that is printed too
  // early is reported as missing. Starting on the match itself does no harm because the headings
  // all differ.
  size_t at = 0;
  for (const char* h : headings) {
    size_t found = out.find(h, at);
    ASSERT_NE(found, std::string::npos) << h << "\n---\n" << out;
    at = found;
  }
  // The log is looked up in the user's home and not under the test root, and a missing file is
  // reported as a plain note.
  EXPECT_THAT(
      out, HasSubstr("  Log file:    " + (home_.Path() / "Library/Logs/Kestrova/gui.log").string() +
                     "\n  (no diagnostics recorded \u2014 the menu-bar app may not have "
                     "run on this machine)\n"));
}

TEST_F(DoctorTest, ManagedPreferencesAndKeys) {
  Prefs("<key>updates_managed</key><true/>");
  std::string only = Doctor();
  EXPECT_THAT(only, HasSubstr("  Present:     yes\n  Keys set:    updates_managed\n  Updates "
                              "managed: true\n"));

  // The second publisher entry is malformed on purpose. The checks below want the first one still
  // listed and the bad one named under Diagnostics, so one bad entry must not discard the whole
  // list.
  Prefs(
      "<key>default_profile</key><string>strict</string>"
      "<key>dns_control_source</key><string>kestrova_profile</string>"
      "<key>publisher_keys</key><array><dict><key>key_id</key><string>tenant:acme</string>"
      "<key>public_key</key><string>" +
      std::string("a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=") +
      "</string><key>allowed_hosts</key><array><string>a.example</string>"
      "<string>b.example</string></array></dict>"
      "<dict><key>key_id</key><string>bad</string><key>public_key</key><string>x</string>"
      "<key>allowed_hosts</key><array><string>c</string></array></dict></array>");
  probe_ = Probed(egressprobe::Status::kPresentNotBlocked);
  std::string out = Doctor();
  EXPECT_THAT(out, HasSubstr("  Keys set:    default_profile, dns_control_source, "
                             "publisher_keys\n  Updates managed: false\n"));
  EXPECT_THAT(out, HasSubstr("; MDM default_profile is deprecated and ignored\n"));
  // The fingerprint is matched by shape, eight lowercase hex digits, while the key id and the
  // joined host list are spelled out.
  EXPECT_TRUE(std::regex_search(
      out, std::regex("\n  tenant:acme  fingerprint=[0-9a-f]{8}  hosts=a.example,b.example\n")))
      << out;
  EXPECT_THAT(out, HasSubstr("  Diagnostics:\n    publisher_keys: ignoring key_id \"bad\""));
  EXPECT_TRUE(control_seen_);
  EXPECT_THAT(out, HasSubstr("  Result:      present but NOT blocked: the MDM says "
                             "kestrova_profile blocks direct inference, but a provider host is "
                             "reachable. Check the resolver policy"));
}

TEST_F(DoctorTest, GatewayHostAndVerdicts) {
  env_.Set("KESTROVA_API_URL", "https://gw.example.test:8443/api");
  probe_ = Probed(egressprobe::Status::kNotBlocked, Outcome::kConnectFailed);
  std::string out = Doctor();
  EXPECT_EQ(gateway_seen_, "gw.example.test");
  EXPECT_THAT(out, HasSubstr("  Gateway gw.example.test: unreachable (refused)\n"));
  EXPECT_THAT(out, HasSubstr("  Result:      not blocked: no DNS control is configured on this "
                             "machine and provider hosts are reachable\n"));
  // An address without a host does not stop the report. The probe still runs, with an empty
  // gateway, and the gateway line says unknown even though this canned result marks the gateway
  // reachable.
  env_.Set("KESTROVA_API_URL", "no host here");
  probe_ = Probed(egressprobe::Status::kInconclusive);
  out = Doctor();
  EXPECT_EQ(gateway_seen_, "");
  EXPECT_THAT(out, HasSubstr("  Gateway: unknown (API URL \"no host here\" has no host)\n"));
  EXPECT_THAT(out, HasSubstr("  Result:      inconclusive: the provider hosts are unreachable "
                             "but so is the gateway; this machine may be offline\n"));
}

TEST_F(DoctorTest, TerminalCommand) {
  // The companion's program and the link to it exist, but PATH still names the absent folder. The
  // report has to find the link folder by itself to suggest it.
  Executable(Companion());
  // Not on PATH; the package's link exists, so the fix is the PATH line.
  fs::create_directories(Root() / "usr/local/bin");
  fs::create_symlink(Companion(), Root() / "usr/local/bin/kestrova");
  std::string none = Doctor();
  EXPECT_THAT(none, HasSubstr("  Tellan CLI:  " + Companion().string() +
                              "\n  First on PATH: none\n  Result:      `kestrova` is not on this "
                              "terminal's PATH\n  Fix:         add " +
                              (Root() / "usr/local/bin").string() + " to PATH"));

  // With the link folder as the whole PATH, the report shows both the link that was found and the
  // program it points to; the ok verdict rests on that target.
  env_.Set("PATH", (Root() / "usr/local/bin").string());
  std::string ok = Doctor();
  EXPECT_THAT(
      ok, HasSubstr("  First on PATH: " + (Root() / "usr/local/bin/kestrova").string() + " -> " +
                    Companion().string() + "\n  Result:      ok (Tellan's CLI)\n"));

  // A standalone install found first, through a folder with a blank.
  const fs::path release = ConfigDir() / "cli/versions/kestrova/v1.4.0/kestrova";
  // The file prints nothing when run, so the v1.4.0 expected below can only come from the name of
  // its version folder.
  Executable(release);
  const fs::path bin = home_.Path() / "my bin";
  fs::create_directories(bin);
  fs::create_symlink(release, bin / "kestrova");
  // The first folder on PATH wins, so the standalone link hides the companion's link behind it.
  // The blank in the folder's name is why the suggested rm command must quote the path.
  env_.Set("PATH", bin.string() + ":" + (Root() / "usr/local/bin").string());
  std::string shadowed = Doctor();
  EXPECT_THAT(shadowed, HasSubstr("  Result:      SHADOWED: `kestrova` runs a standalone kestrova "
                                  "CLI (v1.4.0), not Tellan's."));
  EXPECT_THAT(shadowed, HasSubstr("(\"parse config cache: not sealed protobuf\").\n"));
  EXPECT_THAT(shadowed, HasSubstr("  Fix:         rm '" + (bin / "kestrova").string() +
                                  "' && hash -r   (removes the standalone CLI's link;"));

  // Some other program of that name.
  fs::remove(bin / "kestrova");
  // The link was removed first so that this creates a plain file in its place and cannot write
  // through to the release.
  Executable(bin / "kestrova");
  std::string other = Doctor();
  EXPECT_THAT(other, HasSubstr("runs a different kestrova, not Tellan's."));
  // For an unknown program the report offers no rm command, just the choice to remove or rename it
  // or to reorder PATH. Both remedies end with `hash -r`, because a shell remembers where it last
  // found a command.
  EXPECT_THAT(other, HasSubstr("  Fix:         remove or rename " + (bin / "kestrova").string() +
                               ", or put " + (Root() / "usr/local/bin").string() + " ahead of " +
                               bin.string() + " in PATH, then run `hash -r`\n"));
}

// Without bubblewrap every call that starts a program is refused, and the
// report says so with the fix; with it, which bwrap guards them.
TEST_F(DoctorTest, TheGuardAroundStartedPrograms) {
  EXPECT_THAT(Doctor(),
              HasSubstr("\nGuard around the programs providers start (bubblewrap):\n"
                        "  Result:      REFUSED: every call that starts a program fails: the "
                        "kernel's guard around started programs is unavailable: bwrap is not on "
                        "PATH; install bubblewrap (Debian package bubblewrap)\n"));
  // The system folders replace the absent one, and the lookup below uses the same PATH, so the
  // expected path follows wherever bwrap is installed.
  env_.Set("PATH", "/usr/bin:/bin");
  auto bwrap = lib::proc::LookPath("bwrap");
  ASSERT_TRUE(bwrap.has_value()) << "bubblewrap is installed by scripts/install-deps";
  EXPECT_THAT(Doctor(), HasSubstr("(bubblewrap):\n  Result:      ok (" + *bwrap + ")\n"));
}

TEST_F(DoctorTest, CompanionLogTail) {
  const fs::path log = home_.Path() / "Library/Logs/Kestrova/gui.log";
  std::string twenty;
  for (int i = 1; i <= 20; ++i) twenty += "line " + std::to_string(i) + "\n";
  WriteFile(log, twenty);
  std::string all = Doctor();
  EXPECT_THAT(all, HasSubstr("  All 20 lines:\n    line 1\n"));
  WriteFile(log, twenty + "line 21\n\n");
  std::string last = Doctor();
  EXPECT_THAT(last, HasSubstr("  Last 20 of 21 lines:\n    line 2\n"));
  EXPECT_THAT(last, Not(HasSubstr("    line 1\n")));
  // Also shows that the log tail ends the report and that the trailing blank line is not printed.
  EXPECT_THAT(last, ::testing::EndsWith("    line 21\n"));
}

}  // namespace
}  // namespace kestrova::cli
