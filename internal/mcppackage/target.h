// The per-build target table: the system word of platform keys, output
// folders and cache names ("darwin/arm64", "darwin-arm64"), the words the
// builders put into bun targets, CPython requests and prebuilt-module
// folders, and the pinned release archives of bun and uv. A macOS build
// carries the macOS rows; the Linux build carries Linux rows and says
// "linux", so that what it packages runs on, and is named for, the machine
// that smoke-tests it.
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

#include "lib/base/seam.h"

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
  std::string system;  // "darwin" in "darwin/arm64" and "darwin-arm64"
  // The other architecture runs under Rosetta 2 (macOS), so both can be
  // built and smoke-tested here; without it only the host's architecture can.
  bool rosetta = false;
  std::string bun_os;       // "darwin" in "bun-darwin-arm64"
  std::string python_os;    // "macos" in "cpython-3.12-macos-aarch64"
  std::string prebuild_os;  // "darwin" in "prebuilds/darwin-arm64"
  std::vector<PinnedArchive> bun;
  std::vector<PinnedArchive> uv;
};

// The table of this build; tests install another one through TargetSeam.
const Target& BuildTarget();
lib::base::Replaceable<const Target*>& TargetSeam();

// The row for `arch`, or nullptr.
const PinnedArchive* FindPin(const std::vector<PinnedArchive>& rows, std::string_view arch);

}  // namespace kestrova::mcppackage

#endif  // KESTROVA_INTERNAL_MCPPACKAGE_TARGET_H_
