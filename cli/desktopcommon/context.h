// The control socket of a governed Claude Desktop session: a device-managed
// Claude Desktop's credential helper and its `serve` ask the running
// supervisor for the shim's token and the MCP environment over a Unix
// socket, and only processes of this user that descend from the launched
// Claude Desktop get an answer.
//
//   DesktopContextServer server(path, shim_token, mcp_env);
//   RETURN_IF_ERROR(server.Start(ctx));
//   server.SetDesktopPID(desktop_pid);
//   ...
//   RETURN_IF_ERROR(server.Close());
//
// Wire format: one JSON line each way per connection, {"op": ...} and
// {"token": ...} / {"env": {...}} / {"error": ...}.
//
// Threading: one accept thread and one short thread per connection; all
// methods are safe from any thread, and Close runs its work once.
#ifndef KESTROVA_CLI_DESKTOPCOMMON_CONTEXT_H_
#define KESTROVA_CLI_DESKTOPCOMMON_CONTEXT_H_

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/seam.h"

namespace kestrova::cli::desktopcommon {

inline constexpr char kDesktopContextSocketName[] = "claude-desktop.sock";

struct DesktopContextReply {
  std::string token;
  std::map<std::string, std::string> env;
  std::string error;
};

class DesktopContextServer {
 public:
  // Copies `mcp_env`; touches no file.
  DesktopContextServer(std::string path, std::string token,
                       std::optional<std::map<std::string, std::string>> mcp_env);
  ~DesktopContextServer();  // Close
  DesktopContextServer(const DesktopContextServer&) = delete;
  DesktopContextServer& operator=(const DesktopContextServer&) = delete;

  // Prepares the folder, clears a stale socket and serves until Close or
  // until `ctx` ends.
  lib::base::Status Start(const lib::base::Context& ctx);
  // The launched Claude Desktop's pid; 0 while none runs.
  void SetDesktopPID(pid_t pid);
  // Stops listening and removes the socket file; later calls do nothing.
  lib::base::Status Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Asks the session at the runtime folder's socket.
lib::base::Result<DesktopContextReply> FetchClaudeDesktopContext(std::string_view op);
lib::base::Result<DesktopContextReply> FetchClaudeDesktopContextAt(const std::string& path,
                                                                   std::string_view op);

// Seams: the parent of a process (an error when it cannot be read) and the
// program's real user id.
lib::base::Replaceable<std::function<lib::base::Result<pid_t>(pid_t)>>& DesktopContextParentSeam();
lib::base::Replaceable<std::function<uid_t()>>& DesktopContextUserIdSeam();

}  // namespace kestrova::cli::desktopcommon

#endif  // KESTROVA_CLI_DESKTOPCOMMON_CONTEXT_H_
