#include <algorithm>
#include <climits>

#include <nlohmann/json.hpp>

#include "internal/cache/config.h"
#include "internal/provider/local/local.h"
#include "lib/json/json.h"
#include "lib/mcp/types.h"

namespace kestrova::provider::local {

std::vector<mcp::Tool> ToolsFromCache(const std::vector<cache::ToolDef>& defs) {
  std::vector<mcp::Tool> tools;
  tools.reserve(defs.size());
  for (const auto& def : defs) {
    mcp::Tool t = mcp::NewTool(def.Name, def.Description);
    if (!def.InputSchema.is_null()) {
      // A schema that cannot be written (NaN, say) leaves the default one.
      if (auto text = lib::json::Marshal(def.InputSchema)) t.raw_input_schema = std::move(*text);
    }
    tools.push_back(std::move(t));
  }
  return tools;
}

std::shared_ptr<LocalMcpProvider> NewLocalMcpProviderFromCache(
    const base::Context& ctx, Writer stderr_writer, const cache::ServerDef& def,
    std::vector<LocalMcpOption> options) {
  const cache::TransportDef& t = def.Transport;
  store::ServerConfig cfg{
      .Slug = def.Slug,
      .Name = def.Name,
      .Type = "local",
      .Transport = {.Type = t.Type,
                    .Command = t.Command,
                    .Args = t.Args,
                    .Env = t.Env,
                    .URL = t.URL,
                    .Headers = t.Headers,
                    // A window beyond what the field holds is as good as endless.
                    .ReadyTimeout =
                        static_cast<int>(std::clamp<int64_t>(t.ReadyTimeout, INT_MIN, INT_MAX)),
                    .StrictEnv = t.StrictEnv},
      .Description = def.Description,
  };
  return NewLocalMcpProviderWithTools(ctx, std::move(stderr_writer), std::move(cfg),
                                      ToolsFromCache(def.Tools), std::move(options));
}

}  // namespace kestrova::provider::local
