// A process's parent and executable, as the Claude Desktop instance checks
// and the device-policy hook read them from /proc.
#ifndef KESTROVA_CLI_COMMON_PROCESS_H_
#define KESTROVA_CLI_COMMON_PROCESS_H_

#include <sys/types.h>

#include <string>

namespace kestrova::cli::common {

struct ParentAndExecutable {
  pid_t ppid = 0;
  std::string executable;  // links resolved
};

}  // namespace kestrova::cli::common

#endif  // KESTROVA_CLI_COMMON_PROCESS_H_
