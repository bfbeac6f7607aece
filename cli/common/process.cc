#include "cli/common/process.h"

#include <string_view>
#include <utility>

#include "lib/proc/procfs.h"

namespace kestrova::cli::common {

lib::base::Result<ParentAndExecutable> ProcessParentAndExecutable(pid_t pid) {
  lib::proc::ProcReader procs;
  ASSIGN_OR_RETURN(lib::proc::ProcStat st, procs.Stat(pid));
  ASSIGN_OR_RETURN(std::string exe, procs.Exe(pid));
  // An update that replaced the launcher while its session runs leaves the
  // kernel's link pointing at the old, unlinked file.
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return ParentAndExecutable{.ppid = st.ppid, .executable = std::move(exe)};
}

}  // namespace kestrova::cli::common
