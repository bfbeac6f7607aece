// Lines a client sends the stdio server: whatever they hold, the server
// answers with well-formed JSON-RPC (or not at all) and keeps serving.
#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "lib/mcp/server.h"
#include "lib/mcp/stdio_server.h"

namespace mcp = ::kestrova::lib::mcp;
namespace base = ::kestrova::lib::base;

namespace {

mcp::Server& FuzzServer() {
  static mcp::Server* server = [] {
    auto* s =
        new mcp::Server({"fuzz", "1"}, {.prompts = true, .logging = true, .elicitation = true});
    // Reads its argument without checking its type, as handlers may.
    s->AddTool(mcp::NewTool("echo", ""), [](const base::Context&, const mcp::CallToolRequest& r) {
      return base::Result<mcp::CallToolResult>(mcp::TextResult(r.arguments.value("text", "")));
    });
    s->AddPrompt({.name = "p"}, [](const base::Context&, const mcp::GetPromptRequest& r) {
      return base::Result<mcp::GetPromptResult>(mcp::GetPromptResult{.description = r.name});
    });
    return s;
  }();
  return *server;
}

std::string ReadBack(int fd) {
  std::string out;
  lseek(fd, 0, SEEK_SET);
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Files never block, so the whole exchange runs on one call's threads.
  int in = memfd_create("in", MFD_CLOEXEC);
  int out = memfd_create("out", MFD_CLOEXEC);
  if (in < 0 || out < 0) __builtin_trap();
  if (size > 0 && write(in, data, size) != static_cast<ssize_t>(size)) __builtin_trap();
  lseek(in, 0, SEEK_SET);
  auto st =
      mcp::ServeStdio(base::Context::Background(), FuzzServer(), in, out,
                      {.workers = 2, .queue_size = 4, .error_log = [](const std::string&) {}});
  if (!st) __builtin_trap();  // the end of input is success
  std::string answers = ReadBack(out);
  close(in);
  close(out);
  // Every answer is one JSON-RPC object on its own line.
  std::string_view rest = answers;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) __builtin_trap();
    auto msg = mcp::ParseJson(rest.substr(0, nl));
    if (!msg || !msg->is_object() || msg->value("jsonrpc", mcp::Json()) != "2.0") __builtin_trap();
    rest.remove_prefix(nl + 1);
  }
  return 0;
}
