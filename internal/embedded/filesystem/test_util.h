// A provider over one fresh root for the tool tests, and a folder beside it
// that no root admits.
#ifndef KESTROVA_INTERNAL_EMBEDDED_FILESYSTEM_TEST_UTIL_H_
#define KESTROVA_INTERNAL_EMBEDDED_FILESYSTEM_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/embedded/filesystem/filesystem.h"
#include "internal/embedded/filesystem/lines.h"
#include "lib/testing/testing.h"

namespace kestrova::embedded::filesystem {

namespace stdfs = std::filesystem;

// What one tool call gave back: the text of its single content item and whether the tool flagged
// an error.
struct Out {
  std::string text;
  bool error = false;
};

class FsTest : public ::testing::Test {
 protected:
  // Both folders must exist before the first provider is built over root_. A test that wants other
  // roots calls Rebuild itself.
  void SetUp() override {
    root_ = tmp_.Path() / "root";
    outside_ = tmp_.Path() / "outside";
    stdfs::create_directories(root_);
    stdfs::create_directories(outside_);
    Rebuild({root_.string()}, {});
  }

  // Swaps in a new provider and leaves the files on disk as they are.
  void Rebuild(std::vector<std::string> roots, std::vector<std::string> closed) {
    p_ = std::make_shared<Provider>(nullptr, Roots(std::move(roots), std::move(closed)));
  }

  Out Call(const std::string& tool, Json args = Json::object()) {
    auto r = p_->CallTool(lib::base::Context::Background(), {.name = tool, .arguments = args});
    EXPECT_TRUE(r.has_value()) << tool << ": a handler never fails the call";
    // A failed call is recorded by the check above, then returned as an error, so r is not
    // dereferenced without a value.
    if (!r) return {r.error().Message(), true};
    EXPECT_EQ(r->content.size(), 1u) << tool;
    return {r->content.empty() ? "" : r->content[0].text, r->is_error};
  }

  std::string In(const std::string& rel) const { return (root_ / rel).string(); }
  std::string Out_(const std::string& rel) const { return (outside_ / rel).string(); }

  void Write(const std::string& path, const std::string& content) {
    stdfs::create_directories(stdfs::path(path).parent_path());
    lib::testing::WriteFile(path, content);
  }
  // lstat looks at the path's own entry, so a link counts even when its target is gone.
  static bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }

  // Declared first and so destroyed last, after the provider that works below it.
  lib::testing::TempDir tmp_;
  stdfs::path root_, outside_;
  std::shared_ptr<Provider> p_;
};

}  // namespace kestrova::embedded::filesystem

#endif  // KESTROVA_INTERNAL_EMBEDDED_FILESYSTEM_TEST_UTIL_H_
