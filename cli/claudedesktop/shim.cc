/*
 * Builds the listening side of the shim, answers its requests and reports why it stopped. Start
 * wires an Impl together and begins listening last; from then on Admit judges a request's head and
 * Serve chooses between the sign-in page, the model list and a forwarded message. A forwarded
 * message gets fresh credentials and a mapped model, then goes through `transport`, whose
 * callbacks write straight to the waiting client. With egress hosts a ConnectFront holds the
 * configured address and `server` moves behind it to a free loopback port. An accept loop that
 * ends cancels `serve_ended` with its error. Shutdown and Close stop the server before usage
 * capture, because running requests stream through that capture.
 */
#include "cli/claudedesktop/shim.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <set>
#include <sstream>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "cli/desktopcommon/claude_signin.h"
#include "cli/desktopcommon/reauth.h"
#include "cli/desktopcommon/egress_proxy.h"
#include "internal/broker/broker.h"
#include "internal/broker/effort_clamp.h"
#include "internal/gatewaycred/gatewaycred.h"
#include "internal/proxyreport/proxyreport.h"
#include "internal/usagecapture/usagecapture.h"
#include "lib/base/quote.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"
#include "lib/json/raw.h"
#include "lib/net/http_client.h"
#include "lib/net/http_server.h"
#include "lib/net/reverse_proxy.h"
#include "lib/proc/run.h"

namespace kestrova::cli::claudedesktop {

using desktopcommon::ConnectFront;
using desktopcommon::ConnectFrontOptions;
using desktopcommon::DesktopReauthController;
using desktopcommon::DesktopReauthOptions;
using desktopcommon::EgressAllowSet;
using desktopcommon::ObserveClaudeLoginRejected;
using desktopcommon::RandomDesktopToken;
using desktopcommon::WithReauthLink;

namespace json = ::kestrova::lib::json;

namespace {

using lib::base::Error;
using lib::base::Fail;
using lib::base::Ok;
using lib::net::ConnectionNamedHeaders;
using lib::net::Header;
using lib::net::IsHopByHopHeader;
using lib::net::JoinURLPath;
using lib::net::ParseProxyTarget;
using lib::net::PlainTextResponse;
using lib::net::ProxyTarget;
using lib::net::RemoveHeader;
using lib::net::ResponseWriter;
using lib::net::ServerRequest;
using lib::net::SetHeader;
using Config = std::map<std::string, std::string>;

std::string Trim(std::string_view s) {
  // Taking the character as unsigned char matters: std::isspace is undefined for a negative char,
  // which a UTF-8 byte can be.
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The size test comes first because std::equal is given no end for `b` and would read past a
// shorter one.
bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A missing key and a blank value both come back as "", so callers test for emptiness alone.
std::string ConfigValue(const Config& config, const std::string& key) {
  auto it = config.find(key);
  return it == config.end() ? "" : Trim(it->second);
}

// One value presented as the profile shows it (a "[1m]" suffix kept).
std::string PresentModelValue(std::string_view value, const Config& presentation) {
  // PresentClientConfig works on a whole profile, so the value travels through it as a profile
  // with the single key "model".
  Config one{{"model", std::string(value)}};
  return ConfigValue(gatewaycred::PresentClientConfig(one, presentation), "model");
}

// The flag alone is not enough: with an empty allowed list the credential is treated as a fixed
// profile.
bool DiscoveryMode(const gatewaycred::Credential& cred) {
  return cred.model_discovery && !cred.allowed_models.empty();
}

// The list with the preferred id swapped into first place (a swap, so the
// former first entry takes the preferred one's place).
std::vector<std::string> OrderedDesktopModelIDs(std::vector<std::string> ids,
                                                std::string_view preferred) {
  std::string want = Trim(preferred);
  auto it = std::find(ids.begin(), ids.end(), want);
  // With [a, b, c] and c preferred the result is [c, b, a]. A preferred id that is blank, absent
  // from the list or already first leaves the order alone.
  if (it != ids.end() && it != ids.begin()) std::iter_swap(ids.begin(), it);
  return ids;
}

// The set both removes duplicates and sorts: values " b", "a" and "b" give [a, b]. Later ordering
// starts from this alphabetical list, not from the profile's key order.
std::vector<std::string> DistinctValues(const Config& config) {
  std::set<std::string> seen;
  for (const auto& [key, value] : config) {
    std::string v = Trim(value);
    if (!v.empty()) seen.insert(v);
  }
  return {seen.begin(), seen.end()};
}

// ---- the reverse proxy's pieces ---------------------------------------------

std::string ClientHost(std::string_view remote) {
  if (remote.starts_with('[')) {
    size_t close = remote.find(']');
    if (close != std::string_view::npos) return std::string(remote.substr(1, close - 1));
  }
  size_t colon = remote.rfind(':');
  return std::string(colon == std::string_view::npos ? remote : remote.substr(0, colon));
}

// ---- model lists -------------------------------------------------------------

// The upstream list narrowed to the governed models (the default first), or
// nothing when no entry is left or the body is not a list.
std::optional<std::string> ForwardableModelList(std::string_view body, const Config& model_map,
                                                std::string_view default_id) {
  // Members are kept as raw JSON text, so fields this code does not know reach the application in
  // the entries that stay.
  Result<json::RawObject> top = json::ParseRawObject(body);
  if (!top || top->null) return std::nullopt;
  auto data = top->members.find("data");
  if (data == top->members.end()) return std::nullopt;
  Result<std::vector<std::string_view>> elements = json::RawElements(data->second);
  if (!elements) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> kept;  // id, element text
  std::optional<std::pair<std::string, std::string>> first;
  for (std::string_view element : *elements) {
    Result<json::RawObject> entry = json::ParseRawObject(element);
    // An entry that is malformed, or has no string id, is skipped by itself; the rest of the list
    // still counts.
    if (!entry || entry->null) continue;
    auto id_it = entry->members.find("id");
    if (id_it == entry->members.end() || json::KindOf(id_it->second) != json::RawKind::kString)
      continue;
    Result<json::Value> id = json::ParseValue(id_it->second);
    if (!id || !id->is_string()) continue;
    std::string name = id->get<std::string>();
    if (!model_map.contains(name)) continue;
    if (name == default_id) {
      // A repeated default keeps its last entry in front and returns the earlier one to the rest.
      // With default a, the ids a, b, a become: second a, b, first a.
      if (first) kept.push_back(std::move(*first));
      first = {name, std::string(element)};
    } else {
      kept.push_back({name, std::string(element)});
    }
  }
  if (first) kept.insert(kept.begin(), std::move(*first));
  // An empty result is reported as no list, which makes ServeModelList fall back to the profile's
  // own models.
  if (kept.empty()) return std::nullopt;
  std::string array = "[";
  for (size_t i = 0; i < kept.size(); ++i) array += (i ? "," : "") + kept[i].second;
  array += "]";
  top->members["data"] = array;
  // The paging fields described the upstream page. They are rewritten to match the entries that
  // are left, so the client neither asks for a further page nor sees the id of a removed model.
  top->members["has_more"] = "false";
  top->members["first_id"] = json::Quote(kept.front().first, false);
  top->members["last_id"] = json::Quote(kept.back().first, false);
  Result<std::string> out = json::EncodeRawObject(*top, {.escape_html = false});
  if (!out) return std::nullopt;
  return *out;
}

// The list built from the profile alone.
std::string SlotModelList(const Config& config, const Config& model_map,
                          std::string_view default_id) {
  std::set<std::string> ids;
  for (const auto& [key, value] : config) {
    std::string v = Trim(value);
    // The value is looked up as the profile writes it and only then loses its suffix, so "m[1m]"
    // and "m" end up as the one id "m".
    if (!model_map.contains(v)) continue;
    std::string id = gatewaycred::StripContextWindowSuffix(v);
    if (!id.empty()) ids.insert(id);
  }
  std::vector<std::string> ordered = OrderedDesktopModelIDs({ids.begin(), ids.end()}, default_id);
  json::OrderedValue out = json::OrderedValue::object();
  json::OrderedValue data = json::OrderedValue::array();
  for (const std::string& id : ordered) {
    data.push_back({{"type", "model"}, {"id", id}, {"display_name", id}});
  }
  out["data"] = std::move(data);
  out["has_more"] = false;
  // An empty list has no ends to name, so both ids are left out instead of being read from an
  // empty vector.
  if (!ordered.empty()) {
    out["first_id"] = ordered.front();
    out["last_id"] = ordered.back();
  }
  return json::Write(out, {.escape_html = false}).value_or("{}");
}

}  // namespace

DesktopModelSet DesktopModels(const gatewaycred::Credential& cred) {
  DesktopModelSet out;
  // In discovery mode each name maps to itself and `list` stays empty. The profile's own values
  // are added to the allowed ones, so a configured default is accepted even if the allowed list
  // does not name it.
  if (DiscoveryMode(cred)) {
    for (const std::string& id : cred.allowed_models) out.map[id] = id;
    for (const auto& [key, value] : cred.config) {
      std::string id = gatewaycred::StripContextWindowSuffix(Trim(value));
      if (!id.empty()) out.map[id] = id;
    }
    return out;
  }
  const Config& presentation = cred.model_presentation;
  Config presented = gatewaycred::PresentClientConfig(cred.config, presentation);
  // The advisor is presented through the "model" key, so it is compared in the form a main model
  // would be shown in. If another key already shows that value, the advisor's entry is removed
  // before the list is built.
  if (std::string advisor = ConfigValue(cred.config, "advisorModel"); !advisor.empty()) {
    std::string shown = PresentModelValue(advisor, presentation);
    bool duplicate = std::any_of(presented.begin(), presented.end(), [&](const auto& kv) {
      return kv.first != "advisorModel" && Trim(kv.second) == shown;
    });
    if (duplicate) presented.erase("advisorModel");
  }
  // The preferred id has to be presented too: the list holds presented values, and the raw model
  // name might not be found among them.
  out.list =
      OrderedDesktopModelIDs(DistinctValues(presented),
                             PresentModelValue(ConfigValue(cred.config, "model"), presentation));
  // Every spelling the application may send leads to the same suffix-free upstream id. For a value
  // "m[1m]" with "m" presented as "Shown", the keys are "m[1m]", "m", the presented form of
  // "m[1m]" and "Shown", all mapped to "m". If two values produce the same key, the later one
  // wins.
  for (const std::string& v : DistinctValues(cred.config)) {
    std::string id = gatewaycred::StripContextWindowSuffix(v);
    out.map[v] = id;
    out.map[id] = id;
    if (auto p = presentation.find(id); p != presentation.end()) {
      out.map[PresentModelValue(v, presentation)] = id;
      out.map[p->second] = id;
    }
  }
  return out;
}

std::vector<std::string> ClaudeDesktopLaunchSummaryLines(const gatewaycred::Credential& cred) {
  if (!DiscoveryMode(cred)) return gatewaycred::GovernedLaunchSummaryLines(cred);
  std::vector<std::string> lines;
  std::string name = gatewaycred::LaunchModelName(ConfigValue(cred.config, "model"));
  // Without a printable default the whole models line is dropped, the allowed names with it; the
  // warnings are still listed. A full line reads "kestrova: models - Default: A | Allowed: A, B".
  if (!name.empty()) {
    std::string line = "kestrova: models - Default: " + name;
    std::vector<std::string> allowed;
    for (const std::string& m : cred.allowed_models) {
      if (std::string t = gatewaycred::LaunchLineText(m); !t.empty()) allowed.push_back(t);
    }
    if (!allowed.empty()) line += " | Allowed: " + fmt::format("{}", fmt::join(allowed, ", "));
    lines.push_back(std::move(line));
  }
  for (const std::string& w : cred.warnings) lines.push_back("kestrova: warning: " + w);
  return lines;
}

// The scheme is compared byte for byte as well, so "bearer" in lower case is refused. Callers pass
// "" for a missing header.
bool ShimBearerMatches(std::string_view authorization, std::string_view token) {
  // Lengths first, then every byte without stopping at the first
  // difference: neither a prefix nor a trailing blank is admitted.
  return lib::crypto::ConstantTimeEqual(authorization, "Bearer " + std::string(token));
}

// The result only enriches an error message, so each failure on the way gives "" and the caller
// words the message without a name.
std::string BrokerPortHolder(std::string_view port) {
  Result<std::string> lsof = lib::proc::LookPath("lsof");
  if (!lsof) return "";
  // The two seconds bound how long a stuck lsof can delay the report of a failed launch.
  lib::base::ScopedContext limit(
      lib::base::WithTimeout(Context::Background(), std::chrono::seconds(2)));
  // The options avoid blocking kernel calls (-b) and host and port name lookups (-nP), and select
  // listeners only. The fixed environment keeps the output independent of the user's PATH and
  // locale.
  lib::proc::Command cmd{.path = *lsof,
                         .args = {*lsof, "-b", "-nP", "-iTCP:" + std::string(port), "-sTCP:LISTEN"},
                         .env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"}};
  Result<lib::proc::RunResult> run =
      lib::proc::Run(limit.ctx(), cmd,
                     {.stdout_cap = 64 << 10,
                      .stderr_cap = 64 << 10,
                      .term_grace = std::chrono::milliseconds(100),
                      .drain_grace = std::chrono::milliseconds(500)});
  if (!run || !run->state.Success() || run->interrupted) return "";
  std::istringstream lines(Trim(run->out.data));
  std::string line;
  // The first line is lsof's column header, so two reads are needed to reach the first process;
  // output of one line counts as no holder.
  if (!std::getline(lines, line) || !std::getline(lines, line)) return "";
  std::string folded;
  std::istringstream words(line);
  // Reading word by word drops the column padding: "node   12  me" becomes "node 12 me".
  for (std::string word; words >> word;) folded += (folded.empty() ? "" : " ") + word;
  return folded;
}

// ---- the shim ----------------------------------------------------------------

struct ClaudeDesktopShim::Impl {
  // Moved in by Start just before listening begins; handlers read it from several tasks and do not
  // change it.
  ShimOptions options;
  ProxyTarget target;
  std::string token;
  // `usage.transport`, and through it `transport`, is built on this client, so it has to exist
  // before them.
  std::unique_ptr<lib::net::Client> client;       // forwarded requests
  std::unique_ptr<lib::net::Client> list_client;  // the model list, capped
  std::unique_ptr<proxyreport::ThrottledWarner> proxy_warner;
  std::unique_ptr<proxyreport::ThrottledWarner> hook_warner;  // sign-in rejections
  proxyreport::Writer error_log;
  usagecapture::ClaudeUsage usage;
  // The usage-capturing transport behind the effort clamp: a model refused
  // for its reasoning effort is asked once more at the nearest level.
  broker::UpstreamStream transport;
  std::unique_ptr<lib::net::Server> server;
  // With egress hosts: the listener on the shim's address, which answers
  // CONNECT itself and relays everything else to `server`.
  std::unique_ptr<ConnectFront> front;
  std::unique_ptr<DesktopReauthController> reauth;
  // A failed Start, Shutdown, Close and the destructor can all reach CloseUsage, some of them one
  // after another; the flag lets the capture be closed once.
  std::once_flag usage_closed;
  // Start replaces this with a cancellable context. `end_serving` cancels it, and the error passed
  // becomes the cause that a watcher of ServeEnded reads.
  Context serve_ended = Context::Background();
  std::function<void(Error)> end_serving;

  void Serve(const ServerRequest& req, ResponseWriter& w);
  // The refusal of a head that does not carry the token; nullopt admits it.
  std::optional<lib::net::Response> Admit(const ServerRequest& head) const;
  void ServeModelList(const ServerRequest& req, ResponseWriter& w);
  void Forward(ResponseWriter& w, lib::net::Request out, const std::string& bearer);
  void CloseUsage() {
    std::call_once(usage_closed, [this] { usage.Close(); });
  }
};

std::optional<lib::net::Response> ClaudeDesktopShim::Impl::Admit(const ServerRequest& head) const {
  // Answered by Serve without a token: the refusal of CONNECT, and the
  // sign-in page, which carries its own.
  if (head.method == "CONNECT" || head.path == "/kestrova/reauth") return std::nullopt;
  // This runs when the head is complete, before the body is read. Serve makes the same test again
  // when the request reaches it.
  if (ShimBearerMatches(head.GetHeader("Authorization").value_or(""), token)) return std::nullopt;
  return PlainTextResponse(401, "unauthorized");
}

void ClaudeDesktopShim::Impl::Serve(const ServerRequest& req, ResponseWriter& w) {
  // Tunnels are opened by `front`, which exists only with egress hosts; a CONNECT that gets as far
  // as this server is refused.
  if (req.method == "CONNECT") {
    (void)w.Send(PlainTextResponse(405, "method not allowed"));
    return;
  }
  // This has to stand before the bearer test, because a browser following the sign-in link sends
  // no shim token.
  if (req.path == "/kestrova/reauth") {  // the page carries its own token
    reauth->Serve(req, w);
    return;
  }
  if (!ShimBearerMatches(req.GetHeader("Authorization").value_or(""), token)) {
    (void)w.Send(PlainTextResponse(401, "unauthorized"));
    return;
  }
  // The list is answered before the user's sign-in is resolved, so models can still be listed
  // while that sign-in is broken.
  if (req.method == "GET" && req.path == "/v1/models") {
    ServeModelList(req, w);
    return;
  }
#ifdef KESTROVA_TEST_SEAMS
  if (req.method == "POST" && req.path == kShimStopServingTestPath) {
    std::string why = req.body.substr(0, 256);
    (void)w.Send({.status = 202});
    // The 202 is sent first, so the test has its answer before the launch learns that serving
    // ended.
    end_serving(Error(why.empty() ? "serving stopped" : why));
    return;
  }
#endif
  std::string bearer;
  // An unset function and an empty token mean the same: the request goes out with the gateway key
  // alone. A failed lookup ends the request here, with a newly issued link to the sign-in page in
  // the error.
  if (options.oauth_token) {
    Result<std::string> resolved = options.oauth_token();
    if (!resolved) {
      (void)w.Send(broker::UpstreamAuthError(
          WithReauthLink(broker::UpstreamOAuthGuidance(resolved.error()), reauth->IssueLink())));
      return;
    }
    bearer = std::move(*resolved);
  }
  // The key is asked for on each request and not stored in the shim, since the credential may
  // renew it between two requests.
  Result<std::string> key = options.credential->CurrentKey(w.Ctx());
  if (!key) {
    (void)w.Send(PlainTextResponse(503, "governed session renewal failed"));
    return;
  }

  // A Connection header can name further headers that apply to this hop only: "Connection: X-Foo"
  // makes X-Foo one of them. Host is left out because the gateway's own is inserted below, and
  // Content-Length because re-encoding can change the body's size.
  std::vector<std::string> named = ConnectionNamedHeaders(req.headers);
  lib::net::Request out{.method = req.method};
  for (const Header& h : req.headers) {
    if (IsHopByHopHeader(h.name, named) || IEquals(h.name, "Host") ||
        IEquals(h.name, "Content-Length"))
      continue;
    out.headers.push_back(h);
  }
  out.headers.insert(out.headers.begin(), Header{"Host", target.host});
  // The incoming Authorization holds the shim's own token, which must not travel upstream. It is
  // either overwritten with the user's bearer or removed.
  if (!bearer.empty()) {
    SetHeader(out.headers, "Authorization", "Bearer " + bearer);
  } else {
    RemoveHeader(out.headers, "Authorization");
  }
  SetHeader(out.headers, "x-api-key", *key);
  std::string forwarded_for = ClientHost(req.remote);
  if (auto prior = req.GetHeader("X-Forwarded-For")) forwarded_for = *prior + ", " + forwarded_for;
  SetHeader(out.headers, "X-Forwarded-For", forwarded_for);

  // Only these two message endpoints are forwarded. The credential steps above come first, so
  // another path gets this 404 only after both have succeeded.
  if (req.method != "POST" ||
      (req.path != "/v1/messages" && req.path != "/v1/messages/count_tokens")) {
    (void)w.Send(PlainTextResponse(404, "endpoint unavailable"));
    return;
  }
  // The server hands oversized bodies to the handler instead of refusing them itself, so the limit
  // has to be enforced here.
  if (req.body_too_large || req.body.size() > kShimMaxBody) {
    (void)w.Send(PlainTextResponse(400, "invalid request body"));
    return;
  }
  Result<json::RawObject> body = json::ParseRawObject(req.body);
  if (!body || body->null) {
    (void)w.Send(PlainTextResponse(400, "invalid request body"));
    return;
  }
  // A model that is absent or not a string is looked up as "", and so gets the 403 unless the map
  // holds that key.
  std::string requested;
  if (auto m = body->members.find("model");
      m != body->members.end() && json::KindOf(m->second) == json::RawKind::kString) {
    if (Result<json::Value> v = json::ParseValue(m->second); v && v->is_string())
      requested = v->get<std::string>();
  }
  auto mapped = options.model_map.find(requested);
  // The exact name goes first because the map may list suffixed and presented forms. The second
  // lookup lets "m[1m]" through when only "m" is mapped, as in discovery mode, where configured
  // ids are stored without the suffix.
  if (mapped == options.model_map.end())
    mapped = options.model_map.find(gatewaycred::StripContextWindowSuffix(requested));
  if (mapped == options.model_map.end()) {
    (void)w.Send(PlainTextResponse(403, "model is outside the governed desktop profile"));
    return;
  }
  // Only this member is replaced; the others are written back from their raw text.
  body->members["model"] = json::Quote(mapped->second, false);
  Result<std::string> encoded = json::EncodeRawObject(*body, {.escape_html = false});
  if (!encoded) {
    (void)w.Send(PlainTextResponse(400, "invalid request body"));
    return;
  }
  out.body = std::move(*encoded);
  // The gateway URL's own query is kept and comes first: "a=1" there and "b=2" in the request give
  // "a=1&b=2".
  std::string query = target.query;
  if (!req.query.empty()) query = query.empty() ? req.query : query + "&" + req.query;
  out.url = target.scheme + "://" + target.host + JoinURLPath(target.path, req.path) +
            (query.empty() ? "" : "?" + query);
  Forward(w, std::move(out), bearer);
}

void ClaudeDesktopShim::Impl::Forward(ResponseWriter& w, lib::net::Request out,
                                      const std::string& bearer) {
  // Once a head has gone to the client the status can no longer change; this flag stops a later
  // failure from sending a 502 on top of it.
  bool head_written = false;
  auto on_head = [&](const lib::net::Response& head) {
    // A rejected Claude sign-in is recognised from the upstream head and the bearer that was sent.
    // The replacement answer then goes out in place of the gateway's.
    if (std::optional<lib::net::Response> replaced = ObserveClaudeLoginRejected(
            head, bearer, [this] { return reauth->IssueLink(); },
            [this](std::string_view s) { (*hook_warner)(s); })) {
      // Set although the upstream head is discarded: returning false stops the transfer, and if
      // `transport` reports that as an error, no 502 may follow the replacement.
      head_written = true;
      (void)w.Send(*replaced);
      return false;  // the upstream body is dropped unread
    }
    std::vector<std::string> named = ConnectionNamedHeaders(head.headers);
    std::vector<Header> headers;
    for (const Header& h : head.headers) {
      if (!IsHopByHopHeader(h.name, named)) headers.push_back(h);
    }
    // Set before the write, so that a head that fails halfway is not followed by a second
    // response.
    head_written = true;
    return static_cast<bool>(w.WriteHead(head.status, headers));
  };
  // Each piece goes out as it arrives: an event stream is never held back.
  auto on_chunk = [&](std::string_view chunk) { return static_cast<bool>(w.Write(chunk)); };
  // The callbacks hold references to this function's locals and run during this call. Passing the
  // writer's context ties the upstream request to the client's.
  Result<lib::net::Response> res = transport(w.Ctx(), out, on_head, on_chunk);
  if (res) return;
  error_log(res.error().Message());
  // A client that left is not a gateway fault: it goes to the error log but raises no warning.
  if (!proxyreport::ProxyClientGone(w.Ctx(), res.error())) {
    (*proxy_warner)(
        fmt::format("kestrova: upstream gateway request failed: {}", res.error().Message()));
  }
  if (!head_written) (void)w.Send({.status = 502});
}

void ClaudeDesktopShim::Impl::ServeModelList(const ServerRequest& req, ResponseWriter& w) {
  std::string default_id =
      gatewaycred::StripContextWindowSuffix(ConfigValue(options.credential->config, "model"));
  // A failed key, a failed request, a status other than 200 and a list with no governed model all
  // leave this empty. The profile's list then takes over, so the application gets a 200 in each
  // case.
  std::optional<std::string> list;
  if (Result<std::string> key = options.credential->CurrentKey(w.Ctx()); key) {
    std::string url = options.gateway_url;
    while (url.ends_with('/')) url.pop_back();
    url += "/v1/models";
    if (!req.query.empty()) url += "?" + req.query;
    // The request is built afresh from the key and the API version; none of the application's
    // other headers and no user bearer go with it. `list_client` applies the smaller size limit
    // for lists.
    lib::net::Request get{.method = "GET",
                          .url = url,
                          .headers = {{"x-api-key", *key},
                                      {"anthropic-version",
                                       req.GetHeader("anthropic-version").value_or("2023-06-01")}}};
    Result<lib::net::Response> got = list_client->Do(w.Ctx(), get);
    if (got && got->status == 200)
      list = ForwardableModelList(got->body, options.model_map, default_id);
  }
  if (!list) list = SlotModelList(options.credential->config, options.model_map, default_id);
  (void)w.Send(
      {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = std::move(*list)});
}

Result<std::unique_ptr<ClaudeDesktopShim>> ClaudeDesktopShim::Start(ShimOptions options) {
  if (!options.credential)
    return Fail("start Claude Desktop inference shim: no governed credential");
  Result<ProxyTarget> target = ParseProxyTarget(options.gateway_url);
  if (!target) return Fail(Error::Wrap(target.error(), "parse gateway URL"));

  size_t colon = options.listen.rfind(':');
  std::string host = colon == std::string::npos ? "" : options.listen.substr(0, colon);
  std::string port_text = colon == std::string::npos ? "" : options.listen.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  int port = -1;
  if (colon != std::string::npos) {
    // The whole text must be a number: "80x" stops early, an empty text does not parse and 70000
    // is out of range, and each is refused. 0 is valid and asks for a free port.
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535)
      port = -1;
  }
  if (port < 0) {
    return Fail(fmt::format("listen for Claude Desktop inference shim: listen tcp {}: address {}",
                            options.listen, lib::base::Quote(options.listen)));
  }

  // A callable that does nothing stands in for an unset one, so everything that receives `warn`
  // below can call it without a check.
  if (!options.warn) options.warn = [](std::string_view) {};
  auto shim = std::unique_ptr<ClaudeDesktopShim>(new ClaudeDesktopShim());
  auto impl = std::make_shared<Impl>();
  std::tie(impl->serve_ended, impl->end_serving) =
      lib::base::WithCancelCause(Context::Background());
  impl->target = std::move(*target);
  // With egress hosts the configured address belongs to the ConnectFront created after the server
  // has started; the HTTP server takes any free loopback port instead.
  const bool egress = !options.egress_hosts.empty();
  // The callbacks below are stored in a server that the Impl owns. Capturing the shared pointer
  // would make the Impl keep itself alive, so they hold a plain one.
  Impl* raw = impl.get();
  impl->server = std::make_unique<lib::net::Server>(lib::net::ServerOptions{
      .host = egress ? "127.0.0.1" : host,
      .port = egress ? 0 : port,
      .handler_threads = 64,  // a stream holds a task
      .read_header_timeout = std::chrono::seconds(5),
      .read_timeout = std::chrono::seconds(60),
      .write_timeout = std::chrono::seconds(60),
      .max_body_bytes = kShimMaxBody,
      // answered after the token check, as any bad body
      .oversized_body_to_handler = true,
      // The token is checked at the end of the head: no body of a request
      // without it is read or held.
      .admit = [raw](const ServerRequest& head) { return raw->Admit(head); },
      .on_accept_end = [raw](Error why) { raw->end_serving(std::move(why)); }});
  // The empty method and prefix send every request to Serve, which does its own routing.
  impl->server->HandlePrefix(
      "", "", [raw](const ServerRequest& req, ResponseWriter& w) { raw->Serve(req, w); });
  // Handlers run as soon as the server listens, so nothing is served before
  // the tokens and the proxy are in place: listening comes last, and a
  // failed listen is reported as the port's holder would explain it.
  ASSIGN_OR_RETURN(impl->token, RandomDesktopToken());
  ASSIGN_OR_RETURN(shim->proxy_token_, RandomDesktopToken());

  impl->client =
      std::make_unique<lib::net::Client>(lib::net::ClientOptions{.ca_file = options.ca_file});
  impl->list_client = std::make_unique<lib::net::Client>(
      lib::net::ClientOptions{.ca_file = options.ca_file, .max_body_bytes = kShimMaxModelList});
  impl->proxy_warner =
      std::make_unique<proxyreport::ThrottledWarner>(options.warn, proxyreport::kWarnInterval);
  impl->hook_warner =
      std::make_unique<proxyreport::ThrottledWarner>(options.warn, proxyreport::kWarnInterval);
  impl->error_log = proxyreport::ProxyErrorLog(options.warn, options.verbose);
  // Forwarded requests pass through layers built from the inside out: `client` sends, usage
  // capture wraps it, and the effort clamp wraps the capture.
  impl->usage = usagecapture::StartClaudeUsage(
      *options.credential, options.warn, usagecapture::DirectStream(*impl->client),
      {.config_dir = options.config_dir, .ca_file = options.ca_file});
  impl->transport = broker::EffortClampTransport(impl->usage.transport, options.warn);
  DesktopReauthOptions reauth{.err_writer = options.warn};
  if (options.reauth_seams) options.reauth_seams(reauth);
  impl->reauth = std::make_unique<DesktopReauthController>(std::move(reauth));
  // The options are moved only now because the lines above still copy from them; further down they
  // are read through `impl->options`.
  impl->options = std::move(options);

  Status listening = impl->server->Start();
  // The front needs the server's actual port, which is known only after the server has started. If
  // the front cannot listen, the inner server is closed again.
  if (listening && egress) {
    impl->front = std::make_unique<ConnectFront>(ConnectFrontOptions{
        .inner_port = impl->server->Port(),
        .proxy_token = shim->proxy_token_,
        .allow = EgressAllowSet(impl->options.egress_hosts),
        .on_accept_end = [raw](Error why) { raw->end_serving(std::move(why)); }});
    listening = impl->front->Listen(host, port);
    if (!listening) impl->server->Close();
  }
  if (!listening) {
    // `shim->impl_` is still unset here, so the destructor's Close would return at once; the usage
    // capture started above has to be ended by hand.
    impl->CloseUsage();
    // With port 0 there is no particular port that another process could hold, so the plain error
    // is enough. A fixed port gets a message that names its holder if lsof finds one.
    if (port == 0)
      return Fail(Error::Wrap(listening.error(), "listen for Claude Desktop inference shim"));
    std::string holder = BrokerPortHolder(port_text);
    return Fail(Error::WithCauses(
        fmt::format("the Claude Desktop broker port {} is held by {}; Tellan refuses to launch "
                    "Claude Desktop while it is taken, because Claude Desktop would send this "
                    "session's requests there ({})",
                    impl->options.listen, holder.empty() ? "another process" : holder,
                    listening.error().Message()),
        {listening.error()}));
  }
  // The published address is the one clients connect to: the front's port when there is a front,
  // the server's otherwise. It is read back because port 0 was resolved by the system.
  int bound = impl->front ? impl->front->Port() : impl->server->Port();
  std::string address = host + ":" + std::to_string(bound);
  shim->base_url_ = "http://" + address;
  // Sign-in links need the bound port, so the controller gets its base URL only after listening
  // has succeeded.
  impl->reauth->SetBaseURL(shim->base_url_);
  shim->token_ = impl->token;
  shim->proxy_url_ = "http://kestrova:" + shim->proxy_token_ + "@" + address;
  shim->impl_ = std::move(impl);
  return shim;
}

// The store is shared with the caller, who can go on reading it after the shim is gone.
std::shared_ptr<claudeusage::Store> ClaudeDesktopShim::Usage() const { return impl_->usage.store; }

DesktopReauthController& ClaudeDesktopShim::Reauth() const { return *impl_->reauth; }

const Context& ClaudeDesktopShim::ServeEnded() const { return impl_->serve_ended; }

Status ClaudeDesktopShim::Shutdown(const Context& ctx) {
  if (!impl_) return Ok();
  // Open tunnels are left running: they end with one of their two sides.
  if (impl_->front) impl_->front->StopAccepting();
  // The front has stopped accepting by now, so it brings in no new connections while the server
  // drains. If `ctx` ends first, the error is kept as the result and the remaining requests are
  // cut off.
  Status result = impl_->server->Shutdown(ctx);
  if (!result) impl_->server->Close();
  // Capture ends after the server, since requests that were still finishing report their usage
  // through it.
  impl_->CloseUsage();
  return result;
}

void ClaudeDesktopShim::Close() {
  if (!impl_) return;
  impl_->server->Close();
  // Unlike Shutdown, this closes the front itself instead of only stopping it from accepting.
  if (impl_->front) impl_->front->Close();
  impl_->CloseUsage();
}

// Close may already have run, or Shutdown; running it again here is expected, and usage capture is
// still closed only once.
ClaudeDesktopShim::~ClaudeDesktopShim() { Close(); }

}  // namespace kestrova::cli::claudedesktop
