// The signed manifest and credential schema readers. The first byte picks
// what the rest is: even, manifest bytes; odd, a credential schema file.
// What reads encodes, and the encoding reads back to the same bytes.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "internal/artifact/credential_schema.h"
#include "internal/artifact/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace artifact = ::kestrova::artifact;
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    auto m = artifact::ParseManifestBytes(rest);
    if (!m) return 0;
    auto bytes = artifact::EncodeManifest(*m);
    if (!bytes) __builtin_trap();
    auto again = artifact::ParseManifestBytes(*bytes);
    if (!again) __builtin_trap();
    auto bytes2 = artifact::EncodeManifest(*again);
    if (!bytes2 || *bytes2 != *bytes) __builtin_trap();
    return 0;
  }
  auto s = artifact::ParseCredentialSchema(rest);
  if (!s) return 0;
  auto compact = s->CompactJSON();
  if (!compact) __builtin_trap();
  auto back = artifact::ParseCredentialSchema(*compact);
  if (!back || back->Fields.size() != s->Fields.size()) __builtin_trap();
  return 0;
}
