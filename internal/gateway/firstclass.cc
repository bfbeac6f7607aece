// First-class tools: candidates from the providers and the tool router,
// admission within the budget, synchronisation onto the MCP server and its
// mirrors, throttled resyncs, and the handlers of remote first-class tools
// and confirm_write_operation.
#include "internal/gateway/firstclass.h"

#include <set>
#include <thread>
#include <utility>

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "internal/gateway/gateway.h"
#include "internal/gateway/priority.h"
#include "internal/gateway/visibility.h"
#include "internal/provider/remote/remote_proxy.h"
#include "lib/base/log.h"
#include "lib/base/quote.h"
#include "lib/json/json.h"

namespace kestrova::gateway {
namespace {

using base::Logf;
using base::Quote;
using provider::remote::RemoteProxyProvider;

// Lists tools of local providers and of the remote tool router directly on the MCP server, next to
// the meta-tools. SyncFirstClassTools gathers candidates from both sources, AdmitFirstClassTools
// fits them into a token budget group by group, and the outcome is compared with the encodings
// registered last time so that only differences reach the server and its mirrors. FirstClassState
// keeps those encodings, the last router listing and the mirrors under mu, while resync requests
// are throttled under resync_mu and run as background tasks. Calls to router tools look up the
// remote provider again each time.
std::shared_ptr<provider::ToolProvider> FirstRemote(const provider::Manager& mgr) {
  for (const auto& p : mgr.List()) {
    if (p->AsRemoteProxy() != nullptr) return p;
  }
  return nullptr;
}

// The definition's JSON with every map's keys sorted, so an unchanged
// definition always encodes alike.
base::Result<std::string> EncodeSorted(const mcp::Tool& tool) {
  // Encoding can throw, for example on a string that is not valid UTF-8. Turning that into an
  // error lets the caller skip one tool instead of losing the whole sync.
  try {
    const lib::json::Value sorted = mcp::ToJson(tool);
    return sorted.dump();
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

// The unit of admission. enc[i] is the encoding of tools[i], so the two vectors must grow
// together; cost is the token estimate for the whole group.
struct Group {
  std::string name;
  std::vector<FirstClassCandidate> tools;
  std::vector<std::string> enc;
  int64_t cost = 0;
};

}  // namespace

// Accepts 1 to 128 ASCII letters, digits, underscores and hyphens. A dot, slash or space fails, so
// a tool called "a.b" cannot be listed directly under its own name.
bool IsValidMCPToolName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Works in two passes: collect candidates into groups in first-seen order, then admit each group
// whole or not at all. Earlier candidates therefore win both budget and names. With a budget of
// 100 and groups costing 60, 50 and 40, the first goes in, the second would reach 110 and stays
// out, and the third fits exactly.
std::map<std::string, AdmittedTool> AdmitFirstClassTools(
    std::vector<FirstClassCandidate> candidates, int64_t budget) {
  std::vector<Group> groups;
  std::map<std::string, size_t> index;
  for (FirstClassCandidate& c : candidates) {
    if (PriorityToolNames().contains(c.tool.name)) {
      Logf(
          "[gateway] first-class tool {} collides with a priority tool name; reachable via "
          "execute_tool",
          c.tool.name);
      continue;
    }
    auto enc = EncodeSorted(c.tool);
    if (!enc) {
      Logf("[gateway] first-class tool {}: cannot encode definition, skipping: {}", c.tool.name,
           enc.error().Message());
      continue;
    }
    // groups.size() is the index the group will get if it is new. Indexes are stored rather than
    // pointers because push_back may move the vector's elements.
    auto [it, fresh] = index.try_emplace(c.group, groups.size());
    if (fresh) groups.push_back(Group{.name = c.group});
    Group& g = groups[it->second];
    // Estimates one token per four bytes, rounded down for each tool: 403 bytes count as 100. The
    // size has to be read before the encoding is moved away below.
    g.cost += static_cast<int64_t>(enc->size() / 4);
    g.enc.push_back(std::move(*enc));
    g.tools.push_back(std::move(c));
  }
  std::map<std::string, AdmittedTool> admitted;
  std::vector<std::string> in, out;
  int64_t spent = 0;
  for (Group& g : groups) {
    if (spent + g.cost > budget) {
      out.push_back(g.name);
      // Goes on instead of stopping, so a smaller group further down can still use what is left of
      // the budget.
      continue;
    }
    for (size_t i = 0; i < g.tools.size(); ++i) {
      FirstClassCandidate& c = g.tools[i];
      // Names must be unique on the server, so the first holder keeps the name. The rest of this
      // group still goes in, and the group's full cost is charged.
      if (admitted.contains(c.tool.name)) {
        Logf(
            "[gateway] first-class tool {} ({}) collides with an earlier one; keeping the "
            "first, this one stays reachable via execute_tool",
            c.tool.name, g.name);
        continue;
      }
      // The key is copied out first because the tool that holds the name is moved in the same
      // emplace call.
      std::string name = c.tool.name;
      admitted.emplace(std::move(name),
                       AdmittedTool{.tool = {std::move(c.tool), std::move(c.handler)},
                                    .encoded = std::move(g.enc[i])});
    }
    spent += g.cost;
    in.push_back(g.name);
  }
  Logf(
      "[gateway] first-class budget: spent {} of {} tokens; admitted [{}]; left out (meta-tools "
      "only) [{}]",
      spent, budget, fmt::join(in, " "), fmt::join(out, " "));
  return admitted;
}

// Builds the listed form of a local tool: a clone under the new name with the confirmation
// properties added. An error means the tool cannot be listed directly, and the caller then skips
// just that tool.
base::Result<mcp::Tool> FirstClassLocalDefinition(const std::string& name, const mcp::Tool& tool) {
  mcp::Tool clone = CloneMCPTool(name, tool);
  if (!clone.raw_input_schema.empty()) return base::Fail("its input schema is not a JSON object");
  // AddConfirmationProperties uses these names for the gateway's own confirmation step. A tool
  // that already declares either one would give it two meanings, so it is refused before anything
  // is added.
  if (auto props = clone.input_schema.find("properties");
      props != clone.input_schema.end() && props->is_object() &&
      (props->contains("confirmed") || props->contains("confirmation_token"))) {
    return base::Fail("its schema declares confirmed/confirmation_token");
  }
  AddConfirmationProperties(clone);
  return clone;
}

// The router's refusal is recognised by its text, either in a failed call or in an is_error
// result. A successful answer that merely contains the phrase does not count, so ordinary tool
// output cannot trigger a resync.
bool IsUnknownToolAnswer(const base::Result<mcp::CallToolResult>& answer) {
  if (!answer) return answer.error().Message().find("Unknown tool") != std::string::npos;
  if (!answer->is_error) return false;
  for (const mcp::Content& c : answer->content) {
    if (c.type == "text" && c.text.find("Unknown tool") != std::string::npos) return true;
  }
  return false;
}

mcp::Tool ConfirmWriteOperationTool() {
  mcp::Tool t = mcp::NewTool(
      "confirm_write_operation",
      "Confirm a write that a server__tool call previewed (an audit response) — only after the "
      "user approved that preview in their own words.\n\nPass the audit's pending_write_id: this "
      "executes the previewed write, no resend needed. Older previews without one: pass "
      "server_id and tool_name to get a confirmation_token, then resend the same call with "
      "_kestrova {\"confirmed\": true, \"confirmation_token\": <token>}.");
  auto prop = [](const char* d) { return Json{{"type", "string"}, {"description", d}}; };
  Json props = Json::object();
  props["pending_write_id"] = prop("audit.pending_write_id from the preview");
  props["server_id"] = prop("Server from the audit response (legacy token flow)");
  props["tool_name"] = prop("Tool from the audit response (legacy token flow)");
  props["session_id"] = prop("Narvex session id, when you have one");
  // No property is marked as required, because the two flows need different ones: pending_write_id
  // alone, or server_id with tool_name.
  t.input_schema = Json{{"type", "object"}, {"properties", std::move(props)}};
  t.annotations->destructive_hint = true;
  t.annotations->open_world_hint = true;
  return t;
}

// The context hangs off Background and not off a request, so a resync can outlive the call that
// asked for it and ends by its own deadline or by Shutdown.
FirstClassState::FirstClassState() {
  std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
}

// Cancel comes before Join so that a running sync is told to stop; the other way round, Join could
// wait for the sync's full deadline. Spawned tasks use the Gateway pointer, so this has to finish
// before the gateway goes away.
void FirstClassState::Shutdown() {
  cancel();
  tasks.Join();
}

// ---- Gateway ----

Option WithFirstClassTools(bool enabled) {
  return [enabled](Gateway& g) { g.first_class_ = enabled; };
}
Option WithFirstClassBudget(int64_t tokens) {
  // A negative budget becomes 0, which leaves out every group whose estimated cost is above zero.
  return [tokens](Gateway& g) { g.first_class_budget_ = tokens < 0 ? 0 : tokens; };
}
Option WithFirstClassClock(const base::Clock* clock) {
  // The clock is not owned and must outlive the gateway. Null selects the system clock when a
  // resync is requested.
  return [clock](Gateway& g) { g.first_class_clock_ = clock; };
}

void Gateway::registerConfirmWriteOperation() {
  // Without a remote provider there is nothing to confirm against, so the tool is not listed at
  // all. This is decided once, at registration; the handler repeats the lookup for each call.
  if (!first_class_ || !FirstRemote(*road_->config().mgr)) return;
  Gateway* self = this;
  server_->AddTool(ConfirmWriteOperationTool(),
                   [self](const base::Context& ctx, const mcp::CallToolRequest& req) {
                     return self->handleConfirmWriteOperation(ctx, req);
                   });
}

void Gateway::SyncFirstClassTools(const base::Context& ctx) {
  if (!first_class_) return;
  FirstClassState& fc = *fc_;
  // Held for the whole sync, listings included. Syncs thus run one at a time, and
  // MirrorFirstClassTo cannot add a mirror between computing the differences and applying them.
  std::lock_guard lock(fc.mu);
  const RoadConfig& c = road_->config();
  std::shared_ptr<provider::ToolProvider> remote_p = FirstRemote(*c.mgr);
  // A raw pointer into the provider; remote_p keeps that provider alive until the sync ends.
  RemoteProxyProvider* remote = remote_p ? remote_p->AsRemoteProxy() : nullptr;

  // The router's listing overlaps the local one; each has its own deadline.
  std::optional<base::Result<std::vector<mcp::Tool>>> remote_answer;
  std::thread lister;
  if (remote != nullptr) {
    // The thread works on this function's locals by reference, so it has to be joined before they
    // go out of scope. remote_answer may be read only after that join.
    lister = std::thread([&] {
      base::ScopedContext rc(base::WithTimeout(ctx, kFirstClassListingDeadline));
      remote_answer = remote->ProjectedTools(rc.ctx());
    });
  }
  std::vector<FirstClassCandidate> candidates;
  {
    base::ScopedContext lc(base::WithTimeout(ctx, kFirstClassListingDeadline));
    candidates = localFirstClassCandidates(lc.ctx());
  }
  if (lister.joinable()) lister.join();
  // Three outcomes: without a remote its tools are dropped, a failed listing keeps the previous
  // ones, and a good one replaces them. Keeping them on failure stops a brief router outage from
  // removing its tools from clients.
  if (remote == nullptr) {
    fc.remote.clear();
  } else if (!*remote_answer) {
    Logf(
        "[gateway] first-class tools: tool-router tools/list failed, keeping the previous {} "
        "projected tools: {}",
        fc.remote.size(), remote_answer->error().Message());
  } else {
    fc.remote = std::move(**remote_answer);
  }
  // Added after the local candidates, so local tools come first for budget and for clashing names.
  // Availability is checked again here even when the listing is the one kept from an earlier sync.
  for (FirstClassCandidate& rc : remoteFirstClassCandidates(remote, fc.remote)) {
    candidates.push_back(std::move(rc));
  }

  std::map<std::string, AdmittedTool> admitted =
      AdmitFirstClassTools(std::move(candidates), first_class_budget_);
  std::vector<std::string> removed;
  // Works out the difference from the last sync. If a and b were registered and now a changed b
  // and a new c are admitted, a is removed while b and c are added.
  for (const auto& [name, enc] : fc.registered) {
    if (!admitted.contains(name)) removed.push_back(name);
  }
  std::map<std::string, std::string> next;
  std::vector<mcp::ServerTool> additions;
  for (auto& [name, a] : admitted) {
    auto old = fc.registered.find(name);
    // Compares encodings, so a tool with an unchanged definition is not sent again. This must come
    // before the next line, which moves the encoding away.
    if (old == fc.registered.end() || old->second != a.encoded) additions.push_back(a.tool);
    next[name] = std::move(a.encoded);
  }
  std::vector<mcp::Server*> servers = {server_.get()};
  // Mirrors can take the same difference as the main server because each one joined with a copy
  // made under this lock.
  servers.insert(servers.end(), fc.mirrors.begin(), fc.mirrors.end());
  for (mcp::Server* s : servers) {
    if (!removed.empty()) s->DeleteTools(removed);
    if (!additions.empty()) s->AddTools(additions);
  }
  fc.registered = std::move(next);
  Logf("[gateway] first-class tools synced: {} listed ({} added/updated, {} removed)",
       fc.registered.size(), additions.size(), removed.size());
}

// Collects the tools of the non-remote providers, filters them by policy, then builds a definition
// and handler for each survivor. A problem with one provider or tool is logged and skipped, and
// that tool is then simply not listed directly.
std::vector<FirstClassCandidate> Gateway::localFirstClassCandidates(const base::Context& ctx) {
  const RoadConfig& c = road_->config();
  std::set<std::pair<std::string, std::string>> priority;
  // Priority tools are left out of this listing. The check below uses the module slug and not the
  // provider's own slug, so it still matches when the two differ.
  for (const PriorityToolEntry& e : PriorityTools()) priority.insert({e.Slug, e.ToolName});

  struct Local {
    std::shared_ptr<provider::ToolProvider> p;
    mcp::Tool tool;
  };
  // Policy filtering works on slug and name pairs, so the provider and the full definition wait
  // here under the same pair until the filter is done.
  std::map<std::pair<std::string, std::string>, Local> locals;
  std::vector<ToolCandidate> listed;
  for (const auto& p : c.mgr->List()) {
    if (p->AsRemoteProxy() != nullptr) continue;
    const std::string slug = p->Slug();
    const provider::ProviderStatus status = p->Status();
    // A provider that is not running is skipped, except a synced installation, which is listed
    // whatever its state.
    if (p->AsSyncedInstallation() == nullptr && status.State != provider::kStateRunning) {
      Logf("[gateway] first-class tools: provider {} not running (state={}), skipping", Quote(slug),
           status.State);
      continue;
    }
    auto tools = p->ListTools(ctx);
    // Unlike a failed router listing, this keeps nothing from before: the provider yields no
    // candidates, so its registered tools are removed by this sync.
    if (!tools) {
      Logf("[gateway] first-class tools: cannot list {}, skipping: {}", Quote(slug),
           tools.error().Message());
      continue;
    }
    const std::string module = provider::ModuleSlugOf(*p);
    for (mcp::Tool& t : *tools) {
      if (priority.contains({module, t.name})) continue;
      listed.push_back(ToolCandidate{.server_slug = slug, .tool_name = t.name});
      // Copied first because the next statement moves t, and the right-hand side of an assignment
      // is evaluated before the key on the left.
      std::string name = t.name;
      locals[{slug, std::move(name)}] = Local{.p = p, .tool = std::move(t)};
    }
  }
  if (c.checker) {
    listed = FilterByPolicy(ctx, *c.mgr, c.checker.get(), std::move(listed));
  } else {
    // With no checker to ask, only servers that SkipLocalPolicy exempts from local policy stay
    // listed.
    std::erase_if(listed,
                  [&](const ToolCandidate& t) { return !SkipLocalPolicy(*c.mgr, t.server_slug); });
  }
  std::vector<FirstClassCandidate> out;
  Gateway* self = this;
  for (const ToolCandidate& t : listed) {
    const std::string name = t.server_slug + std::string(kFirstClassSeparator) + t.tool_name;
    if (!IsValidMCPToolName(name)) {
      Logf(
          "[gateway] first-class tools: {} is not a valid MCP tool name; {}/{} stays reachable "
          "via execute_tool",
          Quote(name), t.server_slug, t.tool_name);
      continue;
    }
    // at() throws if the pair is missing, so this relies on the filter returning only pairs it was
    // given.
    const Local& local = locals.at({t.server_slug, t.tool_name});
    auto def = FirstClassLocalDefinition(name, local.tool);
    if (!def) {
      Logf("[gateway] first-class tools: {}/{} stays reachable via execute_tool: {}", t.server_slug,
           t.tool_name, def.error().Message());
      continue;
    }
    // One group per server, so a server's tools are admitted or left out together. The "local:"
    // prefix keeps it apart from a remote group with the same name.
    out.push_back(FirstClassCandidate{
        .group = "local:" + t.server_slug,
        .tool = std::move(*def),
        .handler = [self, slug = t.server_slug, tool = t.tool_name, name, p = local.p](
                       const base::Context& cctx, const mcp::CallToolRequest& req) {
          // The captured shared pointer keeps the provider alive for as long as the tool stays
          // registered.
          return self->handlePriorityTool(cctx, slug, tool, name, req, p);
        }});
  }
  return out;
}

std::vector<FirstClassCandidate> Gateway::remoteFirstClassCandidates(
    RemoteProxyProvider* remote, const std::vector<mcp::Tool>& tools) {
  std::vector<FirstClassCandidate> out;
  if (remote == nullptr) return out;
  Gateway* self = this;
  for (const mcp::Tool& t : tools) {
    if (!remote->ProjectedToolAvailable(t)) continue;
    if (!IsValidMCPToolName(t.name)) {
      Logf("[gateway] first-class tools: projected tool {} is not a valid MCP tool name, skipping",
           Quote(t.name));
      continue;
    }
    // Works on a copy because the listing is reused when a later router call fails, and it should
    // stay as the router sent it.
    mcp::Tool copy = t;
    // A missing or non-object meta is replaced by an empty object so that the gateway's marker can
    // be set; existing keys are kept.
    Json meta = t.meta && t.meta->is_object() ? *t.meta : Json::object();
    meta[std::string(kGatewayRemoteMetaKey)] = true;
    copy.meta = std::move(meta);
    // The part before the first separator names the group, so tools of one server behind the
    // router are admitted together. A name without a separator forms a group of its own.
    const size_t sep = t.name.find(kFirstClassSeparator);
    out.push_back(FirstClassCandidate{
        .group = "remote:" + (sep == std::string::npos ? t.name : t.name.substr(0, sep)),
        .tool = std::move(copy),
        .handler = [self, name = t.name](const base::Context& ctx,
                                         const mcp::CallToolRequest& req) {
          return self->handleProjectedTool(ctx, name, req);
        }});
  }
  return out;
}

// Returns true if a sync was scheduled, false if the feature is off or the last request is too
// recent. It does not wait for the sync or report how it went.
bool Gateway::RequestFirstClassResync(const std::string& reason) {
  if (!first_class_) return false;
  FirstClassState& fc = *fc_;
  {
    const base::Clock& clock = first_class_clock_ ? *first_class_clock_ : base::SystemClock();
    // A separate lock, so a caller is not held up by a running sync, which keeps mu through its
    // listings.
    std::lock_guard lock(fc.resync_mu);
    const base::WallTime now = clock.Now();
    // Requests exactly one spacing apart both pass. The time is stored before the sync runs, so a
    // burst of callers starts one sync, and a failed sync does not shorten the wait.
    if (fc.last_resync && now - *fc.last_resync < kFirstClassResyncSpacing) return false;
    fc.last_resync = now;
  }
  Logf("[gateway] first-class tools: re-sync requested ({})", reason);
  fc.tasks.Spawn([this] {
    base::ScopedContext sc(base::WithTimeout(fc_->ctx, kFirstClassResyncDeadline));
    SyncFirstClassTools(sc.ctx());
  });
  return true;
}

// Takes the copy and records the mirror under the lock that syncs hold, so no sync falls between
// the two and leaves the mirror a step behind. The copy callback must not start a sync itself,
// since that needs the same lock.
std::vector<mcp::ServerTool> Gateway::MirrorFirstClassTo(
    mcp::Server* mirror, const std::function<std::vector<mcp::ServerTool>()>& copy) {
  FirstClassState& fc = *fc_;
  std::lock_guard lock(fc.mu);
  std::vector<mcp::ServerTool> copied = copy();
  // The main server is excluded because each sync already updates it. The pointer is not owned, so
  // the mirror must live for as long as syncs can run.
  if (first_class_ && mirror != nullptr && mirror != server_.get()) fc.mirrors.push_back(mirror);
  return copied;
}

// Forwards a call to the router under the listed name. Failures come back as tool error results,
// not as protocol errors, so the calling agent can read the advice in them.
base::Result<mcp::CallToolResult> Gateway::handleProjectedTool(const base::Context& ctx,
                                                               const std::string& name,
                                                               const mcp::CallToolRequest& req) {
  std::shared_ptr<provider::ToolProvider> p = FirstRemote(*road_->config().mgr);
  if (!p) {
    return mcp::ErrorResult(fmt::format(
        "tool {} is unavailable: the remote tool-router connection is gone; restart the gateway",
        Quote(name)));
  }
  const Json args = req.arguments.is_object() ? req.arguments : Json();
  base::Result<mcp::CallToolResult> answer = p->AsRemoteProxy()->CallProjectedTool(ctx, name, args);
  // Tested before the general failure check, because a failed call can also mean an unknown tool,
  // and that case needs the resync and the hint.
  if (IsUnknownToolAnswer(answer)) {
    RequestFirstClassResync("tool-router does not know " + name);
    // Splits the name for the execute_tool hint. Without a separator the whole name is offered as
    // the slug and the tool is left empty.
    const size_t sep = name.find(kFirstClassSeparator);
    const std::string server = sep == std::string::npos ? name : name.substr(0, sep);
    const std::string tool =
        sep == std::string::npos ? "" : name.substr(sep + kFirstClassSeparator.size());
    return mcp::ErrorResult(fmt::format(
        "tool {} is no longer on the tool-router's direct surface (the tool list is being "
        "refreshed). Call search_tools to find it, then execute_tool (e.g. slug={}, tool={}).",
        Quote(name), Quote(server), Quote(tool)));
  }
  if (!answer) {
    return mcp::ErrorResult(
        fmt::format("tool {} failed: {}", Quote(name), answer.error().Message()));
  }
  return answer;
}

base::Result<mcp::CallToolResult> Gateway::handleConfirmWriteOperation(
    const base::Context& ctx, const mcp::CallToolRequest& req) {
  std::shared_ptr<provider::ToolProvider> p = FirstRemote(*road_->config().mgr);
  if (!p) {
    return mcp::ErrorResult(
        "no remote tool-router connection; confirm_write_operation only confirms server__tool "
        "writes");
  }
  // Arguments that are not an object become an empty one, so it is left to the remote side to
  // answer for missing fields.
  const Json args = req.arguments.is_object() ? req.arguments : Json::object();
  auto r = p->AsRemoteProxy()->ForwardConfirmWriteOperation(ctx, args);
  if (!r) return mcp::ErrorResult("confirm_write_operation failed: " + r.error().Message());
  return r;
}

}  // namespace kestrova::gateway
