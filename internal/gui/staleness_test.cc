#include "internal/gui/staleness.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>
#include <vector>

#include "internal/gui/state.h"
#include "lib/net/http_server.h"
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

// A release service on loopback that records what it was asked.
class ReleaseHost {
 public:
  ReleaseHost() {
    server_.HandlePrefix("GET", "/",
                         [this](const lib::net::ServerRequest& req, lib::net::ResponseWriter& w) {
                           std::string body;
                           {
                             std::lock_guard lock(mu_);
                             asked_.push_back(req.target);
                             auto it = docs_.find(req.path);
                             if (it == docs_.end()) {
                               (void)w.Send({.status = 404, .body = "not found"});
                               return;
                             }
                             body = it->second;
                           }
                           (void)w.Send({.status = 200, .body = body});
                         });
    EXPECT_TRUE(server_.Start().has_value());
  }
  std::string Base() { return server_.URL() + "/kestrova-gui"; }
  void Serve(const std::string& path, const std::string& body) {
    std::lock_guard lock(mu_);
    docs_["/kestrova-gui" + path] = body;
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return std::exchange(asked_, {});
  }

 private:
  lib::net::Server server_{{}};
  std::mutex mu_;
  std::map<std::string, std::string> docs_;
  std::vector<std::string> asked_;
};

TEST(StalenessTest, CheckAsksTheResolvedSource) {
  ReleaseHost host;
  host.Serve("/mdm/latest.json", R"({"version":"1.5.0","latest":"9.9.9"})");
  host.Serve("/mdm/edge/latest.json", R"({"version":"1.6.0-beta.1"})");
  host.Serve("/index.json", R"({"latest":"v1.5.0","version":"0.0.1","other":[1]})");
  struct Case {
    std::string version;
    bool prefs;
    std::string channel;
    bool bundled;
    std::string asked;
    StalenessResult want;
  };
  const Case cases[] = {
      {"1.4.2",
       true,
       " Edge ",
       false,
       "/kestrova-gui/mdm/edge/latest.json",
       {.stale = true, .latest_version = "1.6.0-beta.1", .channel = "edge"}},
      {"1.4.2",
       true,
       "nightly",
       true,
       "/kestrova-gui/mdm/latest.json",
       {.stale = true, .latest_version = "1.5.0", .channel = "stable"}},
      {"1.4.2",
       false,
       "",
       true,
       "/kestrova-gui/mdm/latest.json",
       {.stale = true, .latest_version = "1.5.0", .channel = "stable", .from_package = true}},
      {"1.4.2",
       false,
       "edge",
       false,
       "/kestrova-gui/index.json",
       {.stale = true, .latest_version = "v1.5.0", .channel = ""}},
      {"1.5.0",
       false,
       "",
       false,
       "/kestrova-gui/index.json",
       {.stale = false, .latest_version = "v1.5.0"}},
      {"dev",
       true,
       "stable",
       false,
       "/kestrova-gui/mdm/latest.json",
       {.stale = false, .latest_version = "1.5.0", .channel = "stable"}},
  };
  for (const Case& c : cases) {
    StalenessResult got = CheckStaleness(lib::base::Context::Background(), c.version, c.prefs,
                                         c.channel, c.bundled, host.Base() + "/");
    EXPECT_EQ(host.Asked(), std::vector<std::string>{c.asked}) << c.version << c.channel;
    EXPECT_EQ(got.stale, c.want.stale) << c.version << c.channel;
    EXPECT_EQ(got.latest_version, c.want.latest_version) << c.version << c.channel;
    EXPECT_EQ(got.channel, c.want.channel) << c.version << c.channel;
    EXPECT_EQ(got.from_package, c.want.from_package) << c.version << c.channel;
    EXPECT_EQ(got.source_url, host.Base() + c.asked.substr(std::string("/kestrova-gui").size()));
  }
}

TEST(StalenessTest, FailedCheckLogsOneLineAndIsNotStale) {
  ReleaseHost host;
  host.Serve("/index.json", "{not json");
  host.Serve("/mdm/edge/latest.json", R"({"latest":"2.0.0"})");
  struct Case {
    bool prefs;
    std::string channel;
    std::string line;
  };
  const Case cases[] = {
      {true, "stable", "kestrova-gui: version check: stable manifest: HTTP 404\n"},
      {false, "", "kestrova-gui: version check: decode release index: invalid JSON\n"},
      {true, "edge", "kestrova-gui: version check: edge manifest has no version\n"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    StalenessResult got = CheckStaleness(lib::base::Context::Background(), "1.0.0", c.prefs,
                                         c.channel, false, host.Base());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    EXPECT_FALSE(got.stale) << c.line;
    EXPECT_EQ(got.latest_version, "") << c.line;
  }
}

TEST(StalenessTest, RefreshStoresWhatTheReleaseServiceSays) {
  lib::testing::TempDir home;
  ReleaseHost host;
  host.Serve("/index.json", R"({"latest":"1.5.0"})");
  lib::testing::ScopedEnv env(
      {{"HOME", home.Path().string()},
       {"KESTROVA_TEST_PLATFORM_RELEASES_URL", host.Base().substr(0, host.Base().size() - 13)}});
  auto st = State::New("1.4.2");
  st->RefreshStaleness(lib::base::Context::Background());
  EXPECT_EQ(host.Asked(), std::vector<std::string>{"/kestrova-gui/index.json"});
  auto s = st->Snapshot();
  EXPECT_EQ(s["UpdateAvailable"], true);
  EXPECT_EQ(s["LatestVersion"], "1.5.0");
  // A later failing check clears it.
  host.Serve("/index.json", "{");
  ::testing::internal::CaptureStderr();
  st->RefreshStaleness(lib::base::Context::Background());
  (void)::testing::internal::GetCapturedStderr();
  s = st->Snapshot();
  EXPECT_EQ(s["UpdateAvailable"], false);
  EXPECT_EQ(s["LatestVersion"], "");
}

TEST(StalenessTest, PollingWaitsHalfAMinuteThenChecksEverySixHours) {
  // Never freed: the poller may still be leaving Sleep when the test ends.
  static auto* clock = new lib::testing::FakeClock();
  lib::base::ScopedOverride seam(StalenessClockSeam(), clock);
  lib::testing::TempDir home;
  ReleaseHost host;
  host.Serve("/index.json", R"({"latest":"1.5.0"})");
  lib::testing::ScopedEnv env(
      {{"HOME", home.Path().string()},
       {"KESTROVA_TEST_PLATFORM_RELEASES_URL", host.Base().substr(0, host.Base().size() - 13)}});
  auto st = State::New("1.4.2");
  auto [ctx, cancel] = lib::base::WithCancel(lib::base::Context::Background());
  const int begun = clock->SleepCount();
  st->StartStalenessPolling(ctx);

  ASSERT_TRUE(clock->WaitForSleepCount(begun + 1));
  EXPECT_EQ(clock->Sleeps().back(), std::chrono::seconds(30));
  EXPECT_EQ(st->Snapshot()["UpdateAvailable"], false) << "reported before the first check";
  clock->Advance(std::chrono::seconds(30));
  ASSERT_TRUE(clock->WaitForSleepCount(begun + 2));
  EXPECT_EQ(host.Asked(), std::vector<std::string>{"/kestrova-gui/index.json"});
  EXPECT_EQ(clock->Sleeps().back(), std::chrono::hours(6));
  EXPECT_EQ(st->Snapshot()["UpdateAvailable"], true);

  host.Serve("/index.json", R"({"latest":"1.6.0"})");
  clock->Advance(std::chrono::hours(6));
  ASSERT_TRUE(clock->WaitForSleepCount(begun + 3));
  EXPECT_EQ(host.Asked(), std::vector<std::string>{"/kestrova-gui/index.json"});
  EXPECT_EQ(clock->Sleeps().back(), std::chrono::hours(6));
  EXPECT_EQ(st->Snapshot()["LatestVersion"], "1.6.0");

  // Quitting ends the task in its wait: no check after it.
  cancel();
  for (int i = 0; i < 500 && clock->Sleepers() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(clock->Sleepers(), 0);
  clock->Advance(std::chrono::hours(6));
  EXPECT_EQ(clock->SleepCount(), begun + 3);
  EXPECT_EQ(host.Asked(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kestrova::gui
