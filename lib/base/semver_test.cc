/*
 * Runs tables of versions through validation, canonical form and comparison. Ordered pairs are
 * compared both ways round, and a separate table holds pairs that must compare equal.
 */
#include "lib/base/semver.h"

#include <gtest/gtest.h>

namespace kestrova::lib::base {
namespace {

// The leading-zero rule covers only numeric identifiers: "-01" fails, while "-0a.1" passes because
// 0a is a word, and the build "+meta-data.01" passes too.
TEST(SemverTest, Validity) {
  struct Case {
    const char* v;
    bool valid;
    const char* canonical;
  } cases[] = {
      {"v1", true, "v1.0.0"},
      {"v1.2", true, "v1.2.0"},
      {"v1.2.3", true, "v1.2.3"},
      {"v0.171.0-alpha.13.2", true, "v0.171.0-alpha.13.2"},
      {"v1.2.3-rc.1+build.5", true, "v1.2.3-rc.1"},
      {"v1.2.3+meta-data.01", true, "v1.2.3"},
      {"v1.2.3-0a.1", true, "v1.2.3-0a.1"},
      {"1.2.3", false, ""},     // the "v" is required
      {"v1.2-pre", false, ""},  // short forms take no suffix
      {"v01.2.3", false, ""},
      {"v1.02.3", false, ""},
      {"v1.2.3-01", false, ""},  // numeric identifier with leading zero
      {"v1.2.3-", false, ""},
      {"v1.2.3-a..b", false, ""},
      {"v1.2.3+", false, ""},
      {"v1.2.3-a_b", false, ""},
      {"v1.2.3.4", false, ""},
      {"v", false, ""},
      {"", false, ""},
      {"dev", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidSemver(c.v), c.valid) << c.v;
    // Invalid rows expect an empty canonical form, so both functions must agree on what is valid.
    EXPECT_EQ(CanonicalSemver(c.v), c.canonical) << c.v;
  }
}

TEST(SemverTest, Precedence) {
  // Each row: a < b.
  struct Case {
    // The 20-digit major exceeds 64 bits, so this row fails if numbers are ever converted to such
    // integers. "v0.0.0-0" shows that even a very low valid version ranks above an invalid one.
    const char *a, *b;
  } less[] = {
      {"v1.9.9", "v1.10.0"},
      {"v1.2.0", "v2"},
      {"v1.2", "v1.2.1"},
      {"v0.171.0-alpha.13", "v0.171.0-alpha.13.2"},
      {"v0.171.0-alpha.13.2", "v0.171.0"},
      {"v1.0.0-alpha", "v1.0.0-alpha.1"},
      {"v1.0.0-alpha.1", "v1.0.0-alpha.beta"},
      {"v1.0.0-alpha.beta", "v1.0.0-beta"},
      {"v1.0.0-beta", "v1.0.0-beta.2"},
      {"v1.0.0-beta.2", "v1.0.0-beta.11"},
      {"v1.0.0-beta.11", "v1.0.0-rc.1"},
      {"v1.0.0-rc.1", "v1.0.0"},
      {"v99999999999999999999.0.0", "v100000000000000000000.0.0"},
      {"garbage", "v0.0.0-0"},
      {"1.2.0", "v0.0.1"},
  };
  for (const Case& c : less) {
    EXPECT_EQ(CompareSemver(c.a, c.b), -1) << c.a << " < " << c.b;
    // The swapped call catches a comparison that favours one argument position.
    EXPECT_EQ(CompareSemver(c.b, c.a), 1) << c.b << " > " << c.a;
  }
  struct Eq {
    // Short forms equal their full forms, and differing builds do not count.
    const char *a, *b;
  } equal[] = {
      {"v1.2.0", "v1.2.0"},
      {"v1.2", "v1.2.0"},
      {"v1", "v1.0.0"},
      {"v1.2.3+a", "v1.2.3+b"},
      {"dev", "1.2.3"},  // all invalid versions are equal
      {"", "x"},
  };
  for (const Eq& c : equal) {
    EXPECT_EQ(CompareSemver(c.a, c.b), 0) << c.a << " == " << c.b;
  }
}

}  // namespace
}  // namespace kestrova::lib::base
