// ServeStdio serves an MCP Server over newline-delimited JSON-RPC on two
// descriptors (standard input and output by default).
//
//   Status st = ServeStdio(ctx, gateway.MCPServer());   // Ok at end of input
//
// One thread at a time reads messages. At most `workers` requests run at
// once (64 by default, above any agent's own concurrency, so calls do not
// wait behind one another while a core is free) and at most `queue_size`
// more wait (100); beyond that a request is answered with an error at once.
// The pool starts with two threads and grows, up to workers + 1, only as
// requests overlap; threads once started stay until serving ends. A request
// that finds no other running or queued runs on the reading thread itself,
// which resumes reading when it returns; any other goes to the pool at
// once, so concurrent callers do not wait for one another's short calls. If an inline request has
// not returned within about a millisecond, an idle thread of the pool takes over reading, so a slow
// handler never holds up the requests behind it for longer. Handlers thus
// run on the caller's thread or on the pool's (at most workers + 1 in all).
// The reading thread routes the client's answers to the server's own
// requests and applies notifications/cancelled, which cancels the handler's
// Context (a cancelled request gets no response). Lines are capped at
// 32 MiB: a longer one is answered with an error and skipped. The end of
// input drains the queue and returns Ok (with `cancel_at_end_of_input`, it
// cancels every handler first, running or queued); the end of `ctx` cancels
// every handler and returns the context's error.
#ifndef KESTROVA_LIB_MCP_STDIO_SERVER_H_
#define KESTROVA_LIB_MCP_STDIO_SERVER_H_

#include <functional>
#include <string>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/mcp/server.h"

namespace kestrova::lib::mcp {

struct StdioServerOptions {
  int workers = 64;
  int queue_size = 100;
  // At the end of input, cancel the requests still running or queued instead
  // of letting them finish: a client that closed its end is gone, and a long
  // call (a command waiting on its own time-out) would hold serving open.
  bool cancel_at_end_of_input = false;
  // Receives diagnostics (unreadable messages, failed writes). Default:
  // standard error, each line prefixed with the local date and time.
  std::function<void(const std::string&)> error_log;
};

base::Status ServeStdio(const base::Context& ctx, Server& server, int in_fd = 0, int out_fd = 1,
                        StdioServerOptions options = {});

}  // namespace kestrova::lib::mcp

#endif  // KESTROVA_LIB_MCP_STDIO_SERVER_H_
