/*
 * Turns the managed property list into a Prefs value. Load passes the platform path to LoadFrom,
 * which reads the bytes under the size limit and hands them to Decode. Decode works in a fixed
 * order: a scan of the raw binary form for NULs, the libplist parse, the typed getters, then the
 * publisher key checks. A known member of the wrong type discards the whole document, while a
 * publisher key that breaks a rule costs just that entry and leaves a line in Diagnostics. The
 * Prefs methods answer from the decoded fields and read nothing more.
 */
#include "internal/managedprefs/managedprefs.h"

#include <plist/plist.h>

#include <memory>
#include <optional>
#include <string_view>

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

// One publisher_keys entry as written in the list, with the key still in base64. ValidateKeys
// turns it into a PublisherKey or drops it.
struct RawPublisherKey {
  std::string KeyID;
  std::string PublicKey;
  std::vector<std::string> AllowedHosts;
};

// A string node's text, read by its length. libplist's C-string getter
// asserts when the text holds a NUL (a binary list may carry one), and a
// value cut at a NUL would not be the administrator's value either: such a
// string makes the document unreadable.
std::optional<std::string> StringOf(plist_t n) {
  if (plist_get_node_type(n) != PLIST_STRING) return std::nullopt;
  uint64_t len = 0;
  const char* v = plist_get_string_ptr(n, &len);
  // A null pointer counts as empty text, so the member reads as unset and not as a type error.
  if (v == nullptr) return std::string();
  std::string_view text(v, static_cast<size_t>(len));
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // The pointer belongs to the node, so the text is copied before Decode frees the tree.
  return std::string(text);
}

// libplist copies a binary list's ASCII strings only up to their first NUL
// and reports the shortened length, so a value with a NUL would be cut
// without a trace. This looks at every object of the list itself; anything
// it cannot follow is left to libplist to refuse.
bool BinaryPlistHasNulInString(std::string_view b) {
  // The smallest binary list has an 8-byte magic and a 32-byte trailer. Other input, XML included,
  // passes here, and StringOf does the NUL check on the parsed text.
  if (b.size() < 8 + 32 || b.substr(0, 8) != "bplist00") return false;
  // Reads a big-endian integer of 1 to 8 bytes: 01 02 gives 258. Comparing size() - at with the
  // width, after at itself is checked, keeps a huge offset from wrapping the sum.
  auto be = [&](size_t at, size_t width) -> std::optional<uint64_t> {
    if (width == 0 || width > 8 || at > b.size() || b.size() - at < width) return std::nullopt;
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
    return v;
  };
  // The trailer holds the width of an offset at byte 6, the number of objects at byte 8 and the
  // start of the offset table at byte 24.
  const size_t trailer = b.size() - 32;
  const size_t offset_width = static_cast<uint8_t>(b[trailer + 6]);
  const std::optional<uint64_t> count = be(trailer + 8, 8), table = be(trailer + 24, 8);
  // The table must fit before the trailer, which also keeps i * offset_width from overflowing.
  // With the table at 100, the trailer at 130 and 2-byte offsets, at most 15 objects are accepted.
  if (!count || !table || *table >= trailer || offset_width == 0 || offset_width > 8 ||
      *count > (trailer - *table) / offset_width) {
    return false;
  }
  for (uint64_t i = 0; i < *count; ++i) {
    std::optional<uint64_t> at = be(static_cast<size_t>(*table + i * offset_width), offset_width);
    if (!at || *at >= trailer) continue;
    const uint8_t marker = static_cast<uint8_t>(b[*at]);
    // The high half of the marker is the type, 5 for ASCII and 6 for UTF-16, and the low half is
    // the length: 0x53 is an ASCII string of 3. Dictionary keys are string objects too, so they
    // are covered.
    const uint8_t kind = marker >> 4;
    if (kind != 0x5 && kind != 0x6) continue;
    uint64_t len = marker & 0x0f;
    size_t start = static_cast<size_t>(*at) + 1;
    if (len == 0x0f) {  // the length follows as an integer object
      if (start >= trailer || (static_cast<uint8_t>(b[start]) >> 4) != 0x1) continue;
      // The low half is a power of two: 0x11 means a 2-byte length. A width above 8 is refused by
      // be().
      size_t width = size_t{1} << (static_cast<uint8_t>(b[start]) & 0x0f);
      std::optional<uint64_t> v = be(start + 1, width);
      if (!v) continue;
      len = *v;
      start += 1 + width;
    }
    // UTF-16 lengths count 2-byte units. Dividing the room left, instead of multiplying len,
    // avoids overflow.
    const uint64_t unit = kind == 0x6 ? 2 : 1;
    if (start > trailer || len > (trailer - start) / unit) continue;
    std::string_view text = b.substr(start, static_cast<size_t>(len * unit));
    if (kind == 0x5 && text.find('\0') != std::string_view::npos) return true;
    // Steps by whole units, because two zero bytes may touch across a boundary: 61 00 00 61 is
    // U+6100 followed by "a" and holds no NUL.
    for (size_t j = 0; kind == 0x6 && j + 1 < text.size(); j += 2) {
      if (text[j] == 0 && text[j + 1] == 0) return true;
    }
  }
  return false;
}

// A member of the wrong type fails the whole document, as a typed decoder
// would; absent members keep their zero value.
bool GetString(plist_t dict, const char* key, std::string* out) {
  plist_t n = plist_dict_get_item(dict, key);
  if (n == nullptr) return true;
  std::optional<std::string> v = StringOf(n);
  if (!v) return false;
  *out = std::move(*v);
  return true;
}

// Accepts a real boolean node only; the integer 1 fails the document.
bool GetBool(plist_t dict, const char* key, bool* out) {
  plist_t n = plist_dict_get_item(dict, key);
  if (n == nullptr) return true;
  if (plist_get_node_type(n) != PLIST_BOOLEAN) return false;
  uint8_t v = 0;
  plist_get_bool_val(n, &v);
  *out = v != 0;
  return true;
}

// Checks the type but not the range; BrokerPort does that when the value is used.
bool GetInt(plist_t dict, const char* key, int64_t* out) {
  plist_t n = plist_dict_get_item(dict, key);
  if (n == nullptr) return true;
  if (plist_get_node_type(n) != PLIST_UINT) return false;
  uint64_t v = 0;
  plist_get_uint_val(n, &v);
  *out = static_cast<int64_t>(v);  // libplist keeps negative integers as their bits
  return true;
}

// On failure, elements already appended stay in out, so the caller has to discard it, as Decode
// does.
bool GetStringArray(plist_t dict, const char* key, std::vector<std::string>* out) {
  plist_t n = plist_dict_get_item(dict, key);
  if (n == nullptr) return true;
  if (plist_get_node_type(n) != PLIST_ARRAY) return false;
  for (uint32_t i = 0; i < plist_array_get_size(n); ++i) {
    std::optional<std::string> v = StringOf(plist_array_get_item(n, i));
    if (!v) return false;
    out->push_back(std::move(*v));
  }
  return true;
}

// A missing member is no error here: the entry comes through with an empty field, and ValidateKeys
// rejects it with a diagnostic.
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

// Matches dot-separated labels of 1 to 63 characters that start with a letter or digit, so ports,
// schemes and empty names fail. The pattern is compiled once and deliberately never freed.
const RE2& HostPattern() {
  static const RE2* re =
      new RE2(R"(^[a-zA-Z0-9]([a-zA-Z0-9-]{0,62})?(\.[a-zA-Z0-9]([a-zA-Z0-9-]{0,62})?)*$)");
  return *re;
}

// Reports the first broken rule for an entry and moves on to the next, so one entry adds at most
// one diagnostic. Kept keys stay in list order, and repeated key IDs are not merged.
void ValidateKeys(const std::vector<RawPublisherKey>& raw, Prefs* p) {
  using lib::base::Quote;
  for (const RawPublisherKey& k : raw) {
    if (!k.KeyID.starts_with("tenant:")) {
      p->Diagnostics.push_back(
          fmt::format("publisher_keys: ignoring key_id {} (must start with {})", Quote(k.KeyID),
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
    // The destination is a fixed 32-byte array; the size check above is what makes this copy fit.
    std::copy(decoded->begin(), decoded->end(), pk.PublicKey.begin());
    pk.AllowedHosts = k.AllowedHosts;
    p->PublisherKeys.push_back(std::move(pk));
  }
}

}  // namespace

std::string PrefsPath() { return lib::platform::ManagedPreferencesPlist(); }

Prefs Decode(const std::string& bytes) {
  if (bytes.empty() || bytes.size() > kMaxPrefsSize) return {};
  // This has to look at the raw bytes before the parse, since the parsed tree no longer shows that
  // a string was cut.
  if (BinaryPlistHasNulInString(bytes)) return {};
  plist_t root = nullptr;
  // The size limit above keeps the length well inside 32 bits.
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (root == nullptr) return {};
  PlistPtr guard(root, plist_free);
  if (plist_get_node_type(root) != PLIST_DICT) return {};

  Prefs p;
  std::vector<RawPublisherKey> raw;
  // The chain stops at the first member of a wrong type. Whatever p holds by then is thrown away
  // below, so callers never see half a document.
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
  // Set even when no known key was found: an empty dictionary is present with nothing set.
  p.Present = true;
  return p;
}

Prefs LoadFrom(const std::string& path) {
  // Never blocks on a FIFO in its place; a non-regular or oversized file
  // reads as absent.
  auto bytes = fsutil::ReadRegularFile(path, kMaxPrefsSize);
  if (!bytes) return {};
  return Decode(*bytes);
}

Prefs Load() { return LoadFrom(PrefsPath()); }

// A key counts as set when its decoded value differs from the default. An explicit false or port 0
// is therefore not listed, nor is publisher_keys when every entry was rejected, while port 70000
// is listed although BrokerPort ignores it.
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
  // The range is tested on the 64-bit value before the cast, so 4294967297 cannot wrap round to
  // port 1.
  if (ClaudeDesktopBrokerPort >= 1 && ClaudeDesktopBrokerPort <= 65535) {
    return static_cast<int>(ClaudeDesktopBrokerPort);
  }
  return 47566;
}

// The comparison is exact: another letter case or a leading space counts as not configured.
bool Prefs::DNSControlConfigured() const {
  return DNSControlSource == "kestrova_profile" || DNSControlSource == "external_swg";
}

// Any text other than white space blocks, not just the word "block".
bool Prefs::UnreviewedCodexDesktopBlocked() const {
  return !lib::base::TrimSpace(CodexDesktopUnreviewedBuilds).empty();
}

}  // namespace kestrova::managedprefs
