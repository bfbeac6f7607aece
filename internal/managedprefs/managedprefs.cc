#include "internal/managedprefs/managedprefs.h"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "fmt/format.h"
#include "internal/fsutil/fsutil.h"
#include "lib/base/base64.h"
#include "lib/base/quote.h"
#include "lib/base/utf8.h"
#include "lib/platform/paths.h"
#include "re2/re2.h"

namespace kestrova::managedprefs {
namespace {

using PlistPtr = std::unique_ptr<void, void (*)(plist_t)>;

struct RawPublisherKey {
  std::string KeyID;
  std::string PublicKey;
  std::vector<std::string> AllowedHosts;
};

// A member of the wrong type fails the whole document, as a typed decoder
// would; absent members keep their zero value.
bool GetString(plist_t dict, const char* key, std::string* out) {
  plist_t n = plist_dict_get_item(dict, key);
  if (n == nullptr) return true;
  if (plist_get_node_type(n) != PLIST_STRING) return false;
  char* v = nullptr;
  plist_get_string_val(n, &v);
  if (v != nullptr) {
    *out = v;
    std::free(v);
  }
  return true;
}

bool GetBool(plist_t dict, const char* key, bool* out) {
  plist_t n = plist_dict_get_item(dict, key);
  if (n == nullptr) return true;
  if (plist_get_node_type(n) != PLIST_BOOLEAN) return false;
  uint8_t v = 0;
  plist_get_bool_val(n, &v);
  *out = v != 0;
  return true;
}

bool GetInt(plist_t dict, const char* key, int64_t* out) {
  plist_t n = plist_dict_get_item(dict, key);
  if (n == nullptr) return true;
  if (plist_get_node_type(n) != PLIST_UINT) return false;
  uint64_t v = 0;
  plist_get_uint_val(n, &v);
  *out = static_cast<int64_t>(v);  // libplist keeps negative integers as their bits
  return true;
}

bool GetStringArray(plist_t dict, const char* key, std::vector<std::string>* out) {
  plist_t n = plist_dict_get_item(dict, key);
  if (n == nullptr) return true;
  if (plist_get_node_type(n) != PLIST_ARRAY) return false;
  for (uint32_t i = 0; i < plist_array_get_size(n); ++i) {
    plist_t item = plist_array_get_item(n, i);
    if (plist_get_node_type(item) != PLIST_STRING) return false;
    char* v = nullptr;
    plist_get_string_val(item, &v);
    out->emplace_back(v ? v : "");
    std::free(v);
  }
  return true;
}

bool GetPublisherKeys(plist_t dict, std::vector<RawPublisherKey>* out) {
  plist_t n = plist_dict_get_item(dict, "publisher_keys");
  if (n == nullptr) return true;
  if (plist_get_node_type(n) != PLIST_ARRAY) return false;
  for (uint32_t i = 0; i < plist_array_get_size(n); ++i) {
    plist_t item = plist_array_get_item(n, i);
    if (plist_get_node_type(item) != PLIST_DICT) return false;
    RawPublisherKey k;
    if (!GetString(item, "key_id", &k.KeyID) || !GetString(item, "public_key", &k.PublicKey) ||
        !GetStringArray(item, "allowed_hosts", &k.AllowedHosts)) {
      return false;
    }
    out->push_back(std::move(k));
  }
  return true;
}

const RE2& HostPattern() {
  static const RE2* re = new RE2(
      R"(^[a-zA-Z0-9]([a-zA-Z0-9-]{0,62})?(\.[a-zA-Z0-9]([a-zA-Z0-9-]{0,62})?)*$)");
  return *re;
}

void ValidateKeys(const std::vector<RawPublisherKey>& raw, Prefs* p) {
  using lib::base::Quote;
  for (const RawPublisherKey& k : raw) {
    if (!k.KeyID.starts_with("tenant:")) {
      p->Diagnostics.push_back(fmt::format(
          "publisher_keys: ignoring key_id {} (must start with {})", Quote(k.KeyID),
          Quote("tenant:")));
      continue;
    }
    auto decoded = lib::base::Base64Decode(k.PublicKey, lib::base::kBase64Std);
    if (!decoded || decoded->size() != 32) {
      p->Diagnostics.push_back(fmt::format(
          "publisher_keys: ignoring key_id {} (public_key must be a base64-encoded {}-byte "
          "Ed25519 key)",
          Quote(k.KeyID), 32));
      continue;
    }
    if (k.AllowedHosts.empty()) {
      p->Diagnostics.push_back(fmt::format(
          "publisher_keys: ignoring key_id {} (allowed_hosts must be non-empty)", Quote(k.KeyID)));
      continue;
    }
    const std::string* bad = nullptr;
    for (const std::string& h : k.AllowedHosts) {
      if (!RE2::FullMatch(h, HostPattern())) {
        bad = &h;
        break;
      }
    }
    if (bad != nullptr) {
      p->Diagnostics.push_back(fmt::format(
          "publisher_keys: ignoring key_id {} (allowed_hosts entry {} is not a bare hostname)",
          Quote(k.KeyID), Quote(*bad)));
      continue;
    }
    PublisherKey pk;
    pk.KeyID = k.KeyID;
    std::copy(decoded->begin(), decoded->end(), pk.PublicKey.begin());
    pk.AllowedHosts = k.AllowedHosts;
    p->PublisherKeys.push_back(std::move(pk));
  }
}

}  // namespace

std::string PrefsPath() { return lib::platform::ManagedPreferencesPlist(); }

Prefs Decode(const std::string& bytes) {
  if (bytes.empty() || bytes.size() > UINT32_MAX) return {};
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (root == nullptr) return {};
  PlistPtr guard(root, plist_free);
  if (plist_get_node_type(root) != PLIST_DICT) return {};

  Prefs p;
  std::vector<RawPublisherKey> raw;
  bool ok = GetString(root, "backend_url", &p.BackendURL) &&
            GetString(root, "default_profile", &p.DefaultProfile) &&
            GetBool(root, "updates_managed", &p.UpdatesManaged) &&
            GetString(root, "org_hint", &p.OrgHint) &&
            GetString(root, "update_channel", &p.UpdateChannel) &&
            GetString(root, "dns_control_source", &p.DNSControlSource) &&
            GetString(root, "codex_desktop_unreviewed_builds", &p.CodexDesktopUnreviewedBuilds) &&
            GetPublisherKeys(root, &raw) &&
            GetBool(root, "claude_desktop_managed", &p.ClaudeDesktopManaged) &&
            GetInt(root, "claude_desktop_broker_port", &p.ClaudeDesktopBrokerPort);
  if (!ok) return {};
  ValidateKeys(raw, &p);
  p.Present = true;
  return p;
}

Prefs LoadFrom(const std::string& path) {
  auto bytes = fsutil::ReadFile(path);
  if (!bytes) return {};
  return Decode(*bytes);
}

Prefs Load() { return LoadFrom(PrefsPath()); }

std::vector<std::string> Prefs::SetKeys() const {
  std::vector<std::string> keys;
  if (!BackendURL.empty()) keys.push_back("backend_url");
  if (!DefaultProfile.empty()) keys.push_back("default_profile");
  if (UpdatesManaged) keys.push_back("updates_managed");
  if (!OrgHint.empty()) keys.push_back("org_hint");
  if (!UpdateChannel.empty()) keys.push_back("update_channel");
  if (!DNSControlSource.empty()) keys.push_back("dns_control_source");
  if (!CodexDesktopUnreviewedBuilds.empty()) keys.push_back("codex_desktop_unreviewed_builds");
  if (ClaudeDesktopManaged) keys.push_back("claude_desktop_managed");
  if (ClaudeDesktopBrokerPort != 0) keys.push_back("claude_desktop_broker_port");
  if (!PublisherKeys.empty()) keys.push_back("publisher_keys");
  return keys;
}

int Prefs::BrokerPort() const {
  if (ClaudeDesktopBrokerPort >= 1 && ClaudeDesktopBrokerPort <= 65535) {
    return static_cast<int>(ClaudeDesktopBrokerPort);
  }
  return 47566;
}

bool Prefs::DNSControlConfigured() const {
  return DNSControlSource == "kestrova_profile" || DNSControlSource == "external_swg";
}

bool Prefs::UnreviewedCodexDesktopBlocked() const {
  return !lib::base::TrimSpace(CodexDesktopUnreviewedBuilds).empty();
}

}  // namespace kestrova::managedprefs
