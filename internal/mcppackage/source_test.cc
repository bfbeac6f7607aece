/*
 * Checks the parsing, naming and host rules with tables of inputs and exact messages. Nothing is
 * built and Rosetta is never really probed. Where a result depends on the machine, the tests put a
 * Target or an architecture name of their own in place through TargetSeam() and ArchNameSeam().
 * Such an override lasts as long as its ScopedOverride object, so the calls it is meant for, Key()
 * and Dir() included, must come within that scope.
 */
#include "internal/mcppackage/source.h"

#include <gtest/gtest.h>

#include "internal/mcppackage/target.h"
#include "lib/platform/system.h"
#include "lib/testing/status_matchers.h"

namespace kestrova::mcppackage {
namespace {

// A row with an error text is expected to fail, and its name and version are not looked at. An
// empty error means that the input must parse.
struct SourceCase {
  std::string input;
  std::string name;     // when it parses
  std::string version;  // when it parses
  std::string error;    // when it fails
};

TEST(ParseSourceTest, Cases) {
  // Accepted forms come first, then refused ones. "npm:@scope/name" is the row to keep when the
  // split is changed: its only '@' belongs to the scope and must not be taken for the start of a
  // version.
  const SourceCase cases[] = {
      {"npm:@scope/name@1.2.3", "@scope/name", "1.2.3", ""},
      {"npm:foo@0.1.0-beta.19", "foo", "0.1.0-beta.19", ""},
      {"npm:foo@1.0.0+build.5", "foo", "1.0.0+build.5", ""},
      {"pypi:foo==1.12.0", "foo", "1.12.0", ""},
      {"pypi:foo==2.0rc1", "foo", "2.0rc1", ""},
      {"pypi:foo==1.0.post1.dev2", "foo", "1.0.post1.dev2", ""},
      {"npm:@scope/name", "", "",
       R"("npm:@scope/name" needs an exact version: npm:<package>@<version>, e.g. npm:@auth0/auth0-mcp-server@0.1.0-beta.19)"},
      {"npm:foo", "", "",
       R"("npm:foo" needs an exact version: npm:<package>@<version>, e.g. npm:@auth0/auth0-mcp-server@0.1.0-beta.19)"},
      {"npm:Foo@1.0.0", "", "", R"("npm:Foo@1.0.0": "Foo" is not an npm package name)"},
      // The name is checked before the version.
      {"npm:Foo@latest", "", "", R"("npm:Foo@latest": "Foo" is not an npm package name)"},
      {"npm:foo@^1.0.0", "", "",
       R"("npm:foo@^1.0.0": version "^1.0.0" must be exact (e.g. 1.2.3 or 0.1.0-beta.19), not a range or tag)"},
      {"npm:foo@latest", "", "",
       R"("npm:foo@latest": version "latest" must be exact (e.g. 1.2.3 or 0.1.0-beta.19), not a range or tag)"},
      {"npm:foo@1.0", "", "",
       R"("npm:foo@1.0": version "1.0" must be exact (e.g. 1.2.3 or 0.1.0-beta.19), not a range or tag)"},
      {"pypi:foo>=1.0", "", "",
       R"("pypi:foo>=1.0" needs an exact version: pypi:<package>==<version>, e.g. pypi:temporal-mcp-server==1.12.0)"},
      {"pypi:foo==1.*", "", "",
       R"("pypi:foo==1.*": version "1.*" must be an exact release (e.g. 1.12.0), not a range or wildcard)"},
      {"pypi:foo==1.0+local", "", "",
       R"("pypi:foo==1.0+local": version "1.0+local" must be an exact release (e.g. 1.12.0), not a range or wildcard)"},
      {"pypi:-foo==1.0", "", "", R"("pypi:-foo==1.0": "-foo" is not a PyPI package name)"},
      {"NPM:foo@1.0.0", "", "",
       R"("NPM:foo@1.0.0" must be npm:<package>@<version> or pypi:<package>==<version>)"},
      {"foo@1.0.0", "", "",
       R"("foo@1.0.0" must be npm:<package>@<version> or pypi:<package>==<version>)"},
  };
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = ParseSource(c.input);
    if (!c.error.empty()) {
      // ASSERT ends the whole test, not just this row, since there is no error to read from a
      // result that holds a value.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_OK(got);
    EXPECT_EQ(got->Name, c.name);
    EXPECT_EQ(got->Version, c.version);
    // The text form reads back as the same source.
    EXPECT_EQ(got->String(), c.input);
  }
}

// The overrides take the addresses of these two, so they live at namespace scope and outlast every
// test.
const Target kMac{.system = "darwin", .rosetta = true};
// Leaves rosetta at its default; the Linux expectations below hold only while that default is
// false.
const Target kLinux{.system = "linux"};

TEST(ParsePlatformsTest, Cases) {
  struct Case {
    const Target* target;
    std::vector<std::string> entries;
    std::vector<std::string> keys;
    std::string error;
  };
  // In the first row three spellings come down to one key: blanks are trimmed, the dash becomes a
  // slash, and repeats are dropped. The second row shows that the order of first mention is kept.
  // Error texts quote the entry as it was given.
  const Case cases[] = {
      {&kMac, {" darwin-arm64 ", "darwin/arm64", "darwin-arm64"}, {"darwin/arm64"}, ""},
      {&kMac,
       {"darwin/amd64", "darwin-arm64", "darwin/amd64"},
       {"darwin/amd64", "darwin/arm64"},
       ""},
      {&kMac,
       {"Darwin/arm64"},
       {},
       R"(--platform "Darwin/arm64": only darwin/arm64 and darwin/amd64 are supported)"},
      {&kMac,
       {"darwin/x86_64"},
       {},
       R"(--platform "darwin/x86_64": only darwin/arm64 and darwin/amd64 are supported)"},
      {&kMac,
       {"darwin/arm64", "linux/amd64"},
       {},
       R"(--platform "linux/amd64": only darwin/arm64 and darwin/amd64 are supported)"},
      {&kMac, {}, {}, "--platform names no platform"},
      {&kLinux, {" linux-amd64", "linux/arm64"}, {"linux/amd64", "linux/arm64"}, ""},
      {&kLinux,
       {"darwin/amd64"},
       {},
       R"(--platform "darwin/amd64": only linux/arm64 and linux/amd64 are supported)"},
  };
  for (const Case& c : cases) {
    // Must be in place before ParsePlatforms, which compares the entries with the current target.
    // It is undone at the end of each round.
    base::ScopedOverride target(TargetSeam(), c.target);
    auto got = ParsePlatforms(c.entries);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_OK(got);
    std::vector<std::string> keys;
    // Key() reads the target as well, so the keys are collected while the override still stands.
    for (const Platform& p : *got) keys.push_back(p.Key());
    EXPECT_EQ(keys, c.keys);
  }
}

// Without --platform a Mac builds both architectures, a Linux machine its
// own.
TEST(DefaultPlatformsTest, BothOnAMacTheHostsOwnOnLinux) {
  // Matters to the Linux half only: on a target with Rosetta both architectures are returned
  // whatever the host is.
  base::ScopedOverride arch(lib::platform::ArchNameSeam(), [] { return std::string("arm64"); });
  {
    // The inner block ends this override before the Linux one begins.
    base::ScopedOverride target(TargetSeam(), &kMac);
    EXPECT_EQ(DefaultPlatforms(), (std::vector<std::string>{"darwin/arm64", "darwin/amd64"}));
  }
  base::ScopedOverride target(TargetSeam(), &kLinux);
  EXPECT_EQ(DefaultPlatforms(), std::vector<std::string>{"linux/arm64"});
}

TEST(PlatformTest, DerivedTexts) {
  // The same two objects serve under both targets, which shows that a Platform stores no system of
  // its own.
  Platform arm{.GOARCH = "arm64"}, intel{.GOARCH = "amd64"};
  {
    base::ScopedOverride target(TargetSeam(), &kMac);
    EXPECT_EQ(arm.Dir(), "darwin-arm64");
    EXPECT_EQ(intel.Key(), "darwin/amd64");
  }
  {
    base::ScopedOverride target(TargetSeam(), &kLinux);
    EXPECT_EQ(arm.Dir(), "linux-arm64");
    EXPECT_EQ(intel.Key(), "linux/amd64");
  }
#if defined(__APPLE__)
  // Both overrides have ended by now, so this is the target the test was really built for, and the
  // expected text depends on the compiler's platform.
  EXPECT_EQ(intel.Dir(), "darwin-amd64");
#else
  EXPECT_EQ(intel.Dir(), "linux-amd64");
#endif
  // One architecture has three spellings: amd64 is "x64" for Node and "x86_64" for Python, while
  // arm64 keeps its name for Node and is "aarch64" for Python.
  EXPECT_EQ(intel.NodeArch(), "x64");
  EXPECT_EQ(arm.NodeArch(), "arm64");
  EXPECT_EQ(arm.PythonArch(), "aarch64");
  EXPECT_EQ(intel.PythonArch(), "x86_64");
  // The bun target names the system this build runs on, so what it compiles
  // runs in its own smoke test.
#if defined(__APPLE__)
  EXPECT_EQ(intel.BunTarget(), "bun-darwin-x64");
#else
  EXPECT_EQ(intel.BunTarget(), "bun-linux-x64");
#endif
}

TEST(ValidateExecutableNameTest, Cases) {
  const std::string msg_tail =
      " must be 1-128 letters, digits, '.', '_' or '-', starting with a letter or digit";
  // The longest name allowed, one first character and 127 more; the list below starts with one
  // character too many.
  EXPECT_OK(ValidateExecutableName(std::string(128, 'a')));
  EXPECT_OK(ValidateExecutableName("a.b_c-d"));
  // The other refused names are a leading dot, a leading dash, which a command line could read as
  // an option, an empty name and one with a path separator.
  for (const std::string& bad : {std::string(129, 'a'), std::string(".hidden"), std::string("-x"),
                                 std::string(""), std::string("a/b")}) {
    auto got = ValidateExecutableName(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    // None of these inputs holds a character that needs escaping, so plain quotes around them
    // match the message.
    EXPECT_EQ(got.error().Message(), "executable name \"" + bad + "\"" + msg_tail);
  }
}

TEST(CheckHostTest, IntelHost) {
  base::ScopedOverride target(TargetSeam(), &kMac);
  base::ScopedOverride arch(lib::platform::ArchNameSeam(), [] { return std::string("amd64"); });
  int probes = 0;
  // Answers true, so a refusal cannot come from the probe. It captures by reference, which lets
  // the copy held by std::function count in this same variable.
  auto probe = [&] {
    ++probes;
    return true;
  };
  // The arm64 entry is refused first, so the amd64 entry, which would pass, is never reached.
  auto both = CheckHost({{.GOARCH = "arm64"}, {.GOARCH = "amd64"}}, probe);
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().Message(),
            "darwin/arm64 cannot be built and tested on an Intel Mac; pass --platform "
            "darwin/amd64, or run this on Apple silicon");
  EXPECT_OK(CheckHost({{.GOARCH = "amd64"}}, probe));
  // Covers both calls above: an Intel host has no use for the probe.
  EXPECT_EQ(probes, 0);
}

TEST(CheckHostTest, AppleSiliconHostAsksRosettaPerIntelPlatform) {
  base::ScopedOverride target(TargetSeam(), &kMac);
  base::ScopedOverride arch(lib::platform::ArchNameSeam(), [] { return std::string("arm64"); });
  int probes = 0;
  // Two platforms but one question, because arm64 is the host's own architecture and is passed
  // over before the probe is considered.
  EXPECT_OK(CheckHost({{.GOARCH = "arm64"}, {.GOARCH = "amd64"}}, [&] {
    ++probes;
    return true;
  }));
  EXPECT_EQ(probes, 1);
  // The same platform with a probe that says no must fail, and the message names both ways out.
  auto missing = CheckHost({{.GOARCH = "amd64"}}, [] { return false; });
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "building and testing darwin/amd64 on Apple silicon needs Rosetta 2; install it with "
            "'softwareupdate --install-rosetta --agree-to-license', or pass --platform "
            "darwin/arm64");
}

// Linux has no translator: only the host's architecture is built, and the
// probe is never asked.
TEST(CheckHostTest, LinuxHostBuildsItsOwnArchitectureOnly) {
  base::ScopedOverride target(TargetSeam(), &kLinux);
  for (std::string host : {"amd64", "arm64"}) {
    SCOPED_TRACE(host);
    // The lambda holds its own copy of host, and the override ends with each round, so the next
    // architecture starts from the real one.
    base::ScopedOverride arch(lib::platform::ArchNameSeam(), [host] { return host; });
    const std::string other = host == "amd64" ? "arm64" : "amd64";
    int probes = 0;
    auto probe = [&] {
      ++probes;
      return true;
    };
    // The host's own architecture stands first and passes, so the refusal can only be about the
    // other one.
    auto both = CheckHost({{.GOARCH = host}, {.GOARCH = other}}, probe);
    ASSERT_FALSE(both.has_value());
    EXPECT_EQ(both.error().Message(), "linux/" + other +
                                          " cannot be built and tested on this linux/" + host +
                                          " machine; pass --platform linux/" + host);
    EXPECT_OK(CheckHost({{.GOARCH = host}}, probe));
    EXPECT_EQ(probes, 0);
  }
}

TEST(SuggestedRefNameTest, Cases) {
  // "x-mcp-mcp-server" loses both suffixes, one after the other. The empty results have different
  // causes: "123-mcp" leaves a name that starts with a digit, "-mcp-server" and "+++" leave
  // nothing, and 101 letters are one over the limit.
  const std::pair<std::string, std::string> cases[] = {
      {"auth0-mcp", "auth0"},
      {"Temporal-MCP-Server", "temporal"},
      {"my.server_v2", "my-server_v2"},
      {"x-mcp-mcp-server", "x"},
      {"123-mcp", ""},
      {"-mcp-server", ""},
      {"+++", ""},
      {std::string(101, 'a'), ""},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed input tells which row it
  // was.
  for (const auto& [in, want] : cases) EXPECT_EQ(SuggestedRefName(in), want) << in;
}

}  // namespace
}  // namespace kestrova::mcppackage
