/*
 * Checks the id makers from outside: the shape of the text, fixed layouts against known values,
 * and the order of version 7 ids when the clock stands still or steps back.
 */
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
  // Index 14 is the version digit and 19 the variant digit, whose top two bits are 10, which
  // leaves 8, 9, a and b.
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

// The example values of RFC 9562, appendix A.
TEST(UUIDTest, LayoutsMatchTheRfcExamples) {
  const uint8_t v4[16] = {0x91, 0x91, 0x08, 0xf7, 0x52, 0xd1, 0x03, 0x20,
                          0x1b, 0xac, 0xf8, 0x47, 0xdb, 0x41, 0x48, 0xa8};
  // Byte 6 goes from 0x03 to 0x43 and byte 8 from 0x1b to 0x9b.
  EXPECT_EQ(internal::UUIDv4FromBytes(v4), "919108f7-52d1-4320-9bac-f847db4148a8");
  const uint8_t v7[8] = {0x18, 0xc4, 0xdc, 0x0c, 0x0c, 0x07, 0x39, 0x8f};
  EXPECT_EQ(internal::UUIDv7FromParts(0x017F22E279B0, 0xCC3, v7),
            "017f22e2-79b0-7cc3-98c4-dc0c0c07398f");
}

TEST(UUIDTest, V7SortsWithinOneProcess) {
  using std::chrono::milliseconds;
  const auto t = std::chrono::system_clock::now();
  // Same millisecond, and a clock that steps back: still increasing.
  std::string prev = NewUUIDv7(t);
  EXPECT_TRUE(Canonical(prev, '7')) << prev;
  for (auto when : {t, t, t - milliseconds(5), t + milliseconds(1)}) {
    const std::string next = NewUUIDv7(when);
    EXPECT_TRUE(Canonical(next, '7')) << next;
    EXPECT_LT(prev, next);
    prev = next;
  }
  // The last id was made for 1 ms past t, which the real clock may not have reached; the kept
  // state still makes this one larger.
  EXPECT_LT(prev, NewUUIDv7());
}

}  // namespace
}  // namespace kestrova::lib::base
