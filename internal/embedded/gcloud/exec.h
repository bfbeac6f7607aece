// Running one gcloud command for the run_gcloud_command tool: the argument
// checks, the access check, the child process and its JSON record.
#ifndef KESTROVA_INTERNAL_EMBEDDED_GCLOUD_EXEC_H_
#define KESTROVA_INTERNAL_EMBEDDED_GCLOUD_EXEC_H_

#include <chrono>
#include <string>
#include <vector>

#include "internal/embedded/embedded.h"
#include "internal/embedded/gcloud/denylist.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/mcp/types.h"

namespace kestrova::embedded::gcloud {

// The exact list the debug invocation is.
inline const std::vector<std::string> kDebugInvocation = {"gcloud-mcp", "debug", "config"};

// "args parameter is required" or "args must be an array of strings".
base::Result<std::vector<std::string>> ExtractArgs(const Json& args);
// timeout_seconds: its whole seconds when a number above 0 (held to
// kMaxTimeoutSeconds), else the default.
std::chrono::seconds TimeLimit(const Json& args);
// The child's environment: ours, with the override's entries replacing
// CLOUDSDK_CONFIG, CLOUDSDK_AUTH_CREDENTIAL_FILE_OVERRIDE and
// GOOGLE_APPLICATION_CREDENTIALS when `override_env` is not empty.
std::vector<std::string> ChildEnv(const std::vector<std::string>& ours,
                                  const std::vector<std::string>& override_env);

// The tool call: `binary` empty runs "gcloud" from PATH.
base::Result<mcp::CallToolResult> RunGcloud(const base::Context& ctx, const AccessControlList& acl,
                                            const std::string& binary, const Json& args);
std::string RunPreview(const Json& args);

}  // namespace kestrova::embedded::gcloud

#endif  // KESTROVA_INTERNAL_EMBEDDED_GCLOUD_EXEC_H_
