// The managed-preferences reader on any bytes: it never aborts (libplist's
// own getters assert on some strings), and what it returns is either "not
// present" or values without a NUL, publisher keys that passed validation.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "internal/managedprefs/managedprefs.h"

namespace mp = ::kestrova::managedprefs;

namespace {

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mp::Prefs p = mp::Decode(std::string(reinterpret_cast<const char*>(data), size));
  if (!p.Present) {
    if (!p.SetKeys().empty() || !p.Diagnostics.empty()) __builtin_trap();
    return 0;
  }
  for (const std::string* s : {&p.BackendURL, &p.DefaultProfile, &p.OrgHint, &p.UpdateChannel,
                               &p.DNSControlSource, &p.CodexDesktopUnreviewedBuilds}) {
    if (HasNul(*s)) __builtin_trap();
  }
  for (const mp::PublisherKey& k : p.PublisherKeys) {
    if (!k.KeyID.starts_with("tenant:") || k.AllowedHosts.empty() || HasNul(k.KeyID)) {
      __builtin_trap();
    }
    for (const std::string& h : k.AllowedHosts) {
      if (h.empty() || HasNul(h)) __builtin_trap();
    }
  }
  (void)p.BrokerPort();
  return 0;
}
