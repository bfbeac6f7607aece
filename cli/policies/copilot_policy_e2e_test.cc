// The editor policies as root, with the built program and its stand-ins:
// launchctl checks "asuser <uid>" and runs the rest, sudo runs the program
// as the unprivileged user "nobody", whose home holds a sealed sign-in and
// sync cache made against the fake platform. The root's MCP domain has no
// port (nothing here connects to it); the child reads only its own files.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/testkit/e2e_fixture.h"
#include "lib/platform/paths.h"
#include "lib/testing/testing.h"

namespace kestrova::cli::policies {

namespace fs = std::filesystem;

using testkit::KestrovaE2E;
using testkit::ProgramRun;
namespace {

using lib::testing::ReadFile;
using lib::testing::WriteFile;
using ::testing::HasSubstr;

constexpr uid_t kNobody = 65534;

// Hands a tree to `uid`, user and group alike. The iterator does not yield `top` itself, hence the
// separate call, and lchown changes a symbolic link rather than the file it points to.
void ChownTree(const fs::path& top, uid_t uid) {
  ASSERT_EQ(::lchown(top.c_str(), uid, uid), 0) << top;
  for (const auto& e : fs::recursive_directory_iterator(top))
    ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0) << e.path();
}

class EditorPolicyAsRootTest : public KestrovaE2E {
 protected:
  void SetUp() override {
    KestrovaE2E::SetUp();
    // A fatal assertion or a skip in the base SetUp returns from that function alone, so without
    // this check the code below would go on with a half-built fixture.
    if (HasFatalFailure() || IsSkipped()) return;
    // The user's own key, next to the sign-in it seals.
    fs::create_directories(home());
    const fs::path key = home() / "master.key";
    fs::copy_file(std::getenv("KESTROVA_MASTER_KEY_FILE"), key);
    // Switched before the login, so the sign-in is sealed with the copy that the user can read
    // later, not with the key file the test process was given.
    env_["KESTROVA_MASTER_KEY_FILE"] = key.string();
    ProgramRun login =
        Run({"auth", "login", "--client-id", "acme-m2m", "--client-secret", "acme-m2m-secret"});
    ASSERT_EQ(login.code, 0) << login.err;
    // Has to follow the login: whatever the login writes under the home belongs to the test's own
    // user until this call hands it over.
    ChownTree(home(), kNobody);
    // Reaching a path needs search permission on each folder above it. The walk adds that one bit
    // from the home upwards, stops before "/", and leaves the other mode bits as they are.
    for (fs::path p = home(); p != p.root_path(); p = p.parent_path())
      fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);

    const fs::path sudo = Root() / "usr/bin/sudo";
    fs::create_directories(sudo.parent_path());
    fs::copy_file(fs::path(KESTROVA_SOURCE_DIR) / "test/policy/sudo", sudo);
    const fs::path launchctl = Root() / "bin/launchctl";
    fs::create_directories(launchctl.parent_path());
    // The doubled braces are fmt escapes for a shell group. A call `launchctl asuser 65534 cmd
    // args` passes the check, `shift 2` drops the first two words and `exec` turns the shell into
    // `cmd args`, whose exit status the caller then sees. A different first or second word prints
    // the arguments and exits with 9.
    WriteFile(launchctl,
              fmt::format("#!/bin/sh\n"
                          "[ \"$1\" = asuser ] && [ \"$2\" = {} ] || {{ echo \"launchctl: "
                          "$*\" >&2; exit 9; }}\n"
                          "shift 2\nexec \"$@\"\n",
                          kNobody));
    fs::permissions(launchctl, fs::perms::owner_all);
    // Root gets an empty home of its own. The sign-in and the sync cache lie in the other home, so
    // a catalogue that shows up in the result must have come through the step run as the user.
    fs::create_directories(RootHome());
  }

  fs::path Root() const { return tmp_.Path() / "root"; }
  fs::path RootHome() const { return tmp_.Path() / "root-home"; }
  fs::path Settings() const {
    return Root() / "Library/Application Support/GitHubCopilot/managed-settings.json";
  }

  // The program as root for the user nobody; `sudo_works` false makes sudo
  // ask for a password.
  ProgramRun AsRoot(std::vector<std::string> args, bool sudo_works = true,
                    std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = env_;
    env.erase("KESTROVA_TEST_PLATFORM_PORT");
    env["KESTROVA_TEST_ROOT"] = Root().string();
    env["HOME"] = RootHome().string();
    env["SUDO_USER"] = "nobody";
    if (sudo_works) {
      env["KESTROVA_FAKE_SUDO_UID"] = std::to_string(kNobody);
      env["KESTROVA_FAKE_SUDO_HOME"] = home().string();
    }
    // Applied last, so an entry in `extra` overrides the values set above.
    for (auto& [k, v] : extra) env[k] = v;
    // Run takes its environment from env_, so the member is swapped for the one call and put back
    // afterwards. Settings made for root therefore do not leak into a later call.
    std::map<std::string, std::string> saved = env_;
    env_ = env;
    ProgramRun r = Run(std::move(args));
    env_ = saved;
    return r;
  }

  // Has no port because AsRoot removes the platform port from the environment. The expected list
  // holds this URL itself and the two servers below it, /github and /linear.
  const std::string endpoint_ = "https://acme.kestrova.localhost/mcp";
};

TEST_F(EditorPolicyAsRootTest, CopilotInstallsTheSyncedCatalogue) {
  ProgramRun install = AsRoot({"copilot-policy", "install"});
  ASSERT_EQ(install.code, 0) << install.err;
  // An empty error stream shows that the catalogue was read: a failed read prints a warning even
  // though the exit code is 0, as the last part of this test checks.
  EXPECT_EQ(install.err, "");
  const std::string installed = ReadFile(Settings());
  const nlohmann::json doc = nlohmann::json::parse(installed);
  // The leading slash has to go, since joining a path with an absolute one discards the left side:
  // Root() / "/a/b" is just "/a/b".
  const std::string launcher = (Root() / lib::platform::GovernedLauncher().substr(1)).string();
  // Comparing parsed documents checks content and the order of the matchers but not layout. The
  // exact bytes are covered by the comparison with `print` below.
  EXPECT_EQ(
      doc,
      nlohmann::json::parse(fmt::format(
          R"({{"allowManagedMcpServersOnly":true,"allowedMcpServers":[)"
          R"({{"serverCommand":["{0}","--product","kestrova","--env","local","serve"]}},)"
          R"({{"serverUrl":"{1}"}},{{"serverUrl":"{1}/github"}},{{"serverUrl":"{1}/linear"}}]}})",
          launcher, endpoint_)));
  struct stat st;
  ASSERT_EQ(::lstat(Settings().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ProgramRun print = AsRoot({"copilot-policy", "print"});
  EXPECT_EQ(print.out, installed);
  EXPECT_EQ(AsRoot({"copilot-policy", "verify"}).code, 0);

  // Writable by the group: stale, and install repairs it without --force.
  ASSERT_EQ(::chmod(Settings().c_str(), 0664), 0);
  // Mode 0664 has the group write bit 0020 set while the content is still right, so exit code 1
  // can come from the mode check alone.
  ProgramRun stale = AsRoot({"copilot-policy", "verify"});
  EXPECT_EQ(stale.code, 1);
  EXPECT_THAT(stale.err, HasSubstr("(group- or world-writable); reinstall with"));
  ASSERT_EQ(AsRoot({"copilot-policy", "install"}).code, 0);
  ASSERT_EQ(::lstat(Settings().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // The catalogue cannot be read (sudo wants a password): the installed
  // allowlist stays as it is.
  ProgramRun kept = AsRoot({"copilot-policy", "install"}, false);
  ASSERT_EQ(kept.code, 0) << kept.err;
  // The text pins both lines, the warning with its chain of causes and then the notice that the
  // file was kept.
  EXPECT_EQ(kept.err,
            "kestrova: warning: the synced catalog is unavailable, so the allowlist admits no "
            "remote catalog servers: read nobody's synced catalog: exit status 1: sudo: a "
            "password is required\n"
            "kestrova: kept the installed " +
                Settings().string() + " until the catalog can be read\n");
  EXPECT_EQ(ReadFile(Settings()), installed);
  // With no catalogue there is no URL list to compare with. Verification still passes because the
  // file is our own document, soundly owned, and holds the current serve command.
  EXPECT_EQ(AsRoot({"copilot-policy", "verify"}, false).code, 0);
}

TEST_F(EditorPolicyAsRootTest, CopilotLeavesForeignFilesAndHonoursProfiles) {
  ASSERT_EQ(AsRoot({"copilot-policy", "install"}).code, 0);
  nlohmann::json doc = nlohmann::json::parse(ReadFile(Settings()));
  // Taken while the document is still the installed one; the profiles below carry this same
  // matcher list.
  const std::string servers = doc["allowedMcpServers"].dump();
  // A policy of ours has exactly two members, so one more is enough to make the file foreign
  // although its allowlist is unchanged.
  doc["third"] = 1;
  const std::string foreign = doc.dump();
  WriteFile(Settings(), foreign);
  ProgramRun refused = AsRoot({"copilot-policy", "install"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.err, HasSubstr(" exists and was not written by Kestrova; merge `kestrova "
                                     "copilot-policy print` into it, or pass --force"));
  ProgramRun left = AsRoot({"copilot-policy", "remove"});
  EXPECT_EQ(left.code, 0);
  EXPECT_EQ(left.err,
            "kestrova: left " + Settings().string() + " in place: Kestrova did not write it\n");
  EXPECT_EQ(ReadFile(Settings()), foreign);
  // Puts a good file back, so the failure further down can be blamed on the profile alone.
  ASSERT_EQ(AsRoot({"copilot-policy", "install", "--force"}).code, 0);

  // A machine-wide profile whose switch is the boolean true carries no
  // allowlist and outranks the file.
  const fs::path profile = Root() / "Library/Managed Preferences/com.github.copilot.plist";
  fs::create_directories(profile.parent_path());
  // `only` is inserted as raw XML, which lets the caller choose the element type. `list` becomes
  // element text with quotes and ampersands escaped: ["a"] turns into [&#34;a&#34;].
  auto plist = [](const std::string& only, const std::string& list) {
    std::string escaped;
    for (char c : list)
      escaped += c == '"' ? std::string("&#34;") : c == '&' ? "&amp;" : std::string(1, c);
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>allowManagedMcpServersOnly</key>" +
           only + "<key>allowedMcpServers</key><string>" + escaped + "</string></dict></plist>\n";
  };
  WriteFile(profile, plist("<true/>", servers));
  ProgramRun outranked = AsRoot({"copilot-policy", "verify"});
  EXPECT_EQ(outranked.code, 1);
  EXPECT_THAT(outranked.err, HasSubstr(profile.string() + " outranks " + Settings().string()));
  // Same list, but the switch is now the text "true", the form in which a profile's allowlist is
  // accepted.
  WriteFile(profile, plist("<string>true</string>", servers));
  ProgramRun delivered = AsRoot({"copilot-policy", "verify"});
  EXPECT_EQ(delivered.code, 0) << delivered.err;

  ASSERT_EQ(AsRoot({"copilot-policy", "remove"}).code, 0);
  EXPECT_FALSE(fs::exists(Settings()));
  EXPECT_TRUE(fs::exists(profile));
}

}  // namespace
}  // namespace kestrova::cli::policies
