// The kernel's guard around every program a provider starts: the Command is
// rewritten to run under bubblewrap, in a private mount namespace where the
// table's places (agentguard.h) are read-only and the gateway's own state
// is an empty folder, so a road the code did not judge is still stopped.
//
//   ASSIGN_OR_RETURN(cmd, agentguard::Confine(std::move(cmd), agentguard::Program::kGit));
//   ASSIGN_OR_RETURN(proc::RunResult r, proc::Run(ctx, cmd));
//
// The program inside holds no capability (root's dropped too), cannot make
// another namespace or remount, and dies with its parent. A program's own
// cache that it must write to work stays writable to that program alone.
// Where the namespace cannot be made, Confine fails with the cause and the
// fix, and nothing runs. Safe from any thread.
#ifndef KESTROVA_INTERNAL_AGENTGUARD_SANDBOX_H_
#define KESTROVA_INTERNAL_AGENTGUARD_SANDBOX_H_

#include <functional>

#include "lib/base/result.h"
#include "lib/proc/process.h"

namespace kestrova::agentguard {

namespace base = ::kestrova::lib::base;

// Who is started: decides which of its own caches stay writable.
enum class Program {
  kGit,
  kSsh,
  kAws,
  kTerraform,
  kGcloud,
  kDocker,
  kKubePlugin,  // a kubeconfig's exec credential plug-in
  kGh,
  kPsql,
  kPlaywright,
  kShell,  // the shell provider's commands and skills' commands
};

// `cmd` made to run under the guard (program, arguments, working folder
// and environment kept; descriptors as given).
base::Result<lib::proc::Command> Confine(lib::proc::Command cmd, Program program);

// Confine for `program` as a function, for a layer below the providers that
// takes a command wrapper (lib::kube::ClientOptions::wrap_exec).
std::function<base::Result<lib::proc::Command>(lib::proc::Command)> Wrapper(Program program);

// Whether the guard can be made on this machine: nothing, or the cause and
// the fix ("install bubblewrap", "enable user namespaces"). Probed once.
base::Status Available();

}  // namespace kestrova::agentguard

#endif  // KESTROVA_INTERNAL_AGENTGUARD_SANDBOX_H_
