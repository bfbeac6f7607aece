// The process environment as a seam: code reads variables through these
// functions, never getenv, so a test can give it any environment without
// touching the process's own.
//
//   if (auto ca = base::LookupEnv("SSL_CERT_FILE")) ...
//   base::ScopedOverride env(base::LookupEnvSeam(), FakeLookup);
//
// Thread-safe; overrides follow the rules of seam.h.
#ifndef KESTROVA_LIB_BASE_ENV_H_
#define KESTROVA_LIB_BASE_ENV_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/seam.h"

namespace kestrova::lib::base {

using LookupEnvFunc = std::function<std::optional<std::string>(std::string_view name)>;
using EnvironFunc = std::function<std::vector<std::string>()>;

// The value of a variable, or nullopt when unset (set but empty is "").
std::optional<std::string> LookupEnv(std::string_view name);
// The value, or "" when unset.
std::string Getenv(std::string_view name);
Replaceable<LookupEnvFunc>& LookupEnvSeam();

// The whole environment as "NAME=value" entries, in the process's order.
std::vector<std::string> Environ();
Replaceable<EnvironFunc>& EnvironSeam();

}  // namespace kestrova::lib::base

#endif  // KESTROVA_LIB_BASE_ENV_H_
