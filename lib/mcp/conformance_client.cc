// The client side of the MCP conformance runner's scenarios: our streamable
// HTTP client, run as `conformance_client <server-url>` with the scenario in
// MCP_CONFORMANCE_SCENARIO.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/mcp/http_transports.h"

using namespace kestrova::lib;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: conformance_client <server-url>\n");
    return 2;
  }
  const char* env = std::getenv("MCP_CONFORMANCE_SCENARIO");
  // Without the variable the run is a plain handshake and tool listing; only "tools_call" adds a
  // step.
  std::string scenario = env ? env : "initialize";
  auto ctx = base::Context::Background();
  // The URL is the last argument, so extra arguments before it are ignored.
  auto client = mcp::NewStreamableHttpClient(argv[argc - 1]);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().Message().c_str());
    return 1;
  }
  // Returns the exit status as well as printing, so each failing step can end main with 1; a usage
  // error gives 2.
  auto fail = [](const base::Error& e) {
    std::fprintf(stderr, "conformance client: %s\n", e.Message().c_str());
    return 1;
  };
  if (auto st = (*client)->Start(ctx); !st) return fail(st.error());
  auto init = (*client)->Initialize(
      ctx, {.protocol_version = "2025-11-25", .client_info = {"kestrova-conformance", "0.1.0"}});
  if (!init) return fail(init.error());
  auto tools = (*client)->ListAllTools(ctx);
  if (!tools) return fail(tools.error());
  if (scenario == "tools_call") {
    for (const mcp::Tool& t : *tools) {
      if (t.name != "add_numbers") continue;
      auto r = (*client)->CallTool(ctx, {.name = t.name, .arguments = {{"a", 5}, {"b", 3}}});
      if (!r) return fail(r.error());
      // An empty content list prints a blank line instead of indexing its first element.
      std::printf("%s\n", r->content.empty() ? "" : r->content[0].text.c_str());
    }
  }
  // A session that fails to close fails the run too, even when the earlier steps succeeded.
  if (auto st = (*client)->Close(); !st) return fail(st.error());
  return 0;
}
