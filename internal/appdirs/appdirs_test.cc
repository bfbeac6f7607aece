/*
 * Runs Data and Runtime against a fake system name, home folder and environment, put in place
 * through lib/platform's seams. A table covers the darwin and linux branches, and a second test
 * covers the error when the home folder cannot be found.
 */
#include "internal/appdirs/appdirs.h"

#include <map>

#include <gtest/gtest.h>

#include "lib/platform/system.h"

namespace kestrova::appdirs {
namespace {

namespace platform = lib::platform;
using lib::base::Result;

// The env map is the whole environment a case sees, and runtime chooses whether Runtime or Data is
// called with parts.
struct Case {
  const char* name;
  const char* system;
  std::map<std::string, std::string> env;
  std::vector<std::string> parts;
  bool runtime;
  std::string want;
};

TEST(AppdirsTest, Table) {
  const Case cases[] = {
      {"mac data base",
       "darwin",
       {{"XDG_DATA_HOME", "/xdg"}},
       {},
       false,
       "/home/me/Library/Application Support/Kestrova"},
      {"mac runtime ignores xdg",
       "darwin",
       {{"XDG_RUNTIME_DIR", "/run/user/1"}},
       {"claude-desktop.sock"},
       true,
       "/home/me/Library/Application Support/Kestrova/run/claude-desktop.sock"},
      {"linux xdg data trimmed and cleaned",
       "linux",
       {{"XDG_DATA_HOME", "  /data//x/ "}},
       {"codex-desktop"},
       false,
       "/data/x/kestrova/codex-desktop"},
      {"linux relative xdg ignored",
       "linux",
       {{"XDG_DATA_HOME", "rel/x"}},
       {},
       false,
       "/home/me/.local/share/kestrova"},
      {"linux blank xdg ignored",
       "linux",
       {{"XDG_DATA_HOME", "   "}},
       {},
       false,
       "/home/me/.local/share/kestrova"},
      {"linux runtime xdg",
       "linux",
       {{"XDG_RUNTIME_DIR", "/run/user/1"}},
       {"a.sock"},
       true,
       "/run/user/1/kestrova/a.sock"},
      {"linux runtime fallback",
       "linux",
       {},
       {"a.sock"},
       true,
       "/home/me/.local/share/kestrova/run/a.sock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The overrides live for one pass of the loop. Their lambdas hold c by reference, which works
    // because the cases array outlives them.
    platform::ScopedOverride sys(platform::SystemNameSeam(),
                                 platform::NameFunc([&] { return std::string(c.system); }));
    platform::ScopedOverride home(
        platform::HomeSeam(), platform::HomeFunc([] { return Result<std::string>("/home/me"); }));
    platform::ScopedOverride env(
        platform::LookupEnvSeam(),
        platform::LookupEnvFunc([&](std::string_view n) -> std::optional<std::string> {
          // A name missing from the map reads as unset, so variables of the machine running the
          // test cannot change a result.
          auto it = c.env.find(std::string(n));
          if (it == c.env.end()) return std::nullopt;
          return it->second;
        }));
    auto got = c.runtime ? Runtime(c.parts) : Data(c.parts);
    // Stops the test here on an error, since the next line dereferences got.
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(AppdirsTest, MissingHomeIsReported) {
  platform::ScopedOverride home(
      platform::HomeSeam(),
      platform::HomeFunc([]() -> Result<std::string> { return lib::base::Fail("no home"); }));
  auto got = Data({});
  ASSERT_FALSE(got);
  // The text pins both halves: the prefix added by HomeOrFail and the cause passed through from
  // the seam.
  EXPECT_EQ(got.error().Message(), "resolve home directory: no home");
}

}  // namespace
}  // namespace kestrova::appdirs
