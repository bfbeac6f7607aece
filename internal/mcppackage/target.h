// The per-build target table: the system words the builders put into bun
// targets, CPython requests and prebuilt-module folders, and the pinned
// release archives of bun and uv. A macOS build carries the macOS rows; the
// Linux build carries Linux rows, so that what it packages runs on the
// machine that smoke-tests it. Keys, folders, cache names and messages say
// "darwin" on every build.
//
//   const Target& t = BuildTarget();
//   const PinnedArchive* row = FindPin(t.bun, "arm64");
//
// Immutable; safe from any thread.
#ifndef KESTROVA_INTERNAL_MCPPACKAGE_TARGET_H_
#define KESTROVA_INTERNAL_MCPPACKAGE_TARGET_H_

#include <string>
#include <string_view>
#include <vector>

namespace kestrova::mcppackage {

inline constexpr std::string_view kBunVersion = "1.4.2";
inline constexpr std::string_view kUVVersion = "0.12.24";
inline constexpr std::string_view kPyInstallerVersion = "6.22.3";

// One downloadable release archive.
struct PinnedArchive {
  std::string arch;    // "arm64" or "amd64"
  std::string url;     // download address
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::string member;  // the executable's entry name inside the archive
};

struct Target {
  std::string bun_os;       // "darwin" in "bun-darwin-arm64"
  std::string python_os;    // "macos" in "cpython-3.12-macos-aarch64"
  std::string prebuild_os;  // "darwin" in "prebuilds/darwin-arm64"
  std::vector<PinnedArchive> bun;
  std::vector<PinnedArchive> uv;
};

const Target& BuildTarget();

// The row for `arch`, or nullptr.
const PinnedArchive* FindPin(const std::vector<PinnedArchive>& rows, std::string_view arch);

}  // namespace kestrova::mcppackage

#endif  // KESTROVA_INTERNAL_MCPPACKAGE_TARGET_H_
