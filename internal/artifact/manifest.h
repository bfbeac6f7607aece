// The manifest of a signed MCP artifact: strict reading and validation.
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

#include "lib/base/result.h"

namespace kestrova::artifact {

extern const lib::base::Error ErrUnknownManifestField;

struct Platform {
  std::string DownloadURL;
  std::string SHA256;
  int64_t SizeBytes = 0;
  std::string Executable;
};

struct Manifest {
  // The credential schema's compact JSON text when present; its own rules
  // are checked by the credential-schema reader.
  std::optional<std::string> CredentialSchema;
  int64_t Schema = 0;
  std::string Ref;
  std::string Version;
  std::string TransportType;
  std::map<std::string, Platform> Platforms;
  std::vector<std::string> ArgsTemplate;
  std::vector<std::string> EnvAllowlist;
  std::string MinimumCLIVersion;
  std::vector<std::string> SetupCommands;

  std::optional<Platform> PlatformFor(std::string_view os, std::string_view arch) const;
  bool AllowsSetupCommand(std::string_view name) const;
};

// Decodes the base64 manifest text, reads it strictly and validates it. No
// signature is checked.
lib::base::Result<Manifest> Parse(std::string_view text);
// The same on decoded manifest bytes.
lib::base::Result<Manifest> ParseManifestBytes(std::string_view bytes);

}  // namespace kestrova::artifact

#endif  // KESTROVA_INTERNAL_ARTIFACT_MANIFEST_H_
