/*
 * Drives the `cursor-policy` command end to end against a temporary home directory and checks exit
 * status, printed text and the exact bytes of `.cursor/permissions.json`. The fixture replaces the
 * effective user ID, home directory and console user through seams, so a test changes who is
 * running by assigning a member between two calls. A typical test writes a starting file, runs an
 * action, then reads the file back or asks `CursorPolicyState` and the doctor section what they
 * see. The root test also replaces the seam that runs a child as another user, so no real process
 * is started there.
 */
#include "cli/policies/cursor_policy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/policies/mcp_policy_catalogue.h"
#include "cli/policytargets/policy_targets.h"
#include "internal/config/config.h"
#include "lib/base/seam.h"
#include "lib/platform/paths.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::cli::policies {

using policytargets::ConsoleUserSeam;
using policytargets::EffectiveUIDSeam;
using policytargets::RunAsPolicyUserSeam;

namespace {

namespace fs = std::filesystem;
using lib::testing::ReadFile;
using lib::testing::ScopedEnv;
using lib::testing::TempDir;
using lib::testing::WriteFile;
using ::testing::HasSubstr;
using S = McpClientPolicyState;

// The bytes of a file holding nothing but our list: two-space indent and a final newline. Tests
// compare it byte for byte, so a change in the writer's formatting shows up here.
const std::string kOnlyOurs = "{\n  \"mcpAllowlist\": [\n    \"kestrova:*\"\n  ]\n}\n";

// The seam lambdas capture `this` and read the members when called, not when installed. That is
// why a test can set `euid_` or `console_` halfway through and have the next `Run` see it.
class CursorPolicyTest : public ::testing::Test {
 protected:
  struct Outcome {
    lib::base::Status status;
    std::string out, err;
  };
  // Builds a fresh command for every call, so a flag parsed in one run, such as --force, cannot
  // carry over into the next.
  Outcome Run(const std::vector<std::string>& args) {
    auto cmd = NewCursorPolicyCmd();
    std::ostringstream out, err;
    cmd->SetOut(&out);
    cmd->SetErr(&err);
    lib::base::Status s = cmd->Execute(args);
    return {s, out.str(), err.str()};
  }
  fs::path File() const { return home_.Path() / ".cursor/permissions.json"; }
  // Replaces earlier content too, so one test can step through several starting files. The
  // directory has to be created first, since a fresh temporary home has no `.cursor`.
  void Put(const std::string& bytes) {
    fs::create_directories(File().parent_path());
    WriteFile(File(), bytes);
  }
  std::string Doctor() {
    std::ostringstream out;
    WriteCursorPolicySection(out);
    return out.str();
  }

  // Declared ahead of `env_` and the seams because members are initialized in order: `env_` reads
  // `root_.Path()` while it is being constructed. Destruction runs the other way, so the overrides
  // end before the directories go.
  TempDir root_, home_;
  ScopedEnv env_{
      {{"KESTROVA_TEST_ROOT", root_.Path().string()}, {"SUDO_USER", std::optional<std::string>()}}};
  // An ordinary non-root user by default; only the value 0 matters to the root test.
  uid_t euid_ = 501;
  lib::base::ScopedOverride<std::function<uid_t()>> euid_seam_{EffectiveUIDSeam(),
                                                               [this] { return euid_; }};
  lib::base::ScopedOverride<std::function<lib::base::Result<std::string>()>> home_seam_{
      CurrentUserHomeSeam(),
      [this]() -> lib::base::Result<std::string> { return home_.Path().string(); }};
  std::string console_ = "loginwindow";
  lib::base::ScopedOverride<std::function<std::string()>> console_seam_{
      ConsoleUserSeam(), [this] { return console_; }};
};

// Install replaces the whole `mcpAllowlist`, so "other:*" disappears, while the unrelated members
// "a" and "z" survive the rewrite.
TEST_F(CursorPolicyTest, InstallKeepsOtherMembersSortedAndEscaped) {
  Put(R"({"z": {"deep": [1, 2]}, "a": "<>&", "mcpAllowlist": ["other:*"]})");
  ASSERT_OK(Run({"install"}).status);
  EXPECT_EQ(ReadFile(File()),
            "{\n  \"a\": \"\\u003c\\u003e\\u0026\",\n  \"mcpAllowlist\": [\n    \"kestrova:*\"\n  "
            "],\n  \"z\": {\n    \"deep\": [\n      1,\n      2\n    ]\n  }\n}\n");
  struct stat st;
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  // The mask 07777 drops the file type bits but keeps setuid, setgid and sticky, so the comparison
  // would also catch one of those being set.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_OK(Run({"verify"}).status);
  EXPECT_EQ(CursorPolicyState().state, S::kOk);

  // Already ours: the file is left byte for byte.
  Put(R"({"mcpAllowlist":["kestrova:*"],"b":1})");
  // The input is compact and unsorted, so a rewrite would change its bytes even though the meaning
  // stayed the same.
  ASSERT_OK(Run({"install"}).status);
  EXPECT_EQ(ReadFile(File()), R"({"mcpAllowlist":["kestrova:*"],"b":1})");

  // With the directory gone as well, install has to create both it and the file.
  fs::remove_all(File().parent_path());
  ASSERT_OK(Run({"install"}).status);
  EXPECT_EQ(ReadFile(File()), kOnlyOurs);
  // `print` and a fresh install must agree exactly, because the error messages tell users to merge
  // or compare against the printed text.
  EXPECT_EQ(Run({"print"}).out, kOnlyOurs);
}

TEST_F(CursorPolicyTest, ContentThatIsNoObjectNeedsForce) {
  // An array, a valid null and a truncated object: the last is not JSON at all, yet the three
  // share one error message.
  for (const char* content : {"[1]", "null", "{"}) {
    Put(content);
    auto r = Run({"install"});
    ASSERT_FALSE(r.status.has_value()) << content;
    EXPECT_EQ(r.status.error().Message(),
              File().string() +
                  " is not a plain JSON object; merge `kestrova cursor-policy print` into it, or "
                  "pass --force to replace it");
    // The refusal must leave the content alone; only the --force run that follows may replace it.
    EXPECT_EQ(ReadFile(File()), content);
    ASSERT_OK(Run({"install", "--force"}).status);
    EXPECT_EQ(ReadFile(File()), kOnlyOurs);
  }
}

// A file that could not be read may hold the user's other settings: --force
// replaces only content that is no object.
TEST_F(CursorPolicyTest, UnreadableFileFailsEvenWithForce) {
  // A well-formed object slightly over 2 MiB, so its size is the only thing that can make reading
  // fail.
  const std::string big = "{\"keep\":\"" + std::string(2 << 20, 'x') + "\"}";
  Put(big);
  // Both spellings must fail alike, which shows that --force does not turn a failed read into
  // permission to overwrite.
  for (const char* force : {"--force=false", "--force"}) {
    auto r = Run({"install", force});
    ASSERT_FALSE(r.status.has_value()) << force;
    EXPECT_THAT(r.status.error().Message(),
                HasSubstr("; merge `kestrova cursor-policy print` into it, or pass --force"));
    EXPECT_EQ(ReadFile(File()), big);
  }
}

TEST_F(CursorPolicyTest, RefusesLinksAndIrregularFiles) {
  TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.Path(), home_.Path() / ".cursor");
  auto r = Run({"install"});
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().Message(),
            "refusing to write through symlinked directory " + (home_.Path() / ".cursor").string());
  // The error alone is not enough: nothing may have been created in the link's target before the
  // refusal.
  EXPECT_TRUE(fs::is_empty(elsewhere.Path()));

  // A link at the file's place is refused, never written through or over.
  fs::remove(home_.Path() / ".cursor");
  // Now `.cursor` is a real directory and only the file itself is a link, which takes a different
  // check and a different message.
  fs::create_directories(File().parent_path());
  WriteFile(elsewhere.Path() / "real.json", "{}");
  fs::create_symlink(elsewhere.Path() / "real.json", File());
  r = Run({"install"});
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().Message(),
            "refusing to replace " + File().string() + ": not a regular file");
  EXPECT_TRUE(fs::is_symlink(File()));
  // The target keeps its "{}", and the link is still a link, so install neither followed it nor
  // swapped it for a file.
  EXPECT_EQ(ReadFile(elsewhere.Path() / "real.json"), "{}");
  EXPECT_EQ(CursorPolicyState().detail, "not a regular file");

  fs::remove_all(home_.Path() / ".cursor");
  // Creates a directory named permissions.json, an irregular entry that even --force must not
  // replace.
  fs::create_directories(File());
  EXPECT_FALSE(Run({"install", "--force"}).status.has_value());
  EXPECT_TRUE(fs::is_directory(File()));
  CursorPolicyStatus st = CursorPolicyState();
  EXPECT_EQ(st.state, S::kStale);
  EXPECT_EQ(st.detail, "not a regular file");
  ASSERT_OK(Run({"remove"}).status);  // an irregular entry is left alone
  EXPECT_TRUE(fs::is_directory(File()));
}

TEST_F(CursorPolicyTest, RemoveUser) {
  struct Case {
    std::string before;
    std::string after;  // "" when the file is gone
    bool notice;
  };
  // In order: only our list, so the file is deleted; our list plus another member, so the rest is
  // rewritten; a list with a foreign entry, so it stays with a notice; no list, so it stays
  // silently; not an object, so it stays with a notice.
  const Case cases[] = {
      {R"({"mcpAllowlist":["kestrova:*"]})", "", false},
      {R"({"mcpAllowlist":["kestrova:*"],"b":true})", "{\n  \"b\": true\n}\n", false},
      {R"({"mcpAllowlist":["kestrova:*","other:*"]})",
       R"({"mcpAllowlist":["kestrova:*","other:*"]})", true},
      {R"({"b":true})", R"({"b":true})", false},
      {"[]", "[]", true},
  };
  for (const Case& c : cases) {
    Put(c.before);
    auto r = Run({"remove"});
    ASSERT_OK(r.status);
    if (c.after.empty())
      EXPECT_FALSE(fs::exists(File())) << c.before;
    else
      EXPECT_EQ(ReadFile(File()), c.after) << c.before;
    // Leaving the file in place is reported on the error stream, but the command still succeeds.
    EXPECT_EQ(r.err, c.notice ? "kestrova: left " + File().string() +
                                    " in place: its mcpAllowlist is not Kestrova's\n"
                              : "")
        << c.before;
  }
  // The last case leaves "[]" behind, so the file must be deleted to test removal with no file
  // present.
  fs::remove(File());
  EXPECT_OK(Run({"remove"}).status);  // nothing to remove
}

TEST_F(CursorPolicyTest, StateVerifyAndDoctor) {
  EXPECT_EQ(Run({"verify"}).status.error().Message(),
            "~/.cursor/permissions.json has no Kestrova mcpAllowlist; install it with `sudo "
            "kestrova cursor-policy install`");
  // Only the start is matched. The text after "no profile: " comes from `WriteCursorLockdownState`
  // and may be reworded without breaking this test.
  EXPECT_THAT(Doctor(), ::testing::StartsWith(
                            "\nCursor MCP auto-run allowlist (the hard block is the Enterprise "
                            "dashboard allowlist):\n  ~/.cursor/permissions.json: missing\n"
                            "  Sign-in pinned to the Enterprise team: no profile: "));
  // An object without our list counts as missing, just like an absent file, whereas a changed list
  // or a non-object counts as stale.
  Put(R"({"other":1})");
  EXPECT_EQ(CursorPolicyState().state, S::kMissing);
  Put(R"({"mcpAllowlist":["kestrova:*","other:*"]})");
  EXPECT_EQ(Run({"verify"}).status.error().Message(),
            "~/.cursor/permissions.json does not match `kestrova cursor-policy print` "
            "(mcpAllowlist was modified); reinstall with `sudo kestrova cursor-policy install`");
  EXPECT_THAT(Doctor(), HasSubstr("  ~/.cursor/permissions.json: stale: differs from `kestrova "
                                  "cursor-policy print` (mcpAllowlist was modified)\n"));
  Put("null");
  CursorPolicyStatus st = CursorPolicyState();
  EXPECT_EQ(st.state, S::kStale);
  EXPECT_EQ(st.detail, File().string() + " is not a plain JSON object");
}

// As root with the login window at the console there is no one to act for.
TEST_F(CursorPolicyTest, RootWithoutConsoleUserDoesNothing) {
  euid_ = 0;
  // Counts attempts to run as another user. It must stay at zero while the console user is
  // "loginwindow".
  int children = 0;
  lib::base::ScopedOverride<
      std::function<lib::base::Status(const std::string&, const std::vector<std::string>&)>>
      as_user{RunAsPolicyUserSeam(), [&](const std::string&, const std::vector<std::string>&) {
                ++children;
                return lib::base::Ok();
              }};
  ASSERT_OK(Run({"install"}).status);
  ASSERT_OK(Run({"remove"}).status);
  ASSERT_OK(Run({"verify"}).status);
  EXPECT_EQ(children, 0);
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_THAT(Doctor(), HasSubstr("  ~/.cursor/permissions.json: no console user to check\n"));

  // With a target user the per-user actions run as that user.
  std::vector<std::vector<std::string>> runs;
  // Takes over from the counting override above, which is still in scope; the inner one is
  // destroyed first, so the two unwind in order.
  lib::base::ScopedOverride<
      std::function<lib::base::Status(const std::string&, const std::vector<std::string>&)>>
      record{RunAsPolicyUserSeam(),
             [&](const std::string& user, const std::vector<std::string>& a) {
               std::vector<std::string> run = {user};
               run.insert(run.end(), a.begin(), a.end());
               runs.push_back(run);
               return lib::base::Ok();
             }};
  console_ = "alice";
  ASSERT_OK(Run({"install", "--force"}).status);
  ASSERT_OK(Run({"remove"}).status);
  // Root never edits the file itself here: install and remove become the actions install-user and
  // remove-user, and --force is passed along.
  EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{
                      {"alice", "cursor-policy", "install-user", "--force"},
                      {"alice", "cursor-policy", "remove-user"}}));
  // `euid_` is still 0, so calling the per-user actions directly as root must be refused.
  for (const char* action : {"install-user", "remove-user"}) {
    auto r = Run({action});
    ASSERT_FALSE(r.status.has_value()) << action;
    EXPECT_THAT(r.status.error().Message(), HasSubstr("; run it as that user, not root"));
  }
}

TEST_F(CursorPolicyTest, PrintDashboardAndFlagErrors) {
  config::Config cfg;
  cfg.Product = "kestrova";
  cfg.Environment = "prod";
  cfg.Platform.MCPDomain = "mcp.kestrova.localhost";
  lib::base::ScopedOverride<std::function<config::Config()>> cfg_seam{McpPolicyConfigSeam(),
                                                                      [&] { return cfg; }};
  // Simulates a signed-out machine. The catalogue error must end up as a warning on the error
  // stream and not fail the command.
  lib::base::ScopedOverride<LocalMcpCatalogFunc> local{
      LocalMcpCatalogSeam(), [](const config::Config&) -> lib::base::Result<McpCatalogSnapshot> {
        return lib::base::Fail("not signed in (run `kestrova auth login`): no such file");
      }};
  auto r = Run({"print", "--dashboard"});
  ASSERT_OK(r.status);
  EXPECT_EQ(r.out, lib::platform::GovernedLauncher() + " --product kestrova --env prod serve\n");
  EXPECT_EQ(r.err, McpCatalogWarning("not signed in (run `kestrova auth login`): no such file"));

  ASSERT_OK(Run({"print", "--mobileconfig", "--team-id", "a, b", "--team-id", "a"}).status);
  // The values "a, b" and "a" become "a,b": split at the comma, trimmed, and the second "a"
  // dropped.
  EXPECT_THAT(Run({"print", "--mobileconfig", "--team-id", "a, b", "--team-id", "a"}).out,
              HasSubstr("<key>AllowedTeamIds</key>\n      <string>a,b</string>\n"));
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Each row breaks one flag rule. "x" names a file for --allowed-extensions, but the expected
  // error is about the flag combination, not about reading that file.
  const Case cases[] = {
      {{"print", "--team-id", "a"},
       "--team-id and --allowed-extensions only apply to --mobileconfig"},
      {{"print", "--allowed-extensions", "x"},
       "--team-id and --allowed-extensions only apply to --mobileconfig"},
      {{"print", "--mobileconfig", "--dashboard", "--team-id", "a"},
       "--mobileconfig and --dashboard print different things; pass one"},
      {{"print", "--mobileconfig"},
       "--mobileconfig needs --team-id: the Cursor Enterprise team whose dashboard MCP allowlist "
       "applies (Cursor's sign-in is pinned to it)"},
      {{"nope"}, "expected one of: print, install, verify, remove"},
  };
  for (const Case& c : cases) {
    auto bad = Run(c.args);
    ASSERT_FALSE(bad.status.has_value()) << c.error;
    EXPECT_EQ(bad.status.error().Message(), c.error);
    // A failed run must not leave the start of a profile on the output, where a shell redirect
    // would save it.
    EXPECT_THAT(bad.out, ::testing::Not(HasSubstr("<plist")));
  }
}

}  // namespace
}  // namespace kestrova::cli::policies
