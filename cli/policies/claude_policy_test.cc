#include "cli/policies/claude_policy.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/claudedesktop/instances.h"
#include "cli/claudedesktop/managed.h"
#include "cli/policytargets/policy_targets.h"
#include "internal/fsutil/fsutil.h"
#include "lib/base/seam.h"
#include "lib/platform/paths.h"
#include "lib/platform/system.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::cli::policies {

using claudedesktop::ClaudeDesktopManagedProfile;
using claudedesktop::ClaudeDesktopProfile;
using claudedesktop::EncodeXMLPlist;
using claudedesktop::kDesktopProfileEntryID;
using claudedesktop::KestrovaDesktopRunningSeam;
using claudedesktop::PlistValue;
using common::ParentAndExecutable;
using policytargets::ConsoleUserSeam;
using policytargets::EffectiveUIDSeam;
using policytargets::PolicyProcessLookupSeam;
using policytargets::RunAsPolicyUserSeam;

namespace {

namespace fs = std::filesystem;
using common::PolicyFileSyncSeam;
using lib::base::Ok;
using lib::base::Result;
using lib::base::ScopedOverride;
using lib::base::Status;
using lib::testing::ReadFile;
using lib::testing::ScopedEnv;
using lib::testing::TempDir;
using lib::testing::WriteFile;
using ::testing::HasSubstr;

const std::string kEntry = std::string(kDesktopProfileEntryID) + ".json";

std::string Hooks(const std::string& command) {
  const std::string matcher = fmt::format(
      "[\n      {{\n        \"hooks\": [\n          {{\n            \"type\": \"command\",\n"
      "            \"command\": \"{}\",\n            \"timeout\": 15\n          }}\n        ]\n"
      "      }}\n    ]",
      command);
  return fmt::format("{{\n    \"SessionStart\": {},\n    \"UserPromptSubmit\": {}\n  }}", matcher,
                     matcher);
}

class ClaudePolicyTest : public ::testing::Test {
 protected:
  fs::path Root() const { return root_.Path(); }
  fs::path Settings() const { return lib::platform::ClaudeCodeManagedSettings(); }
  fs::path Launcher() const { return lib::platform::GovernedLauncher(); }
  fs::path Library() const {
    return Root() / "home/Library/Application Support/Claude-3p/configLibrary";
  }
  std::string Command() const {
    return "'" + Launcher().string() + "' claude-policy hook || exit 2";
  }
  std::string Document(const std::string& command) const {
    return fmt::format(
        "{{\n  \"$schema\": \"https://json.schemastore.org/claude-code-settings.json\",\n"
        "  \"parentSettingsBehavior\": \"merge\",\n  \"hooks\": {}\n}}\n",
        Hooks(command));
  }
  void PutSettings(const std::string& bytes) {
    fs::create_directories(Settings().parent_path());
    WriteFile(Settings(), bytes);
  }
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(Settings().parent_path()))
      if (e.path().filename().string().starts_with(".managed-settings-"))
        out.push_back(e.path().string());
    return out;
  }

  // Folders made here are 0755 whatever the caller's mask: the hook trusts
  // only a launcher whose folders no one but root may change.
  struct Umask {
    Umask() : saved(::umask(022)) {}
    ~Umask() { ::umask(saved); }
    mode_t saved;
  } umask_;
  TempDir root_;
  ScopedEnv env_{{{"KESTROVA_TEST_ROOT", root_.Path().string()},
                  {"HOME", (root_.Path() / "home").string()},
                  {"SUDO_USER", std::nullopt}}};
  uid_t euid_ = 0;
  std::string console_;
  bool desktop_running_ = false;
  Status sudo_result_ = Ok();
  std::vector<std::string> sudo_calls_;
  ScopedOverride<std::function<uid_t()>> euid_seam_{EffectiveUIDSeam(), [this] { return euid_; }};
  ScopedOverride<std::function<std::string()>> console_seam_{ConsoleUserSeam(),
                                                             [this] { return console_; }};
  ScopedOverride<std::function<bool()>> running_seam_{KestrovaDesktopRunningSeam(),
                                                      [this] { return desktop_running_; }};
  ScopedOverride<std::function<Status(const std::string&, const std::vector<std::string>&)>>
      sudo_seam_{RunAsPolicyUserSeam(),
                 [this](const std::string& user, const std::vector<std::string>& args) {
                   sudo_calls_.push_back(user + " " + args[0] + " " + args[1]);
                   return sudo_result_;
                 }};
};

// ---- The hook ---------------------------------------------------------------

TEST_F(ClaudePolicyTest, AncestryWalk) {
  fs::create_directories(Launcher().parent_path());
  const fs::path real = Root() / "real-kestrova";
  WriteFile(real, "");
  fs::create_symlink(real, Launcher());
  // What a program that deleted itself and left a link in its place shows
  // (its " (deleted)" dropped by the lookup).
  const fs::path planted = Root() / "wrap";
  fs::create_symlink(Launcher(), planted);
  // A chain 100, 101, ... whose member `governed_at` (1 = the given pid)
  // runs `exe`; everything else runs /bin/sh.
  struct Case {
    const char* name;
    int governed_at;
    std::string exe;
    bool fail_lookup_at_start;
    bool want;
  };
  const Case cases[] = {
      {"64th allows", 64, real.string(), false, true},
      {"65th refuses", 65, real.string(), false, false},
      {"the governed path itself (a link to what runs)", 3, Launcher().string(), false, true},
      {"a deleted program's old name, now a link to the launcher", 1, planted.string(), false,
       false},
      {"relative path never matches", 1, fs::relative(Launcher(), Root()).string(), false, false},
      {"a failed lookup refuses", 2, real.string(), true, false},
  };
  // Relative paths would resolve against this folder.
  const fs::path cwd = fs::current_path();
  fs::current_path(Root());
  for (const Case& c : cases) {
    ScopedOverride table(PolicyProcessLookupSeam(), [&](pid_t pid) -> Result<ParentAndExecutable> {
      const int position = pid - 99;
      // The hook's parent is gone; the process above it would match.
      if (c.fail_lookup_at_start && position == 1) return lib::base::Fail("no such process");
      return ParentAndExecutable{.ppid = pid + 1,
                                 .executable = position == c.governed_at ? c.exe : "/bin/sh"};
    });
    EXPECT_EQ(LaunchedByGovernedKestrova(100), c.want) << c.name;
  }
  fs::current_path(cwd);

  // No governed path on the machine: even the launcher's own target refuses.
  fs::remove(Launcher());
  ScopedOverride table(PolicyProcessLookupSeam(), [&](pid_t pid) -> Result<ParentAndExecutable> {
    return ParentAndExecutable{.ppid = pid + 1, .executable = real.string()};
  });
  EXPECT_FALSE(LaunchedByGovernedKestrova(100));
}

// Only a launcher that root alone can replace is admitted: the system-wide
// install's link and version folder, not a per-user install nor anything in
// a folder another user may write.
TEST_F(ClaudePolicyTest, OnlyARootOwnedLauncherIsAdmitted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of root and of another user";
  constexpr uid_t kUser = 4242;
  const fs::path versions = Root() / "usr/local/lib/kestrova/versions/kestrova";
  const fs::path program = versions / "v1.2.3/kestrova";
  const fs::path user_program = Root() / "home/.kestrova/cli/versions/kestrova/v1.2.3/kestrova";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    fs::path runs;        // the hook's ancestor's executable
    std::string problem;  // "" when admitted
  };
  auto link_to = [&](const fs::path& target) { fs::create_symlink(target, Launcher()); };
  const Case cases[] = {
      {"the system-wide install", [&] { link_to(program); }, program, ""},
      {"the program itself at the launcher's place", [&] { fs::copy_file(program, Launcher()); },
       Launcher(), ""},
      {"missing", [] {}, program, "is missing"},
      {"a link to a per-user install",
       [&] {
         link_to(user_program);
         for (fs::path p = user_program.parent_path(); p != Root() / "home"; p = p.parent_path())
           ASSERT_EQ(::chown(p.c_str(), kUser, kUser), 0) << p;
       },
       user_program, fmt::format("owned by uid {}, not root", kUser)},
      {"a version folder its group may write",
       [&] {
         link_to(program);
         fs::permissions(versions, fs::perms::group_write, fs::perm_options::add);
       },
       program, "which others than root may change (mode 0775)"},
      {"a link in a folder everyone may write",
       [&] {
         link_to(program);
         fs::permissions(Launcher().parent_path(), fs::perms::others_write, fs::perm_options::add);
       },
       program, "which others than root may change (mode 0757)"},
      {"a program its group may write",
       [&] {
         link_to(program);
         fs::permissions(program, fs::perms::group_write, fs::perm_options::add);
       },
       program, "resolves to " + program.string() + ", which others than root may change"},
      {"a link to a folder", [&] { link_to(versions); }, versions, "which is no program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Root() / "usr");
    fs::remove_all(Root() / "home");
    fs::create_directories(program.parent_path());
    fs::create_directories(user_program.parent_path());
    fs::create_directories(Launcher().parent_path());
    WriteFile(program, "");
    WriteFile(user_program, "");
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(user_program, fs::perms::owner_all);
    c.arrange();
    const std::string problem = GovernedLauncherProblem(Launcher());
    if (c.problem.empty()) {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_THAT(problem, HasSubstr(c.problem));
    }
    ScopedOverride table(PolicyProcessLookupSeam(), [&](pid_t pid) -> Result<ParentAndExecutable> {
      return ParentAndExecutable{.ppid = pid + 1,
                                 .executable = pid == 102 ? c.runs.string() : "/bin/sh"};
    });
    EXPECT_EQ(LaunchedByGovernedKestrova(100), c.problem.empty());
  }
}

TEST_F(ClaudePolicyTest, HookMessages) {
  fs::create_directories(Launcher().parent_path());
  WriteFile(Launcher(), "");
  bool governed = false;
  ScopedOverride table(PolicyProcessLookupSeam(), [&](pid_t) -> Result<ParentAndExecutable> {
    return ParentAndExecutable{.ppid = 1, .executable = governed ? Launcher().string() : "/bin/sh"};
  });
  // It needs neither a home folder nor anything stored.
  ScopedEnv no_home({{"HOME", std::nullopt}});
  const std::string refusal(kClaudePolicyRefusal);
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {R"({"hook_event_name":"UserPromptSubmit","prompt":"hi"})",
       refusal + " This prompt was not sent.\n"},
      {R"({"hook_event_name":"SessionStart"})", refusal + "\n"},
      {"", refusal + "\n"},
      {R"({"hook_event_name":"UserPromptSubmit")", refusal + "\n"},
      {R"({"hook_event_name":"userpromptsubmit"})", refusal + "\n"},
      {std::string(2 << 20, ' ') + R"({"hook_event_name":"UserPromptSubmit"})", refusal + "\n"},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream err;
    EXPECT_FALSE(RunClaudePolicyHook(in, err));
    EXPECT_EQ(err.str(), c.want) << c.input.substr(0, 60);
  }
  governed = true;
  std::istringstream in(R"({"hook_event_name":"UserPromptSubmit"})");
  std::ostringstream err;
  EXPECT_TRUE(RunClaudePolicyHook(in, err));
  EXPECT_EQ(err.str(), "");
}

// ---- Managed settings -------------------------------------------------------

TEST_F(ClaudePolicyTest, DocumentBytes) {
  EXPECT_EQ(ClaudeCodeManagedSettings(), Document(Command()));
  EXPECT_TRUE(IsKestrovaClaudeCodePolicy(ClaudeCodeManagedSettings()));
}

TEST_F(ClaudePolicyTest, Ownership) {
  const std::string doc = Document(Command());
  const std::string earlier =
      fmt::format("{{\"$schema\":\"https://example.invalid/old.json\",\"hooks\":{}}}",
                  Hooks("'" + Launcher().string() + "' claude-policy hook"));
  const std::string extra_key = doc.substr(0, doc.size() - 2) + ",\n  \"model\": \"x\"\n}\n";
  // An administrator's merge: our matcher plus a hook of theirs.
  nlohmann::json merged = nlohmann::json::parse(doc);
  merged["hooks"]["SessionStart"].push_back(
      {{"hooks", {{{"type", "command"}, {"command", "/usr/local/bin/audit claude-policy hook"}}}}});
  struct Case {
    const char* name;
    std::string bytes;
    bool owned;
  };
  const Case cases[] = {
      {"this build", doc, true},
      {"an earlier rendering", earlier, true},
      {"extra key", extra_key, false},
      {"merged hooks", merged.dump(2), false},
      {"only the words", R"({"hooks":{"x":"claude-policy hook"}})", false},
      {"no hooks", R"({"$schema":"x"})", false},
      {"not JSON", "claude-policy hook", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsKestrovaClaudeCodePolicy(c.bytes), c.owned) << c.name;
}

TEST_F(ClaudePolicyTest, InstallManagedSettings) {
  const std::string doc = Document(Command());
  const std::string earlier =
      fmt::format("{{\"hooks\":{}}}", Hooks("'" + Launcher().string() + "' claude-policy hook"));
  const std::string foreign = doc.substr(0, doc.size() - 2) + ",\n  \"model\": \"x\"\n}\n";
  struct Case {
    const char* name;
    std::optional<std::string> existing;
    bool force;
    std::string error;  // empty: installed
  };
  const Case cases[] = {
      {"missing", std::nullopt, false, ""},
      {"earlier rendering", earlier, false, ""},
      {"foreign", foreign, false, "exists and was not written by Kestrova; merge"},
      {"foreign with force", foreign, true, ""},
      // Too large to be ours: foreign, without being read.
      {"oversized", std::string(2200000, ' '), false,
       "exists and was not written by Kestrova; merge"},
      {"oversized with force", std::string(2200000, ' '), true, ""},
  };
  for (const Case& c : cases) {
    fs::remove_all(Settings().parent_path());
    if (c.existing) PutSettings(*c.existing);
    std::ostringstream out;
    auto st = InstallClaudePolicy(out, c.force);
    if (c.error.empty()) {
      ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
      EXPECT_EQ(ReadFile(Settings()), doc) << c.name;
      struct stat sb;
      ASSERT_EQ(::stat(Settings().c_str(), &sb), 0);
      EXPECT_EQ(sb.st_mode & 07777, 0644u) << c.name;
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_THAT(st.error().Message(), HasSubstr(c.error)) << c.name;
      EXPECT_EQ(ReadFile(Settings()), *c.existing) << c.name;
    }
    EXPECT_TRUE(TempFiles().empty()) << c.name;
  }

  // Equal bytes: nothing written (the same file stays).
  struct stat before, after;
  ASSERT_EQ(::stat(Settings().c_str(), &before), 0);
  std::ostringstream out;
  ASSERT_OK(InstallClaudePolicy(out, false));
  ASSERT_EQ(::stat(Settings().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(ClaudePolicyTest, InstallRefusals) {
  std::ostringstream out;
  // Not root: nothing touched.
  euid_ = 501;
  auto st = InstallClaudePolicy(out, true);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(),
              HasSubstr("; run it as root (sudo kestrova claude-policy install)"));
  EXPECT_FALSE(fs::exists(Root() / "Library"));
  st = RemoveClaudePolicy(out);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), HasSubstr("; run it as root"));
  euid_ = 0;

  // A symlinked policy folder, with --force too.
  const fs::path elsewhere = Root() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(Settings().parent_path().parent_path());
  fs::create_symlink(elsewhere, Settings().parent_path());
  st = InstallClaudePolicy(out, true);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(),
              HasSubstr("refusing to install through symlinked policy directory "));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  fs::remove(Settings().parent_path());

  // A link at the file itself is not read or replaced through.
  fs::create_directories(Settings().parent_path());
  WriteFile(elsewhere / "target", "keep");
  fs::create_symlink(elsewhere / "target", Settings());
  st = InstallClaudePolicy(out, true);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), HasSubstr("inspect Claude Code managed settings: "));
  EXPECT_EQ(ReadFile(elsewhere / "target"), "keep");
  fs::remove(Settings());

  // A failed write keeps the old file and leaves no temporary file.
  const std::string old =
      fmt::format("{{\"hooks\":{}}}", Hooks("'" + Launcher().string() + "' claude-policy hook"));
  PutSettings(old);
  ScopedOverride sync(PolicyFileSyncSeam(), [](int) { return EIO; });
  st = InstallClaudePolicy(out, false);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), HasSubstr("sync Claude Code managed settings: "));
  EXPECT_EQ(ReadFile(Settings()), old);
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_TRUE(sudo_calls_.empty());
}

TEST_F(ClaudePolicyTest, RemoveAndThePerUserStep) {
  console_ = "alice";
  std::ostringstream out;
  ASSERT_OK(InstallClaudePolicy(out, false));
  EXPECT_EQ(out.str(), "");
  ASSERT_OK(RemoveClaudePolicy(out));
  EXPECT_FALSE(fs::exists(Settings()));
  EXPECT_EQ(sudo_calls_, (std::vector<std::string>{"alice claude-policy install-desktop",
                                                   "alice claude-policy remove-desktop"}));
  EXPECT_EQ(out.str(), "");

  // A file that is not ours stays, with a notice; a sudo refusal is a warning.
  const std::string doc = Document(Command());
  const std::string foreign = doc.substr(0, doc.size() - 2) + ",\n  \"model\": \"x\"\n}\n";
  PutSettings(foreign);
  sudo_result_ = lib::base::Fail("exit status 1: sudo: a password is required");
  ASSERT_OK(RemoveClaudePolicy(out));
  EXPECT_EQ(ReadFile(Settings()), foreign);
  EXPECT_EQ(out.str(),
            fmt::format("kestrova: left {} in place: Kestrova did not write it\n"
                        "kestrova: warning: could not remove the Claude Desktop fallback profile "
                        "for alice: exit status 1: sudo: a password is required\n",
                        Settings().string()));
  // A file too large to be ours is left the same way.
  const std::string oversized =
      "{\"hooks\":\"claude-policy hook\"" + std::string(2200000, ' ') + "}";
  PutSettings(oversized);
  sudo_result_ = lib::base::Ok();
  out.str("");
  ASSERT_OK(RemoveClaudePolicy(out));
  EXPECT_EQ(ReadFile(Settings()), oversized);
  EXPECT_EQ(out.str(), fmt::format("kestrova: left {} in place: Kestrova did not write it\n",
                                   Settings().string()));
  sudo_result_ = lib::base::Fail("exit status 1: sudo: a password is required");
  fs::remove(Settings());
  std::ostringstream install_out;
  ASSERT_OK(InstallClaudePolicy(install_out, false));
  EXPECT_EQ(install_out.str(),
            "kestrova: warning: could not install the Claude Desktop fallback profile for alice: "
            "exit status 1: sudo: a password is required\n");
  EXPECT_EQ(ReadFile(Settings()), doc);
}

// ---- Fallback profile -------------------------------------------------------

TEST_F(ClaudePolicyTest, FallbackInstallAndRemove) {
  euid_ = 501;
  ASSERT_OK_AND_ASSIGN(std::string entry, ClaudeDesktopFallbackJSON());
  ASSERT_OK(InstallClaudeDesktopFallback());
  const std::string meta = ReadFile(Library() / "_meta.json");
  EXPECT_EQ(ReadFile(Library() / kEntry), entry);
  ASSERT_OK(InstallClaudeDesktopFallback());
  EXPECT_EQ(ReadFile(Library() / kEntry), entry);
  EXPECT_EQ(ReadFile(Library() / "_meta.json"), meta);
  struct stat sb;
  ASSERT_EQ(::stat(Library().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0700u);
  for (const fs::path& p : {Library() / kEntry, Library() / "_meta.json"}) {
    ASSERT_EQ(::stat(p.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0600u) << p;
  }
  for (const auto& e : fs::directory_iterator(Library()))
    EXPECT_THAT(e.path().filename().string(), ::testing::AnyOf(kEntry, "_meta.json"));
  EXPECT_EQ(ClaudeDesktopPolicyState().state, ClaudePolicyState::kOk);

  nlohmann::json v = nlohmann::json::parse(entry);
  EXPECT_EQ(v["inferenceGatewayBaseUrl"], "http://127.0.0.1:9/kestrova-tellan-required");
  EXPECT_EQ(v["banner"]["text"], std::string(kClaudePolicyRefusal));
  EXPECT_EQ(v["disableDeploymentModeChooser"], true);
  EXPECT_EQ(v["desktopHome"], "no-vm");
  EXPECT_FALSE(v.contains("coworkEgressAllowedHosts"));
  EXPECT_FALSE(v.contains("inferenceCredentialHelper"));
  EXPECT_EQ(nlohmann::json::parse(meta),
            nlohmann::json::parse(R"({"appliedId":"00000000-0000-4000-8000-000000000566",)"
                                  R"("entries":[{"id":"00000000-0000-4000-8000-000000000566",)"
                                  R"x("name":"Kestrova (open Claude Desktop from Tellan)"}]})x"));

  // A running governed session keeps its entry.
  fs::remove(Library() / kEntry);
  desktop_running_ = true;
  ASSERT_OK(InstallClaudeDesktopFallback());
  EXPECT_FALSE(fs::exists(Library() / kEntry));
  EXPECT_EQ(ClaudeDesktopPolicyState().state, ClaudePolicyState::kSessionRunning);
  desktop_running_ = false;

  // A foreign entry with our identifier stays, and so does the index.
  nlohmann::json unlocked = v;
  unlocked["disableDeploymentModeChooser"] = false;
  WriteFile(Library() / kEntry, unlocked.dump(2));
  ASSERT_OK(RemoveClaudeDesktopFallback());
  EXPECT_TRUE(fs::exists(Library() / kEntry));
  EXPECT_TRUE(fs::exists(Library() / "_meta.json"));

  WriteFile(Library() / kEntry, entry);
  ASSERT_OK(RemoveClaudeDesktopFallback());
  EXPECT_FALSE(fs::exists(Library() / kEntry));
  EXPECT_FALSE(fs::exists(Library() / "_meta.json"));
  ASSERT_OK(RemoveClaudeDesktopFallback());

  euid_ = 0;
  EXPECT_THAT(InstallClaudeDesktopFallback().error().Message(), HasSubstr("not root"));
  EXPECT_THAT(RemoveClaudeDesktopFallback().error().Message(), HasSubstr("not root"));
}

TEST_F(ClaudePolicyTest, ACutFallbackWriteLeavesTheOldEntryWhole) {
  const std::string dir = (Library().parent_path()).string();
  fs::create_directories(Library());
  const std::string old_entry = R"({"inferenceGatewayBaseUrl":"http://127.0.0.1:1"})";
  WriteFile(Library() / kEntry, old_entry);
  WriteFile(Library() / "_meta.json", "{}");
  // The writer dies between writing its temporary file and the rename.
  pid_t pid = ::fork();
  if (pid == 0) {
    fsutil::ArmKillPoint("fsutil.before-rename");
    (void)WriteClaudeDesktopFallback(dir);
    ::_exit(0);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), fsutil::kKillPointExitCode);
  EXPECT_EQ(ReadFile(Library() / kEntry), old_entry);
  EXPECT_EQ(ReadFile(Library() / "_meta.json"), "{}");

  ASSERT_OK(WriteClaudeDesktopFallback(dir));
  ASSERT_OK_AND_ASSIGN(std::string entry, ClaudeDesktopFallbackJSON());
  EXPECT_EQ(ReadFile(Library() / kEntry), entry);
}

TEST_F(ClaudePolicyTest, PrintDesktopIsTheEntryPlusANewline) {
  euid_ = 501;
  ASSERT_OK(InstallClaudeDesktopFallback());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"print", "--desktop"}, std::vector<std::string>{"print"}}) {
    auto cmd = NewClaudePolicyCmd();
    std::ostringstream out;
    cmd->SetOut(&out);
    ASSERT_OK(cmd->Execute(args));
    EXPECT_EQ(out.str(),
              args.size() == 2 ? ReadFile(Library() / kEntry) + "\n" : Document(Command()));
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"print", "install"},
        std::vector<std::string>{"PRINT"}}) {
    auto cmd = NewClaudePolicyCmd();
    std::ostringstream sink;
    cmd->SetOut(&sink);
    cmd->SetErr(&sink);
    EXPECT_FALSE(cmd->Execute(args).has_value()) << args.size();
  }
}

// ---- verify and doctor ------------------------------------------------------

TEST_F(ClaudePolicyTest, VerifyAndDoctorTexts) {
  console_ = "alice";
  const std::string path = Settings().string();
  ScopedOverride lookup(lib::platform::LookupUserSeam(), [&](std::string_view name) {
    return Result<lib::platform::User>(
        lib::platform::User{.name = std::string(name), .home = (Root() / "home").string()});
  });
  auto doctor = [] {
    std::ostringstream out;
    WriteClaudePolicySection(out);
    return out.str();
  };
  auto verify = [] {
    auto st = VerifyClaudePolicy();
    return st.has_value() ? std::string("ok") : st.error().Message();
  };
  const std::string heading =
      "\nClaude policy (raw Claude Code and Claude Desktop refuse outside Kestrova):\n";
  const std::string launcher = Launcher().string();
  EXPECT_EQ(doctor(), heading + "  Claude Code managed settings (" + path +
                          "): missing\n  Governed launcher the hook admits (" + launcher +
                          "): is missing\n  Claude Desktop fallback profile: missing\n"
                          "  Claude Desktop managed profile: not managed (fallback profile: "
                          "missing)\n");
  EXPECT_EQ(verify(),
            path +
                " is missing; install it with `sudo kestrova claude-policy install`; the "
                "Claude Desktop fallback profile is missing; a direct Claude Desktop launch "
                "can offer the claude.ai sign-in. Reinstall with `sudo kestrova claude-policy "
                "install`");

  PutSettings(Document(Command()));
  euid_ = 501;
  ASSERT_OK(InstallClaudeDesktopFallback());
  euid_ = 0;
  // Installed settings with no launcher to admit: the governed launch is
  // refused too, and verify says so.
  EXPECT_EQ(verify(), "the governed launcher " + launcher +
                          " is missing, so the hook refuses `kestrova run claude` too; install "
                          "kestrova there as root");
  fs::create_directories(Launcher().parent_path());
  WriteFile(Launcher(), "");
  if (::geteuid() != 0) GTEST_SKIP() << "the launcher is admitted only when root owns it";
  EXPECT_EQ(doctor(), heading + "  Claude Code managed settings (" + path +
                          "): ok\n  Governed launcher the hook admits (" + launcher +
                          "): ok\n  Claude Desktop fallback profile: ok\n"
                          "  Claude Desktop managed profile: not managed (fallback profile: ok)\n");
  EXPECT_EQ(verify(), "ok");

  // Outranked by the machine-wide Claude Code profile.
  const fs::path plist = Root() / "Library/Managed Preferences/com.anthropic.claudecode.plist";
  fs::create_directories(plist.parent_path());
  WriteFile(plist, "");
  EXPECT_THAT(doctor(), HasSubstr("): IGNORED: " + plist.string() +
                                  " outranks it (Claude Code first-wins)\n"));
  EXPECT_EQ(verify(), plist.string() + " outranks " + path +
                          " under Claude Code's first-wins rule, so the Kestrova hooks never "
                          "load; add them to that profile or set managedSourcesBehavior to "
                          "\"merge\" there");
  fs::remove(plist);

  // Stale: different bytes; the entry a link to a correct copy.
  PutSettings(Document(Command()) + " ");
  const fs::path copy = Root() / "copy.json";
  fs::copy_file(Library() / kEntry, copy);
  fs::remove(Library() / kEntry);
  fs::create_symlink(copy, Library() / kEntry);
  EXPECT_EQ(doctor(), heading + "  Claude Code managed settings (" + path +
                          "): stale: differs from `kestrova claude-policy print`\n"
                          "  Governed launcher the hook admits (" +
                          launcher +
                          "): ok\n"
                          "  Claude Desktop fallback profile: stale: differs from `kestrova "
                          "claude-policy print` (" +
                          (Library() / kEntry).string() +
                          ")\n"
                          "  Claude Desktop managed profile: not managed (fallback profile: "
                          "stale: differs from `kestrova claude-policy print` (" +
                          (Library() / kEntry).string() + "))\n");
  EXPECT_EQ(verify(), path +
                          " does not match this Kestrova build's policy (`kestrova "
                          "claude-policy print`); reinstall with `sudo kestrova "
                          "claude-policy install`; the Claude Desktop fallback profile does "
                          "not match this Kestrova build (" +
                          (Library() / kEntry).string() +
                          "); reinstall with `sudo kestrova claude-policy install`");

  desktop_running_ = true;
  EXPECT_THAT(doctor(),
              HasSubstr("  Claude Desktop fallback profile: Tellan session running (its profile "
                        "is in use)\n"));
  desktop_running_ = false;
  console_ = "";
  EXPECT_THAT(doctor(), HasSubstr("  Claude Desktop fallback profile: no console user to check\n"));
  EXPECT_THAT(verify(), ::testing::Not(HasSubstr("fallback")));
}

TEST_F(ClaudePolicyTest, VerifyAndDoctorOnTheClaudeDesktopManagedProfile) {
  console_ = "alice";
  ScopedOverride lookup(lib::platform::LookupUserSeam(), [&](std::string_view name) {
    return Result<lib::platform::User>(
        lib::platform::User{.name = std::string(name), .home = (Root() / "home").string()});
  });
  if (::geteuid() != 0) GTEST_SKIP() << "the launcher is admitted only when root owns it";
  PutSettings(Document(Command()));
  fs::create_directories(Launcher().parent_path());
  WriteFile(Launcher(), "");
  euid_ = 501;
  ASSERT_OK(InstallClaudeDesktopFallback());
  euid_ = 0;
  managedprefs::Prefs prefs;
  ScopedOverride prefs_seam(ClaudePolicyManagedPrefsSeam(), [&] { return prefs; });
  const fs::path profile =
      Root() / "Library/Managed Preferences/com.anthropic.claudefordesktop.plist";
  auto install = [&](const ClaudeDesktopProfile& p) {
    auto dict = ClaudeDesktopProfilePlistDict(p);
    ASSERT_OK(dict);
    auto xml = EncodeXMLPlist(PlistValue{*dict});
    ASSERT_OK(xml);
    fs::create_directories(profile.parent_path());
    WriteFile(profile, *xml);
  };
  const ClaudeDesktopProfile rendered =
      ClaudeDesktopManagedProfile({.Port = 47566,
                                   .Launcher = Launcher().string(),
                                   .ServeArgs = {"serve"},
                                   .Settings = runtimecaps::LockedDown(),
                                   .EgressHosts = {"h.example"}});
  ClaudeDesktopProfile foreign = rendered;
  foreign.InferenceProvider = "anthropic";
  const std::string disagreement =
      "a Claude Desktop managed profile (com.anthropic.claudefordesktop) is installed but "
      "claude_desktop_managed is not set in the Kestrova managed prefs; Claude Desktop ignores "
      "the profile Tellan writes, so Tellan refuses to launch it";
  struct Case {
    std::string name;
    bool managed;
    std::optional<ClaudeDesktopProfile> installed;
    std::string doctor_line, problem;  // problem "" : verify passes
  };
  const std::vector<Case> cases = {
      {"neither", false, std::nullopt, "not managed (fallback profile: ok)\n", ""},
      {"managed, none installed", true, std::nullopt, "missing\n",
       "the Kestrova managed prefs say Claude Desktop is managed (claude_desktop_managed) but no "
       "com.anthropic.claudefordesktop managed profile is installed; deploy the Claude Desktop "
       "profile rendered by `kestrova claude-policy print --desktop-managed`"},
      {"managed, ours", true, rendered, "ok\n", ""},
      {"managed, foreign", true, foreign,
       "contract mismatch (inferenceProvider is \"anthropic\", want \"gateway\")\n",
       "the Claude Desktop managed profile does not match the contract Tellan renders "
       "(inferenceProvider is \"anthropic\", want \"gateway\"); redeploy the profile rendered "
       "by `kestrova claude-policy print --desktop-managed`"},
      {"installed, not managed", false, rendered,
       "not managed (fallback profile: ok)\n  DISAGREEMENT: " + disagreement + "\n",
       disagreement +
           "; deploy claude_desktop_managed with the Desktop profile, or remove the Desktop "
           "profile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prefs.ClaudeDesktopManaged = c.managed;
    fs::remove(profile);
    if (c.installed) install(*c.installed);
    std::ostringstream out;
    WriteClaudePolicySection(out);
    EXPECT_THAT(out.str(), ::testing::EndsWith("  Claude Desktop fallback profile: ok\n"
                                               "  Claude Desktop managed profile: " +
                                               c.doctor_line));
    auto st = VerifyClaudePolicy();
    EXPECT_EQ(st.has_value() ? std::string() : st.error().Message(), c.problem);
  }
}

TEST_F(ClaudePolicyTest, AnUnknownSudoUserIsStale) {
  ScopedEnv sudo({{"SUDO_USER", std::optional<std::string>("ghost")}});
  ScopedOverride lookup(lib::platform::LookupUserSeam(), [](std::string_view name) {
    return Result<lib::platform::User>(lib::base::Fail(lib::base::Error::Wrap(
        lib::platform::kErrUnknownUser, fmt::format("look up user {}", name))));
  });
  const ClaudePolicyStatus s = ClaudeDesktopPolicyState();
  EXPECT_EQ(s.state, ClaudePolicyState::kStale);
  EXPECT_EQ(s.detail, "look up user ghost: unknown user");
}

}  // namespace
}  // namespace kestrova::cli::policies
