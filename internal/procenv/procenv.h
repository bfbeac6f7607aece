// Lookup reads one variable out of an environment list ("NAME=value"
// entries), the form a child's environment is built in, so the companion
// can read what it inherited without touching its own process environment.
//
//   auto path = procenv::Lookup(env, "PATH");   // nullopt: not set
#ifndef KESTROVA_INTERNAL_PROCENV_PROCENV_H_
#define KESTROVA_INTERNAL_PROCENV_PROCENV_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::procenv {

// The value of the first entry whose text before its first "=" is exactly
// `name` (case matters); entries without "=" are skipped. An entry with an
// empty value is found, with an empty value.
std::optional<std::string> Lookup(const std::vector<std::string>& env, std::string_view name);

}  // namespace kestrova::procenv

#endif  // KESTROVA_INTERNAL_PROCENV_PROCENV_H_
