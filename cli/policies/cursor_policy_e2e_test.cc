// cursor-policy as root with the built program: the permissions file is
// written by the user "nobody" through the sudo stand-in, and the console
// owner comes from a stat stand-in.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/context.h"
#include "lib/proc/run.h"
#include "lib/testing/testing.h"

namespace kestrova::cli::policies {
namespace {

namespace fs = std::filesystem;
using lib::testing::ReadFile;
using lib::testing::TempDir;
using lib::testing::WriteFile;
using ::testing::HasSubstr;

constexpr uid_t kNobody = 65534;
const fs::path kBinary = fs::path(KESTROVA_BINARY_DIR) / "cmd" / "kestrova" / "kestrova";

class CursorPolicyAsRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Changing owners and switching users needs root. GTEST_SKIP returns from SetUp, and the test
    // body is then not run.
    if (::geteuid() != 0) GTEST_SKIP() << "runs the user's step as another user";
    const fs::path sudo = root_.Path() / "usr/bin/sudo";
    fs::create_directories(sudo.parent_path());
    fs::copy_file(fs::path(KESTROVA_SOURCE_DIR) / "test/policy/sudo", sudo);
    // Ignores its arguments and prints the variable, so AsRoot decides for each run who appears to
    // own the console.
    WriteFile(root_.Path() / "usr/bin/stat", "#!/bin/sh\necho \"$KESTROVA_FAKE_CONSOLE\"\n");
    fs::permissions(root_.Path() / "usr/bin/stat", fs::perms::owner_all);
    fs::create_directories(Home());
    ASSERT_EQ(::chown(Home().c_str(), kNobody, kNobody), 0);
    // Adds search permission for others on the home and the folders above it, up to but not
    // including "/"; otherwise the unprivileged user could not reach its own files.
    for (fs::path p = Home(); p != p.root_path(); p = p.parent_path())
      fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
  }
  fs::path Home() const { return root_.Path() / "home/nobody"; }
  fs::path File() const { return Home() / ".cursor/permissions.json"; }
  // A file of the user's, as the user would have left it.
  void Put(const std::string& bytes) {
    // The test creates both as root, so both are handed over. Owning the folder matters as much as
    // owning the file: removing the file is a change to the folder.
    fs::create_directories(File().parent_path());
    WriteFile(File(), bytes);
    ASSERT_EQ(::chown(File().parent_path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(File().c_str(), kNobody, kNobody), 0);
  }

  struct Outcome {
    // Stays -1 when the program could not be run at all, which no test here accepts as a result.
    int code = -1;
    std::string out, err;
  };
  Outcome AsRoot(const std::vector<std::string>& args, bool console_user = true) {
    std::vector<std::string> env = lib::proc::Environ();
    env.push_back("KESTROVA_TEST_ROOT=" + root_.Path().string());
    env.push_back(fmt::format("KESTROVA_FAKE_SUDO_UID={}", kNobody));
    env.push_back("KESTROVA_FAKE_SUDO_HOME=" + Home().string());
    env.push_back(std::string("KESTROVA_FAKE_CONSOLE=") +
                  (console_user ? "nobody" : "loginwindow"));
    std::erase_if(env, [](const std::string& e) { return e.starts_with("SUDO_USER="); });
    // The first argument is the program's name, so the real ones are appended after it.
    lib::proc::Command cmd{.path = kBinary.string(), .args = {"kestrova"}, .env = env};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    // Stops a hung child after a minute instead of blocking the test run.
    auto [ctx, cancel] =
        lib::base::WithTimeout(lib::base::Context::Background(), std::chrono::seconds(60));
    auto r = lib::proc::Run(ctx, cmd);
    cancel();
    if (!r) return {-1, "", r.error().Message()};
    return {r->state.ExitCode(), r->out.data, r->err.data};
  }

  TempDir root_;
};

TEST_F(CursorPolicyAsRootTest, TheUserWritesTheFile) {
  // The members are out of order and contain characters that get escaped. The expected text
  // therefore shows the sorting, alpha, mcpAllowlist, zeta, and the escapes that replace "<>&".
  Put(R"({"zeta": "<>&", "alpha": [1]})");
  Outcome install = AsRoot({"cursor-policy", "install"});
  ASSERT_EQ(install.code, 0) << install.err;
  EXPECT_EQ(ReadFile(File()),
            "{\n  \"alpha\": [\n    1\n  ],\n  \"mcpAllowlist\": [\n    \"kestrova:*\"\n  ],\n"
            "  \"zeta\": \"\\u003c\\u003e\\u0026\"\n}\n");
  struct stat st;
  ASSERT_EQ(::lstat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody) << "written by the user, not by root";
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Removal keeps the user's members; a file left empty goes.
  ASSERT_EQ(AsRoot({"cursor-policy", "remove"}).code, 0);
  // Removal rewrites the file rather than restoring it: the members are still sorted and the
  // escapes stay.
  EXPECT_EQ(ReadFile(File()),
            "{\n  \"alpha\": [\n    1\n  ],\n  \"zeta\": \"\\u003c\\u003e\\u0026\"\n}\n");
  Put(R"({"mcpAllowlist":["kestrova:*"]})");
  ASSERT_EQ(AsRoot({"cursor-policy", "remove"}).code, 0);
  EXPECT_FALSE(fs::exists(File()));
  // Our entry with a second one beside it is no longer our list, so the file must survive byte for
  // byte.
  Put(R"({"mcpAllowlist":["kestrova:*","other:*"]})");
  ASSERT_EQ(AsRoot({"cursor-policy", "remove"}).code, 0);
  EXPECT_EQ(ReadFile(File()), R"({"mcpAllowlist":["kestrova:*","other:*"]})");
}

TEST_F(CursorPolicyAsRootTest, ForceReplacesOnlyContentThatIsNoObject) {
  // Both are valid JSON without being objects. `null` is the subtle one, since it could be
  // mistaken for an empty object.
  for (const char* content : {"[]", "null"}) {
    Put(content);
    Outcome refused = AsRoot({"cursor-policy", "install"});
    EXPECT_EQ(refused.code, 1) << content;
    EXPECT_THAT(refused.err, HasSubstr(File().string() +
                                       " is not a plain JSON object; merge `kestrova cursor-policy "
                                       "print` into it, or pass --force to replace it"));
    EXPECT_EQ(ReadFile(File()), content);
    ASSERT_EQ(AsRoot({"cursor-policy", "install", "--force"}).code, 0);
    EXPECT_EQ(ReadFile(File()), "{\n  \"mcpAllowlist\": [\n    \"kestrova:*\"\n  ]\n}\n");
  }
  // A file the user cannot read may hold settings of theirs: never replaced.
  Put(R"({"theirs": true})");
  // The file becomes root's with mode 0600 while the folder still belongs to the user. The folder
  // alone would not stop a replacement, so it is the program that has to refuse, even with
  // --force.
  ASSERT_EQ(::chown(File().c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(File().c_str(), 0600), 0);
  Outcome unreadable = AsRoot({"cursor-policy", "install", "--force"});
  EXPECT_EQ(unreadable.code, 1);
  // Leaves out the first letter to match either capitalisation.
  EXPECT_THAT(unreadable.err, HasSubstr("ermission denied"));
  EXPECT_EQ(ReadFile(File()), R"({"theirs": true})");
}

TEST_F(CursorPolicyAsRootTest, RefusesALinkedFolderAndAnEmptyConsole) {
  const fs::path elsewhere = root_.Path() / "elsewhere";
  fs::create_directories(elsewhere);
  // The user may write to the link's target, so an empty folder afterwards shows that the program
  // refused and not that a permission stopped it.
  ASSERT_EQ(::chown(elsewhere.c_str(), kNobody, kNobody), 0);
  fs::create_directory_symlink(elsewhere, Home() / ".cursor");
  Outcome linked = AsRoot({"cursor-policy", "install"});
  EXPECT_EQ(linked.code, 1);
  EXPECT_THAT(linked.err, HasSubstr("refusing to write through symlinked directory " +
                                    (Home() / ".cursor").string()));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // Removes the link and not its target, so the last check can tell whether a .cursor folder was
  // created.
  fs::remove(Home() / ".cursor");

  // The login window owns the console: nothing to do, nothing written.
  for (const char* action : {"install", "remove", "verify"}) {
    Outcome r = AsRoot({"cursor-policy", action}, false);
    EXPECT_EQ(r.code, 0) << action << r.err;
  }
  EXPECT_FALSE(fs::exists(Home() / ".cursor"));
}

}  // namespace
}  // namespace kestrova::cli::policies
