/*
 * Runs Latest against real Unix sockets in temporary folders and ParseSnapshot against text. The
 * socket tests fill a folder through Publishers, call Latest on it, then check which snapshot came
 * back. Served, a counter shared by the publishers of one test, shows how many connections were
 * answered. The last test opens no socket and checks that a snapshot survives the trip through
 * JSON and that malformed input is refused.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "internal/claudeusage/claudeusage.h"
#include "lib/base/timefmt.h"
#include "lib/testing/testing.h"

namespace kestrova::claudeusage {
namespace {

namespace fs = std::filesystem;

// Dereferences the parse result unchecked, so the literal must be a valid RFC 3339 time.
WallTime At(const char* rfc3339) { return *lib::base::ParseRFC3339(rfc3339); }

// Builds by hand the envelope that the free Listen function sends. The scope goes in unescaped, so
// it must hold no quotes or backslashes.
std::string Observation(std::string_view scope, const std::optional<Snapshot>& s) {
  return "{\"scope\":\"" + std::string(scope) + "\",\"snapshot\":" + (s ? s->ToJson() : "null") +
         "}";
}

// Keeps a set of live listeners in one folder for the length of a test, all adding to one
// connection counter.
class Publishers {
 public:
  explicit Publishers(fs::path folder) : folder_(std::move(folder)) {}
  // Serves `text` as the whole message; counts connections.
  void Add(std::string text) {
    // The callback runs on the listener's own thread, so it captures the shared counter, not
    // `this`, and the counter is atomic.
    auto served = served_;
    auto l = Local::Listen(folder_.string(), [text, served] {
      ++*served;
      return text;
    });
    // A failed ASSERT returns from Add only; the calling test is marked failed but runs on.
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    locals_.push_back(std::move(*l));
  }
  int Served() const { return *served_; }

 private:
  fs::path folder_;
  std::shared_ptr<std::atomic<int>> served_ = std::make_shared<std::atomic<int>>(0);
  std::vector<std::unique_ptr<Local>> locals_;
};

// A socket file left behind by a publisher that has gone.
void DeadSocket(const fs::path& path) {
  // bind creates the file and close does not remove it, so a later connect finds a socket nobody
  // listens on.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
}

// A listener that accepts nothing and never writes: a connect succeeds into
// its backlog and the read waits.
int SilentSocket(const fs::path& path) {
  // The caller owns the returned descriptor and must keep it open while the silence matters.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_EQ(::listen(fd, 4), 0);
  return fd;
}

const char kScope[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

TEST(LatestTest, PositionedSnapshotWinsAndCarriesTheNewestRoute) {
  lib::testing::TempDir dir;
  Publishers pubs(dir.Path());

  // The older of the two valid snapshots, at 10:00, but the one with a measured window.
  Snapshot windowed;
  windowed.five_hour = {.utilization = 0.42, .status = "allowed", .reset = 1767225600};
  windowed.observed_at = At("2026-01-01T10:00:00Z");
  windowed.five_hour_observed_at = At("2026-01-01T10:00:00Z");
  windowed.route = Route{.attempt = 1, .observed_at = At("2026-01-01T10:00:00Z")};
  pubs.Add(Observation(kScope, windowed));

  // An hour newer with a route but no window, so it may supply the route and must not displace the
  // 0.42.
  Snapshot route_only;
  route_only.observed_at = At("2026-01-01T11:00:00Z");
  route_only.route =
      Route{.attempt = 2, .failover_count = 1, .observed_at = At("2026-01-01T11:00:00Z")};
  pubs.Add(Observation(kScope, route_only));

  // Newer windows that must not count: another account, an oversized
  // message, a null snapshot, garbage.
  Snapshot foreign = windowed;
  // Replaces the whole window, so the status and reset copied from `windowed` are gone. At 12:00
  // it would beat the others if its scope were ignored.
  foreign.five_hour = {.utilization = 0.99};
  foreign.five_hour_observed_at = At("2026-01-01T12:00:00Z");
  pubs.Add(Observation(std::string(64, 'b'), foreign));
  Snapshot big = foreign;
  // The claim alone has kMaxObservation characters, so the JSON around it pushes the message past
  // that size.
  big.representative_claim = std::string(kMaxObservation, 'x');
  pubs.Add(Observation(kScope, big));
  pubs.Add(Observation(kScope, std::nullopt));
  pubs.Add("{\"scope\":");
  DeadSocket(dir.Path() / "0-dead.sock");
  lib::testing::WriteFile(dir.Path() / "1-file.sock", "not a socket");
  int silent = SilentSocket(dir.Path() / "2-silent.sock");

  // Expected is a merge: the window from the 10:00 snapshot and the route, attempt 2, from the
  // 11:00 one.
  auto got = Latest(lib::base::Context::Background(), dir.Path().string(), kScope);
  ::close(silent);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->five_hour.utilization.has_value());
  EXPECT_DOUBLE_EQ(*got->five_hour.utilization, 0.42);
  EXPECT_EQ(got->five_hour.status, "allowed");
  EXPECT_EQ(got->five_hour.reset, 1767225600);
  ASSERT_TRUE(got->route.has_value());
  EXPECT_EQ(got->route->attempt, 2);
  EXPECT_TRUE(got->FailedOver());
  // Six Add calls, six connections: the rejected messages are read too, and no publisher is asked
  // twice.
  EXPECT_EQ(pubs.Served(), 6);
}

TEST(LatestTest, NewestWithoutWindowsAndNoneWithoutSnapshots) {
  lib::testing::TempDir dir;
  Publishers pubs(dir.Path());
  // A folder with no sockets and a folder that does not exist both give no value.
  EXPECT_FALSE(Latest(lib::base::Context::Background(), dir.Path().string(), kScope));
  EXPECT_FALSE(Latest(lib::base::Context::Background(), (dir.Path() / "absent").string(), kScope));
  // Neither snapshot has a window time, so observed_at decides, here by five seconds.
  Snapshot older, newer, same;
  older.observed_at = At("2026-01-01T10:00:00Z");
  older.representative_claim = "older";
  newer.observed_at = At("2026-01-01T10:00:05Z");
  newer.representative_claim = "newer";
  pubs.Add(Observation(kScope, older));
  pubs.Add(Observation(kScope, newer));
  auto got = Latest(lib::base::Context::Background(), dir.Path().string(), kScope);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->representative_claim, "newer");
  EXPECT_FALSE(got->route.has_value());
}

TEST(LatestTest, EmptyScopeOrEndedContextReadsNothing) {
  lib::testing::TempDir dir;
  Publishers pubs(dir.Path());
  Snapshot s;
  s.observed_at = At("2026-01-01T10:00:00Z");
  pubs.Add(Observation("", s));
  EXPECT_FALSE(Latest(lib::base::Context::Background(), dir.Path().string(), ""));
  // The context is cancelled before Latest starts, so this covers the check on entry, not an
  // interrupted read.
  auto [ctx, cancel] = lib::base::WithCancel(lib::base::Context::Background());
  cancel();
  EXPECT_FALSE(Latest(ctx, dir.Path().string(), kScope));
  // Zero proves that neither call connected, not merely that the results were dropped.
  EXPECT_EQ(pubs.Served(), 0);
}

TEST(LatestTest, ParseSnapshotReadsWhatToJsonWrites) {
  Snapshot s;
  s.five_hour = {.utilization = 0.5, .status = "allowed_warning", .reset = 1767225600};
  s.seven_day = {.utilization = 0.1};
  s.fable = Window{.status = "rejected"};
  // The quarter second shows whether fractions survive: if parsing dropped it, the two JSON texts
  // would differ.
  s.fable_observed_at = At("2026-01-01T09:00:00.25Z");
  s.representative_claim = "five_hour";
  s.observed_at = At("2026-01-01T10:00:00Z");
  s.five_hour_observed_at = At("2026-01-01T10:00:00Z");
  s.route = Route{.attempt = 3, .failover_count = 2, .observed_at = At("2026-01-01T10:00:01Z")};
  auto back = ParseSnapshot(s.ToJson());
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->ToJson(), s.ToJson());
  // seven_day was set without a time, and parsing must leave that time absent.
  EXPECT_FALSE(back->seven_day_observed_at.has_value());

  // In turn: no text, a non-object, a number for a window, a non-time, a text reset and a
  // fractional attempt.
  for (const char* bad :
       {"", "[]", "{\"five_hour\":3}", "{\"observed_at\":\"yesterday\"}",
        "{\"five_hour\":{\"reset\":\"soon\"}}", "{\"route\":{\"attempt\":1.5}}"}) {
    EXPECT_FALSE(ParseSnapshot(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace kestrova::claudeusage
