/*
 * Holds the table of names and pinned downloads for the platform the build is for, and the seam
 * through which tests swap it. The preprocessor picks one branch of MakeTarget, TargetSeam builds
 * that table once on first use, and BuildTarget reads whatever table the seam holds at the time of
 * the call. FindPin then picks a row of the bun or uv list by architecture. A version bump has to
 * change address and digest in each row here together with the version constant in target.h, since
 * the addresses spell the version out.
 */
#include "internal/mcppackage/target.h"

namespace kestrova::mcppackage {

namespace {

// Digests are those the projects publish with each release.
Target MakeTarget() {
#if defined(__APPLE__)
  // The arch fields use the words FindPin is asked for, arm64 and amd64, while address and member
  // keep each project's own words, such as aarch64 or x64. The member must match the archive's
  // entry name exactly, folder included.
  return Target{
      .system = "darwin",
      .rosetta = true,
      .bun_os = "darwin",
      .python_os = "macos",
      .prebuild_os = "darwin",
      .bun = {{.arch = "arm64",
               .url = "https://github.com/oven-sh/bun/releases/download/bun-v1.4.2/"
                      "bun-darwin-aarch64.zip",
               .sha256 = "90987a3a16d7db556d886ac3d551e7b6d3edf0a1cf43acaed622e8676be1d12f",
               .member = "bun-darwin-aarch64/bun"},
              {.arch = "amd64",
               .url = "https://github.com/oven-sh/bun/releases/download/bun-v1.4.2/"
                      "bun-darwin-x64.zip",
               .sha256 = "80520d7e17526308c9185d261679ac6d27798d3803a0e9f7ff9121ab8affb012",
               .member = "bun-darwin-x64/bun"}},
      .uv = {{.arch = "arm64",
              .url = "https://github.com/astral-sh/uv/releases/download/0.12.24/"
                     "uv-aarch64-apple-darwin.tar.gz",
              .sha256 = "0c4346de7abdb49495b393b9ec809fe387aa43e586be20fecb972216c1e71732",
              .member = "uv-aarch64-apple-darwin/uv"},
             {.arch = "amd64",
              .url = "https://github.com/astral-sh/uv/releases/download/0.12.24/"
                     "uv-x86_64-apple-darwin.tar.gz",
              .sha256 = "4fa82e37cb94767661f532b001e470b67a186c7260e305bd84ddb78fd545c0b6",
              .member = "uv-x86_64-apple-darwin/uv"}},
  };
#else
  // The rosetta field is left out and keeps its default, false.
  return Target{
      .system = "linux",
      .bun_os = "linux",
      .python_os = "linux",
      .prebuild_os = "linux",
      .bun = {{.arch = "arm64",
               .url = "https://github.com/oven-sh/bun/releases/download/bun-v1.4.2/"
                      "bun-linux-aarch64.zip",
               .sha256 = "54328bbc2d9c8e0c9f892c544d66c57a83b84139e34909e5ee81758f1ac8fda7",
               .member = "bun-linux-aarch64/bun"},
              {.arch = "amd64",
               .url = "https://github.com/oven-sh/bun/releases/download/bun-v1.4.2/"
                      "bun-linux-x64.zip",
               .sha256 = "36368faef7527875d5ffa52e53cd48021741f2a83eb6208a8dd64068d422a913",
               .member = "bun-linux-x64/bun"}},
      .uv = {{.arch = "arm64",
              .url = "https://github.com/astral-sh/uv/releases/download/0.12.24/"
                     "uv-aarch64-unknown-linux-gnu.tar.gz",
              .sha256 = "5231be65f496304623895dacdbf1de8504fec90303684bdf05805aa34414dd21",
              .member = "uv-aarch64-unknown-linux-gnu/uv"},
             {.arch = "amd64",
              .url = "https://github.com/astral-sh/uv/releases/download/0.12.24/"
                     "uv-x86_64-unknown-linux-gnu.tar.gz",
              .sha256 = "b4dfaef47d491a7296981f8374a4595f55dbf84e8937c8ecd2983574d8bb3da6",
              .member = "uv-x86_64-unknown-linux-gnu/uv"}},
  };
#endif
}

}  // namespace

// The seam and the first table are never freed, so references stay usable during exit; the static
// makes the first call build them once even when threads race.
lib::base::Replaceable<const Target*>& TargetSeam() {
  static auto* seam = new lib::base::Replaceable<const Target*>(new Target(MakeTarget()));
  return *seam;
}

const Target& BuildTarget() { return *TargetSeam().Get(); }

// The result points into rows, so it is good only while that vector lives unchanged.
const PinnedArchive* FindPin(const std::vector<PinnedArchive>& rows, std::string_view arch) {
  for (const PinnedArchive& row : rows) {
    if (row.arch == arch) return &row;
  }
  return nullptr;
}

}  // namespace kestrova::mcppackage
