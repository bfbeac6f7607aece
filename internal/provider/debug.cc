/*
 * Keeps one process-wide flag that can be turned on but not off.
 */
#include "internal/provider/debug.h"

#include <atomic>
#include <cstdlib>

namespace kestrova::provider {

bool DebugValueEnables(const char* value) {
  if (value == nullptr) return false;
  std::string_view v(value);
  return !v.empty() && v != "0" && v != "false";
}

namespace {
// The environment is read once, at static initialization; later changes are not noticed.
std::atomic<bool> g_debug{DebugValueEnables(std::getenv("KESTROVA_DEBUG"))};
}  // namespace

void SetDebug() { g_debug.store(true); }
bool DebugEnabled() { return g_debug.load(); }

}  // namespace kestrova::provider
