// A process's parent and executable, read from /proc: what the Claude
// Desktop instance checks and the device-policy hook walk a process's
// ancestry with.
#ifndef KESTROVA_CLI_COMMON_PROCESS_H_
#define KESTROVA_CLI_COMMON_PROCESS_H_

#include <sys/types.h>

#include <string>

#include "lib/base/result.h"

namespace kestrova::cli::common {

struct ParentAndExecutable {
  pid_t ppid = 0;
  std::string executable;  // links resolved
};

// The parent and the kernel's absolute executable path of `pid`, without
// the " (deleted)" a replaced executable shows.
lib::base::Result<ParentAndExecutable> ProcessParentAndExecutable(pid_t pid);

}  // namespace kestrova::cli::common

#endif  // KESTROVA_CLI_COMMON_PROCESS_H_
