/*
 * Runs desktop::RetireLegacyImports and turns its result into at most two messages on err. A
 * failure is printed and not returned, so the caller has no error to handle.
 */
#include "cli/claudedesktop/retire.h"

#include <fmt/format.h>

#include "internal/desktop/retire.h"

namespace kestrova::cli::claudedesktop {

void RetireLegacyDesktopImports(std::ostream& err, const std::string& personal_dir,
                                const std::string& governed_dir,
                                std::chrono::system_clock::time_point now) {
  desktop::RetireResult r = desktop::RetireLegacyImports(personal_dir, governed_dir, now);
  if (r.moved > 0) {
    err << fmt::format(
        "Kestrova Claude Desktop: moved {} item(s) left by an earlier kestrova import to {}; "
        "bring those sessions over with Settings \u2192 Import.\n",
        r.moved, r.folder);
  }
  // Tested apart from the count, so a run that moved items and then failed prints both messages.
  if (!r.status) {
    err << fmt::format(
        "Kestrova Claude Desktop: warning: retire earlier kestrova import records: {}\n",
        r.status.error().Message());
  }
}

}  // namespace kestrova::cli::claudedesktop
