// The discovery meta-tools: search_tools, describe_tools, list_servers,
// list_tools, help and reconnect_server.
#include "internal/gateway/gateway.h"

namespace kestrova::gateway {
namespace {

mcp::CallToolResult NotYet(std::string_view name) {
  return mcp::ErrorResult(std::string(name) + " is not available in this build of the gateway yet");
}

}  // namespace

base::Result<mcp::CallToolResult> Gateway::handleSearchTools(const base::Context&,
                                                             const mcp::CallToolRequest&) {
  return NotYet("search_tools");
}
base::Result<mcp::CallToolResult> Gateway::handleDescribeTools(const base::Context&,
                                                               const mcp::CallToolRequest&) {
  return NotYet("describe_tools");
}
base::Result<mcp::CallToolResult> Gateway::handleListServers(const base::Context&,
                                                             const mcp::CallToolRequest&) {
  return NotYet("list_servers");
}
base::Result<mcp::CallToolResult> Gateway::handleListTools(const base::Context&,
                                                           const mcp::CallToolRequest&) {
  return NotYet("list_tools");
}
base::Result<mcp::CallToolResult> Gateway::handleHelp(const base::Context&,
                                                      const mcp::CallToolRequest&) {
  return NotYet("help");
}
base::Result<mcp::CallToolResult> Gateway::handleReconnectServer(const base::Context&,
                                                                 const mcp::CallToolRequest&) {
  return NotYet("reconnect_server");
}

}  // namespace kestrova::gateway
