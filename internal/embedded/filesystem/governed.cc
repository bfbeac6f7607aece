// The refusals of a change that hold under every root are the table's
// (internal/agentguard); this forward keeps the providers that still ask
// here compiling.
#include "internal/agentguard/agentguard.h"
#include "internal/embedded/filesystem/confine.h"

namespace kestrova::embedded::filesystem {

base::Status CheckNotGoverning(const std::string& shown, const std::string& resolved, bool holds) {
  return agentguard::MayChange({.path = resolved, .shown = shown, .holds = holds});
}

}  // namespace kestrova::embedded::filesystem
