// Claims of an access token, read by hand: base64url and JSON, no signature
// check (the platform verifies its own tokens).
#include <algorithm>
#include <cctype>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/auth/internal.h"
#include "lib/base/base64.h"
#include "lib/json/json.h"

namespace kestrova::auth {

namespace json = ::kestrova::lib::json;

namespace internal {

std::pair<std::string, std::string> TokenClaims(std::string_view token) {
  // At most three parts: the payload is the text between the first two dots.
  size_t dot = token.find('.');
  if (dot == std::string_view::npos) return {};
  std::string_view payload = token.substr(dot + 1);
  if (size_t second = payload.find('.'); second != std::string_view::npos)
    payload = payload.substr(0, second);
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  auto raw = lib::base::Base64Decode(payload, lib::base::kBase64RawURL);
  if (!raw) return {};
  json::Value j = json::Value::parse(*raw, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return {};
  std::string org, sub;
  for (auto [key, out] : {std::pair{"internal_organization_id", &org}, {"sub", &sub}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return {};
    *out = it->get<std::string>();
  }
  return {org, sub};
}

}  // namespace internal

std::string OrganizationIDFromToken(std::string_view token) {
  std::string org = internal::TokenClaims(token).first;
  std::transform(org.begin(), org.end(), org.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return org;
}

std::string SubjectFromToken(std::string_view token) { return internal::TokenClaims(token).second; }

bool IsOrganizationAlias(std::string_view text) {
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (text.empty() || text.size() > 100 || !alnum(text[0])) return false;
  return std::all_of(text.begin() + 1, text.end(),
                     [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

}  // namespace kestrova::auth
