#include "internal/gui/staleness.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/gui/state.h"
#include "lib/testing/testing.h"

namespace kestrova::gui {
namespace {

TEST(StalenessTest, ResolveUpdateSource) {
  struct Case {
    std::string base;
    bool prefs;
    std::string channel;
    bool bundled;
    UpdateSource want;
  };
  const std::string b = "https://r.test/kestrova-gui";
  const Case cases[] = {
      {b, true, " Edge ", false, {"edge", b + "/mdm/edge/latest.json", "version"}},
      {b, true, "EDGE", true, {"edge", b + "/mdm/edge/latest.json", "version"}},
      {b, true, "beta", false, {"stable", b + "/mdm/latest.json", "version"}},
      {b, true, "", true, {"stable", b + "/mdm/latest.json", "version"}},
      {b, false, "edge", true, {"stable", b + "/mdm/latest.json", "version"}},
      {b, false, "edge", false, {"", b + "/index.json", "latest"}},
      {b + "/", false, "", false, {"", b + "/index.json", "latest"}},
      {b + "/", true, "edge", false, {"edge", b + "/mdm/edge/latest.json", "version"}},
  };
  for (const Case& c : cases) {
    UpdateSource got = ResolveUpdateSource(c.base, c.prefs, c.channel, c.bundled);
    EXPECT_EQ(got.channel, c.want.channel) << c.base << " " << c.channel;
    EXPECT_EQ(got.url, c.want.url) << c.base << " " << c.channel;
    EXPECT_EQ(got.version_key, c.want.version_key) << c.base << " " << c.channel;
  }
}

TEST(StalenessTest, StoredResultShowsInTheSnapshotAndSignalsOnlyChanges) {
  lib::testing::TempDir home;
  lib::testing::ScopedEnv env(
      {{"HOME", home.Path().string()}, {"KESTROVA_TEST_PLATFORM_RELEASES_URL", "https://r.test"}});
  auto st = State::New("1.4.2");
  auto s = st->Snapshot();
  EXPECT_EQ(s["UpdateAvailable"], false);
  EXPECT_EQ(s["LatestVersion"], "");
  EXPECT_EQ(s["PackageDownloadURL"], "https://r.test/kestrova-gui/latest/Kestrova.pkg");

  StalenessResult stale{.stale = true,
                        .latest_version = "1.5.0",
                        .channel = "stable",
                        .source_url = "https://r.test/kestrova-gui/mdm/latest.json",
                        .from_package = true};
  st->SetStaleness(stale);
  EXPECT_EQ(st->PendingSignalsForTesting(), 1);
  s = st->Snapshot();
  EXPECT_EQ(s["UpdateAvailable"], true);
  EXPECT_EQ(s["LatestVersion"], "1.5.0");
  EXPECT_EQ(s["UpdateFromPackage"], true);
  st->SetStaleness(stale);
  EXPECT_EQ(st->PendingSignalsForTesting(), 1) << "an unchanged result signalled";

  // A failed check stores a result that is not stale: the notice clears.
  st->SetStaleness({.channel = "stable", .source_url = stale.source_url, .from_package = true});
  EXPECT_EQ(st->PendingSignalsForTesting(), 2);
  s = st->Snapshot();
  EXPECT_EQ(s["UpdateAvailable"], false);
  EXPECT_EQ(s["LatestVersion"], "");
}

TEST(StalenessTest, FingerprintTellsFieldsApart) {
  // Moving text between neighbouring fields must change the fingerprint.
  StalenessResult a{.latest_version = "1", .channel = "2"};
  StalenessResult b{.latest_version = "12", .channel = ""};
  EXPECT_NE(StalenessFingerprint(a), StalenessFingerprint(b));
  EXPECT_EQ(StalenessFingerprint(a), StalenessFingerprint(a));
}

}  // namespace
}  // namespace kestrova::gui
