/*
 * Checks a registry key's text form and that reading it gives an absent, empty result still
 * carrying the key.
 */
#include "internal/winpolicy/winpolicy.h"

#include <gtest/gtest.h>

namespace kestrova::winpolicy {
namespace {

TEST(WinPolicyTest, KeyTextAndEmptyRead) {
  Key k{kHKLM, "Software\\Policies\\Kestrova"};
  EXPECT_EQ(k.String(), "HKLM\\Software\\Policies\\Kestrova");
  Result r = Read(k);
  EXPECT_FALSE(r.Present);
  EXPECT_TRUE(r.Values.empty());
  EXPECT_EQ(r.Key.String(), k.String());
}

}  // namespace
}  // namespace kestrova::winpolicy
