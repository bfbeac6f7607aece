/*
 * Builds the path accessors and their listing from the two tables, and joins folders to the user's
 * home. An accessor hands its row's name and macOS path to HostPath, which swaps in the Linux
 * row's path on Linux, and SystemPath then puts the test root in front. In test builds the root is
 * looked up again on every call, so a changed variable takes effect at the next one. UnderHome
 * goes through Home instead and adds no root.
 */
#include "lib/platform/paths.h"

#include <array>

#include "lib/platform/system.h"

#ifdef KESTROVA_TEST_SEAMS
#include <stdlib.h>
#endif

namespace kestrova::lib::platform {

std::string TestRoot() {
#ifdef KESTROVA_TEST_SEAMS
  // Read from the process environment itself, not the LookupEnv seam: tests
  // that replace the environment seam must not lose their root.
  const char* root = ::getenv("KESTROVA_TEST_ROOT");
  if (root == nullptr) return "";
  // Table paths bring their own leading slash, so the root must not end in one: "/tmp/r//" becomes
  // "/tmp/r".
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r == "/" ? "" : r;
#else
  return "";
#endif
}

std::string SystemPath(std::string_view mac_path) {
  std::string root = TestRoot();
  if (root.empty() || mac_path.empty() || mac_path.front() != '/') return std::string(mac_path);
  return root + std::string(mac_path);
}

namespace {

constexpr bool IsTableRow(std::string_view name) {
#define KESTROVA_PLATFORM_IS_ROW_(row, path) \
  if (name == #row) return true;
  KESTROVA_PLATFORM_PATHS(KESTROVA_PLATFORM_IS_ROW_)
#undef KESTROVA_PLATFORM_IS_ROW_
  return false;
}

// A Linux row whose name is missing from the main table would match nothing in HostPath and be
// silently ignored, so it stops the build here.
#define KESTROVA_PLATFORM_LINUX_ROW_(row, path) \
  static_assert(IsTableRow(#row), "a Linux row names no row of the table");
KESTROVA_PLATFORM_LINUX_PATHS(KESTROVA_PLATFORM_LINUX_ROW_)
#undef KESTROVA_PLATFORM_LINUX_ROW_

// The row's path for the system this build runs on.
constexpr std::string_view HostPath([[maybe_unused]] std::string_view name,
                                    std::string_view mac_path) {
#ifdef __linux__
#define KESTROVA_PLATFORM_LINUX_PATH_(row, path) \
  if (name == #row) return path;
  KESTROVA_PLATFORM_LINUX_PATHS(KESTROVA_PLATFORM_LINUX_PATH_)
#undef KESTROVA_PLATFORM_LINUX_PATH_
#endif
  return mac_path;
}

}  // namespace

#define KESTROVA_PLATFORM_DEFINE_(name, path) \
  std::string name() { return SystemPath(HostPath(#name, path)); }
KESTROVA_PLATFORM_PATHS(KESTROVA_PLATFORM_DEFINE_)
#undef KESTROVA_PLATFORM_DEFINE_

std::span<const PlatformPath> AllPlatformPaths() {
#define KESTROVA_PLATFORM_ENTRY_(name, path) \
  PlatformPath{#name, path, HostPath(#name, path), &name},
  // Static storage keeps the array alive behind the returned span.
  static constexpr std::array kPaths = {KESTROVA_PLATFORM_PATHS(KESTROVA_PLATFORM_ENTRY_)};
#undef KESTROVA_PLATFORM_ENTRY_
  return kPaths;
}

base::Result<std::string> UnderHome(std::string_view relative) {
  ASSIGN_OR_RETURN(std::string home, Home());
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (relative.empty()) return home;
  return home + "/" + std::string(relative);
}

}  // namespace kestrova::lib::platform
