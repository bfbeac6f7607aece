// Reading a command's words past its options, as a denylist of command
// groups ("s3 rm", "compute instances delete") must: a tool that takes its
// options anywhere lets "--region x" stand between two words.
//
//   ReadsWordsPastOptions({"s3", "--region", "x", "rm", "b"}, {"s3", "rm"}, Lower)  // true
#ifndef KESTROVA_INTERNAL_EMBEDDED_ARGWORDS_H_
#define KESTROVA_INTERNAL_EMBEDDED_ARGWORDS_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::embedded {

// Whether `words` can be read from args[0] on, in order, with only options
// (arguments starting with "-") between them, each option read both alone
// and with the argument after it as its value. `word_of` gives the form of
// an argument that is compared with a word.
bool ReadsWordsPastOptions(const std::vector<std::string>& args,
                           const std::vector<std::string>& words,
                           const std::function<std::string(std::string_view)>& word_of);

}  // namespace kestrova::embedded

#endif  // KESTROVA_INTERNAL_EMBEDDED_ARGWORDS_H_
