// Priority tools: registration when the gateway is built, the tool-list
// filter, and the governed call that local first-class tools share.
#include "internal/gateway/priority.h"

#include <fmt/core.h>

#include "internal/gateway/call_scope.h"
#include "internal/gateway/gateway.h"
#include "internal/provider/remote/remote_proxy.h"
#include "lib/base/log.h"
#include "lib/base/quote.h"

namespace kestrova::gateway {
namespace {

using base::Logf;
using base::Quote;

// The schema test compares this text word for word, and the token text below as well, so a new
// wording has to be made in both places.
constexpr char kConfirmedDescription[] =
    "Set to true after user approval to execute this destructive operation";
constexpr char kTokenDescription[] = "Token from confirm_action, required when confirmed=true";

// findMCPTool: the provider's first record of that name; a listing error
// counts as not found.
std::optional<mcp::Tool> FindMCPTool(provider::ToolProvider& p, const std::string& name) {
  // Registration has no request to take a context from, so the listing runs on the background one.
  auto tools = p.ListTools(base::Context::Background());
  if (!tools) return std::nullopt;
  for (mcp::Tool& t : *tools) {
    // The listing belongs to this call and the loop ends here, so the record can be moved out
    // instead of copied.
    if (t.name == name) return std::move(t);
  }
  return std::nullopt;
}

}  // namespace

const std::vector<PriorityToolEntry>& PriorityTools() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  static const std::vector<PriorityToolEntry> entries = {
      {.Slug = "shell", .ToolName = "shell_exec", .PromotedName = "shell_exec"},
  };
  return entries;
}

const std::set<std::string, std::less<>>& PriorityToolNames() {
  // Derived from PriorityTools(), so the two cannot disagree. std::less<> lets a lookup take a
  // string_view without building a string.
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> out;
    for (const PriorityToolEntry& e : PriorityTools()) out.insert(e.PromotedName);
    return out;
  }();
  return names;
}

bool IsGatewayRemote(const std::optional<Json>& meta) {
  if (!meta || !meta->is_object()) return false;
  auto it = meta->find(kGatewayRemoteMetaKey);
  // Only the boolean true is a mark: "true" as text or the number 1 is not. The type check has to
  // come before get<bool>(), which throws on other types.
  return it != meta->end() && it->is_boolean() && it->get<bool>();
}

mcp::Tool CloneMCPTool(std::string name, const mcp::Tool& source) {
  mcp::Tool clone{.name = std::move(name),
                  .description = source.description,
                  .input_schema = Json::object(),
                  .annotations = source.annotations};
  if (source.meta && source.meta->is_object()) {
    Json meta = *source.meta;
    // A clone that kept the mark would be taken for a router's tool by
    // FilterUnavailablePriorityTools and hidden when no remote proxy takes it.
    meta.erase(std::string(kGatewayRemoteMetaKey));
    clone.meta = std::move(meta);
  }
  // A raw schema takes precedence: when it is not empty, source.input_schema is ignored in both
  // branches below.
  if (!source.raw_input_schema.empty()) {
    auto decoded = mcp::ParseJson(source.raw_input_schema);
    if (decoded && decoded->is_object()) {
      if (!decoded->contains("type")) (*decoded)["type"] = "object";
      clone.input_schema = std::move(*decoded);
    } else {
      // For a raw schema such as [1,2] the clone keeps that text, and its input_schema stays the
      // empty object set above.
      clone.raw_input_schema = source.raw_input_schema;
    }
    return clone;
  }
  clone.input_schema = source.input_schema;  // a deep copy
  return clone;
}

void AddConfirmationProperties(mcp::Tool& tool) {
  Json& schema = tool.input_schema;
  if (!schema.is_object()) schema = Json{{"type", "object"}};
  // operator[] creates a null entry when "properties" is missing, and the next line turns that, or
  // any other non-object, into an empty object. "required" is not touched, so both additions stay
  // optional.
  Json& props = schema["properties"];
  if (!props.is_object()) props = Json::object();
  props["confirmed"] = Json{{"type", "boolean"}, {"description", kConfirmedDescription}};
  props["confirmation_token"] = Json{{"type", "string"}, {"description", kTokenDescription}};
}

std::map<std::string, std::shared_ptr<provider::ToolProvider>> Gateway::priorityProviders() const {
  std::map<std::string, std::shared_ptr<provider::ToolProvider>> by_module;
  // Modules already seen twice. For shell, git, shell, shell the second shell erases the first and
  // is noted here; without the note the third would be stored again as if it were the single one.
  // The result holds git alone.
  std::set<std::string> shared;
  for (const auto& p : road_->config().mgr->List()) {
    const std::string module = provider::ModuleSlugOf(*p);
    if (shared.contains(module)) continue;
    if (by_module.contains(module)) {
      by_module.erase(module);
      shared.insert(module);
      continue;
    }
    by_module[module] = p;
  }
  return by_module;
}

void Gateway::registerPriorityTools() {
  const auto providers = priorityProviders();
  for (const PriorityToolEntry& e : PriorityTools()) {
    auto it = providers.find(e.Slug);
    // Covers a module with no provider and one with several, since priorityProviders leaves out
    // both.
    if (it == providers.end()) {
      Logf("[gateway] priority tool: no single provider for module {}, skipping {}", Quote(e.Slug),
           e.PromotedName);
      continue;
    }
    std::shared_ptr<provider::ToolProvider> p = it->second;
    const provider::ProviderStatus status = p->Status();
    // A synced installation is registered whatever its state, while any other provider must be
    // running at this moment. A skipped entry is not tried again later in this function.
    if (p->AsSyncedInstallation() == nullptr && status.State != provider::kStateRunning) {
      Logf("[gateway] priority tool: provider {} not running (state={}), skipping {}",
           Quote(e.Slug), status.State, e.PromotedName);
      continue;
    }
    std::optional<mcp::Tool> found = FindMCPTool(*p, e.ToolName);
    if (!found) {
      Logf("[gateway] priority tool: tool {} not found on provider {}, skipping {}",
           Quote(e.ToolName), Quote(e.Slug), e.PromotedName);
      continue;
    }
    mcp::Tool tool = CloneMCPTool(e.PromotedName, *found);
    AddConfirmationProperties(tool);
    // Replaces the annotations the clone took from the provider, so a provider that calls its tool
    // read-only cannot have it listed that way.
    tool.annotations = mcp::ToolAnnotations{
        .read_only_hint = false, .destructive_hint = true, .open_world_hint = true};
    Gateway* self = this;
    // The handler holds its own copy of the entry and shares ownership of the provider, so calls
    // stay bound to this provider even if the manager's list changes. The gateway is held as a
    // plain pointer and must outlive the handler.
    server_->AddTool(
        std::move(tool), [self, e, p](const base::Context& ctx, const mcp::CallToolRequest& req) {
          return self->handlePriorityTool(ctx, e.Slug, e.ToolName, e.PromotedName, req, p);
        });
    Logf("[gateway] registered priority tool: {} → {}/{}", e.PromotedName, e.Slug, e.ToolName);
  }
}

std::vector<mcp::Tool> Gateway::FilterUnavailablePriorityTools(const base::Context&,
                                                               std::vector<mcp::Tool> tools) {
  std::set<std::string> hidden;
  const auto providers = priorityProviders();
  // Judged afresh for each listing: a tool registered while its module had one provider disappears
  // once there are two, though its handler stays on the server.
  for (const PriorityToolEntry& e : PriorityTools()) {
    if (!providers.contains(e.Slug)) hidden.insert(e.PromotedName);
  }
  provider::remote::RemoteProxyProvider* remote = nullptr;
  if (first_class_) {
    for (const auto& p : road_->config().mgr->List()) {
      if ((remote = p->AsRemoteProxy()) != nullptr) break;
    }
  }
  std::vector<mcp::Tool> out;
  out.reserve(tools.size());
  for (mcp::Tool& t : tools) {
    if (hidden.contains(t.name)) continue;
    // With first-class tools off, the mark is ignored and the tool stays listed. With them on, a
    // marked tool needs a remote proxy that still offers it.
    if (first_class_ && IsGatewayRemote(t.meta) &&
        (remote == nullptr || !remote->ProjectedToolAvailable(t))) {
      continue;
    }
    out.push_back(std::move(t));
  }
  return out;
}

base::Result<mcp::CallToolResult> Gateway::handlePriorityTool(
    const base::Context& ctx, const std::string& slug, const std::string& tool,
    const std::string& display, const mcp::CallToolRequest& req,
    const std::shared_ptr<provider::ToolProvider>& p) {
  // Joined by the road's: the availability check below is this call's.
  CallScope scope;
  // The handler is bound to a provider chosen at registration, so availability has to be asked on
  // each call. A refusal here returns before the road is entered.
  if (const provider::AvailabilityReporter* a = p->AsAvailabilityReporter();
      a != nullptr && !a->Available()) {
    return mcp::ErrorResult("Installation changed or was disabled; restart gateway");
  }
  Json args = req.arguments.is_object() ? req.arguments : Json::object();
  RoadCall call{
      .caller = Caller::kTopLevel, .slug = slug, .call = {.name = tool}, .retry_tool = display};
  // A value of the wrong type is ignored, not refused: confirmed="true" as text leaves the call
  // unconfirmed, which yields a new preview when approval is needed.
  if (auto it = args.find("confirmed"); it != args.end() && it->is_boolean()) {
    call.confirmed = it->get<bool>();
  }
  if (auto it = args.find("confirmation_token"); it != args.end() && it->is_string()) {
    call.token = it->get<std::string>();
  }
  // Only the tool's own arguments reach policy, the pending approval and
  // the provider.
  args.erase("confirmed");
  // Both names are removed even when their values were ignored above, and only after they have
  // been read.
  args.erase("confirmation_token");
  call.call.arguments = std::move(args);
  call.provider = p;
  call.remote = p->AsRemoteProxy() != nullptr;
  return road_->Run(ctx, call);
}

}  // namespace kestrova::gateway
