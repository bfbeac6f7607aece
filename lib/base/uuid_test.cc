#include "lib/base/uuid.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace kestrova::lib::base {
namespace {

bool Canonical(const std::string& id, char version) {
  if (id.size() != 36) return false;
  for (int i = 0; i < 36; ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return id[14] == version && std::string("89ab").find(id[19]) != std::string::npos;
}

TEST(UUIDTest, V4IsCanonicalAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = NewUUIDv4();
    EXPECT_TRUE(Canonical(id, '4')) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

TEST(UUIDTest, V7CarriesMillisecondsAndSorts) {
  using std::chrono::milliseconds;
  // The first 48 bits are the Unix time in milliseconds.
  const auto t = std::chrono::system_clock::time_point(milliseconds(1741080030123));
  const std::string id = NewUUIDv7(t);
  EXPECT_TRUE(Canonical(id, '7')) << id;
  char want[13];
  std::snprintf(want, sizeof(want), "%012llx",
                static_cast<unsigned long long>(1741080030123ULL));
  EXPECT_EQ(id.substr(0, 8) + id.substr(9, 4), want);

  // Same millisecond, and a clock that steps back: still increasing.
  std::string prev = id;
  for (auto when : {t, t, t - milliseconds(5), t + milliseconds(1)}) {
    const std::string next = NewUUIDv7(when);
    EXPECT_TRUE(Canonical(next, '7')) << next;
    EXPECT_LT(prev, next);
    prev = next;
  }
  EXPECT_LT(prev, NewUUIDv7());
}

}  // namespace
}  // namespace kestrova::lib::base
