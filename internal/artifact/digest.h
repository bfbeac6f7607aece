// Digests of signed artifacts, named in artifact: they live in
// internal/artifact/digest (see there), below the approvals store.
//
//   ASSIGN_OR_RETURN(std::string m, artifact::ManifestDigest(manifest_b64));
//   ASSIGN_OR_RETURN(std::string f, artifact::DigestFile("/usr/local/bin/srv"));
#ifndef KESTROVA_INTERNAL_ARTIFACT_DIGEST_H_
#define KESTROVA_INTERNAL_ARTIFACT_DIGEST_H_

#include "internal/artifact/digest/digest.h"

namespace kestrova::artifact {

using digest::DecodeManifestText;
using digest::DigestFile;
using digest::kMaxManifestTextSize;
using digest::ManifestDigest;

}  // namespace kestrova::artifact

#endif  // KESTROVA_INTERNAL_ARTIFACT_DIGEST_H_
