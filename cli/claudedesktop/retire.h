// A governed Claude Desktop launch's retirement of an earlier import's
// untouched copies (desktop::RetireLegacyImports), told to the user. It
// never stops the launch.
//
//   RetireLegacyDesktopImports(err, personal, governed, Clock::now());
#ifndef KESTROVA_CLI_CLAUDEDESKTOP_RETIRE_H_
#define KESTROVA_CLI_CLAUDEDESKTOP_RETIRE_H_

#include <chrono>
#include <ostream>
#include <string>

namespace kestrova::cli::claudedesktop {

// Prints what moved and where, and a warning with the failure that stopped it.
void RetireLegacyDesktopImports(std::ostream& err, const std::string& personal_dir,
                                const std::string& governed_dir,
                                std::chrono::system_clock::time_point now);

}  // namespace kestrova::cli::claudedesktop

#endif  // KESTROVA_CLI_CLAUDEDESKTOP_RETIRE_H_
