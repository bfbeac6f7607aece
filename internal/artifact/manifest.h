// The manifest of a signed MCP artifact: strict reading, validation and the
// one byte form that is signed.
//
//   ASSIGN_OR_RETURN(artifact::Manifest m, artifact::Parse(runtime.Artifact->Manifest));
//   if (err.Is(artifact::ErrUnknownManifestField)) ...   // an outdated program
//
// Pure functions over read-only patterns; safe from any thread.
#ifndef KESTROVA_INTERNAL_ARTIFACT_MANIFEST_H_
#define KESTROVA_INTERNAL_ARTIFACT_MANIFEST_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/artifact/credential_schema.h"
#include "lib/base/result.h"

namespace kestrova::artifact {

// "artifact manifest uses a field this CLI does not understand"; the
// failure's text adds the member's name.
extern const lib::base::Error ErrUnknownManifestField;

inline constexpr int64_t kMaxSizeBytes = 536870912;  // 512 MiB

struct Platform {
  std::string DownloadURL;
  std::string SHA256;
  int64_t SizeBytes = 0;
  std::string Executable;
};

struct Transport {
  std::string Type;
};

struct Manifest {
  std::optional<artifact::CredentialSchema> CredentialSchema;
  int64_t Schema = 0;
  std::string Ref;
  std::string Version;
  artifact::Transport Transport;
  std::map<std::string, Platform> Platforms;
  std::vector<std::string> ArgsTemplate;
  std::vector<std::string> EnvAllowlist;
  std::string MinimumCLIVersion;
  std::vector<std::string> SetupCommands;

  // The entry under "<os>/<arch>".
  std::optional<Platform> PlatformFor(std::string_view os, std::string_view arch) const;
  // The entry this host runs for `os`, the system the program behaves as:
  // "<os>/<arch>", else, on a host of another system, the host's own
  // "<host>/<arch>", which is what a server packaged on this host is signed
  // as.
  std::optional<Platform> PlatformOnThisHost(std::string_view os, std::string_view arch) const;
  bool AllowsSetupCommand(std::string_view name) const;
};

// Decodes the base64 manifest text, reads it strictly and validates it. No
// signature is checked.
lib::base::Result<Manifest> Parse(std::string_view text);
// The same on decoded manifest bytes. A member named twice in one object
// (names compared as the reader matches them) is refused.
lib::base::Result<Manifest> ParseManifestBytes(std::string_view bytes);
// The validation rules alone, first failure returned.
lib::base::Status ValidateManifest(const Manifest& m);
lib::base::Status ValidatePlatform(const Platform& p);

// The bytes that are signed: compact JSON, members in declared order,
// platforms by key, "credential_schema" and "setup_commands" left out when
// absent or empty, strings HTML-safe. The same record always gives the same
// bytes.
lib::base::Result<std::string> EncodeManifest(const Manifest& m);

}  // namespace kestrova::artifact

#endif  // KESTROVA_INTERNAL_ARTIFACT_MANIFEST_H_
