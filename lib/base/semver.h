// Semantic versions with a leading "v": a "v", then
// MAJOR, MAJOR.MINOR or MAJOR.MINOR.PATCH (the short forms stand for .0),
// and after a full MAJOR.MINOR.PATCH an optional -pre.release and +build.
// No leading zeros. Ordering is SemVer 2.0.0 precedence; the build part is
// ignored; an invalid version sorts below every valid one and all invalid
// versions are equal.
//
//   if (CompareSemver(candidate, current) > 0) ...   // "v1.10.0" > "v1.9.9"
#ifndef KESTROVA_LIB_BASE_SEMVER_H_
#define KESTROVA_LIB_BASE_SEMVER_H_

#include <string>
#include <string_view>

namespace kestrova::lib::base {

bool IsValidSemver(std::string_view v);

// -1, 0 or +1.
int CompareSemver(std::string_view a, std::string_view b);

// "v1.2" -> "v1.2.0", "v1.2.3+meta" -> "v1.2.3" (build dropped), "" when
// invalid.
std::string CanonicalSemver(std::string_view v);

}  // namespace kestrova::lib::base

#endif  // KESTROVA_LIB_BASE_SEMVER_H_
