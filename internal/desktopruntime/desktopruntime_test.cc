/*
 * Pins the desktop settings for the capability presets and one custom set, then checks the removal
 * of a runtime folder with locked subfolders. Settings are mostly compared as compact JSON or
 * ordered lists, so a changed order fails too. HomeIs replaces the home folder lookup, which keeps
 * results independent of the machine. The removal test forks and gives up root rights in the
 * child, where the permissions really apply, and passes its outcome back as an exit code.
 */
#include "internal/desktopruntime/desktopruntime.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/json/json.h"
#include "lib/platform/system.h"
#include "lib/testing/status_matchers.h"

namespace kestrova::desktopruntime {

namespace json = ::kestrova::lib::json;

namespace {

namespace fs = std::filesystem;
using namespace runtimecaps;

// Compact JSON: map keys sorted by byte; records keep their order.
template <typename T>
std::string Marshal(const T& v) {
  return *lib::json::Marshal(json::Value(v));
}
// As a non-template, this overload wins for an OrderedValue, so the value is not converted to
// json::Value and keeps its key order.
std::string Marshal(const json::OrderedValue& v) { return *lib::json::Marshal(v); }

// Overrides the home lookup for as long as the object lives; nullopt makes the lookup fail instead
// of returning an empty path.
struct HomeIs {
  explicit HomeIs(std::optional<std::string> home)
      : o(lib::platform::HomeSeam(),
          lib::platform::HomeFunc([home]() -> lib::base::Result<std::string> {
            if (home) return *home;
            return lib::base::Fail("no home");
          })) {}
  lib::platform::ScopedOverride<lib::platform::HomeFunc> o;
};

// Walks three presets from open to closed to in between. The home folder is fixed because the
// guarded preset puts it into its folder list.
TEST(DesktopPolicyTest, Presets) {
  HomeIs home("/Users/me");
  EXPECT_EQ(
      Marshal(RuntimeDesktopBuiltinToolPolicy(ClientDefault())),
      R"({"Bash":"allow","Edit":"allow","Glob":"allow","Grep":"allow","NotebookEdit":"allow",)"
      R"("Read":"allow","WebFetch":"allow","WebSearch":"allow","Write":"allow"})");
  EXPECT_EQ(Marshal(RuntimeDesktopDisabledTools(ClientDefault())), "[]");
  EXPECT_FALSE(RuntimeDesktopAllowedWorkspaceFolders("/w", ClientDefault()).has_value());

  // An empty map must come out as an object, not as null.
  EXPECT_EQ(Marshal(RuntimeDesktopBuiltinToolPolicy(LockedDown())), "{}");
  // The order follows the function's steps: three tools tied to the shell, computer use, the
  // policy's denied rules from Bash to Skill, the sub-agent tools, and last the workspace fetch
  // tool.
  EXPECT_EQ(RuntimeDesktopDisabledTools(LockedDown()), (Strings{"REPL",
                                                                "JavaScript",
                                                                "mcp__workspace__bash",
                                                                "mcp__computer-use",
                                                                "Bash",
                                                                "Read",
                                                                "Edit",
                                                                "Write",
                                                                "Glob",
                                                                "Grep",
                                                                "NotebookEdit",
                                                                "WebFetch",
                                                                "WebSearch",
                                                                "Skill",
                                                                "Task",
                                                                "TodoWrite",
                                                                "TaskCreate",
                                                                "TaskUpdate",
                                                                "TaskGet",
                                                                "TaskList",
                                                                "TaskStop",
                                                                "mcp__workspace__web_fetch"}));
  // Just one folder here, without .claude from the home folder; the space shows that the path is
  // passed on as given.
  auto folders = RuntimeDesktopAllowedWorkspaceFolders("/w s", LockedDown());
  ASSERT_TRUE(folders.has_value());
  ASSERT_EQ(folders->size(), 1u);
  EXPECT_EQ(Marshal((*folders)[0].ToJSON()), R"({"path":"/w s","isDefaultSelected":true})");

  EXPECT_EQ(Marshal(RuntimeDesktopBuiltinToolPolicy(GuardedDevelopment())),
            R"({"Glob":"allow","Grep":"allow","Read":"allow"})");
  // No sub-agent tool appears, in contrast to the locked down list, and the three tools allowed
  // above are missing as well.
  EXPECT_EQ(
      RuntimeDesktopDisabledTools(GuardedDevelopment()),
      (Strings{"REPL", "JavaScript", "mcp__workspace__bash", "mcp__computer-use", "Bash", "Edit",
               "Write", "NotebookEdit", "WebFetch", "WebSearch", "mcp__workspace__web_fetch"}));
  folders = RuntimeDesktopAllowedWorkspaceFolders("/w", GuardedDevelopment());
  ASSERT_TRUE(folders.has_value());
  ASSERT_EQ(folders->size(), 2u);
  // The workspace is always at index 0 and preselected; .claude follows and is not.
  EXPECT_EQ(Marshal((*folders)[1].ToJSON()),
            R"({"path":"/Users/me/.claude","isDefaultSelected":false})");
}

TEST(DesktopPolicyTest, CustomShellAndCommandRules) {
  // Starts from the locked down preset and opens only shell and files, so the web and sub-agent
  // tools stay disabled.
  RuntimeCapabilities c = LockedDown();
  c.Preset = kCustom;
  c.Shell = kNative;
  c.Filesystem = kReadWrite;
  c.AllowedCommands = Strings{"git status"};
  c.BlockedCommands = Strings{"rm -rf"};
  // Bash is missing here and from the disabled list below: settings by bare tool name cannot
  // express a rule for single commands such as "git status".
  EXPECT_EQ(
      Marshal(RuntimeDesktopBuiltinToolPolicy(c)),
      R"({"Edit":"allow","Glob":"allow","Grep":"allow","NotebookEdit":"allow","Read":"allow",)"
      R"("Write":"allow"})");
  EXPECT_EQ(RuntimeDesktopDisabledTools(c),
            (Strings{"mcp__computer-use", "WebFetch", "WebSearch", "Skill", "Task", "TodoWrite",
                     "TaskCreate", "TaskUpdate", "TaskGet", "TaskList", "TaskStop",
                     "mcp__workspace__web_fetch"}));
  // The shell is reachable, so no folder list is given, even though the file system setting is
  // also open.
  EXPECT_FALSE(RuntimeDesktopAllowedWorkspaceFolders("/w", c).has_value());

  // Without a home folder the workspace stands alone.
  HomeIs none(std::nullopt);
  auto folders = RuntimeDesktopAllowedWorkspaceFolders("/w", GuardedDevelopment());
  ASSERT_TRUE(folders.has_value());
  EXPECT_EQ(folders->size(), 1u);
}

// Two of five servers pass. The others fail on a URL that is blank once trimmed, a stdio transport
// despite its URL, and a transport in upper case. The survivors keep their order.
TEST(DesktopPolicyTest, PluginServers) {
  std::vector<DesktopMCPServer> managed = {
      {.Name = "blank", .Transport = "http", .URL = " \t "},
      {.Name = "local", .Transport = "stdio", .Command = "/bin/kestrova", .URL = "http://x"},
      {.Name = "remote", .Transport = "sse", .URL = "  https://mcp.example/sse\n"},
      {.Name = "case", .Transport = "HTTP", .URL = "https://no"},
      {.Name = "web", .Transport = "http", .URL = "https://mcp.example/mcp"},
  };
  std::vector<PluginMCPServer> got = RuntimeDesktopAllowedPluginMCPServers(managed);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(Marshal(got[0].ToJSON()), R"({"serverUrl":"https://mcp.example/sse"})");
  EXPECT_EQ(got[1].ServerURL, "https://mcp.example/mcp");
  // With no server left the result is an empty list.
  EXPECT_TRUE(RuntimeDesktopAllowedPluginMCPServers({managed[0], managed[1]}).empty());
  // ToJSON writes the URL of a stdio server too; filtering by transport happens only in the
  // function above.
  EXPECT_EQ(Marshal(managed[1].ToJSON()),
            R"({"name":"local","transport":"stdio","command":"/bin/kestrova","args":[],"env":{},)"
            R"("toolPolicy":"","url":"http://x"})");
  // Shows that url is the one member left out when empty; the other empty members are written.
  EXPECT_EQ(Marshal(DesktopMCPServer{.Name = "n"}.ToJSON()),
            R"({"name":"n","transport":"","command":"","args":[],"env":{},"toolPolicy":""})");
}

// Runs `body` in a child process that, when we are root, first becomes an
// unprivileged user: root reads and removes folders whatever their mode, so
// only an ordinary user shows what the permissions do. The child's exit
// code is the result.
int InUnprivilegedChild(int (*body)()) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group must change first, because after setuid the process no longer has the right to
    // call setgid. Code 100 marks a failed switch. _exit leaves without running the exit handlers
    // inherited from the test process.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 200 stands for a child that did not exit normally, for example one ended by a signal; it lies
  // outside the codes the body returns.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

// The temporary stream is closed at the end of the statement, so the file is complete on return.
void Touch(const fs::path& p) { std::ofstream(p) << "x"; }

// 0: removed; 1: the first attempt already failed as it should not; 2:
// removal failed; 3: something is left; 4: a missing folder was not
// "removed"; 5: setting up failed.
fs::path g_base;  // owned by the unprivileged user; removed by the test

// Finds its folder through g_base because InUnprivilegedChild takes a plain function pointer,
// which cannot carry captures; the child gets the value with the fork.
int RemoveLockedTree() {
  fs::path root = g_base / "runtime";
  fs::create_directories(root / "a" / "b" / "c");
  fs::create_directories(root / "ro");
  Touch(root / "a" / "b" / "c" / "f");
  Touch(root / "a" / "b" / "f");
  Touch(root / "ro" / "f");
  Touch(root / "top");
  // The link must disappear while /tmp stays. The modes that follow go from c outwards to b, since
  // nothing below b can be reached once b is 0000. Folder a at 0300 can be entered but not listed.
  fs::create_directory_symlink("/tmp", root / "link");
  ::chmod((root / "a" / "b" / "c").c_str(), 0500);
  ::chmod((root / "a" / "b").c_str(), 0000);
  ::chmod((root / "ro").c_str(), 0500);
  ::chmod((root / "a").c_str(), 0300);
  {
    // As the desktop application leaves it, a plain removal fails.
    std::error_code ec;
    fs::remove_all(root, ec);
    // If a plain removal worked, the permission repair would go untested, so success counts as a
    // failure here.
    if (!ec) return 1;
  }
  if (!RemoveDesktopRuntime(root.string())) return 2;
  // symlink_status looks at the path itself, so even a dangling link left there would be noticed.
  if (fs::exists(fs::symlink_status(root))) return 3;
  // The folder is gone by now, and a second call must still report success.
  if (!RemoveDesktopRuntime(root.string())) return 4;
  return 0;
}

TEST(RemoveDesktopRuntimeTest, FoldersWithoutOwnerPermissions) {
  // Under /tmp: every user may reach it, unlike the test's own folders.
  char tmpl[] = "/tmp/kestrova-desktop-runtime-XXXXXX";
  // mkdtemp writes the chosen name into tmpl, which is why it is an array and not a pointer to a
  // literal.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  g_base = tmpl;
  if (::geteuid() == 0) {
    // mkdtemp gives access to its owner alone, so the folder is handed to the same ids the child
    // switches to; otherwise the child could not create anything in it.
    ASSERT_EQ(::chown(tmpl, 65534, 65534), 0);
  }
  EXPECT_EQ(InUnprivilegedChild(RemoveLockedTree), 0);
  EXPECT_TRUE(fs::exists("/tmp"));  // the link was removed, not followed
  std::error_code ec;
  // Runs in the parent with its original rights; the error is ignored because this is only
  // cleaning up.
  fs::remove_all(g_base, ec);  // whatever a failure left behind
}

TEST(RemoveDesktopRuntimeTest, MissingFolderIsRemoved) {
  // The parent folder does not exist either, so neither a missing leaf nor a missing parent may
  // count as an error.
  EXPECT_OK(RemoveDesktopRuntime("/nonexistent/kestrova-desktop-runtime"));
}

}  // namespace
}  // namespace kestrova::desktopruntime
