// Discovery, form posts and the token endpoint's answers.
#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/auth/internal.h"
#include "lib/json/json.h"
#include "lib/json/strict.h"

namespace kestrova::auth {

// Prints Body but not Code, which callers read from the payload instead. Body is stored trimmed by
// MakeTokenEndpointError, so a reply of only blanks also ends up as "(empty body)".
std::string TokenEndpointError::Text() const {
  if (Body.empty())
    return fmt::format("{} failed: status {} from {} (empty body)", Op, Status, Endpoint);
  return fmt::format("{} failed: status {} from {}: {}", Op, Status, Endpoint, Body);
}

namespace internal {
namespace {

using lib::base::Fail;

using lib::json::Shape;

// The identity provider's replies, read leniently:
// undeclared members skipped, absent or null as empty, a member of the wrong
// type an error naming it.
const Shape& DiscoveryShape() {
  // Built on first use, which C++ makes thread-safe, and deliberately not deleted: the reference
  // stays valid even for code that runs while static objects are being destroyed at exit.
  static const Shape* shape =
      new Shape(Shape::Record("auth.oidcDiscovery", {{"issuer", Shape::String()},
                                                     {"authorization_endpoint", Shape::String()},
                                                     {"token_endpoint", Shape::String()},
                                                     {"revocation_endpoint", Shape::String()},
                                                     {"userinfo_endpoint", Shape::String()}}));
  return *shape;
}

// A token member of the wrong type fails the decode here, before ParseTokenResponse looks at any
// value.
const Shape& TokenShape() {
  static const Shape* shape =
      new Shape(Shape::Record("auth.tokenResponse", {{"access_token", Shape::String()},
                                                     {"token_type", Shape::String()},
                                                     {"refresh_token", Shape::String()},
                                                     {"expires_in", Shape::Integer()}}));
  return *shape;
}

// Declares the error code alone; other members, such as a description, are skipped and reach the
// reader only through the raw Body text.
const Shape& TokenErrorShape() {
  static const Shape* shape =
      new Shape(Shape::Record("auth.tokenError", {{"error", Shape::String()}}));
  return *shape;
}

Result<lib::json::Value> Decode(std::string_view body, const Shape& shape) {
  return lib::json::DecodeStrict(body, shape, lib::json::Lenient());
}

// value() needs a JSON object, so call this only on what Decode has accepted against one of the
// record shapes above. An absent key gives empty text, not an error.
std::string Text(const lib::json::Value& j, const char* key) { return j.value(key, std::string()); }

// Three dot-separated parts of base64url text, the first two non-empty: the
// platform's claims (organisation, subject) are read from the middle one.
bool LooksLikeJWT(std::string_view token) {
  // dots counts the separators seen so far and part the length of the current piece. "a.b."
  // passes, since the third piece may be empty; "a..c" fails at its second dot, where part is 0;
  // "a.b.c.d" passes the loop but ends with dots at 3 and is refused.
  int dots = 0;
  size_t part = 0;
  for (char c : token) {
    if (c == '.') {
      if (dots < 2 && part == 0) return false;
      ++dots;
      part = 0;
      continue;
    }
    // '=' is let through because TokenClaims strips trailing padding before it decodes. Only the
    // alphabet is checked here, not that a piece decodes to JSON.
    bool b64url = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_' || c == '=';
    if (!b64url) return false;
    ++part;
  }
  return dots == 2;
}

}  // namespace

// Tests six ASCII blanks by hand, so the locale has no influence. Text made only of blanks gives
// an empty string, and the result is a copy that doesn't depend on the view passed in.
std::string TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

Result<OIDCDiscovery> FetchDiscovery(const Context& ctx, const lib::net::Client& client,
                                     std::string_view realm_url) {
  // All trailing slashes go, so a realm ending in "/r" or "/r//" gives the same
  // "/r/.well-known/..." address without a double slash.
  std::string base(realm_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto res = client.Do(ctx, {.method = "GET", .url = base + "/.well-known/openid-configuration"});
  if (!res) return Fail(Error::Wrap(res.error(), "OIDC discovery request"));
  if (res->status != 200) return Fail(fmt::format("OIDC discovery returned {}", res->status));
  ASSIGN_OR_RETURN(lib::json::Value j, Decode(res->body, DiscoveryShape()), "parse OIDC discovery");
  // Endpoints are passed on as received: one the provider left out is empty here without an error,
  // so a caller has to check the endpoint it needs.
  return OIDCDiscovery{.Issuer = Text(j, "issuer"),
                       .AuthorizationEndpoint = Text(j, "authorization_endpoint"),
                       .TokenEndpoint = Text(j, "token_endpoint"),
                       .RevocationEndpoint = Text(j, "revocation_endpoint"),
                       .UserinfoEndpoint = Text(j, "userinfo_endpoint")};
}

Result<lib::net::Response> PostForm(const Context& ctx, const lib::net::Client& client,
                                    const std::string& url, lib::base::FormPairs form) {
  // Stable, so pairs that share a key keep the order in which the caller gave them. The form is
  // taken by value, which leaves the caller's copy unsorted.
  std::stable_sort(form.begin(), form.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  lib::net::Response out;
  bool too_large = false;
  auto head = client.Stream(
      ctx,
      {.method = "POST",
       .url = url,
       .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
       .body = lib::base::FormEncode(form)},
      [](const lib::net::Response&) { return true; },
      [&](std::string_view chunk) {
        // Checked before appending, so out.body never grows past the cap: a total of exactly
        // 1048576 bytes is accepted, and the chunk that would bring one more stops the transfer.
        if (out.body.size() + chunk.size() > kMaxTokenReplyBytes) {
          too_large = true;
          return false;
        }
        out.body.append(chunk);
        return true;
      });
  if (!head) return Fail(head.error());
  // Stopping the body early is recorded in too_large because a response head may still have
  // arrived; without this test a cut-off body would be returned as if it were whole.
  if (too_large)
    return Fail(fmt::format("token endpoint reply exceeds {} bytes", kMaxTokenReplyBytes));
  out.status = head->status;
  out.headers = std::move(head->headers);
  out.url = std::move(head->url);
  return out;
}

Error MakeTokenEndpointError(std::string op, int status, std::string endpoint,
                             std::string_view body) {
  // Only the first 1024 bytes are kept, which bounds the error text. Code is read from the same
  // piece, and a decode that fails is not an error here: an HTML error page, for example, just
  // leaves Code empty.
  std::string_view head = body.substr(0, std::min<size_t>(body.size(), 1024));
  TokenEndpointError e{std::move(op), status, std::move(endpoint), "", TrimSpace(head)};
  if (auto j = Decode(head, TokenErrorShape()); j) e.Code = Text(*j, "error");
  // The text is taken before e is moved into the payload; afterwards its strings could no longer
  // be relied on.
  std::string text = e.Text();
  return Error::WithPayload(std::move(text), std::move(e));
}

Result<TokenResponse> ParseTokenResponse(std::string_view body) {
  ASSIGN_OR_RETURN(lib::json::Value j, Decode(body, TokenShape()));
  TokenResponse t;
  t.AccessToken = Text(j, "access_token");
  t.TokenType = Text(j, "token_type");
  t.RefreshToken = Text(j, "refresh_token");
  t.ExpiresIn = j.value("expires_in", t.ExpiresIn);
  // Checked before anything is stored: a bad reply must not replace a
  // working sign-in.
  if (t.AccessToken.empty()) return Fail("the reply carries no access_token");
  // The limit is inclusive: a token of 65536 bytes passes. An empty refresh token passes too, so
  // callers must expect a reply without one.
  if (t.AccessToken.size() > kMaxTokenBytes || t.RefreshToken.size() > kMaxTokenBytes) {
    return Fail(fmt::format("a token in the reply exceeds {} bytes", kMaxTokenBytes));
  }
  if (!LooksLikeJWT(t.AccessToken)) return Fail("the access_token is not a JWT");
  return t;
}

}  // namespace internal
}  // namespace kestrova::auth
