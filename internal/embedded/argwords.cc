#include "internal/embedded/argwords.h"

namespace kestrova::embedded {

bool ReadsWordsPastOptions(const std::vector<std::string>& args,
                           const std::vector<std::string>& words,
                           const std::function<std::string(std::string_view)>& word_of) {
  const size_t m = args.size();
  // at[i]: the next word may be read at args[i] (options skipped before it).
  std::vector<char> at(m + 1, 0);
  at[0] = 1;
  for (const std::string& word : words) {
    std::vector<char> next(m + 1, 0);
    bool any = false;
    for (size_t i = 0; i < m; ++i) {
      if (!at[i]) continue;
      if (!args[i].empty() && args[i].front() == '-') {
        at[i + 1] = 1;
        if (i + 2 <= m) at[i + 2] = 1;
        continue;
      }
      if (word_of(args[i]) == word) {
        next[i + 1] = 1;
        any = true;
      }
    }
    if (!any) return false;
    at = std::move(next);
  }
  return true;
}

}  // namespace kestrova::embedded
