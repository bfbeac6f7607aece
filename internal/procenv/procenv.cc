/*
 * A linear scan that compares names as views, so only the matched value is copied out of the list.
 */
#include "internal/procenv/procenv.h"

namespace kestrova::procenv {

std::optional<std::string> Lookup(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& entry : env) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    if (std::string_view(entry).substr(0, eq) == name) return entry.substr(eq + 1);
  }
  return std::nullopt;
}

}  // namespace kestrova::procenv
