/*
 * Asks a remote policy service over HTTP whether tools on an MCP server may be called, and fetches
 * signed policy bundles from it. A slug is first mapped to a server id through a table that a
 * reload callback can refresh when the slug is missing. Authorization checks then go through
 * authorizeToolCalls, which posts, may post once more with a re-read id after a 404, and hands the
 * outcome to explainNotRegistered. The table, the reload times and the remembered unavailable
 * reasons are shared between threads under mu_, which is released before the reload callback or an
 * HTTP request runs.
 */
#include "internal/policy/client.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/policy/internal.h"
#include "lib/base/base64.h"
#include "lib/base/log.h"
#include "lib/base/quote.h"
#include "lib/json/json.h"
#include "lib/json/strict.h"

namespace kestrova::policy {

using lib::base::Fail;
namespace json = ::kestrova::lib::json;

const Error ErrServerNotRegistered("policy: server has no MCP server registration");
// Attached to 4xx replies other than 404, 408 and 429; 404 gets ErrServerNotRegistered or one of
// its more specific forms instead.
const Error ErrPolicyRejected("policy: policy service rejected the request");

namespace {

// A server the service called unavailable: "policy: <reason>", which Is
// ErrServerNotRegistered and carries the reason as a ServerUnavailable.
Error UnavailableReason(const std::string& reason) {
  return Error::WithCauses(
      "policy: " + reason,
      {ErrServerNotRegistered, Error::WithPayload(reason, ServerUnavailable{reason})});
}

// Serves two purposes: the minimum gap between unforced reload attempts, and how long
// ServerRegistration takes a successful reload as proof that a slug is missing.
constexpr auto kReloadThrottle = std::chrono::seconds(5);
// Sent as the request id of a single check and compared with the id in the reply, so both sides
// must use this constant.
constexpr char kCLIRequestID[] = "cli-tool-call";

using json::Shape;

// The arguments as the service reads them: every object's members sorted by
// byte, in one copy of the caller's value.
json::OrderedValue SortedMembers(const json::OrderedValue& v) {
  // Arrays keep their order, since position carries meaning there; only the objects inside them
  // are sorted. {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}.
  if (v.is_array()) {
    json::OrderedValue out = json::OrderedValue::array();
    for (const json::OrderedValue& e : v) out.push_back(SortedMembers(e));
    return out;
  }
  if (!v.is_object()) return v;
  const json::OrderedValue::object_t& in = v.get_ref<const json::OrderedValue::object_t&>();
  // Pointers are sorted rather than the members themselves: the pairs have const keys and cannot
  // be swapped in place, and this way no value is copied before the recursion.
  std::vector<const json::OrderedValue::object_t::value_type*> sorted;
  sorted.reserve(in.size());
  for (const auto& member : in) sorted.push_back(&member);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  // The keys are distinct already, so the members go in without a search.
  json::OrderedValue::object_t members;
  members.reserve(sorted.size());
  for (const auto* m : sorted) members.emplace_back(m->first, SortedMembers(m->second));
  return json::OrderedValue(std::move(members));
}

// The service's replies, read leniently: undeclared members skipped, null
// as absent, a member of the wrong type an error naming its path.
const Shape& AuthorizeShape() {
  // Built on the first call, which C++ makes thread-safe for a local static, and never deleted, so
  // the returned reference stays valid even while other statics are destroyed at exit. The other
  // two shapes work the same way.
  static const Shape* shape = new Shape(Shape::Record(
      "policy.authorizeResponse",
      {{"decisions",
        Shape::ArrayOf(Shape::Record("policy.Decision", {{"mcp_server_id", Shape::String()},
                                                         {"request_id", Shape::String()},
                                                         {"decision", Shape::String()},
                                                         {"decision_id", Shape::String()},
                                                         {"policy_revision", Shape::String()},
                                                         {"reason_code", Shape::String()},
                                                         {"user_message", Shape::String()}}))}}));
  return *shape;
}

const Shape& ErrorDetailShape() {
  static const Shape* shape =
      new Shape(Shape::Record("policy.errorDetail", {{"detail", Shape::String()}}));
  return *shape;
}

const Shape& BulkShape() {
  static const Shape* shape = new Shape(Shape::Record(
      "policy.bulkResponse",
      {{"bundle", Shape::String()}, {"signature", Shape::String()}, {"key_id", Shape::String()}}));
  return *shape;
}

// A text member of a value already read against its shape.
std::string Text(const json::Value& obj, const char* key) { return obj.value(key, std::string()); }

}  // namespace

// Copies ErrServerNotRegistered as a cause during static initialization, which runs top to bottom
// within a source file, so these two definitions must stay below that one.
const Error ErrServerDisabled = UnavailableReason("server is disabled by an administrator");
const Error ErrInstallationRemoved =
    UnavailableReason("server's synced installation no longer exists");

// The switch has no default label, which lets compilers warn when a new enumerator is not handled.
// A value outside the enum falls through to the strictest word.
std::string_view ToolDecisionName(ToolDecision d) {
  switch (d) {
    case ToolDecision::kAlwaysAllow: return "ALWAYS_ALLOW";
    case ToolDecision::kNeedsApproval: return "NEEDS_APPROVAL";
    case ToolDecision::kBlocked: return "BLOCKED";
  }
  return "BLOCKED";
}

// Inverts ToolDecisionName by trying each value, so the two cannot drift apart in spelling. The
// match is exact: "blocked" in lower case gives nullopt. A new enumerator must also be added to
// the list here, or its word is treated as unknown.
std::optional<ToolDecision> ParseToolDecision(std::string_view word) {
  for (ToolDecision d :
       {ToolDecision::kAlwaysAllow, ToolDecision::kNeedsApproval, ToolDecision::kBlocked}) {
    if (word == ToolDecisionName(d)) return d;
  }
  return std::nullopt;
}

// A clock passed in the options is kept as a plain pointer and must outlive the client; null
// selects the system clock.
Client::Client(std::string base_url, TokenFunc token, ClientOptions options)
    : base_url_(std::move(base_url)),
      get_token_(std::move(token)),
      clock_(options.clock != nullptr ? options.clock : &lib::base::SystemClock()),
      http_(lib::net::ClientOptions{
          .timeout = options.timeout, .ca_file = options.ca_file, .direct_http1 = true}) {}

std::shared_ptr<Client> NewClient(std::string base_url, TokenFunc token, ClientOptions options) {
  return std::make_shared<Client>(std::move(base_url), std::move(token), std::move(options));
}

// nullopt and an empty table differ. With nullopt, resolveServerID passes slugs through as their
// own ids and never reloads; with an empty table every slug is a miss and leads to a reload
// attempt. The reload times and remembered reasons are left as they are.
void Client::SetRegisteredIDs(std::optional<RegisteredIDs> ids) {
  std::unique_lock lock(mu_);
  registered_ids_ = std::move(ids);
}

void Client::SetRegisteredIDsReloader(ReloadFunc reload) {
  std::unique_lock lock(mu_);
  reload_ = std::move(reload);
}

// ---- server ids -----------------------------------------------------------

bool Client::reloadRegisteredIDs(bool force) {
  ReloadFunc reload;
  {
    std::unique_lock lock(mu_);
    if (!reload_) return false;
    const WallTime now = clock_->Now();
    if (!force && last_reload_.has_value() && now - *last_reload_ < kReloadThrottle) return false;
    // Stamped before the callback runs, so failed attempts are throttled too, and a second thread
    // that misses meanwhile does not start its own unforced reload.
    last_reload_ = now;
    // The callback is copied out so that it runs without the lock. Lookups are not blocked by a
    // slow reload, and a callback that calls SetRegisteredIDs does not deadlock.
    reload = reload_;
  }
  auto ids = reload();
  if (!ids.has_value()) {
    // The old table stays in place after a failure, so slugs known before still resolve.
    lib::base::Logf("[policy] reload registered IDs failed: {}", ids.error().Message());
    return false;
  }
  std::unique_lock lock(mu_);
  registered_ids_ = std::move(*ids);
  last_reload_ok_ = clock_->Now();
  return true;
}

// The flag is false only when a table exists and the slug is still missing after a reload attempt.
// A miss within five seconds of the last attempt is reported at once, because the throttled reload
// returns false.
std::pair<std::string, bool> Client::resolveServerID(std::string_view slug) {
  {
    std::shared_lock lock(mu_);
    if (!registered_ids_.has_value()) return {std::string(slug), true};
    if (auto it = registered_ids_->find(std::string(slug)); it != registered_ids_->end())
      return {it->second, true};
  }
  if (!reloadRegisteredIDs(false)) return {"", false};
  std::shared_lock lock(mu_);
  // The table is tested again because the lock was released in between, and a setter may have
  // cleared it.
  if (!registered_ids_.has_value()) return {std::string(slug), true};
  if (auto it = registered_ids_->find(std::string(slug)); it != registered_ids_->end())
    return {it->second, true};
  return {"", false};
}

// Gives an id only when the table holds one that differs from the slug. "wiki" mapped to "a1"
// gives {"a1", true}; "wiki" mapped to itself gives {"wiki", false}. Callers must look at the
// flag, not at whether the string is empty.
std::pair<std::string, bool> Client::resolveServerUUID(std::string_view slug) {
  {
    std::shared_lock lock(mu_);
    if (!registered_ids_.has_value()) return {"", false};
  }
  auto [id, found] = resolveServerID(slug);
  if (!found) return {"", false};
  return {id, id != slug};
}

std::pair<std::string, bool> Client::ServerUUID(std::string_view slug) {
  return resolveServerUUID(slug);
}

// Tells a confirmed absence from a lack of knowledge. No table, or a reload that fails or is
// throttled, gives Unknown; NotRegistered needs a table that was reloaded successfully just now or
// within the throttle window.
RegistrationStatus Client::ServerRegistration(std::string_view slug) {
  {
    std::shared_lock lock(mu_);
    if (!registered_ids_.has_value()) return RegistrationUnknown;
    if (registered_ids_->contains(std::string(slug))) return RegistrationRegistered;
    // Without this test a miss shortly after a good reload would be throttled below and come back
    // as Unknown. With a success at second 0, a missing slug at second 3 is NotRegistered; had
    // that reload failed, it would be Unknown.
    if (last_reload_ok_.has_value() && clock_->Now() - *last_reload_ok_ < kReloadThrottle) {
      return RegistrationNotRegistered;
    }
  }
  if (!reloadRegisteredIDs(false)) return RegistrationUnknown;
  std::shared_lock lock(mu_);
  if (registered_ids_.has_value() && registered_ids_->contains(std::string(slug)))
    return RegistrationRegistered;
  return RegistrationNotRegistered;
}

// ---- requests -------------------------------------------------------------

Result<lib::net::Response> Client::send(const Context& ctx, lib::net::Request req,
                                        bool with_token) {
  // Both headers depend on this flag, so Probe, which passes false, sends neither and never calls
  // the token callback.
  if (with_token) {
    req.headers.push_back({"Content-Type", "application/json"});
    if (get_token_) {
      // A failing or empty token sends the request without it; the service
      // then answers with its refusal.
      if (auto token = get_token_(ctx); token.has_value() && !token->empty()) {
        req.headers.push_back({"Authorization", "Bearer " + *token});
      }
    }
  }
  // Only a 200 body is read whole, up to kMaxReplyBytes; error bodies end
  // up in error texts and are cut at kMaxErrorBodyBytes.
  bool capped = false;
  bool too_large = false;
  std::string body;
  ASSIGN_OR_RETURN(lib::net::Response res,
                   http_.Stream(
                       ctx, req,
                       [&](const lib::net::Response& head) {
                         capped = head.status != 200;
                         return true;
                       },
                       [&](std::string_view chunk) {
                         if (!capped) {
                           // body never grows past the limit, so the unsigned subtraction cannot
                           // wrap. With a limit of 10 and 8 bytes held, a 2-byte chunk fits and a
                           // 3-byte chunk stops the transfer.
                           too_large = chunk.size() > kMaxReplyBytes - body.size();
                           if (too_large) return false;
                           body.append(chunk);
                           return true;
                         }
                         // Keeps the part of the chunk that still fits, then stops reading. With a
                         // limit of 10 and 8 bytes held, a 5-byte chunk adds 2 bytes.
                         body.append(chunk.substr(0, kMaxErrorBodyBytes - body.size()));
                         return body.size() < kMaxErrorBodyBytes;
                       }));
  // An oversized 200 reply is an error of its own; handing on the cut body would surface later as
  // a confusing JSON parse failure.
  if (too_large) {
    return Fail(Wrap(lib::net::kErrBodyTooLarge, fmt::format("{} {}: reply over {} bytes",
                                                             req.method, req.url, kMaxReplyBytes)));
  }
  res.body = std::move(body);
  return res;
}

// Makes one attempt and reports failure in err. status is filled in only once a response has
// arrived, and decisions only when every decision word is known, so a caller never sees a partly
// checked set.
Client::PostResult Client::postAuthorizeToolCalls(const Context& ctx, std::string_view slug,
                                                  const std::vector<Call>& calls,
                                                  std::string_view purpose,
                                                  std::string_view server_id) {
  json::OrderedValue req;
  req["server_slug"] = std::string(slug);
  req["calls"] = json::OrderedValue::array();
  for (const Call& c : calls) {
    json::OrderedValue call;
    call["request_id"] = c.request_id;
    call["tool_name"] = c.tool_name;
    // A null pointer is sent as JSON null, not as an empty object. The pointed-to value must
    // outlive the whole check, because a second post reads it again.
    call["arguments"] = c.arguments != nullptr ? SortedMembers(*c.arguments) : nullptr;
    req["calls"].push_back(std::move(call));
  }
  if (!purpose.empty()) req["purpose"] = std::string(purpose);
  if (!server_id.empty()) req["mcp_server_id"] = std::string(server_id);

  PostResult out;
  auto text = json::Marshal(req);
  if (!text.has_value()) {
    out.err = text.error();
    return out;
  }
  auto res = send(
      ctx, {.method = "POST", .url = base_url_ + "/authorize/tool-calls", .body = std::move(*text)},
      true);
  if (!res.has_value()) {
    out.err = Wrap(res.error(), "policy authorization request failed");
    return out;
  }
  out.status = res->status;
  const int st = res->status;
  if (st == 200) {
    // Wrapped in a lambda because ASSIGN_OR_RETURN returns a Result, while the enclosing method
    // returns a PostResult.
    auto parsed = [&]() -> Result<std::vector<Decision>> {
      ASSIGN_OR_RETURN(json::Value v,
                       json::DecodeStrict(res->body, AuthorizeShape(), json::Lenient()));
      std::vector<Decision> ds;
      auto it = v.find("decisions");
      // A reply without "decisions" is an empty set, not an error. AuthorizeToolCall then rejects
      // it by its count, and AllowedTools allows nothing.
      if (it == v.end()) return ds;
      for (const json::Value& d : *it) {
        ds.push_back({.mcp_server_id = Text(d, "mcp_server_id"),
                      .request_id = Text(d, "request_id"),
                      .decision = Text(d, "decision"),
                      .decision_id = Text(d, "decision_id"),
                      .policy_revision = Text(d, "policy_revision"),
                      .reason_code = Text(d, "reason_code"),
                      .user_message = Text(d, "user_message")});
      }
      return ds;
    }();
    if (!parsed.has_value()) {
      out.err = Wrap(parsed.error(), "parse authorization response");
      return out;
    }
    // One unknown word discards the whole reply. A decision the service left out reads as an empty
    // string and is caught here as well.
    for (const Decision& d : *parsed) {
      if (!ParseToolDecision(d.decision)) {
        out.err = Error(fmt::format("policy service returned unknown decision {}",
                                    lib::base::Quote(d.decision)));
        return out;
      }
    }
    out.decisions = std::move(*parsed);
    return out;
  }
  const std::string& body = res->body;
  if (st == 404) {
    // Which of the three server conditions the service means.
    Error sentinel = ErrServerNotRegistered;
    if (auto v = json::DecodeStrict(body, ErrorDetailShape(), json::Lenient()); v.has_value()) {
      const std::string detail = Text(*v, "detail");
      if (detail == "MCP server is disabled") {
        sentinel = ErrServerDisabled;
      } else if (detail == "MCP server not found" && !server_id.empty()) {
        sentinel = ErrInstallationRemoved;
      }
    }
    out.err = Error::WithCauses(fmt::format("{}: {} (policy service returned HTTP 404: {})",
                                            sentinel.Message(), slug, body),
                                {sentinel});
    return out;
  }
  // These statuses say nothing about the request being refused, so the error carries no sentinel:
  // 503, 429 and 204 end here, while 403 goes on to ErrPolicyRejected.
  if (st == 408 || st == 429 || st < 400 || st > 499) {
    out.err = Error(fmt::format("policy service returned HTTP {}: {}", st, body));
    return out;
  }
  out.err = Error::WithCauses(fmt::format("{}: HTTP {}: {}", ErrPolicyRejected.Message(), st, body),
                              {ErrPolicyRejected});
  return out;
}

Client::PostResult Client::authorizeToolCalls(const Context& ctx, std::string_view slug,
                                              const std::vector<Call>& calls,
                                              std::string_view purpose,
                                              const std::string& server_id) {
  PostResult r = postAuthorizeToolCalls(ctx, slug, calls, purpose, server_id);
  if (r.err.has_value() && r.status == 404 && !server_id.empty()) {
    // The table may be stale: the server may have a new id or none.
    r.err = explainNotRegistered(slug, r.err);
    // Forced past the throttle, since the 404 contradicts the table. The result can be ignored: if
    // the reload fails and the table still gives the same id, no second post is made and the first
    // error stands.
    reloadRegisteredIDs(true);
    auto [id, found] = resolveServerUUID(slug);
    if (found && id != server_id) {
      r = postAuthorizeToolCalls(ctx, slug, calls, purpose, id);
    } else if (!found) {
      r = postAuthorizeToolCalls(ctx, slug, calls, purpose, "");
    }
  }
  // Also needed on success, where it clears the reason remembered for this slug.
  r.err = explainNotRegistered(slug, r.err);
  return r;
}

// Remembers why a slug was unavailable and adds that reason to later, vaguer errors. An error
// passed in always yields an error back, which is why IsToolAllowed and AllowedTools can
// dereference the result. Errors other than ErrServerNotRegistered pass through unchanged.
std::optional<Error> Client::explainNotRegistered(std::string_view slug, std::optional<Error> err) {
  if (!err.has_value()) {
    std::unique_lock lock(mu_);
    if (auto it = unavailable_slugs_.find(slug); it != unavailable_slugs_.end())
      unavailable_slugs_.erase(it);
    return std::nullopt;
  }
  if (!err->Is(ErrServerNotRegistered)) return err;
  std::unique_lock lock(mu_);
  if (const ServerUnavailable* u = err->As<ServerUnavailable>();
      u != nullptr || err->Is(ErrServerDisabled) || err->Is(ErrInstallationRemoved)) {
    // The bare reason is stored rather than err, so the slug and reply body of this response do
    // not reappear in later messages. The last arm may dereference u: with the first two tests
    // false, only a non-null u leads here.
    Error remembered = err->Is(ErrServerDisabled)        ? ErrServerDisabled
                       : err->Is(ErrInstallationRemoved) ? ErrInstallationRemoved
                                                         : UnavailableReason(u->reason);
    unavailable_slugs_.insert_or_assign(std::string(slug), remembered);
    return err;
  }
  // An earlier reason is applied only while the slug is absent from the table; once it is listed
  // again, the old reason may no longer hold.
  const bool in_table = registered_ids_.has_value() && registered_ids_->contains(std::string(slug));
  if (auto it = unavailable_slugs_.find(slug); !in_table && it != unavailable_slugs_.end()) {
    return Error::WithCauses(fmt::format("{}: {} (policy service said so earlier; now: {})",
                                         it->second.Message(), slug, err->Message()),
                             {it->second, *err});
  }
  return err;
}

// ---- public checks --------------------------------------------------------

Result<ToolAuthorization> Client::AuthorizeToolCall(const Context& ctx, std::string_view slug,
                                                    std::string_view tool,
                                                    const json::OrderedValue* arguments) {
  // A slug without an id is not refused here; the request goes out with the slug alone and the
  // service decides.
  auto [id, found] = resolveServerUUID(slug);
  std::vector<Call> calls = {{kCLIRequestID, std::string(tool), arguments}};
  PostResult r = authorizeToolCalls(ctx, slug, calls, "enforcement", found ? id : std::string());
  if (r.err.has_value()) return Fail(*r.err);
  // The count is tested first, so indexing the first decision is valid even for an empty reply.
  if (r.decisions.size() != 1 || r.decisions[0].request_id != kCLIRequestID) {
    return Fail("policy service returned a malformed decision set");
  }
  const Decision& d = r.decisions[0];
  // Every decision in the set was checked to be a known word.
  return ToolAuthorization{
      .MCPServerID = d.mcp_server_id,
      .Decision = ParseToolDecision(d.decision).value_or(ToolDecision::kBlocked),
      .DecisionID = d.decision_id,
      .PolicyRevision = d.policy_revision,
      .ReasonCode = d.reason_code,
      .UserMessage = d.user_message};
}

// True means "not blocked", so a tool that needs approval also returns true; callers that must
// tell the two apart need AuthorizeToolCall. A slug missing from the table is denied without
// asking the service.
Result<bool> Client::IsToolAllowed(const Context& ctx, std::string_view slug, std::string_view tool,
                                   const std::map<std::string, std::string>& arguments) {
  if (auto [id, found] = resolveServerID(slug); !found) {
    lib::base::Logf("[policy] DENIED: slug {} not in registered server IDs",
                    lib::base::Quote(slug));
    return Fail(*explainNotRegistered(slug, Wrapf(ErrServerNotRegistered, slug)));
  }
  // Starts as an object so that an empty map is sent as {} rather than null. Values stay JSON
  // strings: "3" is not turned into a number.
  json::OrderedValue args = json::OrderedValue::object();
  for (const auto& [k, v] : arguments) args[k] = v;
  ASSIGN_OR_RETURN(ToolAuthorization a, AuthorizeToolCall(ctx, slug, tool, &args));
  return a.Decision != ToolDecision::kBlocked;
}

// The map holds only tools that are not blocked, each with the value true; a missing name means
// not allowed. An empty tool list returns before any lookup or request.
Result<std::map<std::string, bool>> Client::AllowedTools(const Context& ctx, std::string_view slug,
                                                         const std::vector<std::string>& tools) {
  std::map<std::string, bool> allowed;
  if (tools.empty()) return allowed;
  if (auto [id, found] = resolveServerID(slug); !found) {
    lib::base::Logf("[policy] AllowedTools: slug {} not registered — denying all",
                    lib::base::Quote(slug));
    return Fail(*explainNotRegistered(slug, Wrapf(ErrServerNotRegistered, slug)));
  }
  // Static because the calls keep pointers to it.
  static const json::OrderedValue kEmptyArgs = json::OrderedValue::object();
  std::vector<Call> calls;
  calls.reserve(tools.size());
  for (size_t i = 0; i < tools.size(); ++i)
    calls.push_back({fmt::format("discovery-{}", i), tools[i], &kEmptyArgs});
  auto [id, found] = resolveServerUUID(slug);
  PostResult r = authorizeToolCalls(ctx, slug, calls, "discovery", found ? id : std::string());
  if (r.err.has_value()) return Fail(*r.err);
  // Decisions are matched by position and id together: entry 1 must carry "discovery-1". A
  // missing, extra or out-of-place decision never allows a tool, it only leaves that tool out of
  // the map.
  for (size_t i = 0; i < r.decisions.size() && i < calls.size(); ++i) {
    const Decision& d = r.decisions[i];
    if (d.request_id == calls[i].request_id &&
        ParseToolDecision(d.decision) != ToolDecision::kBlocked)
      allowed[tools[i]] = true;
  }
  return allowed;
}

// Uses resolveServerID, so without a table the slug itself is sent as mcp_server_id. Unlike the
// authorization checks, a 404 here causes neither a reload nor a second post.
Result<SignedPolicyBundle> Client::FetchBundle(const Context& ctx, std::string_view slug,
                                               const std::vector<std::string>& tools) {
  auto [id, found] = resolveServerID(slug);
  if (!found)
    return Fail(
        fmt::format("fetch bundle: slug {} not in registered server IDs", lib::base::Quote(slug)));
  lib::base::Logf("[policy] POST {}/check/bulk serverID={}", base_url_, id);
  json::OrderedValue req;
  req["mcp_server_id"] = id;
  req["tool_names"] = tools;
  ASSIGN_OR_RETURN(std::string text, json::Marshal(req));
  auto res = send(
      ctx, {.method = "POST", .url = base_url_ + "/check/bulk", .body = std::move(text)}, true);
  if (!res.has_value()) {
    lib::base::Logf("[policy] bulk bundle request failed: {}", res.error().Message());
    return Fail(Wrap(res.error(), "bulk bundle request failed"));
  }
  if (res->status != 200) {
    lib::base::Logf("[policy] bulk bundle request returned HTTP {}: {}", res->status, res->body);
    return Fail(fmt::format("bulk bundle request returned HTTP {}: {}", res->status, res->body));
  }
  std::string bundle_b64, signature_b64, key_id;
  auto decoded = [&]() -> Status {
    ASSIGN_OR_RETURN(json::Value v, json::DecodeStrict(res->body, BulkShape(), json::Lenient()));
    bundle_b64 = Text(v, "bundle");
    signature_b64 = Text(v, "signature");
    key_id = Text(v, "key_id");
    return lib::base::Ok();
  }();
  if (!decoded.has_value()) {
    lib::base::Logf("[policy] parse bulk bundle response failed: {}", decoded.error().Message());
    return Fail(Wrap(decoded.error(), "parse bulk bundle response"));
  }
  auto bundle = lib::base::Base64Decode(bundle_b64, lib::base::kBase64Std);
  if (!bundle.has_value()) {
    lib::base::Logf("[policy] decode bundle bytes failed for key_id={}: {}",
                    lib::base::Quote(key_id), bundle.error().Message());
    return Fail(Wrap(bundle.error(), "decode bundle bytes"));
  }
  auto signature = lib::base::Base64Decode(signature_b64, lib::base::kBase64Std);
  if (!signature.has_value()) {
    lib::base::Logf("[policy] decode signature bytes failed for key_id={}: {}",
                    lib::base::Quote(key_id), signature.error().Message());
    return Fail(Wrap(signature.error(), "decode signature bytes"));
  }
  // The decoded bytes are passed on as received; this method does not check the signature against
  // the bundle.
  SignedPolicyBundle out;
  out.set_bundle(std::move(*bundle));
  out.set_signature(std::move(*signature));
  out.set_key_id(key_id);
  return out;
}

// The health path sits beside /v1, not under it. Trailing slashes go first, or a base ending in
// "/v1/" would not match the suffix: it becomes "/v1", then loses that too, and "/health" is
// appended.
Status Client::Probe(const Context& ctx) {
  std::string base = base_url_;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.ends_with("/v1")) base.resize(base.size() - 3);
  auto res = send(ctx, {.method = "GET", .url = base + "/health"}, false);
  if (!res.has_value()) return Fail(Wrap(res.error(), "policy service health probe failed"));
  if (res->status != 200)
    return Fail(fmt::format("policy service health probe returned HTTP {}", res->status));
  return lib::base::Ok();
}

}  // namespace kestrova::policy
