/*
 * Reads the process environment through two replaceable functions, whose defaults use getenv and
 * environ. Callers go through the seam on each call, so an override takes effect at once.
 */
#include "lib/base/env.h"

#include <stdlib.h>
#include <unistd.h>

namespace kestrova::lib::base {
namespace {

std::optional<std::string> DefaultLookupEnv(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise.
  const char* v = ::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  // Copied, because a later setenv may change or free the storage.
  return std::string(v);
}

std::vector<std::string> DefaultEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace

Replaceable<LookupEnvFunc>& LookupEnvSeam() {
  static Replaceable<LookupEnvFunc> seam{LookupEnvFunc(DefaultLookupEnv)};
  return seam;
}
std::optional<std::string> LookupEnv(std::string_view name) { return LookupEnvSeam().Get()(name); }
std::string Getenv(std::string_view name) { return LookupEnv(name).value_or(""); }

Replaceable<EnvironFunc>& EnvironSeam() {
  static Replaceable<EnvironFunc> seam{EnvironFunc(DefaultEnviron)};
  return seam;
}
std::vector<std::string> Environ() { return EnvironSeam().Get()(); }

}  // namespace kestrova::lib::base
