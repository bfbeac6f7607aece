// The registry's sync-bundle reply and the managed installations' manifests
// it carries. The first byte picks what the rest is: 0 (even) a reply body,
// 1 a manifest text as a managed installation carries it, 3 a manifest's
// JSON (the target encodes it as the registry would). What decodes is a
// valid bundle whose managed installations carry no credentials, and the
// filter keeps a managed installation only when its manifest reads.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include "internal/artifact/manifest.h"
#include "internal/cache/config.h"
#include "internal/sync/internal.h"
#include "lib/base/base64.h"

namespace {

namespace cache = ::kestrova::cache;
namespace internal = ::kestrova::sync::internal;

void CheckFilter(cache::ConfigBundle bundle) {
  size_t before = bundle.Servers.size();
  auto skipped = internal::FilterManaged(&bundle, [](const std::string&) {});
  if (bundle.Servers.size() + skipped.size() != before) __builtin_trap();
  for (const cache::ServerDef& s : bundle.Servers) {
    if (s.Runtime.Kind != "managed_local_mcp") continue;
    if (!s.Runtime.Artifact || !::kestrova::artifact::Parse(s.Runtime.Artifact->Manifest))
      __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    auto f = internal::DecodeReply(rest);
    if (!f) return 0;
    if (!f->bundle.Validate()) __builtin_trap();
    for (const cache::ServerDef& s : f->bundle.Servers) {
      if (s.Runtime.Kind == "managed_local_mcp" && s.Credentials) __builtin_trap();
      if (f->fallback && s.Runtime.Kind != "remote") __builtin_trap();
    }
    CheckFilter(f->bundle);
    return 0;
  }
  cache::ServerDef s;
  s.ID = "srv-notes";
  s.Slug = "notes";
  s.Name = "Notes";
  s.Runtime.Kind = "managed_local_mcp";
  s.Runtime.Ref = "com.kestrova.mcp.notes";
  s.Runtime.Artifact = cache::SignedArtifact{
      .KeyID = "k",
      .Manifest = (data[0] & 2) ? ::kestrova::lib::base::Base64Encode(rest) : rest,
      .Signature = "s"};
  cache::ConfigBundle b;
  b.Version = 3;
  b.Servers = {s};
  CheckFilter(b);
  return 0;
}
