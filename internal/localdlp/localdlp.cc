/*
 * Asks a remote service whether tool calls need scanning and sends it their arguments and results
 * for a verdict. Resolve, ScanInput and ScanOutput go through Post, which adds the token, sorts
 * HTTP statuses into errors and checks the reply's types. Resolve also keeps answers per server
 * and, when a request fails, falls back on a recent answer or on the state file that
 * RecordOrgState writes and OrgKnownOff reads. The two scans have no such fallback: a failed
 * request is returned as an error. The cache and the state record have separate mutexes.
 */
#include "internal/localdlp/localdlp.h"

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "fmt/format.h"
#include "internal/fsutil/fsutil.h"
#include "lib/base/log.h"
#include "lib/base/quote.h"
#include "lib/base/timefmt.h"
#include "lib/json/json.h"
#include "lib/json/strict.h"
#include "lib/net/http_client.h"

namespace kestrova::localdlp {

using lib::base::Fail;
using lib::base::Status;
using lib::base::WallTime;
using lib::base::Wrap;
using lib::mcp::Json;

const Error ErrNotOffered("this platform does not offer local-tool DLP");
const Error ErrPayloadTooLarge("payload too large for DLP to evaluate");

namespace {

// Below this age a cached answer is used without a request.
constexpr auto kResolveFresh = std::chrono::seconds(30);
// Below this age a cached answer may stand in for a failed request.
constexpr auto kResolveStale = std::chrono::minutes(10);
// An unchanged flag is written again only after this time, which renews updated_at well inside
// kStateTrusted.
constexpr auto kStateRewrite = std::chrono::hours(1);
constexpr auto kStateTrusted = std::chrono::hours(24);
// 64 MiB, or 67108864 bytes; a longer reply fails the request.
constexpr size_t kMaxReply = 64u << 20;
constexpr char kMarkerHeader[] = "x-kestrova-local-tool-dlp";

// Keeps e as a cause, so that Is(ErrNotOffered) in Resolve still matches behind the path prefix.
Error PathError(const std::string& path, const Error& e) {
  return Error::WithCauses(path + ": " + e.Message(), {e});
}

// The service's replies, read leniently. A member of the
// wrong type fails the whole reply: reading it as "false" or "absent" would
// switch scanning off. Undeclared members are skipped, null is absent.
const lib::json::Shape& ReplyShape(bool decision) {
  using lib::json::Shape;
  // Built once, on first use, and never deleted, so the returned reference stays valid until the
  // process ends.
  static const Shape* applicability =
      new Shape(Shape::Record("localdlp.Applicability", {{"tool_input", Shape::Bool()},
                                                         {"tool_output", Shape::Bool()},
                                                         {"org_enabled", Shape::Bool()}}));
  static const Shape* wire = new Shape(Shape::Record(
      "localdlp.wireDecision",
      {{"action", Shape::String()}, {"arguments", Shape::Object()}, {"result", Shape::Any()}}));
  return decision ? *wire : *applicability;
}

}  // namespace

struct Client::Wire {
  Json body;
  std::string action;
  Json arguments;  // null when absent
  Json result;     // null when absent
};

// The strings are copied on each run of the option, so one Option can configure several clients.
Option WithOrgStateFile(std::string path, std::string org) {
  return [path = std::move(path), org = std::move(org)](Client& c) {
    c.state_path_ = path;
    c.org_ = org;
  };
}

Option WithClock(const lib::base::Clock* clock) {
  // The clock is not owned and must outlive the client.
  return [clock](Client& c) { c.clock_ = clock; };
}

Client::Client(std::string base_url, TokenFunc token, const std::vector<Option>& options)
    : base_url_(std::move(base_url)),
      token_(std::move(token)),
      http_(std::make_unique<lib::net::Client>(lib::net::ClientOptions{
          .timeout = std::chrono::seconds(30), .max_body_bytes = kMaxReply, .direct_http1 = true})),
      clock_(&lib::base::SystemClock()) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  // Options come last so that they can replace the defaults set above.
  for (const Option& o : options) o(*this);
}

// Defined here because the header only declares lib::net::Client, and unique_ptr needs the full
// type to delete it.
Client::~Client() = default;

// The token is fetched anew for each request. decision picks the expected reply shape and whether
// action, arguments and result are copied out of the body.
Result<Client::Wire> Client::Post(const Context& ctx, const std::string& path, const Json& body,
                                  bool decision) {
  auto text = lib::json::Marshal(body);
  if (!text) return Fail(Wrap(text.error(), "encode request"));
  std::string token;
  if (token_) {
    auto t = token_();
    if (!t) return Fail(Wrap(t.error(), "get token"));
    token = *t;
  }
  lib::net::Request req{.method = "POST", .url = base_url_ + path};
  req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  req.body = std::move(*text);
  auto res = http_->Do(ctx, req);
  if (!res) {
    if (res.error().Is(lib::net::kErrBodyTooLarge)) {
      return Fail(Wrap(res.error(), fmt::format("read response {}", path)));
    }
    return Fail(Wrap(res.error(), fmt::format("DLP request {}", path)));
  }
  bool marked = !res->GetHeader(kMarkerHeader).value_or("").empty();
  int status = res->status;
  // Without the marker header, a 2xx, 404 or 405 is taken as coming from a platform without this
  // service. With the marker, a 404 is an ordinary HTTP error, and so is a 500 either way.
  if (!marked && ((status >= 200 && status <= 299) || status == 404 || status == 405)) {
    return Fail(PathError(path, ErrNotOffered));
  }
  if (status == 413) return Fail(PathError(path, ErrPayloadTooLarge));
  // Only 200 carries an answer; a marked 204 fails here too.
  if (status != 200) return Fail(fmt::format("DLP request {}: HTTP {}", path, status));
  auto doc = lib::json::DecodeOrdered(res->body, ReplyShape(decision), lib::json::Lenient());
  if (!doc) return Fail(Wrap(doc.error(), fmt::format("decode response {}", path)));
  Wire w;
  w.body = std::move(*doc);
  if (decision) {
    // A missing action becomes an empty string, which both scans reject as unknown.
    w.action = w.body.value("action", std::string());
    if (auto it = w.body.find("arguments"); it != w.body.end()) w.arguments = *it;
    if (auto it = w.body.find("result"); it != w.body.end()) w.result = *it;
  }
  return w;
}

Result<Applicability> Client::Resolve(const Context& ctx, const std::string& server_id) {
  WallTime now = clock_->Now();
  std::optional<std::pair<Applicability, WallTime>> cached;
  {
    // The lock covers only the lookup, not the request, so a slow service does not block other
    // servers' lookups. Two callers with an expired entry may therefore both ask. The old entry is
    // copied out for use after a failure.
    std::lock_guard lock(cache_mu_);
    if (auto it = cache_.find(server_id); it != cache_.end()) {
      cached = it->second;
      if (now - it->second.second < kResolveFresh) return it->second.first;
    }
  }
  Json body = Json::object();
  body["mcp_server_id"] = server_id;
  auto wire = Post(ctx, "/resolve", body, false);
  Applicability app;
  if (!wire) {
    if (wire.error().Is(ErrNotOffered)) {
      // Logged once per client, whatever the number of servers. app stays all false and is cached
      // below like a real answer, but the state file is not touched.
      std::call_once(not_offered_once_, [] {
        lib::base::Logf(
            "[localdlp] platform does not offer local-tool DLP; local tool calls are not "
            "DLP-scanned");
      });
    } else {
      // The clock is read again because the request may have taken a while. The entry keeps its
      // old time, so the ten minutes run from the last real answer.
      if (cached && clock_->Now() - cached->second < kResolveStale) return cached->first;
      if (OrgKnownOff()) {
        lib::base::Logf(
            "[localdlp] platform unreachable; org's DLP was off at last contact, treating local "
            "tool calls as unscanned");
        // Returned without caching, so the next call asks the service again.
        return Applicability{};
      }
      return Fail(wire.error());
    }
  } else {
    const Json& b = wire->body;
    app.ToolInput = b.value("tool_input", false);
    app.ToolOutput = b.value("tool_output", false);
    app.OrgEnabled = b.value("org_enabled", false);
    RecordOrgState(app.OrgEnabled);
  }
  std::lock_guard lock(cache_mu_);
  cache_[server_id] = {app, clock_->Now()};
  return app;
}

// Failing to save is only logged, and Resolve still returns its answer. The lock is held through
// the write, so two callers cannot write at once.
void Client::RecordOrgState(bool enabled) {
  if (state_path_.empty()) return;
  std::lock_guard lock(state_mu_);
  WallTime now = clock_->Now();
  // A changed flag is written at once. The same flag at exactly one hour is still skipped.
  if (state_written_ && state_value_ == enabled && now - state_time_ <= kStateRewrite) return;
  lib::json::OrderedValue rec = lib::json::OrderedValue::object();
  rec["org"] = org_;
  rec["org_enabled"] = enabled;
  rec["updated_at"] = lib::base::FormatRFC3339(now, lib::base::TimeZone::Utc());
  auto text = lib::json::Marshal(rec);
  Status s = text ? Status() : Fail(text.error());
  if (s) {
    std::string dir = std::filesystem::path(state_path_).parent_path().string();
    if (!dir.empty()) s = fsutil::MkdirAll(dir, 0700);
  }
  if (s) s = fsutil::WriteFileAtomicWithTempPrefix(state_path_, *text, 0600, ".local-dlp-state-");
  if (!s) {
    lib::base::Logf("[localdlp] could not save org DLP state: {}", s.error().Message());
    return;
  }
  // Set only after a successful write, so that a failed one is tried again at the next answer.
  state_written_ = true;
  state_value_ = enabled;
  state_time_ = now;
}

// True only for a readable record of this organisation that says off and is recent. Anything
// missing, mistyped or unparsable gives false, which makes Resolve fail instead of skipping scans.
bool Client::OrgKnownOff() const {
  if (state_path_.empty()) return false;
  auto bytes = fsutil::ReadRegularFile(state_path_, 1 << 20);
  if (!bytes) return false;
  auto doc = lib::json::Parse(*bytes);
  if (!doc || !doc->is_object()) return false;
  auto org = doc->find("org");
  auto enabled = doc->find("org_enabled");
  auto updated = doc->find("updated_at");
  if (org == doc->end() || !org->is_string() || org->get<std::string>() != org_) return false;
  if (enabled == doc->end() || !enabled->is_boolean() || enabled->get<bool>()) return false;
  if (updated == doc->end() || !updated->is_string()) return false;
  auto when = lib::base::ParseRFC3339(updated->get<std::string>());
  if (!when) return false;
  auto age = clock_->Now() - *when;
  // Accepts ages from 0 up to, but not including, 24 hours: 23 hours passes, 25 fails, and a time
  // one hour ahead gives -1 and fails.
  return age >= std::chrono::seconds(0) && age < kStateTrusted;
}

Result<InputDecision> Client::ScanInput(const Context& ctx, const std::string& server_id,
                                        const std::string& tool, const Json& arguments) {
  Json body = Json::object();
  body["mcp_server_id"] = server_id;
  body["tool_name"] = tool;
  body["arguments"] = arguments;
  ASSIGN_OR_RETURN(Wire w, Post(ctx, "/tool-input", body, true));
  InputDecision d;
  // Matching is exact, and anything else the reply carries is ignored for allow.
  if (w.action == kAllow) {
    d.Action = kAllow;
    return d;
  }
  if (w.action == kRefuse) {
    // A refusal needs a result to give back to the caller, so one without it is an error.
    if (w.result.is_null()) {
      return Fail(Wrap(Error("response carried no result"), "tool-input refuse"));
    }
    auto r = lib::mcp::CallToolResultFromJson(w.result);
    if (!r) return Fail(Wrap(Wrap(r.error(), "parse result"), "tool-input refuse"));
    d.Action = kRefuse;
    d.Result = std::move(*r);
    return d;
  }
  if (w.action == kRewrite) {
    // Only null counts as missing: {} is a valid rewrite to no arguments. Post has already
    // rejected arguments that are not an object.
    if (w.arguments.is_null()) return Fail("tool-input rewrite carried no arguments");
    d.Action = kRewrite;
    d.Arguments = w.arguments;
    return d;
  }
  return Fail("tool-input returned unknown action " + lib::base::Quote(w.action));
}

Result<OutputDecision> Client::ScanOutput(const Context& ctx, const std::string& server_id,
                                          const std::string& tool,
                                          const lib::mcp::CallToolResult& result) {
  Json body = Json::object();
  body["mcp_server_id"] = server_id;
  body["tool_name"] = tool;
  body["result"] = lib::mcp::ToJson(result);
  ASSIGN_OR_RETURN(Wire w, Post(ctx, "/tool-output", body, true));
  OutputDecision d;
  if (w.action == kAllow) {
    d.Action = kAllow;
    return d;
  }
  // Both verdicts replace the tool's output with the reply's result, so they share one path; what
  // keeps the verdict's name in the error text.
  if (w.action == kRefuse || w.action == kRewrite) {
    std::string what = "tool-output " + w.action;
    if (w.result.is_null()) return Fail(Wrap(Error("response carried no result"), what));
    auto r = lib::mcp::CallToolResultFromJson(w.result);
    if (!r) return Fail(Wrap(Wrap(r.error(), "parse result"), what));
    d.Action = w.action;
    d.Result = std::move(*r);
    return d;
  }
  return Fail("tool-output returned unknown action " + lib::base::Quote(w.action));
}

}  // namespace kestrova::localdlp
