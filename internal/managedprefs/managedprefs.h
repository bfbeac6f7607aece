// The administrator's managed preferences: a property list materialised by a
// device-management profile, read-only for the program.
//
//   managedprefs::Prefs p = managedprefs::Load();
//   if (!p.BackendURL.empty()) ...
//
// Load never fails: an unreadable or undecodable file reads as not present.
#ifndef KESTROVA_INTERNAL_MANAGEDPREFS_MANAGEDPREFS_H_
#define KESTROVA_INTERNAL_MANAGEDPREFS_MANAGEDPREFS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrova::managedprefs {

struct PublisherKey {
  std::string KeyID;
  std::array<uint8_t, 32> PublicKey{};
  std::vector<std::string> AllowedHosts;
};

struct Prefs {
  bool Present = false;
  // Windows policy reader only; always empty here.
  std::string Source;
  std::string UnreadableSource;
  std::string ShadowedSource;
  std::vector<std::string> PolicyDiagnostics;

  std::string BackendURL;
  std::string DefaultProfile;
  bool UpdatesManaged = false;
  std::string OrgHint;
  std::string UpdateChannel;
  std::string DNSControlSource;
  std::string CodexDesktopUnreviewedBuilds;
  bool ClaudeDesktopManaged = false;
  int64_t ClaudeDesktopBrokerPort = 0;
  std::vector<PublisherKey> PublisherKeys;
  std::vector<std::string> Diagnostics;

  // The property-list keys that are set, in the fixed key order
  // ("publisher_keys" last).
  std::vector<std::string> SetKeys() const;
  // ClaudeDesktopBrokerPort when in 1..65535, else 47566.
  int BrokerPort() const;
  bool DNSControlConfigured() const;
  bool UnreviewedCodexDesktopBlocked() const;
};

// A managed-preferences list is a few kilobytes; a larger file reads as
// absent.
inline constexpr size_t kMaxPrefsSize = 1 << 20;

// Reads the managed-preferences property list at its platform path.
Prefs Load();
// Reads the property list at `path` (XML or binary form).
Prefs LoadFrom(const std::string& path);
// Decodes property-list bytes; an undecodable document reads as not present.
Prefs Decode(const std::string& bytes);

// The platform path of the managed-preferences property list.
std::string PrefsPath();

}  // namespace kestrova::managedprefs

#endif  // KESTROVA_INTERNAL_MANAGEDPREFS_MANAGEDPREFS_H_
