// From a verified manifest to a started server: the version gate, the
// verification of an installation's artifact for launch, the expansion of
// the argument template and the environment passed to the server.
//
//   ASSIGN_OR_RETURN(artifact::Manifest m, artifact::VerifyForLaunch(builtin, tenant, kVersion,
//       rt.Ref, rt.MinimumCLIVersion, a.KeyID, a.Manifest, a.Signature));
//   ASSIGN_OR_RETURN(std::vector<std::string> args, artifact::ExpandArgs(m.ArgsTemplate, cfg));
//
// Pure functions (BuildEnv reads the process environment); safe from any
// thread.
#ifndef KESTROVA_INTERNAL_ARTIFACT_LAUNCH_H_
#define KESTROVA_INTERNAL_ARTIFACT_LAUNCH_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/artifact/manifest.h"
#include "internal/artifact/trust.h"
#include "lib/base/result.h"
#include "lib/json/json.h"

namespace kestrova::artifact {

// The payload of a version-gate failure (Error::As<CLIVersionError>()).
struct CLIVersionError {
  std::string Required;
  std::string Running;
  bool FromManifest = false;  // false: the caller's requirement
  std::string Message() const;
};

// Three unsigned decimal numbers, one leading "v" allowed; a side that does
// not parse satisfies nothing.
bool VersionAtLeast(std::string_view running, std::string_view required);

// The version gates, the signature and host check and the reference check,
// first failure returned.
lib::base::Result<Manifest> VerifyForLaunch(const TrustSource* builtin, const TrustSource* tenant,
                                            std::string_view running, std::string_view runtime_ref,
                                            std::string_view required, std::string_view key_id,
                                            std::string_view manifest, std::string_view signature);

// The configuration key of an entry that is exactly "{{config.<key>}}", else
// the empty text.
std::string PlaceholderKey(std::string_view entry);
// One argument per template entry; placeholders take the configuration's
// value (an object, or null for none) as text.
lib::base::Result<std::vector<std::string>> ExpandArgs(const std::vector<std::string>& tmpl,
                                                       const lib::json::Value& configuration);
// The allowed variables that are set in this process (empty values too).
std::map<std::string, std::string> BuildEnv(const std::vector<std::string>& allowlist);

}  // namespace kestrova::artifact

#endif  // KESTROVA_INTERNAL_ARTIFACT_LAUNCH_H_
