/*
 * Forwards both path helpers to the process and platform libraries and adds no behaviour of its
 * own.
 */
#include "internal/embedded/pathx/pathx.h"

#include "lib/platform/home_path.h"
#include "lib/proc/lookpath.h"

namespace kestrova::embedded::pathx {

std::string Clean(const std::string& path) { return lib::proc::CleanPath(path); }

std::string Expand(const std::string& path) { return lib::platform::ExpandHome(path); }

}  // namespace kestrova::embedded::pathx
