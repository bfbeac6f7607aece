// Per-user folders outside the configuration folder: application data and
// run-time files (sockets).
//
//   ASSIGN_OR_RETURN(std::string sock, appdirs::Runtime({"claude-desktop.sock"}));
//
// Neither function creates a folder. The system's name, home folder and
// environment come from lib/platform's seams. Safe from any thread.
#ifndef KESTROVA_INTERNAL_APPDIRS_APPDIRS_H_
#define KESTROVA_INTERNAL_APPDIRS_APPDIRS_H_

#include <string>
#include <vector>

#include "lib/base/result.h"

namespace kestrova::appdirs {

lib::base::Result<std::string> Data(const std::vector<std::string>& parts = {});
lib::base::Result<std::string> Runtime(const std::vector<std::string>& parts = {});

}  // namespace kestrova::appdirs

#endif  // KESTROVA_INTERNAL_APPDIRS_APPDIRS_H_
