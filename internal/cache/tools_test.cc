/*
 * Checks the tool cache against real temporary folders: which partition a bundle maps to, when
 * entries expire, which reads are misses and which are errors, which slugs are refused and which
 * folders pruning removes. Tests about age inject a FakeClock and move it by hand, so no test has
 * to sleep. Touch sets folder times relative to that clock, because pruning compares the clock
 * with the mtime on disk.
 */
#include "internal/cache/tools.h"

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "lib/base/timefmt.h"
#include "lib/json/json.h"
#include "lib/testing/testing.h"

namespace kestrova::cache {

namespace json = ::kestrova::lib::json;

namespace {

namespace fs = std::filesystem;
using lib::testing::FakeClock;
using lib::testing::ReadFile;
using lib::testing::TempDir;
using lib::testing::WriteFile;
using namespace std::chrono_literals;

// The description is the one field that varies between calls, so equal text must give the same
// partition and different text another one.
ConfigBundle OneServer(const std::string& description) {
  ConfigBundle b;
  b.Version = 3;
  ServerDef s;
  s.Runtime.Kind = "remote";
  s.Slug = "gh";
  s.ID = "1";
  s.BindingDigest = std::string(64, 'a');
  s.Description = description;
  b.Servers = {s};
  return b;
}

// Sets a folder's modification time to `t`.
void Touch(const fs::path& p, lib::base::WallTime t) {
  struct timeval tv[2];
  // Whole seconds are enough, since the times set here lie at least an hour from the 24-hour
  // cutoff.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  tv[0] = tv[1] = {static_cast<time_t>(secs), 0};
  ASSERT_EQ(utimes(p.c_str(), tv), 0);
}

TEST(ToolCacheTest, PartitionsFollowTheBundle) {
  TempDir dir;
  ToolCache root = NewToolCache(dir.Path().string(), 15min);
  ToolCache a = root.ForBundle(OneServer("one"));
  ToolCache again = root.ForBundle(OneServer("one"));
  ToolCache b = root.ForBundle(OneServer("two"));
  EXPECT_EQ(a.Dir(), again.Dir());
  EXPECT_NE(a.Dir(), b.Dir());
  // A SHA-256 digest is 32 bytes, which makes 64 hex digits.
  EXPECT_EQ(fs::path(a.Dir()).filename().string().size(), 64u);
  EXPECT_EQ(a.TTL(), 15min);
}

TEST(ToolCacheTest, TimeToLive) {
  TempDir dir;
  FakeClock clock;
  std::vector<ToolDef> tools = {ToolDef{.Name = "search",
                                        .Description = "find <it>",
                                        .InputSchema = json::Value{{"type", "object"}}}};
  ToolCache writer = NewToolCache(dir.Path().string(), 24h, &clock).ForBundle(OneServer("x"));
  ASSERT_TRUE(writer.Put("gh", tools));

  std::string file = writer.Dir() + "/gh.json";
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = ReadFile(file);
  // The exact text pins the member order, the absence of spaces and the escaping of angle
  // brackets, none of which a comparison of parsed values would notice.
  EXPECT_EQ(
      text,
      R"({"fetched_at":")" +
          lib::base::FormatRFC3339Nano(clock.Now(), lib::base::TimeZone::Local()) +
          R"(","tools":[{"name":"search","description":"find \u003cit\u003e","input_schema":{"type":"object"}}]})");

  // Both readers open the same file, since the time to live plays no part in the folder name.
  // Expiry is judged by the reader's limit, not by the one the writer had.
  ToolCache reader15 = NewToolCache(dir.Path().string(), 15min, &clock).ForBundle(OneServer("x"));
  ToolCache reader24 = NewToolCache(dir.Path().string(), 24h, &clock).ForBundle(OneServer("x"));
  auto fresh = reader15.Get("gh");
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->tools.size(), 1u);
  EXPECT_EQ(fresh->tools[0].Description, "find <it>");

  // At 16 minutes the entry is past the 15-minute limit but well within 24 hours.
  clock.Advance(16min);
  auto expired = reader15.Get("gh");
  ASSERT_TRUE(expired);
  EXPECT_TRUE(expired->tools.empty());
  EXPECT_EQ(expired->age, 16min);
  auto long_ttl = reader24.Get("gh");
  ASSERT_TRUE(long_ttl);
  EXPECT_EQ(long_ttl->tools.size(), 1u);

  auto never = reader15.Get("other");
  ASSERT_TRUE(never);
  EXPECT_TRUE(never->tools.empty());
  EXPECT_EQ(never->age, 0ns);

  // Stored "in the future": negative age, still fresh.
  clock.Advance(-1h);
  // The clock now stands 16 - 60 = -44 minutes from the moment of the Put, so the age is -44
  // minutes, which is not above the limit.
  auto future = reader15.Get("gh");
  ASSERT_TRUE(future);
  EXPECT_EQ(future->tools.size(), 1u);
  EXPECT_LT(future->age, 0ns);
}

TEST(ToolCacheTest, UndecodableEntriesAreMissesOtherReadErrorsAreNot) {
  TempDir dir;
  ToolCache tc = NewToolCache(dir.Path().string(), 1h).ForBundle(OneServer("x"));
  ASSERT_TRUE(tc.Put("gh", {ToolDef{.Name = "a"}}));
  for (const char* content : {"not json", R"({"fetched_at":"yesterday","tools":[]})",
                              R"({"fetched_at":"2026-01-01T00:00:00Z","tools":"x"})", ""}) {
    WriteFile(tc.Dir() + "/gh.json", content);
    auto r = tc.Get("gh");
    ASSERT_TRUE(r) << content;
    EXPECT_TRUE(r->tools.empty()) << content;
  }
  // Unknown members are ignored.
  WriteFile(tc.Dir() + "/gh.json",
            R"({"fetched_at":")" + lib::base::FormatRFC3339Nano(std::chrono::system_clock::now()) +
                R"(","tools":[{"name":"a","extra":1}],"v":2})");
  EXPECT_EQ(tc.Get("gh")->tools.size(), 1u);

  // A folder in the entry's place exists but cannot be read as a regular file, so Get must return
  // an error and not a miss.
  fs::create_directories(tc.Dir() + "/dir.json");
  EXPECT_FALSE(tc.Get("dir"));
}

TEST(ToolCacheTest, ExpiredWhenTheBundleCannotBeEncoded) {
  TempDir dir;
  ConfigBundle b = OneServer("x");
  // JSON has no form for NaN, so the encoding fails and ForBundle falls back to its "invalid"
  // folder.
  b.Servers[0].Configuration = json::Value{{"n", std::nan("")}};
  ToolCache tc = NewToolCache(dir.Path().string(), 24h).ForBundle(b);
  EXPECT_EQ(tc.Dir(), (dir.Path() / "invalid").string());
  // Writing there still works; it is the zero time to live that keeps the entry from being served.
  ASSERT_TRUE(tc.Put("gh", {ToolDef{.Name = "a"}}));
  auto r = tc.Get("gh");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->tools.empty());
}

TEST(ToolCacheTest, SlugCheck) {
  TempDir dir;
  ToolCache tc = NewToolCache(dir.Path().string(), 1h).ForBundle(OneServer("x"));
  // Separators and double dots are refused wherever they stand, while single dots inside a name
  // pass, as the last check shows.
  for (std::string slug : {"", "a/b", "a\\b", "..", "a..b", "x.."}) {
    auto put = tc.Put(slug, {});
    ASSERT_FALSE(put) << slug;
    EXPECT_EQ(put.error().Message(), "invalid cache slug: " + std::string("\"") +
                                         (slug == "a\\b" ? std::string("a\\\\b") : slug) + "\"");
    EXPECT_FALSE(tc.Get(slug)) << slug;
  }
  EXPECT_TRUE(tc.Put("a.b.c", {}));
}

TEST(ToolCacheTest, PruningOnAnInjectedClock) {
  TempDir dir;
  FakeClock clock;
  const fs::path root = dir.Path();
  const auto old = clock.Now() - 25h;
  const auto recent = clock.Now() - 23h;
  const std::string upper(64, 'A');
  const std::string lower_recent(64, 'b');
  // The names cover the branches of the prune: digests in either case and "invalid" may go, while
  // "notes" and a 63-character name are not partitions and stay however old they are.
  for (const std::string& name :
       {upper, lower_recent, std::string("invalid"), std::string("notes"), std::string(63, 'c')}) {
    fs::create_directories(root / name);
    WriteFile(root / name / "x.json", "{}");
  }
  WriteFile(root / std::string(64, 'd'), "a plain file");
  for (const std::string& name :
       {upper, std::string("invalid"), std::string("notes"), std::string(63, 'c')}) {
    Touch(root / name, old);
  }
  Touch(root / lower_recent, recent);

  ToolCache root_cache = NewToolCache(root.string(), 1h, &clock);
  ToolCache kept = root_cache.ForBundle(OneServer("x"));
  ASSERT_TRUE(kept.Put("gh", {}));
  // Aged only after the Put, because the write would have renewed the mtime. At 100 hours the
  // folder is far past the cutoff and must survive purely as the one the next call keeps.
  Touch(kept.Dir(), clock.Now() - 100h);
  root_cache.ForBundle(OneServer("x"));

  EXPECT_FALSE(fs::exists(root / upper));
  EXPECT_FALSE(fs::exists(root / "invalid"));
  EXPECT_TRUE(fs::exists(root / lower_recent));
  EXPECT_TRUE(fs::exists(root / "notes"));
  EXPECT_TRUE(fs::exists(root / std::string(63, 'c')));
  EXPECT_TRUE(fs::exists(root / std::string(64, 'd')));
  EXPECT_TRUE(fs::exists(kept.Dir()));

  // A day later the recent one has aged out too.
  clock.Advance(2h);
  // The folder last touched 23 hours before the start is now 25 hours old.
  root_cache.ForBundle(OneServer("x"));
  EXPECT_FALSE(fs::exists(root / lower_recent));
  EXPECT_TRUE(fs::exists(kept.Dir()));
}

}  // namespace
}  // namespace kestrova::cache
