// Running a kubeconfig user's exec credential plug-in, as kubectl runs it:
// our environment with the plug-in's own variables on top (a later name
// wins), KUBERNETES_EXEC_INFO describing the call, no standard input, and an
// ExecCredential read from its standard output.
//
//   ASSIGN_OR_RETURN(kubeconfig::ExecCredential cred, kubeconfig::RunExecPlugin(ctx, *cc.exec,
//   cc));
//
// Output is capped (kMaxExecOutputBytes); the context bounds the run.
#ifndef KESTROVA_LIB_KUBECONFIG_EXEC_H_
#define KESTROVA_LIB_KUBECONFIG_EXEC_H_

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/kubeconfig/kubeconfig.h"
#include "lib/proc/process.h"

namespace kestrova::lib::kubeconfig {

// The environment the plug-in starts with ("NAME=value" entries).
std::vector<std::string> ExecEnvironment(const ExecConfig& exec, const ClientConfig& cluster);

// A plug-in still running after this long is stopped.
inline constexpr std::chrono::seconds kExecPluginTimeout{60};

// Makes the plug-in's command into the one that runs (a guard around it);
// a failure is the run's error and nothing runs.
using CommandWrap = std::function<Result<proc::Command>(proc::Command)>;

// `cluster` supplies the server's details when the plug-in asks for them
// (provideClusterInfo). Without `wrap` the command runs as it is.
Result<ExecCredential> RunExecPlugin(const base::Context& ctx, const ExecConfig& exec,
                                     const ClientConfig& cluster,
                                     std::chrono::nanoseconds timeout = kExecPluginTimeout,
                                     const CommandWrap& wrap = {});

}  // namespace kestrova::lib::kubeconfig

#endif  // KESTROVA_LIB_KUBECONFIG_EXEC_H_
