/*
 * Runs a reverse proxy on loopback that lets an agent reach the governed gateway with a token made
 * for this broker, while the real credentials are added on the way out. Start wires the HTTP
 * client, the usage capture and the effort clamp into one transport, and listens only when all of
 * it is set. Serve then takes a request through admission, the optional Codex policy, the
 * credential lookups and the header changes, and streams the answer back. Close, the destructor
 * and StopServing can each end the server and share one mutex for it; ServeWatch turns an
 * unplanned end into a cancelled context.
 */
#include "internal/broker/broker.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/broker/effort_clamp.h"
#include "internal/gatewaycred/gatewaycred.h"
#include "internal/provider/tasks.h"
#include "internal/proxyreport/proxyreport.h"
#include "internal/usagecapture/usagecapture.h"
#include "lib/base/hex.h"
#include "lib/base/quote.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"
#include "lib/json/raw.h"
#include "lib/net/reverse_proxy.h"

namespace kestrova::broker {

namespace json = ::kestrova::lib::json;

namespace {

using lib::net::ConnectionNamedHeaders;
using lib::net::IsHopByHopHeader;
using lib::net::JoinURLPath;
using lib::net::ParseProxyTarget;
using lib::net::PlainTextResponse;
using lib::net::ProxyTarget;
using lib::net::RemoveHeader;
using lib::net::SetHeader;

using lib::base::Fail;
using lib::base::Ok;
using lib::net::Header;
using lib::net::ResponseWriter;
using lib::net::ServerRequest;

// Returns a view into the caller's text and copies nothing, so that text must outlive the result.
// Blank input gives an empty view.
std::string_view Trim(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Passing a negative char to tolower is undefined, so bytes above 127 are made unsigned
           // first.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The error events of the two stream shapes for an upstream that failed
// after its answer had begun.
constexpr std::string_view kClaudeStreamCut =
    "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"api_error\",\"message\":"
    "\"kestrova: the gateway's answer was cut off; send your message again\"}}\n\n";
// This shape has code and message beside the type, where the Claude one nests them in an "error"
// object. The blank line at the end closes the event; without it a stream reader would not deliver
// it.
constexpr std::string_view kCodexStreamCut =
    "event: error\ndata: {\"type\":\"error\",\"code\":\"upstream_error\",\"message\":"
    "\"kestrova: the gateway's answer was cut off; send your message again\",\"param\":null}\n\n";

bool Contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

}  // namespace

// ---- clientBearerSet --------------------------------------------------------

void ClientBearerSet::Add(std::string_view token) {
  std::string_view t = Trim(token);
  // Blank tokens are dropped here, so the set holds no empty member that an empty header could
  // match.
  if (t.empty()) return;
  std::unique_lock lock(mu_);
  bearers_.emplace(t);
}

// Takes the lock shared, so requests can check at the same time and wait only for an Add. The
// token is compared as given, while Add trims what it stores.
bool ClientBearerSet::Contains(std::string_view token) const {
  if (token.empty()) return false;
  std::shared_lock lock(mu_);
  bool found = false;
  for (const std::string& b : bearers_) {
    // No early exit: the scan takes as long whether or where a member matches.
    found |= lib::crypto::ConstantTimeEqual(b, token);
  }
  return found;
}

// ---- request checks ---------------------------------------------------------

std::string AuthErrorBody(std::string_view message) {
  json::OrderedValue err = {
      {"error", {{"message", std::string(message)}, {"type", "authentication_error"}}},
      {"type", "error"}};
  return lib::json::Write(err, {.escape_html = false}).value_or("{}");
}

lib::net::Response UpstreamAuthError(std::string_view message) {
  return {.status = 401,
          .headers = {{"Content-Type", "application/json"}},
          .body = AuthErrorBody(message) + "\n"};
}

// Picks advice by searching the error text, so the order of the tests matters and rewording an
// error elsewhere can change the advice. "Codex" goes first because the later texts speak of
// Claude, and plain "expired" goes last: "credential refresh failed: token expired" must give the
// renewal advice and not the shorter one.
std::string UpstreamOAuthGuidance(const Error& err) {
  const std::string& t = err.Message();
  if (Contains(t, "Codex")) {
    return "kestrova: your Codex sign-in is not usable. Run 'codex login' in another terminal, "
           "then send your message again.";
  }
  if (Contains(t, "refresh Claude OAuth credential") ||
      Contains(t, "credential refresh timed out") || Contains(t, "credential refresh failed")) {
    return "kestrova: your Claude sign-in expired and automatic renewal failed. Run 'claude auth "
           "login' in another terminal, then send your message again.";
  }
  if (Contains(t, "no refresh token is available") || Contains(t, "credential not found") ||
      Contains(t, "is not an OAuth token")) {
    return "kestrova: no usable Claude sign-in was found. Run 'claude auth login' in another "
           "terminal, then send your message again.";
  }
  if (Contains(t, "Claude CLI is unavailable")) {
    return "kestrova: your Claude sign-in expired and the 'claude' CLI is not on PATH to renew "
           "it. Install it, run 'claude auth login', then send your message again.";
  }
  if (Contains(t, "expired")) {
    return "kestrova: your Claude sign-in has expired. Run 'claude auth login' in another "
           "terminal, then send your message again.";
  }
  return fmt::format(
      "kestrova: upstream sign-in is unavailable ({}). Re-authenticate with your provider CLI, "
      "then send your message again.",
      t);
}

namespace {

// Allocated once and not freed, so it stays usable while other static objects are being destroyed
// at exit.
const Error& InvalidTool() {
  static const Error* const kErr = new Error("managed Codex tool definition is invalid");
  return *kErr;
}

Status NotAllowed(std::string_view name) {
  return Fail(fmt::format("managed Codex tool {} is not allowed", lib::base::Quote(name)));
}

// A tool definition as the check reads it: `type`, and `name` or, when
// that is empty, the `name` inside `function`. Members of another kind
// make it invalid; a null entry reads as a tool with nothing set.
struct ToolDef {
  std::string type, name;
};

Result<ToolDef> ReadTool(const json::Value& t) {
  if (t.is_null()) return ToolDef{};
  if (!t.is_object()) return Fail(InvalidTool());
  // False means a member of the wrong kind. A missing or null member returns true and leaves out
  // empty, so the caller decides what an empty name means.
  auto text_of = [](const json::Value& obj, const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  ToolDef d;
  std::string fname;
  if (!text_of(t, "type", d.type) || !text_of(t, "name", d.name)) return Fail(InvalidTool());
  // The inner object is checked even when the outer name is set, so a malformed "function" member
  // is refused in either case.
  if (auto f = t.find("function"); f != t.end() && !f->is_null()) {
    if (!f->is_object() || !text_of(*f, "name", fname)) return Fail(InvalidTool());
  }
  if (d.name.empty()) d.name = std::move(fname);
  return d;
}

// The name must be longer than the prefix: with "mcp__acme__", the name "mcp__acme__search" passes
// and the bare prefix does not. A null entry has an empty type and fails here too.
bool PrefixedFunction(const ToolDef& d, std::string_view prefix) {
  return d.type == "function" && d.name.size() > prefix.size() && d.name.starts_with(prefix);
}

// Codex offers an MCP server's tools as one namespace, "mcp__<server>",
// whose tools the model calls as "<namespace>__<tool>". Only the namespace
// the prefix names passes, and only with plain functions inside.
Status CheckNamespace(const json::Value& t, const ToolDef& ns, std::string_view prefix) {
  // The prefix includes the trailing separator: "mcp__acme__" admits the namespace "mcp__acme" and
  // no other.
  if (ns.name + "__" != prefix) return NotAllowed(ns.name);
  auto inner = t.find("tools");
  if (inner == t.end() || inner->is_null()) return Ok();
  if (!inner->is_array()) return Fail(InvalidTool());
  for (const json::Value& n : *inner) {
    ASSIGN_OR_RETURN(ToolDef d, ReadTool(n));
    // Builds the full name the model would call, so that the same prefix test applies: "search" in
    // "mcp__acme" becomes "mcp__acme__search". An unnamed tool leaves just the prefix and is
    // refused, as is a nested namespace, whose type is not "function".
    d.name = ns.name + "__" + d.name;
    if (!PrefixedFunction(d, prefix)) return NotAllowed(d.name);
  }
  return Ok();
}

// Every definition of a list in order; the first failing one decides.
Status CheckToolList(const json::Value& list, std::string_view prefix) {
  if (!list.is_array()) return Fail(InvalidTool());
  for (const json::Value& t : list) {
    ASSIGN_OR_RETURN(ToolDef d, ReadTool(t));
    if (d.type == "namespace") {
      RETURN_IF_ERROR(CheckNamespace(t, d, prefix));
    } else if (!PrefixedFunction(d, prefix)) {
      return NotAllowed(d.name);
    }
  }
  return Ok();
}

// Member names under which a request can carry tool definitions besides
// the top-level "tools" ("additional_tools", and whatever comes next).
bool ToolBearing(std::string_view key) { return key == "tools" || key.ends_with("_tools"); }

// Input items can carry definitions too: Codex offers tools in an
// "additional_tools" item, and a tool search answers with its finds.
// Each such list meets the same rule; an "additional_tools" item with
// members the check does not know is refused rather than passed.
Status CheckInputTools(const json::Value& input, std::string_view prefix) {
  // Looks at the item's own members, whatever the item's type, and ignores tool members that are
  // null. Items that are not objects pass, since they have no members to hold a list.
  auto check_item = [&](const json::Value& item) -> Status {
    if (!item.is_object()) return Ok();
    for (const auto& [key, value] : item.items()) {
      if (ToolBearing(key) && !value.is_null()) RETURN_IF_ERROR(CheckToolList(value, prefix));
    }
    auto type = item.find("type");
    if (type != item.end() && type->is_string() && *type == "additional_tools") {
      for (const auto& [key, value] : item.items()) {
        if (key != "type" && key != "id" && key != "role" && key != "tools")
          return Fail(InvalidTool());
      }
    }
    return Ok();
  };
  if (input.is_object()) return check_item(input);
  // Plain text input has nowhere to carry definitions, so any kind other than an object or an
  // array passes.
  if (!input.is_array()) return Ok();
  for (const json::Value& item : input) RETURN_IF_ERROR(check_item(item));
  return Ok();
}

}  // namespace

namespace {

// Goes from cheap to costly: method and path, then size, then parsing. Wrongly shaped "model" or
// "tools" members are reported before the model is looked up. With both a bad tools member and a
// forbidden model, the caller therefore reads "not valid JSON".
Status validateRequest(std::string_view method, std::string_view path, std::string_view body,
                       const Policy& policy) {
  bool path_ok = policy.chat_completions_only
                     ? path == "/v1/chat/completions"
                     : (path == "/v1/responses" || path == "/v1/responses/compact");
  if (method != "POST" || !path_ok) return Fail("managed Codex endpoint is not allowed");
  // Must come before the parse below, which would otherwise work through a body of any accepted
  // size.
  if (body.size() > kMaxExaminedBody) return Fail("managed Codex request is too large");
  const Error invalid("managed Codex request is not valid JSON");
  auto raw = lib::json::ParseRawObject(body);
  // The body may be a literal null, which parses but has no members to check, so it is refused
  // with the unparsable ones.
  if (!raw || raw->null) return Fail(invalid);
  std::string model;
  // Null counts as absent here. The model then stays empty and is refused further down as not
  // allowed, not as invalid JSON.
  if (auto it = raw->members.find("model");
      it != raw->members.end() && !lib::json::IsNull(it->second)) {
    if (lib::json::KindOf(it->second) != lib::json::RawKind::kString) return Fail(invalid);
    auto v = lib::json::ParseValue(it->second);
    if (!v) return Fail(invalid);
    model = v->get<std::string>();
  }
  // Stays an empty list when the request has no tools, and CheckToolList passes an empty list.
  json::Value tools = json::Value::array();
  if (auto it = raw->members.find("tools");
      it != raw->members.end() && !lib::json::IsNull(it->second)) {
    if (lib::json::KindOf(it->second) != lib::json::RawKind::kArray) return Fail(invalid);
    auto v = lib::json::ParseValue(it->second);
    if (!v) return Fail(invalid);
    tools = std::move(*v);
  }
  bool allowed = !model.empty() &&
                 std::find(policy.allowed_models.begin(), policy.allowed_models.end(), model) !=
                     policy.allowed_models.end();
  if (!allowed) return Fail("managed Codex model is not allowed");
  // Skips the rule on tool names only; the model and the kind of the "tools" member have been
  // checked by now.
  if (policy.skip_tool_validation) return Ok();
  const std::string prefix = policy.tool_prefix.empty() ? kDefaultToolPrefix : policy.tool_prefix;
  RETURN_IF_ERROR(CheckToolList(tools, prefix));
  // Second pass for definitions outside "tools", which is done already. Only "input" and members
  // named like tool lists are parsed; the others stay raw text.
  for (const auto& [key, text] : raw->members) {
    if (key == "tools" || lib::json::IsNull(text)) continue;
    if (key != "input" && !ToolBearing(key)) continue;
    auto v = lib::json::ParseValue(text);
    if (!v) return Fail(invalid);
    RETURN_IF_ERROR(key == "input" ? CheckInputTools(*v, prefix) : CheckToolList(*v, prefix));
  }
  return Ok();
}

}  // namespace

Status ValidateCodexRequest(std::string_view method, std::string_view path, std::string_view body,
                            const Policy& policy) {
  Status st = validateRequest(method, path, body, policy);
  constexpr std::string_view kCodex = "managed Codex ";
  // Only messages that begin with the fixed words are reworded. For a client named "Acme",
  // "managed Codex model is not allowed" becomes "managed Acme model is not allowed".
  if (st || policy.client_name.empty() || !st.error().Message().starts_with(kCodex)) return st;
  // The checks speak of Codex; a session of another client reads its own name.
  return Fail(
      fmt::format("managed {} {}", policy.client_name, st.error().Message().substr(kCodex.size())));
}

// Turns the map round, from the name shown to the agent back to the upstream name. Upstream "m-1"
// shown as "Fast" gives "Fast" and "Fast[1m]", both leading to "m-1". When two upstream names
// share a shown one, the later in key order wins.
std::map<std::string, std::string> ClaudeAliases(
    const std::map<std::string, std::string>& presentation) {
  std::map<std::string, std::string> out;
  for (const auto& [upstream, presented] : presentation) {
    out[presented] = upstream;
    out[presented + "[1m]"] = upstream;
  }
  return out;
}

// Returns nullopt whenever the body should go out as it came: another endpoint, a body that is too
// large or cannot be read, or a model with no alias. None of these is an error here; the gateway
// gets to judge the request.
std::optional<std::string> RewriteClaudeRequestModel(
    std::string_view method, std::string_view path, std::string_view body,
    const std::map<std::string, std::string>& aliases) {
  if (method != "POST" || body.empty() ||
      (path != "/v1/messages" && path != "/v1/messages/count_tokens")) {
    return std::nullopt;
  }
  if (body.size() > kMaxExaminedBody) return std::nullopt;
  auto raw = lib::json::ParseRawObject(body);
  if (!raw || raw->null) return std::nullopt;
  auto it = raw->members.find("model");
  if (it == raw->members.end() || lib::json::KindOf(it->second) != lib::json::RawKind::kString) {
    return std::nullopt;
  }
  auto v = lib::json::ParseValue(it->second);
  if (!v) return std::nullopt;
  auto alias = aliases.find(v->get<std::string>());
  if (alias == aliases.end()) return std::nullopt;
  // Replaces the one member's raw text. The other members are not parsed into values and back, so
  // their numbers and strings keep the spelling the agent used.
  it->second = lib::json::Quote(alias->second, false);
  auto out = lib::json::EncodeRawObject(*raw, {.escape_html = false});
  if (!out) return std::nullopt;
  return *out;
}

// ---- the broker ---------------------------------------------------------------

struct Broker::Impl {
  Options options;
  ProxyTarget target;
  std::string token;
  // Borrowed from the Broker that owns this object, so that tokens added there count for requests
  // already being served.
  ClientBearerSet* bearers = nullptr;
  std::map<std::string, std::string> aliases;
  std::unique_ptr<lib::net::Client> client;
  std::unique_ptr<proxyreport::ThrottledWarner> handler_warner;  // answer-path notices
  // Kept apart from handler_warner so that a run of forwarding failures does not throttle the
  // notices about credentials.
  std::unique_ptr<proxyreport::ThrottledWarner> proxy_warner;    // forwarding failures
  proxyreport::Writer error_log;
  usagecapture::ClaudeUsage claude_usage;
  usagecapture::CodexUsage codex_usage;
  usagecapture::StreamFunc transport;
  std::unique_ptr<lib::net::Server> server;
  // StopServing, Close and the destructor all lead to CloseUsage, possibly one after the other,
  // and the captures must be closed once.
  std::once_flag usage_closed;
  std::weak_ptr<Impl> self;
  // Held across every stop of the server, which must not overlap.
  std::mutex server_mu;
  bool serving = true;  // guarded by server_mu
  Context serve_ended = Context::Background();
  std::function<void(Error)> end_serving;
  // What the test seam starts; joined by ~Broker once the server is closed.
  provider::Tasks test_tasks;

  void Serve(const ServerRequest& req, ResponseWriter& w);
  // The end of serving other than through Close: the server is closed at
  // once and the failure reported on serve_ended. Never from a handler,
  // whose return the close waits for.
  void StopServing(Error why);
  bool Admitted(const ServerRequest& req) const;
  void CloseUsage() {
    std::call_once(usage_closed, [this] {
      claude_usage.Close();
      codex_usage.Close();
    });
  }
};

void Broker::Impl::StopServing(Error why) {
  {
    std::lock_guard lock(server_mu);
    // Whoever ends the server first wins. After a Close this returns without reporting, so an
    // orderly end does not show up as a failure on serve_ended.
    if (!serving) return;
    serving = false;
    server->Close();
  }
  CloseUsage();
  // Comes after the server is closed, so a watcher woken by it finds the broker already stopped.
  end_serving(std::move(why));
}

// Accepts the broker's own token in Authorization or x-api-key, and a registered client bearer in
// Authorization only. A missing header reads as "", so token must be set before the first request;
// Start does that before it listens.
bool Broker::Impl::Admitted(const ServerRequest& req) const {
  std::string auth = req.GetHeader("Authorization").value_or("");
  if (lib::crypto::ConstantTimeEqual(auth, "Bearer " + token)) return true;
  // Seven is the length of "Bearer ", so only the token itself is looked up.
  if (auth.starts_with("Bearer ") && bearers->Contains(std::string_view(auth).substr(7)))
    return true;
  std::string key = req.GetHeader("x-api-key").value_or("");
  return lib::crypto::ConstantTimeEqual(key, token);
}

void Broker::Impl::Serve(const ServerRequest& req, ResponseWriter& w) {
  // Answered ahead of the admission check, so the page is reached without the broker's token.
  if (options.reauth_page && req.path == "/kestrova/reauth") {
    options.reauth_page(req, w);
    return;
  }
  if (!Admitted(req)) {
    // In the Anthropic error shape, so that the agent shows the text.
    lib::net::Response r = UpstreamAuthError("unauthorized");
    (void)w.Send(r);
    return;
  }
#ifdef KESTROVA_TEST_SEAMS
  if (req.method == "POST" && req.path == kStopServingTestPath) {
    std::string why = req.body.substr(0, 256);
    (void)w.Send({.status = 202});
    // After this handler has returned: the close waits for it. The broker
    // joins the task when it goes.
    test_tasks.Spawn([this, why = std::move(why)] {
      StopServing(Error(why.empty() ? "serving stopped" : why));
    });
    return;
  }
#endif
  if (options.policy) {
    // A refused request ends here, before any credential is loaded or anything is sent upstream.
    if (Status st = ValidateCodexRequest(req.method, req.path, req.body, *options.policy); !st) {
      (void)w.Send(PlainTextResponse(403, st.error().Message()));
      return;
    }
  }
  // Stays empty when no subscriber is configured. The header code below then removes Authorization
  // instead of setting it.
  launch::SubscriberCredential sub;
  if (options.subscriber) {
    Result<launch::SubscriberCredential> loaded = options.subscriber();
    if (!loaded) {
      std::string guidance = UpstreamOAuthGuidance(loaded.error());
      (*handler_warner)(guidance);
      (void)w.Send(UpstreamAuthError(guidance));
      return;
    }
    sub = std::move(*loaded);
  }
  // Uses the request's context, so a renewal need not go on for an agent that has hung up.
  Result<std::string> key = options.credential->CurrentKey(w.Ctx());
  if (!key) {
    const std::string& t = key.error().Message();
    // The two texts mark a session that has to be signed in again; anything else is treated as a
    // passing fault worth a retry. Both answer 503, and only the words tell the agent's user which
    // one it is.
    if (!Contains(t, "token refresh failed") && !Contains(t, "token expired")) {
      (*handler_warner)(fmt::format("kestrova: governed session renewal failed: {}", t));
      (void)w.Send(PlainTextResponse(
          503, "kestrova: governed session renewal failed — check network and retry"));
    } else {
      (*handler_warner)(
          "kestrova: Kestrova authentication has expired — re-authentication is in progress or "
          "required");
      (void)w.Send(PlainTextResponse(
          503, "kestrova: authentication expired — re-authentication is in progress or required"));
    }
    return;
  }

  // The outgoing request: the agent's headers as they came, except the
  // hop-by-hop ones and the credentials, which are ours to set.
  std::vector<std::string> named = ConnectionNamedHeaders(req.headers);
  lib::net::Request out{.method = req.method};
  for (const Header& h : req.headers) {
    // Host is set to the gateway's below. The agent's Content-Length is dropped because the alias
    // rewrite can change the size of the body.
    if (IsHopByHopHeader(h.name, named) || IEquals(h.name, "Host") ||
        IEquals(h.name, "Content-Length"))
      continue;
    out.headers.push_back(h);
  }
  out.headers.insert(out.headers.begin(), Header{"Host", target.host});
  // The agent's Authorization may hold the broker's own token, which means nothing upstream. It is
  // replaced by the subscriber's token or taken out, but not passed on.
  if (!sub.AccessToken.empty()) {
    SetHeader(out.headers, "Authorization", "Bearer " + sub.AccessToken);
  } else {
    RemoveHeader(out.headers, "Authorization");
  }
  // Overwrites whatever the agent sent under this name, since x-api-key is also a way to present
  // the broker's token.
  SetHeader(out.headers, "x-api-key", *key);
  bool codex_sub = !sub.AccountID.empty();
  if (codex_sub) SetHeader(out.headers, "ChatGPT-Account-Id", sub.AccountID);
  out.body = req.body;
  // Only sessions without a Codex policy have aliases. If no rewrite applies, the copied body
  // above is sent as it is.
  if (!options.policy && !aliases.empty()) {
    if (auto rewritten = RewriteClaudeRequestModel(req.method, req.path, req.body, aliases)) {
      out.body = std::move(*rewritten);
    }
  }
  std::string query = target.query;
  // Joins the gateway's own query with the request's: "a=1" and "b=2" give "a=1&b=2", and an empty
  // side adds no stray "&".
  if (!req.query.empty()) query = query.empty() ? req.query : query + "&" + req.query;
  out.url = target.scheme + "://" + target.host + JoinURLPath(target.path, req.path) +
            (query.empty() ? "" : "?" + query);

  // These four tell the code after the transport call what the agent has already received: whether
  // a status went out, whether it was a stream, whether the broker sent an answer of its own, and
  // whether writing to the agent failed.
  bool head_written = false;
  bool event_stream = false;
  bool replaced = false;
  std::optional<Error> answer_err;
  auto on_head = [&](const lib::net::Response& head) {
    // Only answers to a Claude subscriber token are shown to the observer; codex_sub marks a
    // subscriber with an account ID.
    if (options.observe_claude_answer && !codex_sub && !sub.AccessToken.empty()) {
      std::optional<lib::net::Response> instead = options.observe_claude_answer(
          head, sub.AccessToken, [&](std::string_view s) { (*handler_warner)(s); });
      if (instead) {
        replaced = true;
        head_written = true;
        (void)w.Send(*instead);
        return false;  // the upstream body is dropped unread
      }
    }
    if (head.status == 401 && codex_sub && !sub.AccessToken.empty()) {
      // The upstream refused the user's ChatGPT sign-in: say so in words the
      // agent shows, instead of its own error body.
      if (options.record_rejected_codex_token) {
        // Failing to record the token only gives a warning; the agent still gets its guidance.
        if (Status st = options.record_rejected_codex_token(sub.AccessToken); !st && options.warn) {
          options.warn(fmt::format("kestrova: could not record the rejected ChatGPT sign-in: {}\n",
                                   st.error().Message()));
        }
      }
      std::string message =
          "kestrova: OpenAI rejected your ChatGPT sign-in for Codex; run 'codex login' in another "
          "terminal, then send your message again.";
      if (options.codex_reauth_guidance) message = options.codex_reauth_guidance(message);
      std::string body = AuthErrorBody(message);
      replaced = true;
      head_written = true;
      (void)w.Send({.status = 401,
                    .headers = {{"Content-Type", "application/json"},
                                {"Content-Length", std::to_string(body.size())}},
                    .body = body});
      return false;
    }
    // The filter applies to the answer as well: connection headers of the upstream link do not
    // describe the link to the agent.
    std::vector<std::string> resp_named = ConnectionNamedHeaders(head.headers);
    std::vector<Header> headers;
    for (const Header& h : head.headers) {
      if (!IsHopByHopHeader(h.name, resp_named)) headers.push_back(h);
    }
    head_written = true;
    // Tested as a prefix because parameters may follow, as in "text/event-stream; charset=utf-8".
    event_stream =
        lib::net::FindHeader(headers, "Content-Type").value_or("").starts_with("text/event-stream");
    // From here on the status is fixed, so a later upstream failure can no longer become a 502.
    if (Status st = w.WriteHead(head.status, headers); !st) {
      answer_err = st.error();
      return false;
    }
    return true;
  };
  auto on_chunk = [&](std::string_view chunk) {
    if (Status st = w.Write(chunk); !st) {
      answer_err = st.error();
      return false;  // the agent hung up: stop reading the upstream
    }
    return true;
  };
  Result<lib::net::Response> res = transport(w.Ctx(), out, on_head, on_chunk);
  // A callback that returns false stops the transfer early. When that was because the broker sent
  // its own answer, the result is no failure to report.
  if (res || replaced) return;
  error_log(res.error().Message());
  proxyreport::ReportProxyError(*proxy_warner, w.Ctx(), res.error());
  if (!head_written) {
    (void)w.Send({.status = 502});
  } else if (event_stream && !answer_err && !w.Ctx().Done()) {
    // The status is sent and the stream will end cleanly: say in the
    // stream itself that the answer was cut, so the agent does not take a
    // truncated answer for a whole one.
    (void)w.Write(options.policy ? kCodexStreamCut : kClaudeStreamCut);
  }
}

Result<std::unique_ptr<Broker>> Broker::Start(Options options) {
  // Checked first because the credential is dereferenced on the next line and again while the
  // capture is set up.
  if (!options.credential) return Fail("start inference broker: no governed credential");
  ASSIGN_OR_RETURN(ProxyTarget target, ParseProxyTarget(options.credential->gateway_url),
                   "parse governed gateway URL");
  auto b = std::unique_ptr<Broker>(new Broker());
  auto impl = std::make_shared<Impl>();
  impl->self = impl;
  std::tie(impl->serve_ended, impl->end_serving) =
      lib::base::WithCancelCause(Context::Background());
  impl->target = std::move(target);
  // The Broker is on the heap already, so this address stays valid when the unique_ptr is handed
  // to the caller.
  impl->bearers = &b->bearers_;
  const lib::base::Clock& clock = options.clock ? *options.clock : lib::base::SystemClock();
  impl->handler_warner = std::make_unique<proxyreport::ThrottledWarner>(
      options.warn, proxyreport::kWarnInterval, clock);
  impl->proxy_warner = std::make_unique<proxyreport::ThrottledWarner>(
      options.warn, proxyreport::kWarnInterval, clock);
  impl->error_log = proxyreport::ProxyErrorLog(options.warn, options.verbose);
  impl->client =
      std::make_unique<lib::net::Client>(lib::net::ClientOptions{.ca_file = options.ca_file});

  impl->server = std::make_unique<lib::net::Server>(
      lib::net::ServerOptions{.host = "127.0.0.1",
                              .port = 0,
                              .handler_threads = options.handler_threads,
                              .read_header_timeout = std::chrono::seconds(5),
                              .max_body_bytes = kMaxRequestBody});
  // The handler keeps a plain pointer because Impl owns the server: a shared_ptr in here would
  // form a cycle and keep both alive.
  Impl* raw = impl.get();
  impl->server->HandlePrefix(
      "", "/", [raw](const ServerRequest& req, ResponseWriter& w) { raw->Serve(req, w); });
  Result<std::string> secret = lib::crypto::RandomBytes(32);
  if (!secret) return Fail(Error::Wrap(secret.error(), "generate broker credential"));
  // 32 random bytes are 64 hex digits, so the token has 5 + 64 = 69 characters. It is new for each
  // broker.
  impl->token = "kvbr_" + lib::base::HexEncode(*secret);

  usagecapture::CaptureOptions capture{.config_dir = options.config_dir,
                                       .ca_file = options.ca_file};
  // The transports are nested: the client's stream is wrapped by the Claude capture, that by the
  // Codex capture, and that by the effort clamp. Each takes the one before it, so this order has
  // to be kept.
  impl->claude_usage = usagecapture::StartClaudeUsage(
      *options.credential, options.warn, usagecapture::DirectStream(*impl->client), capture);
  impl->codex_usage = usagecapture::StartCodexUsage(*options.credential, options.warn,
                                                    impl->claude_usage.transport, capture);
  // Around the usage capture: a refused effort is retried before the agent
  // sees the 400.
  impl->transport = EffortClampTransport(impl->codex_usage.transport, options.warn);
  // Reads options.credential, so it must come before options is moved into Impl.
  if (!options.policy) impl->aliases = ClaudeAliases(options.credential->model_presentation);
  impl->options = std::move(options);
  // Handlers run as soon as the server listens: everything they read is set
  // before it does.
  RETURN_IF_ERROR(impl->server->Start(), "listen for governed credential broker");

  // The port is chosen by the system, so the address exists only after Start.
  b->base_url_ = impl->server->URL();
  b->token_ = impl->token;
  b->impl_ = std::move(impl);
  return b;
}

std::shared_ptr<claudeusage::Store> Broker::ClaudeUsage() const {
  return impl_->claude_usage.store;
}
std::shared_ptr<codexusage::Store> Broker::CodexUsage() const { return impl_->codex_usage.store; }

// The reference points into the broker's own state, so it may be used only while the Broker lives.
const Context& Broker::ServeEnded() const { return impl_->serve_ended; }

// Lets running requests finish for up to five seconds, then cuts them off and returns the shutdown
// error. The server is down in both cases. It does not raise ServeEnded, which is kept for ends
// nobody asked for.
Status Broker::Close() {
  if (!impl_) return Ok();
  Status result = Ok();
  {
    std::lock_guard lock(impl_->server_mu);
    impl_->serving = false;
    lib::base::ScopedContext grace(
        lib::base::WithTimeout(Context::Background(), std::chrono::seconds(5)));
    if (Status st = impl_->server->Shutdown(grace.ctx()); !st) {
      impl_->server->Close();
      result = Fail(st.error());
    }
  }
  impl_->CloseUsage();
  return result;
}

// Closes at once without the grace period, so an owner who wants running answers to finish must
// call Close first.
Broker::~Broker() {
  if (impl_) {
    {
      std::lock_guard lock(impl_->server_mu);
      impl_->serving = false;
      impl_->server->Close();
    }
    // Outside the lock on purpose: a task in StopServing may be waiting for server_mu, and joining
    // it while holding the mutex would deadlock.
    impl_->test_tasks.Join();
    impl_->CloseUsage();
  }
}

// Derives a context that ends with the parent or when the broker stops serving by itself. With a
// null broker it simply follows the parent.
ServeWatch::ServeWatch(const Context& parent, const Broker* broker)
    : parent_(parent), broker_(broker) {
  std::tie(ctx_, cancel_) = lib::base::WithCancelCause(parent);
  if (broker_) {
    // The callback holds its own copy of the cancel function and not this, so it does not touch
    // the ServeWatch when it runs.
    registration_ = broker_->ServeEnded().OnDone(
        [cancel = cancel_] { cancel(Error("inference broker stopped serving")); });
  }
}

ServeWatch::~ServeWatch() {
  // Unregistered first, so the broker's callback is withdrawn before the context is ended as an
  // ordinary cancel.
  registration_.Stop();
  cancel_(lib::base::kCanceled);
}

std::optional<Error> ServeWatch::Failure() const {
  // A parent that is already done means the session was ending anyway, so a broker that stopped as
  // well is not reported. After a plain Close, ServeEnded is not done and there is no failure
  // either.
  if (!broker_ || parent_.Done() || !broker_->ServeEnded().Done()) return std::nullopt;
  return broker_->ServeEnded().Cause();
}

}  // namespace kestrova::broker
