// A small MCP server on lib/mcp for the SDK peer tests and the benchmark:
// served over standard input and output with the default pool.
#include <atomic>
#include <thread>

#include "lib/mcp/server.h"
#include "lib/mcp/stdio_server.h"

using namespace kestrova::lib;
using base::Context;
using base::Result;
using mcp::CallToolRequest;
using mcp::CallToolResult;

// The handlers hold the counters and the server by reference, so these locals must outlive every
// call served.
int main() {
  // The peer test compares this name, the instructions and the listChanged capability word for
  // word.
  mcp::Server server({"kestrova-test-server", "0.1.0"}, {.tools_list_changed = true,
                                                         .prompts = true,
                                                         .logging = true,
                                                         .elicitation = true,
                                                         .instructions = "test instructions"});
  // Atomic because handlers run at the same time on the pool's workers.
  std::atomic<int> running{0}, peak{0}, cancelled{0};
  auto ok = [](std::string text) {
    return Result<CallToolResult>(mcp::TextResult(std::move(text)));
  };

  // A missing "text" argument is echoed as an empty string.
  server.AddTool(
      mcp::NewTool("echo", "Echo the text argument"),
      [&](const Context&, const CallToolRequest& r) { return ok(r.arguments.value("text", "")); });
  server.AddTool(mcp::NewTool("fail", "Fail with a provider error"),
                 [](const Context&, const CallToolRequest&) -> Result<CallToolResult> {
                   // A failed Result reaches the peer as a protocol error; the peer test expects
                   // code kInternalError with this message.
                   return base::Fail("provider exploded");
                 });
  server.AddTool(mcp::NewTool("refuse", "Refuse with an error result"),
                 [](const Context&, const CallToolRequest&) {
                   // Here the call itself succeeds and its result carries the error flag, so the
                   // client sees isError instead of a thrown error.
                   return Result<CallToolResult>(mcp::ErrorResult("refused by policy"));
                 });
  server.AddTool(mcp::NewTool("slow", "Sleep a little, counting calls in flight"),
                 [&](const Context& ctx, const CallToolRequest& r) {
                   int now = ++running;
                   // Raises the maximum without a lock. A failed exchange reloads p: with now 3
                   // and p 2, if another call has stored 4, p becomes 4 and the loop ends.
                   int p = peak.load();
                   while (now > p && !peak.compare_exchange_weak(p, now)) {
                   }
                   (void)ctx.Sleep(std::chrono::milliseconds(r.arguments.value("ms", 50)));
                   // Reached whatever Sleep returned, so a call cut short is no longer counted as
                   // in flight.
                   --running;
                   return Result<CallToolResult>(mcp::TextResult("slept"));
                 });
  server.AddTool(mcp::NewTool("peak", "Most calls seen in flight"),
                 [&](const Context&, const CallToolRequest&) {
                   return Result<CallToolResult>(mcp::TextResult(std::to_string(peak.load())));
                 });
  server.AddTool(mcp::NewTool("block", "Wait until cancelled"),
                 [&](const Context& ctx, const CallToolRequest&) {
                   // Only a true return counts as a cancellation; a call that is never cancelled
                   // ends after 30 seconds, uncounted, with the same text.
                   if (ctx.WaitFor(std::chrono::seconds(30))) ++cancelled;
                   return Result<CallToolResult>(mcp::TextResult("unblocked"));
                 });
  server.AddTool(mcp::NewTool("cancelled", "Handlers that saw their cancellation"),
                 [&](const Context&, const CallToolRequest&) {
                   return Result<CallToolResult>(mcp::TextResult(std::to_string(cancelled.load())));
                 });
  server.AddTool(mcp::NewTool("login", "Ask for a URL elicitation"), [](const Context& ctx,
                                                                        const CallToolRequest& r) {
    // Asks the client that made this call, and waits for its answer before the tool returns; the
    // peer test expects the action "accept".
    auto answer = r.session->ElicitUrl(ctx, {.message = "Log in to continue.",
                                             .elicitation_id = "0123456789abcdef0123456789abcdef",
                                             .url = "https://login.kestrova.localhost/authorize"});
    if (!answer) return Result<CallToolResult>(mcp::ErrorResult(answer.error().Message()));
    return Result<CallToolResult>(mcp::TextResult(answer->action));
  });
  // Changes the tool list while the server is running, so the peer test can see a list-changed
  // notice and then find "added". The new handler captures nothing, so it doesn't depend on this
  // call.
  server.AddTool(mcp::NewTool("swap", "Add a tool"),
                 [&server](const Context&, const CallToolRequest&) {
                   server.AddTool(mcp::NewTool("added", "Added by swap"),
                                  [](const Context&, const CallToolRequest&) {
                                    return Result<CallToolResult>(mcp::TextResult("added"));
                                  });
                   return Result<CallToolResult>(mcp::TextResult("swapped"));
                 });
  // A pool of five, so the peer test sees twenty calls fill it and never
  // go over.
  auto st = mcp::ServeStdio(Context::Background(), server, 0, 1, {.workers = 5});
  // A serving error becomes exit status 1 for the process that started the server.
  return st ? 0 : 1;
}
