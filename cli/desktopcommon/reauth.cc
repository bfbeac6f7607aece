/*
 * Lets a user renew an expired sign-in from a browser page served on the local address. IssueLink
 * hands out a link with a random token and keeps giving the same one until a sign-in has used it
 * up. Serve answers a GET with a page holding one button; the POST from that button claims the
 * token, runs the sign-in, shows the outcome and then drops the token, so the next link is a new
 * one. The mutex guards the token, the in-flight flag and the base URL, and is not held while a
 * sign-in runs, so other requests are still answered meanwhile.
 */
#include "cli/desktopcommon/reauth.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "internal/claudeauth/claudeauth.h"
#include "lib/base/hex.h"
#include "lib/base/percent.h"
#include "lib/crypto/crypto.h"
#include "lib/platform/open_url.h"
#include "lib/proc/run.h"

namespace kestrova::cli::desktopcommon {

// Writes 32 random bytes as 64 hex digits after the five-character prefix, 69 characters in all.
// When the random source fails the caller gets the error and no token.
lib::base::Result<std::string> RandomDesktopToken() {
  lib::base::Result<std::string> bytes = lib::crypto::RandomBytes(32);
  if (!bytes)
    return lib::base::Fail(lib::base::Error::Wrap(bytes.error(), "generate desktop shim token"));
  return "kvds_" + lib::base::HexEncode(*bytes);
}

// Swaps the last sentence of a message for one that carries the link: "Login expired. Run the
// login command." becomes "Login expired. Open ... to sign in, then send your message again." An
// empty link, or a message that mentions codex in any case, returns the text unchanged.
std::string WithReauthLink(std::string_view message, std::string_view link) {
  std::string lower(message);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (link.empty() || lower.find("codex") != std::string::npos) return std::string(message);
  std::string sentence = "Open " + std::string(link) + " to sign in, then send your message again.";
  // Looks for a full stop followed by a blank, so the stop that ends the message does not count. A
  // message of a single sentence has no match and is replaced whole.
  size_t last = message.rfind(". ");
  if (last == std::string_view::npos) return sentence;
  return std::string(message.substr(0, last + 2)) + sentence;
}

}  // namespace kestrova::cli::desktopcommon

namespace kestrova::cli::desktopcommon {

namespace {

using lib::base::Ok;
using lib::base::Status;

// Text and attribute values: the five characters that end either.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      // HTML has no way to write a NUL, so the replacement character U+FFFD stands in for it.
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// A URL attribute: only a path of this server is let through; anything
// else (another scheme, another host) becomes an inert fragment.
std::string EscapeURLAttribute(std::string_view url) {
  // A second slash would make the address relative to the scheme, so that "//host/x" names another
  // host although it starts with a slash.
  if (!url.starts_with('/') || url.starts_with("//")) return "#ZgotmplZ";
  std::string out;
  for (unsigned char c : url) {
    // The backslash is on the list because browsers read it as a slash in such addresses. The
    // percent sign is not, so escapes already present in the query stay as they are and are not
    // encoded twice.
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\') {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  // Percent-encoding leaves "&" alone, and an attribute value still needs it escaped as HTML.
  return EscapeHTML(out);
}

std::string RenderPage(const DesktopReauthPage& p) {
  // Doubled braces in the style rules are how the format string writes a single brace; a lone one
  // would be taken for a placeholder. Each text from the page is escaped here, so callers pass it
  // plain.
  std::string html = fmt::format(
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta name=\"referrer\" content=\"strict-origin\">\n"
      "<title>Kestrova — {} sign-in</title>\n<style>\n"
      "body{{margin:0;background:#f4f4f5;font:16px system-ui,-apple-system,sans-serif;"
      "color:#18181b;display:flex;justify-content:center;padding:4rem 1rem}}\n"
      ".card{{background:#fff;max-width:34rem;width:100%;border:1px solid #e4e4e7;"
      "border-radius:12px;padding:2rem}}\n"
      "button{{background:#18181b;color:#fff;font-weight:700;border:0;border-radius:8px;"
      "padding:.75rem 1.25rem;font-size:1rem;cursor:pointer}}\n"
      "pre{{white-space:pre-wrap;word-break:break-word;background:#f4f4f5;padding:1rem;"
      "border-radius:8px}}\n</style>\n</head>\n<body>\n<main class=\"card\">\n"
      "<h1>{}</h1>\n<p>{}</p>\n",
      EscapeHTML(p.Product), EscapeHTML(p.Heading), EscapeHTML(p.Body));
  // A page without a form address gets no button, which is how the outcome and error pages are
  // made.
  if (!p.FormURL.empty()) {
    html += fmt::format(
        "<form method=\"POST\" action=\"{}\">\n<button type=\"submit\">{}</button>\n</form>\n",
        EscapeURLAttribute(p.FormURL), EscapeHTML(p.ButtonTxt));
  }
  if (!p.Detail.empty()) html += fmt::format("<pre>{}</pre>\n", EscapeHTML(p.Detail));
  html += "</main>\n</body>\n</html>\n";
  return html;
}

// The first "t" wins when there are several. With none the result is empty, which matches no
// token.
std::string QueryToken(std::string_view query) {
  for (const auto& [key, value] : lib::base::FormDecodeLenient(query)) {
    if (key == "t") return value;
  }
  return "";
}

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> env;
  // Also covers a null environ, which clearing the environment can leave behind.
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace

Status VerifyDesktopReauthCLI(const std::string&) { return Ok(); }

Status OpenDesktopReauthPage(std::string_view link) { return lib::platform::OpenURL(link); }

// Fills in the callbacks that later code calls without testing them. The browser opener and the
// sign-in callbacks get no default, and are tested for where they are used.
DesktopReauthController::DesktopReauthController(DesktopReauthOptions options)
    : options_(std::move(options)) {
  if (!options_.err_writer) options_.err_writer = [](std::string_view) {};
  if (!options_.repair) options_.repair = claudeauth::RepairLogin;
  if (!options_.look_path)
    options_.look_path = [](std::string_view name) { return lib::proc::LookPath(name); };
  if (!options_.environment) options_.environment = ProcessEnvironment;
}

// The value begins each link and is also compared whole with the Origin header of a POST. It must
// therefore be scheme, host and port without a trailing slash, or this server's own page would be
// refused.
void DesktopReauthController::SetBaseURL(std::string base_url) {
  std::lock_guard l(mu_);
  options_.base_url = std::move(base_url);
}

// Reads the base URL without locking, so the caller must hold the mutex, as MintLink does.
std::string DesktopReauthController::LinkFor(const std::string& token) const {
  return options_.base_url + "/kestrova/reauth?t=" + lib::base::QueryEscape(token);
}

// Returns an empty string when no link can be offered. The browser is opened after MintLink has
// released the mutex, so the page's first request does not have to wait for the opener to return.
std::string DesktopReauthController::IssueLink() {
  // No link is offered for a sign-in that could not run.
  if (options_.sign_in_available) {
    if (!options_.sign_in_available()) return "";
  } else if (!options_.look_path("claude")) {
    return "";
  }
  bool fresh = false;
  std::string link = MintLink(&fresh);
  if (link.empty()) return "";
  // A browser is opened for a newly minted token alone. Further failed messages before the sign-in
  // get the same link without another tab, and a browser that will not open is reported while the
  // link is still returned.
  if (fresh && options_.open_browser) {
    if (Status st = options_.open_browser(link); !st) {
      options_.err_writer(fmt::format(
          "kestrova: could not open the {} re-auth page ({}); open {} yourself to sign in\n",
          options_.product, st.error().Message(), link));
    }
  }
  return link;
}

// Checks and fills the token under one lock, so two callers at the same moment end up with the
// same link. If no token could be made the field stays empty and the next call tries again.
std::string DesktopReauthController::MintLink(bool* fresh) {
  std::lock_guard l(mu_);
  *fresh = false;
  if (token_.empty()) {
    lib::base::Result<std::string> token = RandomDesktopToken();
    if (!token) {
      options_.err_writer(fmt::format("kestrova: could not mint a {} re-auth link: {}\n",
                                      options_.product, token.error().Message()));
      return "";
    }
    token_ = std::move(*token);
    *fresh = true;
  }
  return LinkFor(token_);
}

// The caller must hold the mutex. The test for an empty token comes first because a request
// without "t" would otherwise equal the cleared field. The comparison takes constant time, so its
// duration does not tell how much of a guess was right.
bool DesktopReauthController::MatchesLocked(std::string_view token) const {
  return !token_.empty() && lib::crypto::ConstantTimeEqual(token, token_);
}

bool DesktopReauthController::TokenMatches(std::string_view token) {
  std::lock_guard l(mu_);
  return MatchesLocked(token);
}

// Tests and sets the flag under one lock, so of two clicks on the same button one runs the sign-in
// and the other is told it is busy. A wrong token is turned away before the flag is looked at, and
// so learns nothing of a sign-in in progress.
DesktopReauthController::ClaimResult DesktopReauthController::Claim(std::string_view token) {
  std::lock_guard l(mu_);
  if (!MatchesLocked(token)) return ClaimResult::kInvalid;
  if (in_flight_) return ClaimResult::kBusy;
  in_flight_ = true;
  return ClaimResult::kClaimed;
}

// Ends the claim whatever the outcome was: a failed sign-in uses up its link just as a successful
// one does. Token and flag change together, so no request can claim the old token in between.
void DesktopReauthController::Release() {
  std::lock_guard l(mu_);
  token_.clear();
  in_flight_ = false;
}

void DesktopReauthController::WritePage(lib::net::ResponseWriter& w, int status,
                                        DesktopReauthPage page) {
  // Set here for each page, so the callers leave the product out.
  page.Product = options_.product;
  (void)w.Send({.status = status,
                .headers = {{"Content-Type", "text/html; charset=utf-8"},
                            {"Referrer-Policy", "strict-origin"},
                            {"Cache-Control", "no-store"}},
                .body = RenderPage(page)});
}

void DesktopReauthController::Serve(const lib::net::ServerRequest& req,
                                    lib::net::ResponseWriter& w) {
  const std::string token = QueryToken(req.query);
  const std::string& product = options_.product;
  const DesktopReauthPage invalid{
      .Heading = "This sign-in link is no longer valid",
      .Body = "Send your message again in " + options_.app + " to get a fresh link."};
  if (req.method == "GET") {
    if (!TokenMatches(token)) return WritePage(w, 403, invalid);
    // A GET changes nothing, so a reload or a link preview cannot start a sign-in or use up the
    // token.
    return WritePage(
        w, 200,
        {.Heading = "Sign in to " + product,
         .Body = "Kestrova will run the " + product +
                 " sign-in for you and wait for it to finish. Your browser will open on " +
                 product + "'s sign-in page. Nothing happens until you press the button.",
         .FormURL = "/kestrova/reauth?t=" + lib::base::QueryEscape(token),
         .ButtonTxt = "Sign in to " + product});
  }
  if (req.method == "POST") {
    // Another site's page may not start a sign-in here; a page opened from
    // a file or a redirect sends "null", and a bare client sends none.
    std::optional<std::string> origin = req.GetHeader("Origin");
    std::string own;
    {
      // Copied under the lock because SetBaseURL may replace the string while requests are being
      // served.
      std::lock_guard l(mu_);
      own = options_.base_url;
    }
    if (origin && *origin != "null" && *origin != own) {
      return WritePage(w, 403,
                       {.Heading = "Request rejected",
                        .Body = "This sign-in can only be started from Kestrova's own page."});
    }
    switch (Claim(token)) {
      case ClaimResult::kInvalid: return WritePage(w, 403, invalid);
      case ClaimResult::kBusy:
        return WritePage(w, 409,
                         {.Heading = "A sign-in is already in progress",
                          .Body = "Finish the sign-in in the window that is already open, then "
                                  "send your message again in " +
                                  options_.app + "."});
      case ClaimResult::kClaimed: {
        // Blocks this handler until the sign-in ends. The page is written before the release, so a
        // second click during that time is answered as busy; after the release the same link is
        // reported as no longer valid.
        DesktopReauthPage page = RunRepair();
        WritePage(w, 200, std::move(page));
        Release();
        return;
      }
    }
  }
  (void)w.Send({.status = 405,
                .headers = {{"Content-Type", "text/html; charset=utf-8"},
                            {"Referrer-Policy", "strict-origin"},
                            {"Cache-Control", "no-store"},
                            {"Allow", "GET, POST"}},
                .body = RenderPage({.Product = product,
                                    .Heading = "Method not allowed",
                                    .Body = "Open this link in a browser to sign in."})});
}

// A configured sign-in callback takes over completely. Otherwise the CLI is looked up afresh,
// verified and then run, and each failure comes back as a page to show, not as an error.
DesktopReauthPage DesktopReauthController::RunRepair() {
  if (options_.sign_in) return RunSignIn();
  lib::base::Result<std::string> claude = options_.look_path("claude");
  if (!claude) {
    return {.Heading = "The Claude CLI is not available",
            .Body =
                "Kestrova could not find 'claude' on PATH, so it cannot run the sign-in for "
                "you. Install Claude Code, run 'claude auth login', then send your message "
                "again."};
  }
  if (Status st = options_.verify_cli(*claude); !st) {
    options_.err_writer(
        fmt::format("kestrova: refusing to run the Claude sign-in: {}\n", st.error().Message()));
    return {.Heading = "The Claude CLI could not be verified",
            .Body =
                "Kestrova found a 'claude' it will not run for you. Reinstall Claude Code, run "
                "'claude auth login' yourself, then send your message again.",
            .Detail = st.error().Message()};
  }
  claudeauth::Options opts{.err_writer = options_.err_writer};
  std::vector<std::string> env = claudeauth::LoginEnvironment(options_.environment());
  // The background context has no deadline and is not tied to the request, so closing the page
  // does not cancel the sign-in.
  if (Status st = options_.repair(lib::base::Context::Background(), opts, *claude, env); !st) {
    options_.err_writer(fmt::format("kestrova: Claude re-auth from the Desktop shim failed: {}\n",
                                    st.error().Message()));
    return {.Heading = "The sign-in did not complete",
            .Body =
                "Kestrova waited for the browser sign-in and it did not finish. Run 'claude "
                "auth login' in a terminal, then send your message again in Claude Desktop.",
            .Detail = st.error().Message()};
  }
  return {.Heading = "You are signed in",
          .Body =
              "Your Claude sign-in has been renewed. Go back to Claude Desktop and send your "
              "message again."};
}

DesktopReauthPage DesktopReauthController::RunSignIn() {
  const std::string& product = options_.product;
  const std::string& app = options_.app;
  // The program may have gone since the link was issued.
  if (options_.sign_in_available) {
    if (Status st = options_.sign_in_available(); !st) {
      return {.Heading = "The " + product + " sign-in is not available",
              .Body = "Kestrova could not run the sign-in for you. Quit " + app +
                      ", then launch it again from Kestrova Tellan, which signs you in before it "
                      "starts.",
              .Detail = st.error().Message()};
    }
  }
  Status st = options_.sign_in(lib::base::Context::Background());
  // The second check runs after a sign-in that reported success and replaces its status, so a
  // sign-in that ended well but left no valid login is shown as not completed.
  if (st && options_.signed_in) st = options_.signed_in();
  if (!st) {
    options_.err_writer(fmt::format("kestrova: {} re-auth from the {} broker failed: {}\n", product,
                                    app, st.error().Message()));
    return {.Heading = "The sign-in did not complete",
            .Body = "Kestrova waited for the " + product +
                    " sign-in and it did not finish. Send your message again in " + app +
                    " to get a fresh link, or quit it and launch it again from Kestrova Tellan.",
            .Detail = st.error().Message()};
  }
  return {.Heading = "You are signed in",
          .Body = "Your " + product + " sign-in has been renewed. Go back to " + app +
                  " and send your message again."};
}

}  // namespace kestrova::cli::desktopcommon
