/*
 * Publishes three snapshots through real listeners in a temporary folder and checks which one
 * Latest picks for a scope. It then checks that ToJson and ParseSnapshot undo each other and that
 * wrongly typed input is refused.
 */
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "internal/codexusage/codexusage.h"
#include "lib/base/timefmt.h"
#include "lib/testing/testing.h"

namespace kestrova::codexusage {
namespace {

WallTime At(const char* rfc3339) { return *lib::base::ParseRFC3339(rfc3339); }

TEST(CodexLatestTest, NewestOfTheAccountWins) {
  lib::testing::TempDir dir;
  const std::string scope(64, 'c');
  std::vector<std::unique_ptr<claudeusage::Local>> locals;
  auto publish = [&](std::string_view sc, const Snapshot& s) {
    std::string text = "{\"scope\":\"" + std::string(sc) + "\",\"snapshot\":" + s.ToJson() + "}";
    auto l = claudeusage::Local::Listen(dir.Path().string(), [text] { return text; });
    ASSERT_TRUE(l.has_value());
    // The listeners are kept until the test ends, so the earlier ones are still there when Latest
    // reads the folder.
    locals.push_back(std::move(*l));
  };
  Snapshot a{.subscription = true,
             .primary = Window{.used_percent = 10, .window_minutes = 300, .reset_at = 1767225600},
             .observed_at = At("2026-01-01T10:00:00Z")};
  // Nine seconds newer than a, so b must win even though it fills the other window.
  Snapshot b{.subscription = true,
             .secondary = Window{.used_percent = 55.5, .window_minutes = 10080},
             .observed_at = At("2026-01-01T10:00:09Z")};
  // The newest of the three, but published under another scope, so picking it would show that
  // scopes mix.
  Snapshot foreign{.subscription = true, .observed_at = At("2026-01-01T11:00:00Z")};
  publish(scope, a);
  publish(scope, b);
  publish(std::string(64, 'd'), foreign);
  auto got = Latest(lib::base::Context::Background(), dir.Path().string(), scope);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ToJson(), b.ToJson());
  EXPECT_FALSE(Latest(lib::base::Context::Background(), dir.Path().string(), ""));

  auto back = ParseSnapshot(a.ToJson());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->ToJson(), a.ToJson());
  for (const char* bad : {"null", "{\"subscription\":1}", "{\"primary\":{\"reset_at\":\"x\"}}"}) {
    EXPECT_FALSE(ParseSnapshot(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace kestrova::codexusage
