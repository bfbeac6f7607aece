/*
 * Takes the browser's redirect at the end of a sign-in, hands its code or error to the thread
 * blocked in Wait, and holds the browser's request open until PostOutcome tells how the exchange
 * went. Finish then redirects the browser to success_url_ or to a local page served by
 * HandleResult. Release ends the exchange and may linger for that page load. Shared state changes
 * under mu_ and is announced through cv_, whose waiters recheck their conditions after waking.
 */
#include "internal/auth/pkce_callback.h"

#include <fmt/core.h>

#include "lib/base/percent.h"

namespace kestrova::auth::internal {
namespace {

using lib::base::Context;
using lib::base::Error;
using lib::base::Fail;
using lib::base::Result;
using lib::net::Header;

constexpr char kUsedReason[] = "This sign-in link has already been used or has expired.";
constexpr char kNoResultReason[] = "There's no sign-in result to show here.";

// The first match wins when a key is repeated. A missing key and an empty value look the same, so
// "code=" counts as no code.
std::string QueryGet(const lib::base::FormPairs& q, std::string_view key) {
  for (const auto& [k, v] : q) {
    if (k == key) return v;
  }
  return "";
}

// The failure reason can come straight from the callback's query, so it must pass through here
// before it enters the page. Each input character is handled once, so the ampersands written here
// are not escaped again.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Used for pages and redirects alike. no-referrer keeps the callback address, which carries the
// code, from being passed on. The policy admits inline styles because RenderPage embeds kStyle; a
// script, font or image file added to the page would be blocked.
std::vector<Header> PageHeaders() {
  return {{"Cache-Control", "no-store"},
          {"Referrer-Policy", "no-referrer"},
          {"X-Content-Type-Options", "nosniff"},
          {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"}};
}

constexpr char kStyle[] = R"(
:root{--bg:#f5f6f8;--card:#fff;--text:#1d2330;--muted:#5d6677;--ok:#1f9d55;--bad:#c8372d;--tint:#fdecea}
@media (prefers-color-scheme: dark){:root{--bg:#14171c;--card:#1e232b;--text:#e8ebf0;--muted:#9aa3b2;--ok:#3ecf7a;--bad:#ff6b5e;--tint:#3a2323}}
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:var(--bg);color:var(--text);font-family:-apple-system,system-ui,sans-serif}
.card{background:var(--card);border-radius:12px;padding:32px 40px;max-width:420px;text-align:center;box-shadow:0 2px 12px rgba(0,0,0,.12)}
.brand{font-size:12px;letter-spacing:.12em;text-transform:uppercase;color:var(--muted);margin-bottom:16px}
h1{font-size:20px;margin:12px 0}
p{color:var(--muted)}
.reason{background:var(--tint);border-radius:8px;padding:10px 12px;margin:12px 0;color:var(--text)}
)";

std::string RenderPage(bool success, std::string_view reason) {
  std::string title =
      success ? "Signed in \u00b7 Kestrova" : "Sign-in didn&#39;t complete \u00b7 Kestrova";
  std::string icon =
      success
          ? R"svg(<svg width="48" height="48" viewBox="0 0 48 48" aria-hidden="true"><circle cx="24" cy="24" r="22" fill="var(--ok)"/><path d="M14 25l7 7 13-14" stroke="#fff" stroke-width="4" fill="none" stroke-linecap="round" stroke-linejoin="round"/></svg>)svg"
          : R"svg(<svg width="48" height="48" viewBox="0 0 48 48" aria-hidden="true"><circle cx="24" cy="24" r="22" fill="var(--bad)"/><path d="M16 16l16 16M32 16L16 32" stroke="#fff" stroke-width="4" stroke-linecap="round"/></svg>)svg";
  std::string body = success
                         ? "<h1>You&#39;re signed in to Kestrova</h1><p>You can close this tab.</p>"
                         : fmt::format(
                               "<h1>Sign-in didn&#39;t complete</h1><div class=\"reason\">{}</div>"
                               "<p>Close this tab and try again from Kestrova.</p>",
                               EscapeHTML(reason));
  // kStyle goes in as an argument because its braces would be read as placeholders inside the
  // format string. Of these arguments only body holds outside text, already escaped.
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<meta name=\"referrer\" content=\"no-referrer\">"
      "<meta name=\"color-scheme\" content=\"light dark\">"
      "<title>{}</title><style>{}</style></head>"
      "<body><div class=\"card\"><div class=\"brand\">Kestrova</div>{}{}</div></body></html>\n",
      title, kStyle, icon, body);
}

void WritePage(lib::net::ResponseWriter& w, int status, bool success, std::string_view reason) {
  lib::net::Response res{
      .status = status, .headers = PageHeaders(), .body = RenderPage(success, reason)};
  res.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
  (void)w.Send(res);
}

}  // namespace

LoopbackCallback::LoopbackCallback(std::string state, std::string success_url,
                                   std::chrono::milliseconds browser_wait,
                                   std::chrono::milliseconds follow_up)
    : state_(std::move(state)),
      success_url_(std::move(success_url)),
      browser_wait_(browser_wait),
      follow_up_(follow_up) {}

// The object must already be owned by a shared_ptr, or weak stays empty and the routes do nothing.
// The handlers hold weak pointers so that the server doesn't keep the object alive; lock() keeps
// it alive for the length of one request.
void LoopbackCallback::Register(lib::net::Server& server) {
  std::weak_ptr<LoopbackCallback> weak = weak_from_this();
  server.Handle("", "/callback",
                [weak](const lib::net::ServerRequest& req, lib::net::ResponseWriter& w) {
                  if (auto self = weak.lock()) self->HandleCallback(req, w);
                });
  for (bool success : {true, false}) {
    server.Handle("", success ? "/callback/done" : "/callback/failed",
                  [weak, success](const lib::net::ServerRequest&, lib::net::ResponseWriter& w) {
                    if (auto self = weak.lock()) self->HandleResult(success, w);
                  });
  }
}

// Takes mu_ although it changes nothing: without it, a context ending between a waiter's Done()
// check and its sleep would be missed until the deadline.
void LoopbackCallback::Notify() {
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

void LoopbackCallback::Deliver(CallbackResult r) {
  std::lock_guard lock(mu_);
  code_ = std::move(r);
  cv_.notify_all();
}

void LoopbackCallback::HandleCallback(const lib::net::ServerRequest& req,
                                      lib::net::ResponseWriter& w) {
  lib::base::FormPairs q = lib::base::FormDecodeLenient(req.query);
  // The state first: a request that does not carry ours is refused before
  // anything else it says (an error text, a code) is looked at, and it
  // neither claims the callback nor ends the sign-in, so another local
  // process cannot cut a sign-in short.
  if (QueryGet(q, "state") != state_) {
    WritePage(w, 400, false, "The sign-in response didn't match this sign-in request.");
    return;
  }
  {
    std::lock_guard lock(mu_);
    // Test and claim share one lock, so of two simultaneous requests with the right state just one
    // goes on and the other gets 409.
    if (claimed_ || waiter_exited_) {
      WritePage(w, 409, false, kUsedReason);
      return;
    }
    claimed_ = true;
  }
  if (std::string e = QueryGet(q, "error"); !e.empty()) {
    std::string reason = QueryGet(q, "error_description");
    if (reason.empty()) reason = e;
    Deliver({"", Error(fmt::format("authorization error: {}", reason))});
    Finish(w, false, reason);
    return;
  }
  std::string code = QueryGet(q, "code");
  if (code.empty()) {
    Deliver({"", Error("no authorization code in callback")});
    Finish(w, false, "No authorization code was received.");
    return;
  }
  // Wakes Wait, so the code can be exchanged while this request stays open for the outcome.
  Deliver({code, std::nullopt});

  // Registered before mu_ is taken, since Notify locks it too. Being declared first, reg is also
  // destroyed after the lock has been released.
  auto reg = w.Ctx().OnDone([this] { Notify(); });
  std::unique_lock lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + browser_wait_;
  while (true) {
    // Looked at before waiter_done_: if PostOutcome and Release both run before this thread wakes,
    // the browser still gets the real result.
    if (outcome_) break;
    if (w.Ctx().Done()) return;  // the browser went away
    if (waiter_done_) break;
    // The flags are tested again because one may have been set just as the deadline passed. The
    // unlock that follows is needed because Finish takes mu_ itself.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && !outcome_ && !waiter_done_) {
      lock.unlock();
      Finish(w, false, "Kestrova didn't finish signing you in in time.");
      return;
    }
  }
  // Outer empty means the waiter left without a result; outer set with inner empty means success;
  // inner set holds the failure.
  std::optional<std::optional<Error>> outcome = std::move(outcome_);
  outcome_.reset();
  lock.unlock();
  if (!outcome) {
    Finish(w, false, "Kestrova stopped waiting for this sign-in.");
  } else if (!outcome->has_value()) {
    Finish(w, true, "");
  } else {
    Finish(w, false, (*outcome)->Message());
  }
}

// Call without holding mu_. The page is stored before the redirect goes out, so the browser's next
// request finds it, and the reason stays out of the address.
void LoopbackCallback::Finish(lib::net::ResponseWriter& w, bool success, std::string reason) {
  std::string target = "/callback/failed";
  {
    std::lock_guard lock(mu_);
    page_ = Page{success, reason};
    if (success) {
      if (!success_url_.empty()) {
        target = success_url_;
        follow_up_served_ = true;  // the browser leaves this server
        cv_.notify_all();
      } else {
        target = "/callback/done";
      }
    }
  }
  lib::net::Response res{.status = 303, .headers = PageHeaders()};
  res.headers.push_back({"Location", target});
  (void)w.Send(res);
}

void LoopbackCallback::HandleResult(bool success_route, lib::net::ResponseWriter& w) {
  std::optional<Page> page;
  {
    std::lock_guard lock(mu_);
    page = page_;
  }
  // The route must agree with the stored result, so opening "/callback/done" after a failure gives
  // 404 and doesn't count as the follow-up.
  if (!page || page->success != success_route) {
    WritePage(w, 404, false, kNoResultReason);
    return;
  }
  WritePage(w, 200, page->success, page->reason);
  std::lock_guard lock(mu_);
  // Set only after the page was written, so Release keeps waiting while it is being sent.
  follow_up_served_ = true;
  cv_.notify_all();
}

// An error sent by the provider comes back as a successful Result with err set; a failed Result
// means timeout or an ended context. A code already delivered wins over both.
Result<CallbackResult> LoopbackCallback::Wait(const Context& ctx,
                                              std::chrono::milliseconds timeout) {
  auto reg = ctx.OnDone([this] { Notify(); });
  std::unique_lock lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!code_) {
    if (ctx.Done()) return Fail(*ctx.Err());
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && !code_) {
      return Fail("login timed out waiting for browser callback");
    }
  }
  CallbackResult r = std::move(*code_);
  // Emptied for good: claimed_ is never reset, so a second Wait would find nothing.
  code_.reset();
  return r;
}

void LoopbackCallback::PostOutcome(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  // An empty err still sets the outer optional, which tells success apart from no outcome yet.
  outcome_ = std::move(err);
  cv_.notify_all();
}

// Flags are set and claimed_ read under one lock, so a callback is either waited for or refused.
// The wait gives up mu_ while sleeping, letting Finish and HandleResult proceed, and is bounded in
// case the browser never loads the page.
void LoopbackCallback::Release() {
  std::unique_lock lock(mu_);
  waiter_exited_ = true;
  waiter_done_ = true;
  cv_.notify_all();
  if (claimed_) {
    cv_.wait_for(lock, follow_up_, [this] { return follow_up_served_; });
  }
}

}  // namespace kestrova::auth::internal
