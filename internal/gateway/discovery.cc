// The discovery meta-tools: list_servers, list_tools, help, reconnect_server,
// search_tools and describe_tools. Every answer is one text item; a refusal
// sets the error flag; none is a protocol error.
#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/cache/config.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/help_texts.h"
#include "internal/gateway/visibility.h"
#include "internal/policy/client.h"
#include "internal/provider/remote/remote_proxy.h"
#include "lib/base/log.h"
#include "lib/base/quote.h"
#include "lib/json/json.h"

namespace kestrova::gateway {
namespace {

namespace json = ::kestrova::lib::json;
using base::Logf;
using base::Quote;
using provider::remote::RemoteProxyProvider;

// A member that counts only when it is a non-empty text.
std::string TextMember(const Json& obj, const char* key) {
  // Absent, null, non-text and empty members all come back as "", so callers need a single empty()
  // test.
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Blank input returns before the second search, so e is found and is at least b. For "  a b " b is
// 2 and e is 4, which gives the three characters "a b".
std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// The pointer is borrowed: it doesn't keep the provider alive. Null means that no provider in the
// list is a remote proxy.
RemoteProxyProvider* FirstRemote(const std::vector<std::shared_ptr<provider::ToolProvider>>& ps) {
  for (const auto& p : ps) {
    if (RemoteProxyProvider* r = p->AsRemoteProxy()) return r;
  }
  return nullptr;
}

std::vector<std::string> Names(const std::vector<mcp::Tool>& tools) {
  std::vector<std::string> names;
  names.reserve(tools.size());
  for (const auto& t : tools) names.push_back(t.name);
  return names;
}

// The schema as the tool carries it: its raw text when it has one.
Json InputSchemaOf(const mcp::Tool& t) {
  // Raw text that doesn't parse isn't an error here; it falls through to the structured schema
  // below.
  if (!t.raw_input_schema.empty()) {
    if (auto parsed = mcp::ParseJson(t.raw_input_schema); parsed) return std::move(*parsed);
  }
  return mcp::ToJson(t)["inputSchema"];
}

base::Result<std::string> Encode(const json::Value& v) { return json::Marshal(v); }

// --- describe_tools arguments -----------------------------------------------

std::string JsonKind(const Json& v) {
  // The article is part of the answer because callers place it straight after "got". The last line
  // covers the kinds that have no wording of their own.
  if (v.is_null()) return "null";
  if (v.is_number()) return "a number";
  if (v.is_object()) return "an object";
  if (v.is_boolean()) return "a boolean";
  if (v.is_array()) return "an array";
  if (v.is_string()) return "a string";
  return v.type_name();
}

// The keys are in order of preference, and a blank or non-string value is passed over rather than
// ending the search: {"slug": " ", "server_id": "k8s"} gives "k8s". The text comes back trimmed.
std::string FirstString(const Json& obj, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = obj.find(k);
    if (it == obj.end() || !it->is_string()) continue;
    std::string t = Trim(it->get<std::string>());
    if (!t.empty()) return t;
  }
  return "";
}

// Needs an object, since key() throws for other JSON kinds. Sorting keeps the message the same
// whatever order the members came in.
std::string ObjectKeys(const Json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  if (keys.empty()) return "none";
  std::sort(keys.begin(), keys.end());
  std::string out;
  for (const auto& k : keys) {
    if (!out.empty()) out += ", ";
    out += Quote(k);
  }
  return out;
}

base::Result<ToolRequest> ItemFromObject(const Json& obj) {
  ToolRequest r{.Slug = FirstString(obj, {"slug", "server_slug", "server_id"}),
                .Tool = FirstString(obj, {"tool", "tool_name"})};
  if (!r.Slug.empty() && !r.Tool.empty()) return r;
  // Names just the members that are lacking. {"tool": "x"} reports slug as missing and lists tool
  // among the keys it got; an object with neither reports both, joined by "and".
  std::string missing;
  if (r.Slug.empty()) missing = Quote("slug");
  if (r.Tool.empty()) missing += (missing.empty() ? "" : " and ") + Quote("tool");
  return base::Fail(fmt::format("object is missing a non-empty string {} (got keys {})", missing,
                                ObjectKeys(obj)));
}

// Accepts three shapes: an object, a text that holds a JSON object, and a short "server/tool" or
// "server.tool" text. The error texts quote the untrimmed input, so the caller sees exactly what
// was sent.
base::Result<ToolRequest> ParseDescribeToolsItem(const Json& item) {
  if (item.is_object()) return ItemFromObject(item);
  if (!item.is_string()) {
    return base::Fail(
        fmt::format("got {}; expected an object with \"slug\" and \"tool\"", JsonKind(item)));
  }
  const std::string& raw = item.get_ref<const std::string&>();
  const std::string text = Trim(raw);
  // A leading brace commits the text to being JSON. If it doesn't parse, it is refused here and
  // not tried as the short form, where a slash or dot inside it could be taken for the separator.
  if (text.starts_with("{")) {
    auto obj = mcp::ParseJson(text);
    if (!obj || !obj->is_object()) {
      return base::Fail(
          fmt::format("got a string that is not a valid JSON object: {}", Quote(raw)));
    }
    return ItemFromObject(*obj);
  }
  // The first separator splits, and later ones stay in the tool name: "a.b/c" gives slug "a" and
  // tool "b/c". A separator at either end is refused, so neither half is empty. An empty text
  // stops at the npos test, before size() - 1 could wrap around.
  const size_t sep = text.find_first_of("/.");
  if (sep == std::string::npos || sep == 0 || sep == text.size() - 1) {
    return base::Fail(fmt::format(
        "got the string {}; expected an object with \"slug\" and \"tool\"", Quote(raw)));
  }
  return ToolRequest{.Slug = text.substr(0, sep), .Tool = text.substr(sep + 1)};
}

// Also takes an array that was sent as a JSON text, decoding it once: "[]" and [] both give an
// empty list, as does null. A text that decodes to another text is still refused. The pointer
// selects the argument or its decoded form without copying the argument.
base::Result<std::vector<ToolRequest>> ParseDescribeToolsArg(const Json& arg) {
  const Json* value = &arg;
  Json decoded;
  if (arg.is_string()) {
    auto parsed = mcp::ParseJson(arg.get_ref<const std::string&>());
    if (!parsed) return base::Fail("tools must be an array, got a string");
    decoded = std::move(*parsed);
    value = &decoded;
  }
  std::vector<ToolRequest> out;
  if (value->is_null()) return out;
  if (!value->is_array()) {
    return base::Fail(fmt::format("tools must be an array, got {}", JsonKind(*value)));
  }
  for (size_t i = 0; i < value->size(); ++i) {
    auto r = ParseDescribeToolsItem((*value)[i]);
    // One bad item fails the whole list, so no partial list reaches the handler. The index counts
    // from zero: a bad second item is reported as tools[1].
    if (!r) return base::Fail(fmt::format("tools[{}]: {}", i, r.error().Message()));
    out.push_back(std::move(*r));
  }
  return out;
}

// Doubled braces in the format string print as single ones. The example goes in as an argument, so
// its braces stay as they are.
std::string DescribeToolsArgError(std::string_view message) {
  return fmt::format(
      "invalid tools parameter: {}. Expected an array of {{\"slug\", \"tool\"}} objects, e.g. {}",
      message, R"({"tools": [{"slug": "kubernetes", "tool": "list_pods"}]})");
}

// Successes and failures share this shape. A failure puts its reason in the description and leaves
// the schema null, so the caller can pair each answer with its slug and tool.
json::OrderedValue Description(const std::string& slug, const std::string& tool,
                               const std::string& description, Json schema = nullptr) {
  return json::OrderedValue{{"slug", slug},
                            {"tool", tool},
                            {"description", description},
                            {"input_schema", std::move(schema)}};
}

// Falls back on the tools the provider lists for this upstream, matched by exact name. The prefix
// warns the reader that the schema may be old; nullopt leaves the caller to report the live
// failure.
std::optional<json::OrderedValue> CachedRemoteToolDescription(const base::Context& ctx,
                                                              RemoteProxyProvider& remote,
                                                              const std::string& upstream,
                                                              const std::string& tool) {
  for (const mcp::Tool& t : remote.ToolsForUpstream(ctx, upstream)) {
    if (t.name != tool) continue;
    return Description(upstream, t.name,
                       "[cached schema — live lookup unavailable, may be stale] " + t.description,
                       InputSchemaOf(t));
  }
  return std::nullopt;
}

json::OrderedValue DescribeRemoteTool(const base::Context& ctx, RemoteProxyProvider& remote,
                                      const std::string& slug, const std::string& tool) {
  std::string upstream = slug;
  // The aggregator's own slug isn't a server, so the real one is looked up from the tool name.
  // From here on the lookup and most answers use the mapped slug, which shows the caller where the
  // tool lives.
  if (slug == provider::remote::kRemoteProxySlug) {
    auto [mapped, found] = remote.UpstreamSlugForTool(tool);
    if (!found) {
      return Description(
          slug, tool,
          fmt::format("tool {} not found on server {} — {} is the remote aggregator, not a "
                      "server; call search_tools to find the tool's real server slug",
                      Quote(tool), Quote(slug), Quote(slug)));
    }
    upstream = mapped;
  }
  auto described = remote.DescribeTools(ctx, {{.ServerID = upstream, .ToolName = tool}});
  if (described) {
    // A successful reply can still lack the tool, so the name is compared before an entry is used.
    // With no match the answer is "not found", without trying the cached list.
    for (const auto& d : *described) {
      if (d.ToolName == tool)
        return Description(upstream, d.ToolName, d.Description, d.InputSchema);
    }
    return Description(upstream, tool,
                       fmt::format("tool {} not found on server {}", Quote(tool), Quote(upstream)));
  }
  const base::Error& err = described.error();
  // A router error with an empty Code is treated as the router's answer that the tool isn't there,
  // so the cache isn't consulted. Errors with a code, or of another type, count as a failed lookup
  // and go on to the cached schema.
  if (const auto* tre = err.As<provider::remote::ToolRouterError>(); tre && tre->Code.empty()) {
    return Description(upstream, tool,
                       fmt::format("tool {} not found on server {}: {}", Quote(tool),
                                   Quote(upstream), tre->Detail));
  }
  if (auto cached = CachedRemoteToolDescription(ctx, remote, upstream, tool)) {
    Logf("[gateway] tool-router describe failed for {}/{} (serving cached schema): {}", upstream,
         tool, err.Message());
    return std::move(*cached);
  }
  return Description(slug, tool, "tool-router describe failed: " + err.Message());
}

}  // namespace

// --- list_servers, list_tools, help, reconnect_server ------------------------

base::Result<mcp::CallToolResult> Gateway::handleListServers(const base::Context& ctx,
                                                             const mcp::CallToolRequest&) {
  const RoadConfig& c = road_->config();
  json::Value list = json::Value::array();
  for (const auto& p : c.mgr->List()) {
    // A remote provider stands for many servers and adds one entry for each; any other provider
    // adds a single entry. The continue at the end of this branch keeps the remote out of the
    // single-entry code.
    if (RemoteProxyProvider* remote = p->AsRemoteProxy()) {
      auto servers = remote->ListRemoteServers(ctx);
      if (servers) {
        // Asked for only after a live listing succeeds; the cached fallback below has refreshed
        // nothing.
        RequestFirstClassResync("list_servers refreshed the connected-server cache");
        for (const Json& s : *servers) {
          const std::string id = TextMember(s, "server_id");
          if (id.empty()) {
            Logf("[gateway] ignoring tool-router server without server_id: {}", s.dump());
            continue;
          }
          // The router may report servers that this provider has no slug for; they are left out of
          // the list.
          if (!remote->HasServerSlug(id)) continue;
          json::Value entry = s;
          // Values the router sent are kept, and only absent ones are filled in. An entry that has
          // a tool_count of 4 keeps it, whatever the local list holds.
          if (!entry.contains("slug")) entry["slug"] = id;
          if (!entry.contains("tool_count"))
            entry["tool_count"] = remote->ToolsForUpstream(ctx, id).size();
          list.push_back(std::move(entry));
        }
      } else {
        Logf(
            "[gateway] tool-router list_servers failed (falling back to cached remote catalog): {}",
            servers.error().Message());
        // The fallback has no state for each server, so every upstream gets the state of the
        // provider as a whole.
        const std::string state = remote->Status().State;
        for (const cache::ServerDef& up : remote->Upstreams()) {
          list.push_back({{"slug", up.Slug},
                          {"status", state},
                          {"tool_count", remote->ToolsForUpstream(ctx, up.Slug).size()}});
        }
      }
      continue;
    }
    const provider::ProviderStatus status = p->Status();
    const std::string slug = p->Slug();
    // The count starts at zero and stays there if the tools can't be listed, so such a server
    // still appears.
    json::Value entry = {{"slug", slug}, {"status", status.State}, {"tool_count", 0}};
    if (auto tools = p->ListTools(ctx); tools) {
      entry["tool_count"] = tools->size();
      if (c.checker && !SkipLocalPolicy(*c.mgr, slug)) {
        auto allowed = c.checker->AllowedTools(ctx, slug, Names(*tools));
        if (allowed) {
          // Counts the tools that policy allows, not those that exist: {a: true, b: false, c:
          // true} gives 2.
          entry["tool_count"] = std::count_if(allowed->begin(), allowed->end(),
                                              [](const auto& kv) { return kv.second; });
        } else {
          // A failed check overrides the full count set above, so unchecked tools aren't
          // advertised. Only an unregistered server also gets a status and a reason.
          entry["tool_count"] = 0;
          if (allowed.error().Is(policy::ErrServerNotRegistered)) {
            entry["policy_status"] = ServerPolicyStatus(allowed.error());
            entry["reason"] = ServerUnavailableReason(allowed.error(), slug);
          }
        }
      }
    }
    if (!status.Error.empty()) entry["error"] = status.Error;
    list.push_back(std::move(entry));
  }
  auto text = Encode(list);
  if (!text) return mcp::ErrorResult("failed to marshal server list: " + text.error().Message());
  return mcp::TextResult(std::move(*text));
}

base::Result<mcp::CallToolResult> Gateway::handleListTools(const base::Context& ctx,
                                                           const mcp::CallToolRequest& req) {
  const RoadConfig& c = road_->config();
  const std::string slug = TextMember(req.arguments, "server");
  if (slug.empty()) return mcp::ErrorResult("server parameter is required");
  std::shared_ptr<provider::ToolProvider> p = c.mgr->Resolve(slug);
  if (!p) return mcp::ErrorResult(fmt::format("server {} not found", Quote(slug)));
  std::vector<mcp::Tool> tools;
  if (RemoteProxyProvider* remote = p->AsRemoteProxy()) {
    tools = remote->ToolsForUpstream(ctx, slug);
  } else {
    auto listed = p->ListTools(ctx);
    if (!listed) {
      return mcp::ErrorResult(
          fmt::format("list tools for {}: {}", Quote(slug), listed.error().Message()));
    }
    tools = std::move(*listed);
  }
  if (c.checker && !SkipLocalPolicy(*c.mgr, slug)) {
    auto allowed = c.checker->AllowedTools(ctx, slug, Names(tools));
    // This case is told apart first because the caller gets the reason as an error. Other check
    // failures, handled next, give a successful but empty list and leave their cause in the log.
    if (!allowed && allowed.error().Is(policy::ErrServerNotRegistered)) {
      Logf("[gateway] list_tools: {}: slug={}: {}", UnavailableLogLabel(allowed.error()), slug,
           allowed.error().Message());
      return mcp::ErrorResult(ServerUnavailableReason(allowed.error(), slug));
    }
    if (!allowed) {
      Logf("[gateway] policy check error for list_tools slug={}: {} — failing closed", slug,
           allowed.error().Message());
      tools.clear();
    } else {
      std::erase_if(tools, [&](const mcp::Tool& t) {
        // A tool the checker left out of its answer is dropped just like one marked false; only an
        // explicit true keeps it.
        auto it = allowed->find(t.name);
        return it == allowed->end() || !it->second;
      });
    }
  }
  json::OrderedValue list = json::OrderedValue::array();
  for (const mcp::Tool& t : tools) {
    list.push_back({{"name", t.name}, {"description", t.description}});
  }
  auto text = json::Marshal(list);
  if (!text) return mcp::ErrorResult("marshal tools: " + text.error().Message());
  return mcp::TextResult(std::move(*text));
}

base::Result<mcp::CallToolResult> Gateway::handleHelp(const base::Context&,
                                                      const mcp::CallToolRequest& req) {
  std::string topic;
  // The lookup runs before the is_object() test, which is fine because find() returns end() on a
  // JSON value that isn't an object. Missing or non-text topics reach HelpText as "".
  if (auto it = req.arguments.find("topic");
      req.arguments.is_object() && it != req.arguments.end() && it->is_string()) {
    topic = it->get<std::string>();
  }
  return mcp::TextResult(std::string(HelpText(topic)));
}

base::Result<mcp::CallToolResult> Gateway::handleReconnectServer(const base::Context& ctx,
                                                                 const mcp::CallToolRequest&) {
  RemoteProxyProvider* remote = FirstRemote(road_->config().mgr->All());
  if (remote == nullptr) {
    return mcp::ErrorResult("no remote proxy provider configured — nothing to reconnect");
  }
  if (auto st = remote->Reconnect(ctx); !st) {
    Logf("[gateway] reconnect failed: {}", st.error().Message());
    return mcp::ErrorResult("reconnect failed: " + st.error().Message());
  }
  Logf("[gateway] reconnected to platform tool-router");
  // Runs only after the reconnect has succeeded, and before the answer is built, so the sync works
  // with the new connection.
  SyncFirstClassTools(ctx);
  json::OrderedValue answer = {
      {"message",
       "Reconnected to platform tool-router. Subsequent tool calls will use a fresh "
       "session."},
      {"ok", true}};
  ASSIGN_OR_RETURN(std::string text, json::Marshal(answer));
  return mcp::TextResult(std::move(text));
}

// --- search_tools ------------------------------------------------------------

std::vector<ToolCandidate> Gateway::searchTools(const base::Context& ctx, const std::string& query,
                                                int64_t limit, bool skip_remote_catalogue) {
  // Gathers the tools of every listed provider, gets an index for them and searches it, with the
  // policy filter applied to the hits. The gathered list isn't filtered itself, so the index
  // doesn't depend on what policy allows at the moment.
  const RoadConfig& c = road_->config();
  std::vector<SearchableTool> tools;
  for (const auto& p : c.mgr->List()) {
    if (RemoteProxyProvider* remote = p->AsRemoteProxy()) {
      // Set when the router has already answered this query live; adding its catalogue too would
      // bring the same tools in twice.
      if (skip_remote_catalogue) continue;
      for (const cache::ServerDef& up : remote->Upstreams()) {
        for (mcp::Tool& t : remote->ToolsForUpstream(ctx, up.Slug)) {
          tools.push_back({.server_slug = up.Slug,
                           .server_name = up.Name.empty() ? up.Slug : up.Name,
                           .tool_name = std::move(t.name),
                           .description = std::move(t.description),
                           .source = ToolSource::kRemoteCatalogue});
        }
      }
      continue;
    }
    const std::string slug = p->Slug();
    const std::string name = provider::DisplayName(*p);
    // A built-in module's list is shared and read-only: read it in place
    // rather than copy every schema for two strings a tool.
    if (std::shared_ptr<const std::vector<mcp::Tool>> shared = p->SharedTools()) {
      for (const mcp::Tool& t : *shared) {
        tools.push_back({.server_slug = slug,
                         .server_name = name,
                         .tool_name = t.name,
                         .description = t.description});
      }
      continue;
    }
    auto listed = p->ListTools(ctx);
    // One provider that can't list its tools is left out, and the search goes on over the others.
    if (!listed) continue;
    for (mcp::Tool& t : *listed) {
      tools.push_back({.server_slug = slug,
                       .server_name = name,
                       .tool_name = std::move(t.name),
                       .description = std::move(t.description)});
    }
  }
  // Holding the shared pointer keeps this index alive until the search below is done.
  std::shared_ptr<const SearchIndex> index = search_index_.Current(tools);
  SearchOptions options{.limit = limit, .skip_remote_catalogue = skip_remote_catalogue};
  if (c.checker) {
    // The filter captures ctx and c by reference, so it must not be kept beyond this call. Without
    // a checker it stays unset and hits aren't filtered by policy.
    options.filter = [&](std::vector<ToolCandidate> hits) {
      return FilterByPolicy(ctx, *c.mgr, c.checker.get(), std::move(hits));
    };
  }
  return index->Search(query, options);
}

base::Result<mcp::CallToolResult> Gateway::handleSearchTools(const base::Context& ctx,
                                                             const mcp::CallToolRequest& req) {
  // Tries the router's live search first, then the local index, and merges the two sets under the
  // one limit.
  auto query = ReadSearchQuery(req.arguments);
  if (!query) return mcp::ErrorResult(query.error().Message());
  const int64_t limit = ReadSearchLimit(req.arguments);
  std::vector<ToolCandidate> remote_hits;
  bool skip = false;
  if (RemoteProxyProvider* remote = FirstRemote(road_->config().mgr->List())) {
    // The cap makes the narrowing to int lossless: a limit of 5000000000 is sent as 1073741824.
    // The merge below still uses the uncapped value.
    auto found =
        remote->SearchTools(ctx, *query, static_cast<int>(std::min<int64_t>(limit, 1 << 30)));
    if (!found) {
      base::LogLine(ToolRouterSearchFailedLine(found.error()));
    } else {
      // Any successful reply counts, even one with no hits. After a failure skip stays false, so
      // the local search covers the cached remote catalogue instead.
      skip = true;
      for (auto& h : *found) {
        // The slug is tested before the fields are moved out of h. Hits on servers this provider
        // doesn't have are dropped.
        if (!remote->HasServerSlug(h.ServerID)) continue;
        remote_hits.push_back({.server_slug = std::move(h.ServerID),
                               .server_name = std::move(h.ServerName),
                               .tool_name = std::move(h.ToolName),
                               .description = std::move(h.Description)});
      }
    }
  }
  std::vector<ToolCandidate> local = searchTools(ctx, *query, limit, skip);
  auto text = EncodeToolCandidates(MergeSearchHits(remote_hits, local, limit));
  if (!text) return mcp::ErrorResult(MarshalResultsFailedText(text.error()));
  return mcp::TextResult(std::move(*text));
}

// --- describe_tools ----------------------------------------------------------

base::Result<mcp::CallToolResult> Gateway::handleDescribeTools(const base::Context& ctx,
                                                               const mcp::CallToolRequest& req) {
  const RoadConfig& c = road_->config();
  // The contains() test must come first: on a const JSON object, operator[] with an absent key is
  // undefined.
  if (!req.arguments.is_object() || !req.arguments.contains("tools")) {
    return mcp::ErrorResult("tools parameter is required");
  }
  auto requests = ParseDescribeToolsArg(req.arguments["tools"]);
  // Only a malformed argument fails the whole request. From here on each requested tool gets
  // exactly one entry, in request order, and a problem with one doesn't stop the rest.
  if (!requests) return mcp::ErrorResult(DescribeToolsArgError(requests.error().Message()));
  json::OrderedValue entries = json::OrderedValue::array();
  for (const ToolRequest& r : *requests) {
    std::shared_ptr<provider::ToolProvider> p = c.mgr->Resolve(r.Slug);
    if (!p) {
      entries.push_back(
          Description(r.Slug, r.Tool, fmt::format("server {} not found", Quote(r.Slug))));
      continue;
    }
    if (RemoteProxyProvider* remote = p->AsRemoteProxy()) {
      // Remote tools are described by the router, so they skip the local listing and policy check
      // below.
      entries.push_back(DescribeRemoteTool(ctx, *remote, r.Slug, r.Tool));
      continue;
    }
    auto tools = p->ListTools(ctx);
    if (!tools) {
      entries.push_back(
          Description(r.Slug, r.Tool, "error listing tools: " + tools.error().Message()));
      continue;
    }
    auto it = std::find_if(tools->begin(), tools->end(),
                           [&](const mcp::Tool& t) { return t.name == r.Tool; });
    // Existence is settled before policy, so an unknown tool is reported as not found without
    // asking the checker.
    if (it == tools->end()) {
      entries.push_back(
          Description(r.Slug, r.Tool,
                      fmt::format("tool {} not found on server {}", Quote(r.Tool), Quote(r.Slug))));
      continue;
    }
    if (c.checker && !SkipLocalPolicy(*c.mgr, r.Slug)) {
      auto allowed = c.checker->AllowedTools(ctx, r.Slug, {r.Tool});
      // Fails closed: a check error, an absent name and an explicit false all deny. The order
      // matters, since at() throws for an absent name and allowed may hold an error.
      const bool ok = allowed && allowed->contains(r.Tool) && allowed->at(r.Tool);
      if (!ok) {
        entries.push_back(
            Description(r.Slug, r.Tool,
                        !allowed && allowed.error().Is(policy::ErrServerNotRegistered)
                            ? DeniedServerUnavailableError(allowed.error(), r.Tool, r.Slug)
                            : fmt::format("tool {} on server {} is denied by policy", Quote(r.Tool),
                                          Quote(r.Slug))));
        continue;
      }
    }
    entries.push_back(Description(r.Slug, it->name, it->description, InputSchemaOf(*it)));
  }
  auto text = json::Marshal(entries);
  if (!text) return mcp::ErrorResult("failed to marshal descriptions: " + text.error().Message());
  return mcp::TextResult(std::move(*text));
}

}  // namespace kestrova::gateway
