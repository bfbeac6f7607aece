// ServeStdio serves an MCP Server over newline-delimited JSON-RPC on two
// descriptors (standard input and output by default).
//
//   Status st = ServeStdio(ctx, gateway.MCPServer());   // Ok at end of input
//
// One reader thread (the caller's) reads messages and never waits for a
// handler: requests go to a bounded queue served by a pool of workers (5 and
// 100 by default); a full queue is answered with an error at once. The reader
// itself routes the client's answers to the server's own requests and applies
// notifications/cancelled, which cancels the handler's Context (a cancelled
// request gets no response). The end of input drains the queue and returns Ok;
// the end of `ctx` cancels every handler and returns the context's error.
#ifndef KESTROVA_LIB_MCP_STDIO_SERVER_H_
#define KESTROVA_LIB_MCP_STDIO_SERVER_H_

#include <functional>
#include <string>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/mcp/server.h"

namespace kestrova::lib::mcp {

struct StdioServerOptions {
  int workers = 5;
  int queue_size = 100;
  // Receives diagnostics (unreadable messages, failed writes). Default:
  // standard error, each line prefixed with the local date and time.
  std::function<void(const std::string&)> error_log;
};

base::Status ServeStdio(const base::Context& ctx, Server& server, int in_fd = 0,
                        int out_fd = 1, StdioServerOptions options = {});

}  // namespace kestrova::lib::mcp

#endif  // KESTROVA_LIB_MCP_STDIO_SERVER_H_
