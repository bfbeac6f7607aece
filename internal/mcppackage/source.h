// What a packaging run builds: the package (an npm or PyPI package at one
// exact version), the architectures of the build's system (macOS on a macOS
// build, Linux on a Linux build: Target::system), the executable's file
// name, the host check that refuses architectures this machine cannot build
// and run, and the reference name suggested for signing.
//
//   ASSIGN_OR_RETURN(Source src, ParseSource("npm:@scope/server@1.2.3"));
//   ASSIGN_OR_RETURN(std::vector<Platform> ps, ParsePlatforms({"darwin-arm64"}));
//
// Exact versions only: the result is signed and published, and a range or a
// tag would build different code on another day. No state; thread-safe.
#ifndef KESTROVA_INTERNAL_MCPPACKAGE_SOURCE_H_
#define KESTROVA_INTERNAL_MCPPACKAGE_SOURCE_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace kestrova::mcppackage {

namespace base = ::kestrova::lib::base;

enum class Ecosystem { kNPM, kPyPI };
// "npm" or "pypi".
std::string_view EcosystemName(Ecosystem e);

struct Source {
  mcppackage::Ecosystem Ecosystem = mcppackage::Ecosystem::kNPM;
  std::string Name;     // as written
  std::string Version;  // as written

  // "npm:<name>@<version>" or "pypi:<name>==<version>".
  std::string String() const;
};

// One architecture of the build's system (BuildTarget().system).
struct Platform {
  std::string GOARCH;  // "arm64" or "amd64"

  std::string Key() const;         // "darwin/arm64", "linux/amd64"
  std::string Dir() const;         // "darwin-arm64", "linux-amd64"
  std::string NodeArch() const;    // "x64" for amd64
  std::string BunTarget() const;   // "bun-darwin-arm64" (the build's own system word)
  std::string PythonArch() const;  // "aarch64" or "x86_64"

  bool operator==(const Platform&) const = default;
};

base::Result<Source> ParseSource(std::string_view text);
// What --platform builds when not given: both architectures where the other
// one runs under Rosetta 2, else the host's own.
std::vector<std::string> DefaultPlatforms();
// "<system>/<arch>" or "<system>-<arch>" entries, of BuildTarget()'s system.
base::Result<std::vector<Platform>> ParsePlatforms(const std::vector<std::string>& entries);
base::Status ValidateExecutableName(std::string_view name);

// Refuses the platforms this host cannot build and smoke-test. `rosetta` is
// asked only on an arm64 host of a system with Rosetta 2, once per amd64
// platform.
base::Status CheckHost(const std::vector<Platform>& platforms,
                       const std::function<bool()>& rosetta);
// True when "/usr/bin/arch -x86_64 /usr/bin/true" runs and exits 0.
bool RosettaInstalled();

// The reference name a package command proposes for an executable name;
// empty when nothing usable is left.
std::string SuggestedRefName(std::string_view name);

}  // namespace kestrova::mcppackage

#endif  // KESTROVA_INTERNAL_MCPPACKAGE_SOURCE_H_
