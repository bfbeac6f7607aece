// Digests of signed artifacts: of a manifest's decoded bytes and of a file.
// They sit below artifact's other files so that what only pins a digest (the
// local approvals store) needs nothing else of artifact; artifact/digest.h
// names them in artifact for everyone else.
//
//   ASSIGN_OR_RETURN(std::string m, artifact::digest::ManifestDigest(manifest_b64));
//   ASSIGN_OR_RETURN(std::string f, artifact::digest::DigestFile("/usr/local/bin/srv"));
//
// Stateless; safe from any thread.
#ifndef KESTROVA_INTERNAL_ARTIFACT_DIGEST_DIGEST_H_
#define KESTROVA_INTERNAL_ARTIFACT_DIGEST_DIGEST_H_

#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace kestrova::artifact::digest {

// Manifest texts above this many characters are refused.
inline constexpr size_t kMaxManifestTextSize = 131072;

// The manifest's bytes from its base64 text ("artifact manifest exceeds size
// limit", "invalid artifact manifest encoding: ...").
lib::base::Result<std::string> DecodeManifestText(std::string_view text);
// Lower-case hex SHA-256 of the decoded manifest bytes.
lib::base::Result<std::string> ManifestDigest(std::string_view text);
// Lower-case hex SHA-256 of a file's whole content.
lib::base::Result<std::string> DigestFile(const std::string& path);

}  // namespace kestrova::artifact::digest

#endif  // KESTROVA_INTERNAL_ARTIFACT_DIGEST_DIGEST_H_
