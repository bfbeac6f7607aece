// Fuzz inputs that stand for several replies: the parts are cut at
// "\n--\n", so a seed stays readable and the mutator can move the cuts.
//
//   std::string_view in = ...;
//   std::string_view first = CutFuzzPart(in);   // in now holds the rest
#ifndef KESTROVA_LIB_TESTING_FUZZ_PARTS_H_
#define KESTROVA_LIB_TESTING_FUZZ_PARTS_H_

#include <string_view>

namespace kestrova::lib::testing {

// The text before the first cut (all of it when there is none); `in`
// keeps what follows the cut, or nothing.
inline std::string_view CutFuzzPart(std::string_view& in) {
  static constexpr std::string_view kSep = "\n--\n";
  const size_t at = in.find(kSep);
  std::string_view part = in.substr(0, at);
  in = at == std::string_view::npos ? std::string_view() : in.substr(at + kSep.size());
  return part;
}

}  // namespace kestrova::lib::testing

#endif  // KESTROVA_LIB_TESTING_FUZZ_PARTS_H_
