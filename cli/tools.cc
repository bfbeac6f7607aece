// `tools`: list, search, describe and call every gateway tool from a
// terminal through a direct gateway, and check one tool's policy.
#include <fmt/format.h>

#include "cli/direct.h"
#include "cli/internal.h"
#include "internal/cache/config.h"
#include "internal/cache/tools.h"
#include "internal/embedded/modules/registry.h"
#include "lib/base/quote.h"

namespace kestrova::cli {

using lib::base::Fail;
using lib::base::Ok;
using lib::base::Quote;
using lib::cmdline::Args;
using lib::cmdline::CommandSpec;

namespace {

std::vector<std::string> namesOf(const std::vector<cache::ToolDef>& tools) {
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t.Name);
  return names;
}

}  // namespace

Result<std::vector<std::string>> toolNamesForSlug(const config::Config& cfg,
                                                  const std::string& slug,
                                                  const cache::ConfigBundle& bundle) {
  // A built-in provider wins over a synced server of the same slug.
  for (const auto& p : embedded::modules::Providers({})) {
    embedded::Manifest m = p->Manifest();
    if (m.Slug != slug) continue;
    std::vector<std::string> names;
    for (const auto& t : m.Meta.CLIConfig.Tools) names.push_back(t.Name);
    if (names.empty())
      return Fail(fmt::format("embedded provider {} has no tools in its manifest", Quote(slug)));
    return names;
  }
  for (const auto& s : bundle.Servers) {
    if (s.Slug != slug) continue;
    std::vector<std::string> names = namesOf(s.Tools);
    // The sync fetches a remote server's tools into the tool cache, not
    // into the inventory.
    if (names.empty()) {
      ASSIGN_OR_RETURN(cache::ToolCacheEntry hit,
                       cache::NewToolCache(cache::ToolCacheDir(cfg.Product, cfg.Environment),
                                           cache::kSyncedToolsTTL)
                           .ForBundle(bundle)
                           .Get(slug),
                       "read the tool cache");
      names = namesOf(hit.tools);
    }
    if (names.empty()) {
      return Fail(
          fmt::format("server {} has no synced tools — run 'kestrova sync' first", Quote(slug)));
    }
    return names;
  }
  return Fail(fmt::format("unknown server slug {} (not an embedded provider or a synced server)",
                          Quote(slug)));
}

Status runGatewayToolsList(Command& cmd, const std::string& slug) {
  cmd.silence_usage = true;
  ASSIGN_OR_RETURN(auto direct, bootstrapGateway(cmd));
  ASSIGN_OR_RETURN(mcp::CallToolResult r, direct->result.Gateway->ListToolsAPI(direct->ctx, slug));
  printToolResult(cmd, r);
  if (r.is_error) return Fail("list tools failed");
  return Ok();
}

namespace {

Status runToolsList(Command& cmd, const Args& args) {
  if (!args.empty()) return runGatewayToolsList(cmd, args[0]);
  ASSIGN_OR_RETURN(auto direct, bootstrapGateway(cmd));
  ASSIGN_OR_RETURN(mcp::CallToolResult r,
                   direct->result.Gateway->HandleToolCall(direct->ctx, {.name = "list_servers"}));
  printToolResult(cmd, r);
  return Ok();
}

Status runToolsSearch(Command& cmd, const std::string& query, int64_t limit) {
  ASSIGN_OR_RETURN(auto direct, bootstrapGateway(cmd));
  // A limit of 0 or less sends none: the gateway's own default applies.
  ASSIGN_OR_RETURN(mcp::CallToolResult r, direct->result.Gateway->SearchToolsAPI(
                                              direct->ctx, query, limit > 0 ? limit : 0));
  printToolResult(cmd, r);
  if (r.is_error) return Fail("tool search failed");
  return Ok();
}

Status runToolsDescribe(Command& cmd, const std::string& slug, const std::string& tool) {
  ASSIGN_OR_RETURN(auto direct, bootstrapGateway(cmd));
  ASSIGN_OR_RETURN(mcp::CallToolResult r, direct->result.Gateway->DescribeToolsAPI(
                                              direct->ctx, {{.Slug = slug, .Tool = tool}}));
  printToolResult(cmd, r);
  if (r.is_error) return Fail("tool description failed");
  return Ok();
}

}  // namespace

// The arguments are decoded before any sign-in, so bad JSON starts nothing.
Status runToolCall(Command& cmd, const Args& args, std::string_view bootstrap_failure) {
  cmd.silence_usage = true;
  lib::json::OrderedValue arguments = lib::json::OrderedValue::object();
  if (args.size() > 2) {
    ASSIGN_OR_RETURN(arguments, decodeJSONObjectArg(args[2], "invalid JSON args"));
  }
  auto direct = bootstrapGateway(cmd);
  if (!direct) {
    if (bootstrap_failure.empty()) return Fail(direct.error());
    return Fail(lib::base::Wrap(direct.error(), std::string(bootstrap_failure)));
  }
  mcp::Json json_args(arguments);
  ASSIGN_OR_RETURN(mcp::CallToolResult r, (*direct)->result.Gateway->ExecuteTool(
                                              (*direct)->ctx, args[0], args[1], &json_args));
  printToolResult(cmd, r);
  if (r.is_error) return Fail("tool returned error");
  return Ok();
}

std::unique_ptr<Command> newToolsCmd() {
  auto group = std::make_unique<Command>(CommandSpec{
      .use = "tools",
      .short_help = "Search, describe, and call tools through the full gateway",
      .long_help =
          "Reach every gateway tool (embedded, local and remote) from the command line. "
          "Uses the synced gateway inventory, policy enforcement and confirmation flows."});
  group->AddCommand(CommandSpec{
      .use = "list [slug]",
      .short_help = "List gateway servers, or tools for a specific server",
      .long_help = "Without an argument, list every gateway server (local, embedded and remote, "
                   "through the local gateway) with its status and tool count. With a server "
                   "slug, list the tools available through its synced runtime and policy.",
      .args = lib::cmdline::MaximumNArgs(1),
      .run = runToolsList});
  auto limit = std::make_shared<int64_t>(10);
  Command* search = group->AddCommand(CommandSpec{
      .use = "search <query>",
      .short_help = "Search for tools by keyword across all servers",
      .long_help = "Search tools available through the synced gateway inventory and policy.",
      .args = lib::cmdline::ExactArgs(1),
      .run = [limit](Command& c, const Args& a) { return runToolsSearch(c, a[0], *limit); }});
  search->Flags().IntVar(limit.get(), "limit", 10, "Maximum results").Short('n');
  group->AddCommand(CommandSpec{
      .use = "describe <slug> <tool>",
      .short_help = "Get full input schema for a tool",
      .long_help = "Fetch tool metadata through the synced gateway inventory and policy.",
      .args = lib::cmdline::ExactArgs(2),
      .run = [](Command& c, const Args& a) { return runToolsDescribe(c, a[0], a[1]); }});
  group->AddCommand(CommandSpec{
      .use = "call <slug> <tool> [json-args]",
      .short_help = "Execute a tool on a server through the gateway",
      .long_help = "Execute a tool with full gateway routing, policy enforcement and slug "
                   "resolution. Server slugs are resolved automatically, so the slug of a single "
                   "remote server (for example grafana) works although remote servers are "
                   "aggregated under kestrova-remote.",
      .example = "  kestrova tools call kubernetes list_namespaces\n"
                 "  kestrova tools call kubernetes list_pods '{\"namespace\":\"default\"}'\n"
                 "  kestrova tools call grafana search_dashboards\n"
                 "  kestrova tools call shell shell_exec '{\"command\":\"echo hi\"}'",
      .args = lib::cmdline::RangeArgs(2, 3),
      .run = [](Command& c, const Args& a) { return runToolCall(c, a, ""); }});
  group->AddCommand(newToolsRefreshCacheCmd());
  group->AddCommand(newToolsTestPolicyCmd());
  group->AddCommand(newToolsTestCachedPolicyCmd());
  return group;
}

}  // namespace kestrova::cli
