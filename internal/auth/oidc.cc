// Discovery, form posts and the token endpoint's answers.
#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/auth/internal.h"

namespace kestrova::auth {

std::string TokenEndpointError::Text() const {
  if (Body.empty()) return fmt::format("{} failed: status {} from {} (empty body)", Op, Status, Endpoint);
  return fmt::format("{} failed: status {} from {}: {}", Op, Status, Endpoint, Body);
}

namespace internal {
namespace {

using lib::base::Fail;

// Reads a text member as a typed JSON decoder does: absent or null leaves it
// empty, any other type is an error.
Status TextMember(const nlohmann::json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return lib::base::Ok();
  if (!it->is_string()) {
    return Fail(fmt::format("json: cannot unmarshal {} into field {} of type string", it->type_name(), key));
  }
  *out = it->get<std::string>();
  return lib::base::Ok();
}

Result<nlohmann::json> ParseObject(std::string_view body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail("invalid JSON");
  if (!j.is_object()) return Fail(fmt::format("json: cannot unmarshal {} into an object", j.type_name()));
  return j;
}

// Three dot-separated parts of base64url text, the first two non-empty: the
// platform's claims (organisation, subject) are read from the middle one.
bool LooksLikeJWT(std::string_view token) {
  int dots = 0;
  size_t part = 0;
  for (char c : token) {
    if (c == '.') {
      if (dots < 2 && part == 0) return false;
      ++dots;
      part = 0;
      continue;
    }
    bool b64url = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '=';
    if (!b64url) return false;
    ++part;
  }
  return dots == 2;
}

}  // namespace

std::string TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

Result<OIDCDiscovery> FetchDiscovery(const Context& ctx, const lib::net::Client& client, std::string_view realm_url) {
  std::string base(realm_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto res = client.Do(ctx, {.method = "GET", .url = base + "/.well-known/openid-configuration"});
  if (!res) return Fail(Error::Wrap(res.error(), "OIDC discovery request"));
  if (res->status != 200) return Fail(fmt::format("OIDC discovery returned {}", res->status));
  auto j = ParseObject(res->body);
  if (!j) return Fail(Error::Wrap(j.error(), "parse OIDC discovery"));
  OIDCDiscovery d;
  for (auto [key, out] : {std::pair{"issuer", &d.Issuer}, {"authorization_endpoint", &d.AuthorizationEndpoint},
                          {"token_endpoint", &d.TokenEndpoint}, {"revocation_endpoint", &d.RevocationEndpoint},
                          {"userinfo_endpoint", &d.UserinfoEndpoint}}) {
    RETURN_IF_ERROR(TextMember(*j, key, out), "parse OIDC discovery");
  }
  return d;
}

Result<lib::net::Response> PostForm(const Context& ctx, const lib::net::Client& client, const std::string& url,
                                    lib::base::FormPairs form) {
  std::stable_sort(form.begin(), form.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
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
        if (out.body.size() + chunk.size() > kMaxTokenReplyBytes) {
          too_large = true;
          return false;
        }
        out.body.append(chunk);
        return true;
      });
  if (!head) return Fail(head.error());
  if (too_large) return Fail(fmt::format("token endpoint reply exceeds {} bytes", kMaxTokenReplyBytes));
  out.status = head->status;
  out.headers = std::move(head->headers);
  out.url = std::move(head->url);
  return out;
}

Error MakeTokenEndpointError(std::string op, int status, std::string endpoint, std::string_view body) {
  std::string_view head = body.substr(0, std::min<size_t>(body.size(), 1024));
  TokenEndpointError e{std::move(op), status, std::move(endpoint), "", TrimSpace(head)};
  if (auto j = ParseObject(head); j) {
    if (auto it = j->find("error"); it != j->end() && it->is_string()) e.Code = it->get<std::string>();
  }
  std::string text = e.Text();
  return Error::WithPayload(std::move(text), std::move(e));
}

Result<TokenResponse> ParseTokenResponse(std::string_view body) {
  ASSIGN_OR_RETURN(nlohmann::json j, ParseObject(body));
  TokenResponse t;
  RETURN_IF_ERROR(TextMember(j, "access_token", &t.AccessToken));
  RETURN_IF_ERROR(TextMember(j, "token_type", &t.TokenType));
  RETURN_IF_ERROR(TextMember(j, "refresh_token", &t.RefreshToken));
  if (auto it = j.find("expires_in"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) {
      return Fail(fmt::format("json: cannot unmarshal {} into field expires_in of type int64", it->dump()));
    }
    t.ExpiresIn = it->get<int64_t>();
  }
  // Checked before anything is stored: a bad reply must not replace a
  // working sign-in.
  if (t.AccessToken.empty()) return Fail("the reply carries no access_token");
  if (t.AccessToken.size() > kMaxTokenBytes || t.RefreshToken.size() > kMaxTokenBytes) {
    return Fail(fmt::format("a token in the reply exceeds {} bytes", kMaxTokenBytes));
  }
  if (!LooksLikeJWT(t.AccessToken)) return Fail("the access_token is not a JWT");
  return t;
}

}  // namespace internal
}  // namespace kestrova::auth
