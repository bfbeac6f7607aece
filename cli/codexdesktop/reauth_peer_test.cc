// The ChatGPT sign-in repair running the real Codex CLI's "codex login".
// The CLI refuses a permissions profile without a default, which only
// /etc/codex/requirements.toml gives it here: the stand-in program runs the
// CLI in a private mount namespace with /etc under an overlay and the
// test's folder bound on /etc/codex, so the machine's /etc is untouched.
// Needs root; the login server binds port 1455.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/codexdesktop/reauth.h"
#include "lib/base/seam.h"
#include "lib/platform/open_url.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::cli::codexdesktop {

using desktopcommon::DesktopReauthPage;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lib::base::ScopedOverride;
using lib::testing::TempDir;
using lib::testing::WriteFile;
using ::testing::HasSubstr;

constexpr char kMountScript[] = R"(set -e
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/up,workdir=$1/work" /etc
mkdir -p /etc/codex
mount --bind "$1/codex" /etc/codex
shift
exec "$@"
)";

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST(CodexDesktopSignInPeer, LoginThatDoesNotFinishIsStoppedAtTheDeadline) {
  const fs::path js = lib::testing::SourceDir() / "test/peers/node_modules/codex-0169/bin/codex.js";
  ASSERT_TRUE(fs::exists(js)) << js;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  TempDir scratch;
  for (const char* d : {"up", "work", "codex", "home", "bin"}) {
    fs::create_directories(scratch.Path() / d);
  }
  WriteFile(scratch.Path() / "codex/requirements.toml",
            "default_permissions = \"kestrova-active\"\n\n"
            "[allowed_permission_profiles]\nkestrova-active = true\n");
  // The stand-in of the application's CLI; it keeps its process id through
  // every exec, so the recorded id is the CLI's.
  const fs::path program = scratch.Path() / "bin/codex";
  WriteFile(program, "#!/bin/sh\necho $$ > " + ShellQuote((scratch.Path() / "pid").string()) +
                         "\nexec /usr/bin/unshare --mount --propagation private /bin/sh -c " +
                         ShellQuote(kMountScript) + " sh " + ShellQuote(scratch.Path().string()) +
                         " node " + ShellQuote(js.string()) + " \"$@\"\n");
  fs::permissions(program, fs::perms::owner_all);

  lib::testing::ScopedEnv env(
      {{"HOME", (scratch.Path() / "home").string()}, {"CODEX_HOME", std::nullopt}});
  ScopedOverride<std::chrono::nanoseconds> deadline(CodexDesktopSignInDeadlineSeam(), 8s);
  ScopedOverride<lib::platform::OpenURLFunc> no_browser(
      lib::platform::OpenURLSeam(), [](std::string_view) { return lib::base::Ok(); });
  std::string output;
  auto reauth = NewCodexDesktopReauthController(
      "http://127.0.0.1:7", [&output](std::string_view s) { output += s; }, program.string());
  ASSERT_NE(reauth->IssueLink(), "");
  DesktopReauthPage page = reauth->RunRepair();

  // The CLI took the four settings: it started its login server and asked
  // for the sign-in in the browser.
  EXPECT_THAT(output, HasSubstr("https://auth.openai.com/oauth/authorize?"));
  EXPECT_THAT(output, HasSubstr("redirect_uri=http%3A%2F%2F127.0.0.1%3A1455"));
  EXPECT_EQ(page.Heading, "The sign-in did not complete");
  EXPECT_EQ(page.Detail, "the ChatGPT sign-in did not finish within 8s");
  EXPECT_THAT(output, HasSubstr("kestrova: ChatGPT re-auth from the Codex Desktop broker failed: "
                                "the ChatGPT sign-in did not finish within 8s\n"));
  std::ifstream pid_file(scratch.Path() / "pid");
  pid_t pid = 0;
  ASSERT_TRUE(pid_file >> pid);
  EXPECT_EQ(::kill(pid, 0), -1) << "the CLI still runs";
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace kestrova::cli::codexdesktop
