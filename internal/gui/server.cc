/*
 * Serves the desktop page and its JSON interface over HTTP on a loopback port. Admit judges a
 * request on its head, before the body is read, and again in AuthMiddleware, which needs to know
 * how it was admitted. Each server makes two secrets: the token, which as a Bearer header opens
 * every route, and the page secret, which a browser gets as a cookie and which opens only reads
 * outside the JSON interface. Serve then matches the path and turns the State's results into
 * replies. Launches run on threads of their own, after the reply.
 */
#include "internal/gui/server.h"

#include <fmt/format.h>

#include "internal/gui/assets.h"
#include "internal/gui/diag.h"
#include "internal/gui/codex_launch.h"
#include "internal/gui/kilo_launch.h"
#include "internal/gui/launch.h"
#include "internal/gui/server_list.h"
#include "internal/guilog/guilog.h"
#include "lib/base/hex.h"
#include "lib/base/percent.h"
#include "lib/crypto/crypto.h"

namespace kestrova::gui {
namespace {

using lib::net::Header;
using lib::net::Response;
using lib::net::ResponseWriter;
using lib::net::ServerRequest;

constexpr char kCookie[] = "kv_gui";
// Looked for in User-Agent to tell the app's own window from an ordinary browser.
constexpr char kAppAgent[] = "KestrovaApp";

// A launch route: refused signed out, and when the snapshot says the client
// is not available here (no availability member: always available).
struct LaunchRoute {
  std::string_view path;
  std::string_view signed_out;
  // A key of State::Snapshot, read as a boolean; a key that the snapshot lacks counts as not
  // available.
  std::string available;
  std::string_view unavailable;
  void (*run)(State&);
};
// Serve walks this table, so a new client needs only a row here and a function to run.
const LaunchRoute kLaunchRoutes[] = {
    {"/api/claude-desktop", "sign in before launching Claude Desktop", "", "", RunDesktopLaunch},
    {"/api/codex-desktop", "sign in before launching Codex Desktop", "CodexDesktopAvailable",
     "Codex Desktop is not set up for Kestrova on this device; ask your IT team to enable it",
     RunCodexDesktopLaunch},
    {"/api/kilo-desktop", "sign in before launching Kilo Code", "KiloDesktopAvailable",
     "Kilo Code is not installed on this Mac", RunKiloDesktopLaunch},
    {"/api/kilo-vscode", "sign in before launching Kilo Code in VS Code", "KiloVSCodeAvailable",
     "VS Code with the Kilo Code extension is not installed on this Mac", RunKiloVSCodeLaunch},
};

void PlainError(ResponseWriter& w, int status, std::string_view text) {
  (void)w.Send(Response{.status = status,
                        .headers = {{"Content-Type", "text/plain; charset=utf-8"},
                                    {"X-Content-Type-Options", "nosniff"}},
                        .body = std::string(text) + "\n"});
}

// The replace handler matters: by default dump throws on text that is not valid UTF-8, and log
// lines or error messages may hold such bytes. They come out as the replacement character instead.
void WriteJSON(ResponseWriter& w, int status, const nlohmann::ordered_json& value,
               std::vector<Header> extra = {}) {
  extra.insert(extra.begin(), Header{"Content-Type", "application/json"});
  (void)w.Send(Response{
      .status = status,
      .headers = std::move(extra),
      .body = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n"});
}

void WriteJSONError(ResponseWriter& w, int status, std::string_view text) {
  WriteJSON(w, status, {{"error", text}});
}

// Returns the first match, decoded: for "a=1&t=x%20y", "t" gives "x y". A pair whose key can't be
// decoded is skipped. A missing name, a name without "=" and a value that can't be decoded all
// give "", so callers can't tell them apart.
std::string QueryParam(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    auto key = lib::base::QueryUnescape(pair.substr(0, eq));
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return "";
    auto value = lib::base::QueryUnescape(pair.substr(eq + 1));
    return value ? *value : "";
  }
  return "";
}

// Looks through every Cookie header and returns the first match as it stands, without decoding. In
// "a=1; kv_gui=abc" the space after the semicolon is dropped before the name is compared, and the
// result is "abc". Unlike QueryParam, it tells an absent name from an empty value.
std::optional<std::string> CookieValue(const ServerRequest& req, std::string_view name) {
  for (const std::string& header : lib::net::FindHeaders(req.headers, "Cookie")) {
    std::string_view rest = header;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      size_t eq = part.find('=');
      if (eq != std::string_view::npos && part.substr(0, eq) == name) {
        return std::string(part.substr(eq + 1));
      }
    }
  }
  return std::nullopt;
}

// The JSON interface, which only the Bearer token (or "t") opens.
bool IsAPIPath(std::string_view path) { return path == "/api" || path.starts_with("/api/"); }

// The browser says the request was made by a page of another origin.
bool FromAnotherSite(const ServerRequest& req) {
  // A missing header counts as not from another site, and so does "none", which browsers send for
  // an address the user opened.
  auto site = req.GetHeader("Sec-Fetch-Site");
  return site && (*site == "cross-site" || *site == "same-site");
}

// One JSON value; unknown keys ignored; an empty body is an error.
Result<nlohmann::json> DecodeBody(const std::string& body) {
  // A blank body gets its own message; the parser would only call it invalid.
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return lib::base::Fail("EOF");
  // The false turns exceptions off, so bad input comes back as a discarded value, which the next
  // line tests.
  nlohmann::json v = nlohmann::json::parse(body, nullptr, false);
  if (v.is_discarded()) return lib::base::Fail("invalid JSON in request body");
  return v;
}

}  // namespace

// 32 random bytes, written as 64 hex characters, so the result fits in a header, a cookie or a
// query without escaping.
Result<std::string> RandomToken() {
  ASSIGN_OR_RETURN(std::string bytes, lib::crypto::RandomBytes(32));
  return lib::base::HexEncode(bytes);
}

// Gathers the differences of all bytes with OR before it answers, so the time taken doesn't show
// where the first one is. One differing pair, such as 'a' ^ 'b' = 3, leaves acc nonzero for good.
// Different lengths return early; both secrets have a fixed length.
bool SubtleEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char acc = 0;
  for (size_t i = 0; i < a.size(); ++i) acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  return acc == 0;
}

LocalServer::LocalServer(std::shared_ptr<State> state, std::string token, std::string page_secret)
    : state_(std::move(state)), token_(std::move(token)), page_secret_(std::move(page_secret)) {}

// Returns a server that is already listening, or an error and nothing left behind. The address is
// known only after Start, since port 0 lets the system pick a free one.
Result<std::unique_ptr<LocalServer>> LocalServer::New(std::shared_ptr<State> state) {
  ASSIGN_OR_RETURN(std::string token, RandomToken());
  ASSIGN_OR_RETURN(std::string page_secret, RandomToken());
  std::unique_ptr<LocalServer> ls(
      new LocalServer(std::move(state), std::move(token), std::move(page_secret)));
  // The callbacks below keep this plain pointer. It stays valid when the unique_ptr moves, as the
  // object itself doesn't, and the object owns the server that holds them.
  LocalServer* self = ls.get();
  auto srv = std::make_unique<lib::net::Server>(lib::net::ServerOptions{
      .host = "127.0.0.1",
      .port = 0,
      // More than the listings may hold (kMaxListingWaiters), so the
      // status and every other route always find a handler.
      .handler_threads = static_cast<int>(kMaxListingWaiters) + 8,
      .read_header_timeout = std::chrono::seconds(5),
      .read_timeout = std::chrono::seconds(30),
      .write_timeout = std::chrono::seconds(30),
      .max_body_bytes = 1 << 20,
      // No body of a request the rules refuse is read or held.
      .admit = [self](const ServerRequest& head) -> std::optional<Response> {
        // Only the two refusals are answered here. Returning nullopt lets the request go on to its
        // body and then to AuthMiddleware.
        switch (self->Admit(head)) {
          case Admission::kForbidden:
            return Response{.status = 403,
                            .headers = {{"Content-Type", "text/plain; charset=utf-8"},
                                        {"X-Content-Type-Options", "nosniff"}},
                            .body = "forbidden\n"};
          case Admission::kUnauthorized:
            return Response{.status = 401,
                            .headers = {{"Content-Type", "text/plain; charset=utf-8"},
                                        {"X-Content-Type-Options", "nosniff"}},
                            .body = "unauthorized\n"};
          default: return std::nullopt;
        }
      },
  });
  // One handler takes every path, so no route can be reached without passing AuthMiddleware.
  srv->HandlePrefix("", "/", [self](const ServerRequest& req, ResponseWriter& w) {
    self->AuthMiddleware(req, w);
  });
  if (auto started = srv->Start(); !started) {
    return lib::base::Fail(Error::Wrap(started.error(), "listen"));
  }
  ls->url_ = fmt::format("http://127.0.0.1:{}", srv->Port());
  ls->srv_ = std::move(srv);
  return ls;
}

// Does nothing if the server was never stored. Otherwise it gives the server up to three seconds,
// so that quitting can't hang on an open request.
void LocalServer::Shutdown() {
  if (!srv_) return;
  lib::base::ScopedContext call(
      lib::base::WithTimeout(Context::Background(), std::chrono::seconds(3)));
  (void)srv_->Shutdown(call.ctx());
}

// The order of the checks is the rule: the origin of a changing request first, then the Bearer
// token, then, for GET and HEAD only, the query token and last the cookie. A request that matches
// none of them is unauthorized.
LocalServer::Admission LocalServer::Admit(const ServerRequest& req) const {
  const bool safe = req.method == "GET" || req.method == "HEAD";
  if (!safe) {
    // A page of another origin (another loopback port included) can post
    // here; only our own page may change anything.
    auto site = req.GetHeader("Sec-Fetch-Site");
    // A client that sends no such header goes on to the token check; a browser's "none" is refused
    // here, unlike for reads.
    if (site && !site->empty() && *site != "same-origin") return Admission::kForbidden;
  }
  auto authz = req.GetHeader("Authorization");
  // 7 is the length of "Bearer " with its space.
  if (authz && authz->starts_with("Bearer ") && SubtleEqual(authz->substr(7), token_)) {
    return Admission::kBearer;
  }
  // From here on there are only reads, so neither an address nor a cookie can ever authorize a
  // change.
  if (!safe) return Admission::kUnauthorized;
  std::string t = QueryParam(req.query, "t");
  if (!t.empty() && SubtleEqual(t, token_)) return Admission::kQueryToken;
  auto cookie = CookieValue(req, kCookie);
  // The cookie carries the page secret, not the token, and on an API path it counts for nothing:
  // such a request falls through to unauthorized.
  if (cookie && SubtleEqual(*cookie, page_secret_) && !IsAPIPath(req.path)) {
    // The browser sends the cookie with what another page asks for too
    // (a page on another loopback port is "same-site"); only our own
    // page and an address the user opened may use it.
    if (FromAnotherSite(req)) return Admission::kForbidden;
    return Admission::kPageCookie;
  }
  return Admission::kUnauthorized;
}

// Admit runs again because its first answer isn't kept. Only the query token leaves the switch:
// that request is served and also gets the cookie, so later page loads work without the token in
// the address.
void LocalServer::AuthMiddleware(const ServerRequest& req, ResponseWriter& w) {
  switch (Admit(req)) {
    case Admission::kForbidden: return PlainError(w, 403, "forbidden");
    case Admission::kUnauthorized: return PlainError(w, 401, "unauthorized");
    case Admission::kBearer:
    case Admission::kPageCookie: return Serve(req, w);
    case Admission::kQueryToken: break;
  }
  // Serve through a writer that adds the cookie to whatever it sends.
  struct CookieWriter : ResponseWriter {
    ResponseWriter& inner;
    std::string cookie;
    CookieWriter(ResponseWriter& w, std::string c) : inner(w), cookie(std::move(c)) {}
    const Context& Ctx() const override { return inner.Ctx(); }
    // The response is const and belongs to the caller, so the cookie is added to a copy.
    Status Send(const Response& r) override {
      Response copy = r;
      copy.headers.push_back({"Set-Cookie", cookie});
      return inner.Send(copy);
    }
    Status WriteHead(int status, const std::vector<Header>& headers) override {
      auto copy = headers;
      copy.push_back({"Set-Cookie", cookie});
      return inner.WriteHead(status, copy);
    }
    // Headers have already gone out through WriteHead, so body chunks pass unchanged.
    Status Write(std::string_view chunk) override { return inner.Write(chunk); }
  } cw(w, fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kCookie, page_secret_));
  // cw lives on this stack frame, so nothing that Serve starts may keep a reference to it.
  Serve(req, cw);
}

// Paths are compared exactly and the first match answers. Looking the path up among the UI files
// comes last, so a UI file can't take over a route above it.
void LocalServer::Serve(const ServerRequest& req, ResponseWriter& w) {
  const std::string& path = req.path;
  // Sends the 405 itself, so a caller just returns on false. A HEAD request to a GET route is
  // refused too.
  auto only = [&](std::string_view method) {
    if (req.method == method) return true;
    PlainError(w, 405, "method not allowed");
    return false;
  };
  if (path == "/api/status") return WriteJSON(w, 200, state_->Snapshot());
  for (const LaunchRoute& route : kLaunchRoutes) {
    if (path != route.path) continue;
    if (!only("POST")) return;
    // Sign-in is checked before availability: a signed-out user gets 403 even when the client
    // isn't there, and 409 only once signed in.
    if (!ReadLaunchSignIn(*state_).signed_in) return WriteJSONError(w, 403, route.signed_out);
    if (!route.available.empty() && !state_->Snapshot().value(route.available, false)) {
      return WriteJSONError(w, 409, route.unavailable);
    }
    // The launch tells its progress through the status and the inbox only.
    std::weak_ptr<State> weak = state_;
    // The thread holds only a weak pointer, so a launch that hasn't begun doesn't keep the State
    // alive and is dropped if the State is gone. Once locked, st keeps it alive until run returns.
    // Track takes over the thread, which must not be destroyed while joinable.
    state_->Track(std::thread([weak, run = route.run] {
      if (auto st = weak.lock()) run(*st);
    }));
    // 202, not 200: the launch has been accepted but may not have finished, or even begun.
    return WriteJSON(w, 202, {{"ok", true}});
  }
  if (path == "/api/servers") {
    if (!only("GET")) return;
    if (state_->CurrentScope() == "llm") {
      return WriteJSONError(w, 404, "no servers are managed for this organization");
    }
    auto view = lister_.List(*state_);
    if (!view) {
      // A busy listing is a passing condition and gets 503, so the page can tell it from a real
      // failure.
      return WriteJSONError(w, view.error().Is(ErrListingBusy) ? 503 : 500, view.error().Message());
    }
    return WriteJSON(w, 200, view->ToJSON());
  }
  if (path == "/api/policy") {
    if (state_->CurrentScope() == "llm") {
      return WriteJSONError(w, 404, "no policy is cached for this organization");
    }
    auto list = state_->ListPolicies();
    if (!list) return WriteJSONError(w, 500, list.error().Message());
    return WriteJSON(w, 200, {{"policies", *list}});
  }
  if (path == "/api/env") {
    if (!only("POST")) return;
    auto body = DecodeBody(req.body);
    if (!body) return WriteJSONError(w, 400, body.error().Message());
    std::string env;
    // A body without the member, such as {}, passes an empty name on to SetEnvironment, which
    // decides what that means. A member of another type, null included, is refused here.
    if (body->is_object() && body->contains("environment")) {
      const auto& v = (*body)["environment"];
      if (!v.is_string()) return WriteJSONError(w, 400, "environment must be a string");
      env = v.get<std::string>();
    }
    auto set = state_->SetEnvironment(env);
    if (!set) {
      const std::string& text = set.error().Message();
      // The status hangs on how the message begins, so the wording in SetEnvironment and this
      // prefix must change together.
      return WriteJSONError(w, text.starts_with("dev mode forbidden") ? 403 : 400, text);
    }
    return WriteJSON(w, 200, {{"ok", true}});
  }
  if (path == "/api/prompt") {
    if (!only("POST")) return;
    auto body = DecodeBody(req.body);
    if (!body || !body->is_object()) return WriteJSONError(w, 400, "malformed answer");
    // Members are fetched as JSON values so that their types can be checked before get, which
    // would throw on a wrong one. Missing ones take defaults: {"id":"7"} answers prompt 7 with
    // accepted false and an empty value.
    const nlohmann::json id = body->value("id", nlohmann::json("")),
                         accepted = body->value("accepted", nlohmann::json(false)),
                         value = body->value("value", nlohmann::json(""));
    if (!id.is_string() || !accepted.is_boolean() || !value.is_string()) {
      return WriteJSONError(w, 400, "malformed answer");
    }
    auto answered = state_->Inbox().Respond(id.get<std::string>(), accepted.get<bool>(),
                                            value.get<std::string>());
    // 409 tells the page that the answer was well formed but the inbox didn't take it.
    if (!answered) return WriteJSONError(w, 409, answered.error().Message());
    return WriteJSON(w, 200, {{"ok", true}});
  }
  if (path == "/api/messages/dismiss") {
    if (!only("POST")) return;
    auto body = DecodeBody(req.body);
    if (!body) return WriteJSONError(w, 400, body.error().Message());
    std::string id;
    if (body->is_object() && body->contains("id")) {
      const auto& v = (*body)["id"];
      if (!v.is_string()) return WriteJSONError(w, 400, "id must be a string");
      id = v.get<std::string>();
    }
    // The reply is the same whatever the id was, so dismissing a message twice gives no error.
    state_->Inbox().Dismiss(id);
    return WriteJSON(w, 200, {{"ok", true}});
  }
  if (path == "/api/auth/login") {
    if (!only("POST")) return;
    // This only begins the sign-in; the caller gets the address at which it goes on.
    auto url = state_->StartPKCELogin();
    if (!url) return WriteJSONError(w, 500, url.error().Message());
    return WriteJSON(w, 200, {{"auth_url", *url}});
  }
  if (path == "/api/auth/logout") {
    if (!only("POST")) return;
    auto out = state_->Logout();
    if (!out) return WriteJSONError(w, 500, out.error().Message());
    return WriteJSON(w, 200, {{"ok", true}});
  }
  if (path == "/api/logs") {
    if (!only("GET")) return;
    auto log_path = guilog::Path();
    if (!log_path) return WriteJSONError(w, 500, log_path.error().Message());
    auto text = guilog::Tail(65536);
    if (!text) return WriteJSONError(w, 500, text.error().Message());
    return WriteJSON(w, 200, {{"path", *log_path}, {"text", *text}});
  }
  if (path == "/licenses.txt") {
    (void)w.Send(Response{.status = 200,
                          .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
                          .body = std::string(LicensesText())});
    return;
  }
  if (path == "/kestrova-logo.svg") {
    (void)w.Send(Response{.status = 200,
                          .headers = {{"Content-Type", "image/svg+xml"}},
                          .body = std::string(LogoSVG())});
    return;
  }
  if (path == "/" || path == "/index.html") {
    // A copy, since the page may be changed for this one request. The page must stay among the UI
    // files under this name, as the result is used directly.
    std::string page(UIFile("index.html")->body);
    auto agent = req.GetHeader("User-Agent");
    if (agent && agent->find(kAppAgent) != std::string::npos) {
      // Only a bare "<body>" is found, 6 characters long; if the tag gains an attribute in the
      // page, the app gets the page without its mark. Vary in the reply keeps a cache from giving
      // one surface the other's page.
      size_t at = page.find("<body>");
      if (at != std::string::npos) page.replace(at, 6, "<body data-surface=\"app\">");
    }
    (void)w.Send(
        Response{.status = 200,
                 .headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Vary", "User-Agent"}},
                 .body = std::move(page)});
    return;
  }
  // The leading slash is cut off for the lookup, so "/app.js" asks for "app.js".
  if (auto file = UIFile(std::string_view(path).substr(1)); file && path.size() > 1) {
    (void)w.Send(Response{.status = 200,
                          .headers = {{"Content-Type", std::string(file->content_type)}},
                          .body = std::string(file->body)});
    return;
  }
  // Unknown API paths end here too, and get plain text, not a JSON error.
  PlainError(w, 404, "404 page not found");
}

}  // namespace kestrova::gui
