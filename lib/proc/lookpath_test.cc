#include "lib/proc/lookpath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "lib/base/env.h"
#include "lib/testing/testing.h"

namespace kestrova::lib::proc {
namespace {

namespace fs = std::filesystem;

class LookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = dir_.Path() / "a";
    b_ = dir_.Path() / "b";
    fs::create_directories(a_ / "sub");
    fs::create_directories(b_);
    Make(a_ / "tool", 0755);
    Make(b_ / "tool", 0755);
    Make(b_ / "only-b", 0700);
    Make(a_ / "plain", 0644);
    Make(b_ / "plain", 0644);
  }
  static void Make(const fs::path& p, mode_t mode) {
    testing::WriteFile(p, "#!/bin/sh\n");
    ::chmod(p.c_str(), mode);
  }
  testing::TempDir dir_;
  fs::path a_, b_;
};

TEST_F(LookPathTest, Cases) {
  const std::string a = a_.string(), b = b_.string();
  struct Case {
    std::string file;
    std::string path_list;
    std::string want;  // the path found, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"tool", a + ":" + b, a + "/tool", true},
      {"tool", b + ":" + a, b + "/tool", true},
      {"only-b", a + ":" + b, b + "/only-b", true},
      {"tool", a + "/../b", b + "/tool", true},
      {"tool", a + "//", a + "/tool", true},
      {"plain", a + ":" + b, "exec: \"plain\": executable file not found in $PATH", false},
      {"sub", a, "exec: \"sub\": executable file not found in $PATH", false},
      {"missing", a, "exec: \"missing\": executable file not found in $PATH", false},
      {"tool", "", "exec: \"tool\": executable file not found in $PATH", false},
      {a + "/tool", "", a + "/tool", true},
      {a + "/plain", "", "exec: \"" + a + "/plain\": permission denied", false},
      {a + "/sub", "", "exec: \"" + a + "/sub\": is a directory", false},
      {a + "/none", "", "exec: \"" + a + "/none\": stat " + a + "/none: no such file or directory",
       false},
  };
  for (const Case& c : cases) {
    auto got = LookPathIn(c.file, c.path_list);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.file << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.file << " found " << *got;
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
  EXPECT_TRUE(LookPathIn("missing", a).error().Is(kErrNotFound));
}

TEST_F(LookPathTest, RelativeFoldersAreRefused) {
  // An empty element means the current folder; a find there is refused.
  fs::path old = fs::current_path();
  fs::current_path(a_);
  auto empty_elem = LookPathIn("tool", ":/nonexistent");
  auto dot = LookPathIn("tool", ".");
  auto rel = LookPathIn("tool", "../b");
  fs::current_path(old);
  ASSERT_FALSE(empty_elem.has_value());
  EXPECT_EQ(empty_elem.error().Message(),
            "exec: \"tool\": cannot run executable found relative to current directory");
  EXPECT_TRUE(empty_elem.error().Is(kErrDot));
  ASSERT_FALSE(dot.has_value());
  EXPECT_TRUE(dot.error().Is(kErrDot));
  ASSERT_FALSE(rel.has_value());
  EXPECT_TRUE(rel.error().Is(kErrDot));
}

TEST_F(LookPathTest, UsesOurPath) {
  std::string old = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", b_.c_str(), 1);
  auto got = LookPath("only-b");
  ::setenv("PATH", old.c_str(), 1);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (b_ / "only-b").string());
  EXPECT_TRUE(LookPath("sh").has_value());
}

// The search path comes from the environment seam, so a test (or a caller
// that builds a child's environment) never has to change the process's own.
TEST_F(LookPathTest, ReadsPathThroughTheEnvironmentSeam) {
  base::ScopedOverride env(base::LookupEnvSeam(), [this](std::string_view name) {
    return name == "PATH" ? std::optional<std::string>(b_.string()) : std::nullopt;
  });
  auto got = LookPath("only-b");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, (b_ / "only-b").string());
}

TEST(CleanPathTest, AsGo) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},       {"a/b", "a/b"},          {"a//b/", "a/b"}, {"./a", "a"}, {"a/../..", ".."},
      {"/../a", "/a"}, {"/a/./b/../c", "/a/c"}, {"..", ".."},     {"/", "/"},   {"a/..", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(PathElementsTest, NamesBetweenTheSlashes) {
  const std::pair<std::string, std::deque<std::string>> cases[] = {
      {"", {}},     {"/", {}}, {"/a//b/", {"a", "b"}}, {"a/./../b", {"a", ".", "..", "b"}},
      {"x", {"x"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PathElements(in), want) << in;
}

}  // namespace
}  // namespace kestrova::lib::proc
