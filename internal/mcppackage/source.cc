/*
 * Turns the text a user gives for a packaging run into checked values, and refuses what cannot be
 * built here. ParseSource splits off the ecosystem prefix and leaves the rest to parseNPM or
 * parsePyPI, which check the name before the version. A Platform holds an architecture only; its
 * system comes from BuildTarget() at each call, as it does in ParsePlatforms, DefaultPlatforms and
 * CheckHost. Failures are returned as messages that quote the input.
 */
#include "internal/mcppackage/source.h"

#include <cctype>
#include <set>

#include "fmt/format.h"
#include "internal/mcppackage/target.h"
#include "lib/base/quote.h"
#include "lib/platform/paths.h"
#include "lib/platform/system.h"
#include "lib/proc/run.h"
#include "re2/re2.h"

namespace kestrova::mcppackage {

using base::Fail;
using base::Quote;
using base::Result;
using base::Status;

namespace {

// An optional lower-case @scope/ and a lower-case name, so "Foo" fails. As with the other patterns
// here, the object is built on first use and deliberately never deleted, so it stays valid through
// program exit.
const RE2& NPMName() {
  static const RE2* re = new RE2(R"(^(@[a-z0-9][a-z0-9._~-]*/)?[a-z0-9][a-z0-9._~-]*$)");
  return *re;
}
// Three numbers are required and none may have a leading zero: "1.0" and "01.2.3" fail,
// "1.0.0+build.5" passes.
const RE2& SemVer() {
  static const RE2* re = new RE2(
      R"(^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$)");
  return *re;
}
const RE2& PyPIName() {
  static const RE2* re = new RE2(R"(^[A-Za-z0-9]([A-Za-z0-9._-]*[A-Za-z0-9])?$)");
  return *re;
}
// Final, pre-, post- and dev releases: "2.0rc1" and "1.0.post1.dev2" pass. Wildcards and local
// versions such as "1.0+local" do not.
const RE2& PyPIVersion() {
  static const RE2* re =
      new RE2(R"(^[0-9]+(\.[0-9]+)*((a|b|rc)[0-9]+)?(\.post[0-9]+)?(\.dev[0-9]+)?$)");
  return *re;
}
const RE2& ExecutableName() {
  static const RE2* re = new RE2(R"(^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$)");
  return *re;
}
// One letter and up to 99 more characters, so 100 at most.
const RE2& RefName() {
  static const RE2* re = new RE2(R"(^[a-z][a-z0-9_-]{0,99}$)");
  return *re;
}

Result<Source> parseNPM(std::string_view text, std::string_view rest) {
  size_t at = rest.rfind('@');
  if (at == std::string_view::npos || at == 0) {
    return Fail(
        fmt::format("{} needs an exact version: npm:<package>@<version>, e.g. "
                    "npm:@auth0/auth0-mcp-server@0.1.0-beta.19",
                    Quote(text)));
  }
  std::string name(rest.substr(0, at));
  std::string version(rest.substr(at + 1));
  if (!RE2::FullMatch(name, NPMName())) {
    return Fail(fmt::format("{}: {} is not an npm package name", Quote(text), Quote(name)));
  }
  if (!RE2::FullMatch(version, SemVer())) {
    return Fail(fmt::format(
        "{}: version {} must be exact (e.g. 1.2.3 or 0.1.0-beta.19), not a range or tag",
        Quote(text), Quote(version)));
  }
  return Source{.Ecosystem = Ecosystem::kNPM, .Name = name, .Version = version};
}

Result<Source> parsePyPI(std::string_view text, std::string_view rest) {
  // A single '=' or a range such as "foo>=1.0" has no "==" and ends here, with the hint about the
  // exact form.
  size_t eq = rest.find("==");
  if (eq == std::string_view::npos) {
    return Fail(
        fmt::format("{} needs an exact version: pypi:<package>==<version>, e.g. "
                    "pypi:temporal-mcp-server==1.12.0",
                    Quote(text)));
  }
  std::string name(rest.substr(0, eq));
  std::string version(rest.substr(eq + 2));
  if (!RE2::FullMatch(name, PyPIName())) {
    return Fail(fmt::format("{}: {} is not a PyPI package name", Quote(text), Quote(name)));
  }
  if (!RE2::FullMatch(version, PyPIVersion())) {
    return Fail(fmt::format(
        "{}: version {} must be an exact release (e.g. 1.12.0), not a range or wildcard",
        Quote(text), Quote(version)));
  }
  return Source{.Ecosystem = Ecosystem::kPyPI, .Name = name, .Version = version};
}

// Returns a view into the caller's text, which must outlive it. The casts matter: isspace is
// undefined for negative char values.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Shortens s in place and tells whether it did; s is untouched when the suffix is absent.
bool cutSuffix(std::string& s, std::string_view suffix) {
  if (!s.ends_with(suffix)) return false;
  s.resize(s.size() - suffix.size());
  return true;
}

}  // namespace

std::string_view EcosystemName(Ecosystem e) { return e == Ecosystem::kPyPI ? "pypi" : "npm"; }

std::string Source::String() const {
  if (Ecosystem == mcppackage::Ecosystem::kPyPI) return "pypi:" + Name + "==" + Version;
  return "npm:" + Name + "@" + Version;
}

std::string Platform::Key() const { return BuildTarget().system + "/" + GOARCH; }
std::string Platform::Dir() const { return BuildTarget().system + "-" + GOARCH; }
std::string Platform::NodeArch() const { return GOARCH == "amd64" ? "x64" : GOARCH; }
// Uses bun_os where Key and Dir use system; the architecture is in Node's spelling, so amd64 gives
// "x64".
std::string Platform::BunTarget() const { return "bun-" + BuildTarget().bun_os + "-" + NodeArch(); }
std::string Platform::PythonArch() const { return GOARCH == "amd64" ? "x86_64" : "aarch64"; }

Result<Source> ParseSource(std::string_view text) {
  size_t colon = text.find(':');
  std::string_view prefix = colon == std::string_view::npos ? text : text.substr(0, colon);
  if (colon != std::string_view::npos) {
    std::string_view rest = text.substr(colon + 1);
    // The prefix is compared exactly, so "NPM:" falls through to the general message, as does text
    // without a colon.
    if (prefix == "npm") return parseNPM(text, rest);
    if (prefix == "pypi") return parsePyPI(text, rest);
  }
  return Fail(
      fmt::format("{} must be npm:<package>@<version> or pypi:<package>==<version>", Quote(text)));
}

std::vector<std::string> DefaultPlatforms() {
  const Target& target = BuildTarget();
  // With Rosetta the host's architecture is not asked for: the answer is both, arm64 first.
  if (target.rosetta) return {target.system + "/arm64", target.system + "/amd64"};
  return {target.system + "/" + lib::platform::ArchName()};
}

Result<std::vector<Platform>> ParsePlatforms(const std::vector<std::string>& entries) {
  const Target& target = BuildTarget();
  const std::string arm = target.system + "/arm64", amd = target.system + "/amd64";
  std::vector<Platform> out;
  std::set<std::string> seen;
  for (const std::string& entry : entries) {
    std::string key(trimSpace(entry));
    // Only the first dash is replaced, which turns "darwin-arm64" into "darwin/arm64" so that both
    // spellings meet in one key.
    if (size_t dash = key.find('-'); dash != std::string::npos) key[dash] = '/';
    if (key != arm && key != amd) {
      return Fail(
          fmt::format("--platform {}: only {} and {} are supported", Quote(entry), arm, amd));
    }
    // Repeats are dropped silently and the first mention sets the order.
    if (!seen.insert(key).second) continue;
    // Cuts the system and the slash: for "darwin/arm64" that is 7 characters, leaving "arm64".
    out.push_back(Platform{.GOARCH = key.substr(target.system.size() + 1)});
  }
  if (out.empty()) return Fail("--platform names no platform");
  return out;
}

Status ValidateExecutableName(std::string_view name) {
  if (RE2::FullMatch(name, ExecutableName())) return base::Ok();
  return Fail(fmt::format(
      "executable name {} must be 1-128 letters, digits, '.', '_' or '-', starting with a "
      "letter or digit",
      Quote(name)));
}

// Stops at the first platform that is refused. The host's own architecture passes without any
// further question.
Status CheckHost(const std::vector<Platform>& platforms, const std::function<bool()>& rosetta) {
  const Target& target = BuildTarget();
  const std::string host = lib::platform::ArchName();
  for (const Platform& p : platforms) {
    if (p.GOARCH == host) continue;
    if (!target.rosetta) {
      const std::string here = target.system + "/" + host;
      return Fail(
          fmt::format("{}/{} cannot be built and tested on this {} machine; pass --platform {}",
                      target.system, p.GOARCH, here, here));
    }
    if (host == "amd64" && p.GOARCH == "arm64") {
      return Fail(
          "darwin/arm64 cannot be built and tested on an Intel Mac; pass --platform "
          "darwin/amd64, or run this on Apple silicon");
    }
    // The order of the conditions keeps the probe from running unless the answer depends on it.
    if (host == "arm64" && p.GOARCH == "amd64" && !rosetta()) {
      return Fail(
          "building and testing darwin/amd64 on Apple silicon needs Rosetta 2; install it with "
          "'softwareupdate --install-rosetta --agree-to-license', or pass --platform "
          "darwin/arm64");
    }
  }
  return base::Ok();
}

bool RosettaInstalled() {
  const std::string arch = lib::platform::ArchTool();
  lib::proc::Command cmd{.path = arch,
                         .args = {arch, "-x86_64", lib::platform::TrueTool()},
                         .env = lib::proc::Environ()};
  auto r =
      lib::proc::Run(base::Context::Background(), cmd, {.stdout_cap = 4096, .stderr_cap = 4096});
  // A probe that could not be run at all counts as no Rosetta, and r must hold a value before its
  // state is read.
  return r.has_value() && r->state.Success();
}

std::string SuggestedRefName(std::string_view name) {
  std::string s;
  for (char c : name) s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Lower-casing comes first so that "-MCP-Server" matches too. Both cuts may apply, in this
  // order: "x-mcp-mcp-server" becomes "x-mcp", then "x".
  cutSuffix(s, "-mcp-server");
  cutSuffix(s, "-mcp");
  std::string out;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += c;
    } else if (c == '.') {
      out += '-';
    }
  }
  // Catches what the filter lets through: an empty rest, a leading digit as in "123", or more than
  // 100 characters.
  return RE2::FullMatch(out, RefName()) ? out : "";
}

}  // namespace kestrova::mcppackage
