/*
 * Tests the update check in layers: the choice of a release document, CheckStaleness against a
 * loopback server, and State, which stores a result and shows it through Snapshot. Both the
 * loopback host and the platform fixture keep a log of requested paths that a call to Asked
 * drains, so an assertion sees just the requests made since the previous call. The environment is
 * put in place before a State is created, since creation already loads the configuration. The last
 * test runs a copy of this very binary from inside a fake application, with StalenessBundleChild
 * as the part that runs there, because State tells a bundled program by its executable path.
 */
#include "internal/gui/staleness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <nlohmann/json.hpp>
#include <vector>

#include "internal/gui/state.h"
#include "lib/net/http_server.h"
#include "lib/base/env.h"
#include "lib/testing/testing.h"
#include "test/platform/cc/fake_platform.h"

namespace kestrova::gui {
namespace {

// The cases fix the order of the decision. With preferences present the channel decides, trimmed
// and without regard to case, and a value other than edge falls back to stable. Without them the
// channel is ignored and the bundled flag picks between the stable manifest and the index.
TEST(StalenessTest, ResolveUpdateSource) {
  struct Case {
    std::string base;
    bool prefs;
    std::string channel;
    bool bundled;
    // Filled in the order channel, url, version_key. An empty channel stands for the index, whose
    // version sits under "latest" rather than "version".
    UpdateSource want;
  };
  const std::string b = "https://r.test/kestrova-gui";
  // The last two bases end in a slash, yet the expected URLs are the same as without it: the join
  // must not produce "kestrova-gui//index.json".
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
  // Set before State::New, which picks the config path and loads the file at once. The same
  // releases URL also turns up in PackageDownloadURL, checked below before a result has been
  // stored.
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
  // Nothing in this test calls WaitChanged, so signals pile up and the count tells how many
  // changes were announced. It stays under the limit of four at which NotifyChanged stops
  // counting.
  EXPECT_EQ(st->PendingSignalsForTesting(), 1);
  s = st->Snapshot();
  EXPECT_EQ(s["UpdateAvailable"], true);
  EXPECT_EQ(s["LatestVersion"], "1.5.0");
  EXPECT_EQ(s["UpdateFromPackage"], true);
  // The same result gives the same fingerprint, so SetStaleness stores it again without waking a
  // waiter.
  st->SetStaleness(stale);
  EXPECT_EQ(st->PendingSignalsForTesting(), 1) << "an unchanged result signalled";

  // A failed check stores a result that is not stale: the notice clears.
  st->SetStaleness({.channel = "stable", .source_url = stale.source_url, .from_package = true});
  // One signal for the first result, none for the repeat, one for the clearing.
  EXPECT_EQ(st->PendingSignalsForTesting(), 2);
  s = st->Snapshot();
  EXPECT_EQ(s["UpdateAvailable"], false);
  EXPECT_EQ(s["LatestVersion"], "");
}

TEST(StalenessTest, FingerprintTellsFieldsApart) {
  // Moving text between neighbouring fields must change the fingerprint.
  StalenessResult a{.latest_version = "1", .channel = "2"};
  // Plain concatenation would give "12" for both results, so the fingerprint has to mark where one
  // field ends and the next begins.
  StalenessResult b{.latest_version = "12", .channel = ""};
  EXPECT_NE(StalenessFingerprint(a), StalenessFingerprint(b));
  // Equal input must give an equal print, or each poll would signal a change although nothing is
  // new.
  EXPECT_EQ(StalenessFingerprint(a), StalenessFingerprint(a));
}

// A release service on loopback that records what it was asked.
class ReleaseHost {
 public:
  // The handler runs on the server's side while the test thread calls Serve and Asked, so the
  // documents and the log are both guarded by mu_.
  ReleaseHost() {
    server_.HandlePrefix("GET", "/",
                         [this](const lib::net::ServerRequest& req, lib::net::ResponseWriter& w) {
                           std::string body;
                           {
                             std::lock_guard lock(mu_);
                             // Logged before the lookup, so a request that ends in 404 is recorded
                             // too. The log keeps the request target, while the lookup goes by
                             // path.
                             asked_.push_back(req.target);
                             auto it = docs_.find(req.path);
                             if (it == docs_.end()) {
                               (void)w.Send({.status = 404, .body = "not found"});
                               return;
                             }
                             // Copied out under the lock, so the reply is sent after it is
                             // released and a later Serve cannot change the body halfway.
                             body = it->second;
                           }
                           (void)w.Send({.status = 200, .body = body});
                         });
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // start is recorded as a non-fatal failure.
    EXPECT_TRUE(server_.Start().has_value());
  }
  // Has no trailing slash. Tests add one to check the join, or cut off the last segment to get the
  // bare service URL.
  std::string Base() { return server_.URL() + "/kestrova-gui"; }
  void Serve(const std::string& path, const std::string& body) {
    std::lock_guard lock(mu_);
    // Replaces an earlier document at the same path, which lets a test publish a new release
    // between two checks.
    docs_["/kestrova-gui" + path] = body;
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    // Hands over the log and leaves it empty, so two calls in a row return the requests once and
    // then nothing.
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
  // The second member is a decoy: reading "latest" from a manifest would report 9.9.9. The index
  // below carries a decoy under "version" for the same reason.
  host.Serve("/mdm/latest.json", R"({"version":"1.5.0","latest":"9.9.9"})");
  host.Serve("/mdm/edge/latest.json", R"({"version":"1.6.0-beta.1"})");
  // The leading "v" must survive into latest_version and still compare equal to a running 1.5.0.
  // The extra array shows that unrelated members are tolerated.
  host.Serve("/index.json", R"({"latest":"v1.5.0","version":"0.0.1","other":[1]})");
  struct Case {
    std::string version;
    bool prefs;
    std::string channel;
    bool bundled;
    std::string asked;
    StalenessResult want;
  };
  // from_package is expected in one case alone, bundled without preferences; with preferences
  // present the bundled flag does not count. The "dev" build is not stale against 1.5.0, but the
  // version found is still reported.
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
    // The base is passed with a trailing slash, while the expected source_url below is built
    // without one, so each case also checks that the slash is absorbed.
    StalenessResult got = CheckStaleness(lib::base::Context::Background(), c.version, c.prefs,
                                         c.channel, c.bundled, host.Base() + "/");
    // Comparing the whole log also rules out a second request, such as a retry or a fallback to
    // another document.
    EXPECT_EQ(host.Asked(), std::vector<std::string>{c.asked}) << c.version << c.channel;
    EXPECT_EQ(got.stale, c.want.stale) << c.version << c.channel;
    EXPECT_EQ(got.latest_version, c.want.latest_version) << c.version << c.channel;
    EXPECT_EQ(got.channel, c.want.channel) << c.version << c.channel;
    EXPECT_EQ(got.from_package, c.want.from_package) << c.version << c.channel;
    // Base() already ends in "/kestrova-gui", so that prefix is cut from the expected path:
    // "/kestrova-gui/index.json" leaves "/index.json" to append.
    EXPECT_EQ(got.source_url, host.Base() + c.asked.substr(std::string("/kestrova-gui").size()));
  }
}

// Each case breaks at a different step: no stable manifest is served, the index does not parse,
// and the edge manifest lacks the key it is read by. A "latest" member there must not be accepted
// in place of "version".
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
    // An exact match, so a failing check may write one line with one newline and nothing else to
    // stderr.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    EXPECT_FALSE(got.stale) << c.line;
    EXPECT_EQ(got.latest_version, "") << c.line;
  }
}

TEST(StalenessTest, RefreshStoresWhatTheReleaseServiceSays) {
  lib::testing::TempDir home;
  ReleaseHost host;
  host.Serve("/index.json", R"({"latest":"1.5.0"})");
  // RefreshStaleness appends "/kestrova-gui" to the service URL itself, so those 13 characters are
  // cut from the base; otherwise the segment would appear twice.
  lib::testing::ScopedEnv env(
      {{"HOME", home.Path().string()},
       {"KESTROVA_TEST_PLATFORM_RELEASES_URL", host.Base().substr(0, host.Base().size() - 13)}});
  auto st = State::New("1.4.2");
  st->RefreshStaleness(lib::base::Context::Background());
  // The index is asked because no managed preferences are found and the test binary does not run
  // from an application bundle.
  EXPECT_EQ(host.Asked(), std::vector<std::string>{"/kestrova-gui/index.json"});
  auto s = st->Snapshot();
  EXPECT_EQ(s["UpdateAvailable"], true);
  EXPECT_EQ(s["LatestVersion"], "1.5.0");
  // A later failing check clears it.
  host.Serve("/index.json", "{");
  ::testing::internal::CaptureStderr();
  // The body is now cut short, so the check fails and logs a line; stderr is captured to keep that
  // line out of the test output.
  st->RefreshStaleness(lib::base::Context::Background());
  (void)::testing::internal::GetCapturedStderr();
  s = st->Snapshot();
  EXPECT_EQ(s["UpdateAvailable"], false);
  EXPECT_EQ(s["LatestVersion"], "");
}

// The fake clock's sleep count is the meeting point with the poller. Once its next sleep is
// counted, the check before it has finished and its result is stored, so the assertions after each
// wait do not race with the thread.
TEST(StalenessTest, PollingWaitsHalfAMinuteThenChecksEverySixHours) {
  // Never freed: the poller may still be leaving Sleep when the test ends.
  static auto* clock = new lib::testing::FakeClock();
  // Must be in place before StartStalenessPolling, which reads the seam once and hands that clock
  // to its thread.
  lib::base::ScopedOverride seam(StalenessClockSeam(), clock);
  lib::testing::TempDir home;
  ReleaseHost host;
  host.Serve("/index.json", R"({"latest":"1.5.0"})");
  lib::testing::ScopedEnv env(
      {{"HOME", home.Path().string()},
       {"KESTROVA_TEST_PLATFORM_RELEASES_URL", host.Base().substr(0, host.Base().size() - 13)}});
  auto st = State::New("1.4.2");
  auto [ctx, cancel] = lib::base::WithCancel(lib::base::Context::Background());
  // The clock outlives the test, so a repeated run starts with sleeps already counted; the counts
  // below are therefore relative to this one.
  const int begun = clock->SleepCount();
  st->StartStalenessPolling(ctx);

  // The first sleep is the start delay, so no request has been made when the snapshot below is
  // taken.
  ASSERT_TRUE(clock->WaitForSleepCount(begun + 1));
  EXPECT_EQ(clock->Sleeps().back(), std::chrono::seconds(30));
  EXPECT_EQ(st->Snapshot()["UpdateAvailable"], false) << "reported before the first check";
  clock->Advance(std::chrono::seconds(30));
  // Reached when the poller enters its second sleep, after the check that the 30 second step
  // released.
  ASSERT_TRUE(clock->WaitForSleepCount(begun + 2));
  EXPECT_EQ(host.Asked(), std::vector<std::string>{"/kestrova-gui/index.json"});
  EXPECT_EQ(clock->Sleeps().back(), std::chrono::hours(6));
  EXPECT_EQ(st->Snapshot()["UpdateAvailable"], true);

  // Served while the poller sleeps, so the next check finds 1.6.0 without a race on the document.
  host.Serve("/index.json", R"({"latest":"1.6.0"})");
  clock->Advance(std::chrono::hours(6));
  ASSERT_TRUE(clock->WaitForSleepCount(begun + 3));
  EXPECT_EQ(host.Asked(), std::vector<std::string>{"/kestrova-gui/index.json"});
  EXPECT_EQ(clock->Sleeps().back(), std::chrono::hours(6));
  EXPECT_EQ(st->Snapshot()["LatestVersion"], "1.6.0");

  // Quitting ends the task in its wait: no check after it.
  cancel();
  // A cancelled sleeper leaves on its own thread and needs a moment. The loop gives it up to 500
  // times 10 ms, about 5 seconds, before the check below fails.
  for (int i = 0; i < 500 && clock->Sleepers() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(clock->Sleepers(), 0);
  // Time for another check passes, but nobody sleeps on the clock: the count stays at three sleeps
  // and the log stays empty.
  clock->Advance(std::chrono::hours(6));
  EXPECT_EQ(clock->SleepCount(), begun + 3);
  EXPECT_EQ(host.Asked(), std::vector<std::string>{});
}

// The release service of the fake platform, asked as the companion asks it:
// with managed preferences as a property list under the test root and, for
// the bundle case, from a copy of this binary inside a fake application.
class StalenessPlatformTest : public ::testing::Test {
 protected:
  // One platform serves the whole suite. If it fails to start, pf_ stays null and the assertion in
  // SetUp fails each test before its body would use the pointer.
  static void SetUpTestSuite() {
    dir_ = new lib::testing::TempDir();
    auto pf = test::platform::FakePlatform::Start(dir_->Path() / "platform");
    ASSERT_TRUE(pf.has_value()) << pf.error().Message();
    // Ownership moves from the returned pointer to the static one, which TearDownTestSuite
    // deletes.
    pf_ = pf->release();
  }
  static void TearDownTestSuite() {
    // Deleted before dir_, since the platform was started inside that directory.
    delete pf_;
    pf_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(pf_, nullptr);
    ASSERT_TRUE(pf_->Reset().has_value());
    // Read after the reset, so requests logged before this test do not count as its own.
    seq_ = LastSeq();
  }

  // Paths asked of the releases host since the last call.
  std::vector<std::string> Asked() {
    auto text = pf_->Admin("GET", "/requests?since=" + std::to_string(seq_));
    EXPECT_TRUE(text.has_value());
    std::vector<std::string> paths;
    if (!text) return paths;
    const nlohmann::json log = nlohmann::json::parse(*text);
    for (const auto& e : log["requests"]) {
      // Raised for entries of other hosts as well; otherwise they would be fetched again on the
      // next call.
      seq_ = std::max(seq_, e["seq"].get<int64_t>());
      if (e["host"].get<std::string>().starts_with("releases.")) paths.push_back(e["path"]);
    }
    return paths;
  }

  // The environment of a companion with its own home and test root; the
  // managed preferences hold `plist_body` unless it is empty.
  std::map<std::string, std::optional<std::string>> Env(const std::filesystem::path& root,
                                                        const std::string& plist_body) {
    std::map<std::string, std::optional<std::string>> env;
    // The platform's variables go in first, so HOME and the test root set below win over values of
    // the same name.
    for (const auto& [k, v] : pf_->Environment()) env[k] = v;
    env["HOME"] = (root / "home").string();
    env["KESTROVA_TEST_ROOT"] = (root / "root").string();
    // No file at all and a file that cannot be read are separate cases; tests pass "" for the
    // first and broken text for the second.
    if (!plist_body.empty()) {
      lib::testing::WriteFile(
          root / "root" / "Library" / "Managed Preferences" / "ai.kestrova.cli.plist", plist_body);
    }
    return env;
  }

  // Takes the inside of the dict as raw elements and escapes nothing. The literal starts right at
  // "<?xml", because an XML declaration has to be the first thing in the document.
  static std::string Plist(const std::string& dict) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>)" +
           dict + "</dict></plist>\n";
  }

  static test::platform::FakePlatform* pf_;
  static lib::testing::TempDir* dir_;

 private:
  // Gives 0 when the log is empty or cannot be read, and Asked then starts from the beginning of
  // the log.
  int64_t LastSeq() {
    auto text = pf_->Admin("GET", "/requests?since=0");
    int64_t last = 0;
    if (text) {
      const nlohmann::json log = nlohmann::json::parse(*text);
      for (const auto& e : log["requests"]) {
        last = std::max(last, e["seq"].get<int64_t>());
      }
    }
    return last;
  }
  int64_t seq_ = 0;
};
test::platform::FakePlatform* StalenessPlatformTest::pf_ = nullptr;
lib::testing::TempDir* StalenessPlatformTest::dir_ = nullptr;

TEST_F(StalenessPlatformTest, PreferencesPickTheSourceAndTheStatusShowsTheResult) {
  struct Case {
    std::string name;
    std::string version;
    std::string plist;  // empty: no managed preferences
    std::string asked;
    bool stale;
    std::string latest;  // as the status shows it: only when stale
    bool managed;
  };
  // Preferences without a channel still count as present and lead to the stable manifest, not the
  // index. Version 0.9.0 is stale against the 1.0.0 found there, while 1.0.0 is not, and the
  // status then shows no latest version.
  const Case cases[] = {
      {"edge with blanks", "1.0.0",
       Plist("<key>update_channel</key><string> Edge </string>"
             "<key>updates_managed</key><true/>"),
       "/kestrova-gui/mdm/edge/latest.json", true, "1.1.0-beta.1", true},
      {"another channel", "0.9.0", Plist("<key>update_channel</key><string>beta</string>"),
       "/kestrova-gui/mdm/latest.json", true, "1.0.0", false},
      {"no channel", "1.0.0", Plist("<key>updates_managed</key><false/>"),
       "/kestrova-gui/mdm/latest.json", false, "", false},
      {"no preferences", "0.9.0", "", "/kestrova-gui/index.json", true, "1.0.0", false},
      {"unreadable preferences", "0.9.0", "<plist><dict><key>", "/kestrova-gui/index.json", true,
       "1.0.0", false},
      {"development build", "dev", Plist("<key>update_channel</key><string>edge</string>"),
       "/kestrova-gui/mdm/edge/latest.json", false, "", false},
  };
  for (const Case& c : cases) {
    // A new root for each case, so preferences written for one case cannot reach the next. The
    // state is declared last and thus goes before the environment and the directory it was created
    // with.
    lib::testing::TempDir root;
    lib::testing::ScopedEnv env(Env(root.Path(), c.plist));
    auto st = State::New(c.version);
    st->RefreshStaleness(lib::base::Context::Background());
    EXPECT_EQ(Asked(), std::vector<std::string>{c.asked}) << c.name;
    auto s = st->Snapshot();
    EXPECT_EQ(s["UpdateAvailable"], c.stale) << c.name;
    EXPECT_EQ(s["LatestVersion"], c.latest) << c.name;
    EXPECT_EQ(s["UpdatesManaged"], c.managed) << c.name;
    // False for each case, since this binary runs outside an application bundle whatever the
    // preferences say.
    EXPECT_EQ(s["UpdateFromPackage"], false) << c.name;
  }
}

TEST_F(StalenessPlatformTest, MissingManifestLogsItsStatusAndClearsAnEarlierResult) {
  lib::testing::TempDir root;
  lib::testing::ScopedEnv env(
      Env(root.Path(), Plist("<key>update_channel</key><string>stable</string>")));
  auto st = State::New("0.9.0");
  st->RefreshStaleness(lib::base::Context::Background());
  // Without a stale result first, the clearing checked at the end would prove nothing.
  ASSERT_EQ(st->Snapshot()["UpdateAvailable"], true);
  // The null takes the stable manifest away, as in a JSON merge patch, and the service answers 404
  // for it from then on.
  ASSERT_TRUE(pf_->Admin("PATCH", "/state",
                         R"({"releases":{"kestrova-gui":{"manifests":{"stable":null}}}})")
                  .has_value());
  ::testing::internal::CaptureStderr();
  st->RefreshStaleness(lib::base::Context::Background());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "kestrova-gui: version check: stable manifest: HTTP 404\n");
  // Two entries for two refreshes: the failed one was not retried and did not turn to another
  // document.
  EXPECT_EQ(Asked(), (std::vector<std::string>{"/kestrova-gui/mdm/latest.json",
                                               "/kestrova-gui/mdm/latest.json"}));
  auto s = st->Snapshot();
  EXPECT_EQ(s["UpdateAvailable"], false);
  EXPECT_EQ(s["LatestVersion"], "");
}

TEST_F(StalenessPlatformTest, BaseEndingInASlashAsksNoDoubleSlash) {
  lib::testing::TempDir root;
  lib::testing::ScopedEnv env(Env(root.Path(), ""));
  const std::string base = pf_->ReleasesURL() + "/kestrova-gui/";
  // The order matters for the expected log: without preferences the index is asked first, then
  // with them the edge manifest.
  for (bool prefs : {false, true}) {
    StalenessResult r =
        CheckStaleness(lib::base::Context::Background(), "0.9.0", prefs, "edge", false, base);
    EXPECT_TRUE(r.stale) << prefs;
  }
  EXPECT_EQ(Asked(), (std::vector<std::string>{"/kestrova-gui/index.json",
                                               "/kestrova-gui/mdm/edge/latest.json"}));
}

// Run by BundledCopyAsksTheStableManifest inside the fake application: one
// check, its result on one line.
TEST(StalenessBundleChild, ChecksOnce) {
  auto version = lib::base::Getenv("KESTROVA_STALENESS_CHILD_VERSION");
  // In a normal run the variable is unset and the test skips; the bundle test sets it for the copy
  // it starts.
  if (version.empty()) GTEST_SKIP() << "runs only as the bundle test's child";
  auto st = State::New(version);
  st->RefreshStaleness(lib::base::Context::Background());
  // Read from the stored result instead of the snapshot, which has no channel member and hides the
  // latest version when nothing is stale.
  StalenessResult r = st->CurrentStaleness();
  // The parent finds the result by this prefix and reads up to the newline, so the JSON must stay
  // on one line, as dump() without an indent gives it.
  std::cout << "staleness "
            << nlohmann::json{{"stale", r.stale},
                              {"latest", r.latest_version},
                              {"channel", r.channel},
                              {"from_package", r.from_package},
                              {"updates_managed", r.updates_managed}}
                   .dump()
            << "\n";
}

TEST_F(StalenessPlatformTest, BundledCopyAsksTheStableManifest) {
  struct Case {
    std::string name;
    std::string plist;
    std::string asked;
    nlohmann::json want;
  };
  // Both runs are bundled. Without preferences that alone selects the stable manifest and sets
  // from_package; with them the edge channel wins and from_package is false.
  const Case cases[] = {
      {"without preferences",
       "",
       "/kestrova-gui/mdm/latest.json",
       {{"stale", true},
        {"latest", "1.0.0"},
        {"channel", "stable"},
        {"from_package", true},
        {"updates_managed", false}}},
      {"with preferences",
       Plist("<key>update_channel</key><string>edge</string>"),
       "/kestrova-gui/mdm/edge/latest.json",
       {{"stale", true},
        {"latest", "1.1.0-beta.1"},
        {"channel", "edge"},
        {"from_package", false},
        {"updates_managed", false}}},
  };
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec) << ec.message();
  for (const Case& c : cases) {
    lib::testing::TempDir root;
    const std::filesystem::path macos = root.Path() / "Kestrova.app" / "Contents" / "MacOS";
    std::filesystem::create_directories(macos);
    // It has to be a real copy. A symbolic link would resolve back to the original path in
    // /proc/self/exe, and the ".app/Contents/MacOS/" part that State looks for would be lost.
    std::filesystem::copy_file(self, macos / "kestrova-gui-test");
    std::string cmd = "env KESTROVA_STALENESS_CHILD_VERSION=0.9.0";
    for (const auto& [k, v] : Env(root.Path(), c.plist)) {
      // A variable without a value is left out of the command, so the child inherits whatever the
      // parent has for it.
      if (v) cmd += " " + k + "='" + *v + "'";
    }
    // The filter restricts the copy to the one child test; without it the copy would run this test
    // too and start further copies. Stderr is merged so that a failure message shows the child's
    // log.
    cmd += " '" + (macos / "kestrova-gui-test").string() +
           "' --gtest_filter=StalenessBundleChild.ChecksOnce 2>&1";
    auto run = lib::testing::RunCommand(cmd);
    ASSERT_EQ(run.status, 0) << c.name << ": " << run.out;
    // Exit status 0 is not enough: a skipped child also exits with 0, but then reports 0 tests
    // passed.
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
    size_t at = run.out.find("staleness ");
    ASSERT_NE(at, std::string::npos) << c.name << ": " << run.out;
    // The prefix "staleness " is 10 characters long. With the prefix at 200 and the newline at
    // 290, this takes the 80 characters from 210 on.
    std::string line = run.out.substr(at + 10, run.out.find('\n', at) - at - 10);
    EXPECT_EQ(nlohmann::json::parse(line), c.want) << c.name;
    // The child asks from its own process, but the platform logs it all the same, so the parent
    // can check the path here.
    EXPECT_EQ(Asked(), std::vector<std::string>{c.asked}) << c.name;
  }
}

}  // namespace
}  // namespace kestrova::gui
