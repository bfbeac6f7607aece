// `local-mcp publish` and the readers it shares with `local-mcp install`:
// the signed envelope of a sign output folder and a JSON object file.
//
//   ASSIGN_OR_RETURN(SignedEnvelope env, loadSignedEnvelope(dir + "/envelope.json"));
//   ASSIGN_OR_RETURN(std::string schema, loadJSONObject(path));
#ifndef KESTROVA_CLI_LOCALMCP_PUBLISH_H_
#define KESTROVA_CLI_LOCALMCP_PUBLISH_H_

#include <memory>
#include <string>

#include "cli/localmcp/catalog.h"
#include "internal/artifact/manifest.h"
#include "internal/artifactpublish/build.h"
#include "lib/base/result.h"
#include "lib/cmdline/command.h"

namespace kestrova::cli::localmcp {

struct SignedEnvelope {
  artifactpublish::Envelope Envelope;
  artifact::Manifest Manifest;
  std::string Org;  // the key id's organisation, lower case
};

// Exactly the members key_id, manifest and signature; a tenant key id whose
// organisation owns the manifest's ref. The signature is not checked.
lib::base::Result<SignedEnvelope> loadSignedEnvelope(const std::string& path);
// The file's text without surrounding white space, when it holds one JSON
// object.
lib::base::Result<std::string> loadJSONObject(const std::string& path);
// The version of the manifest the entry carries; empty when there is none
// or it does not parse.
std::string publishedVersion(const CatalogEntry& e);

std::unique_ptr<lib::cmdline::Command> newLocalMcpPublishCmd();

}  // namespace kestrova::cli::localmcp

#endif  // KESTROVA_CLI_LOCALMCP_PUBLISH_H_
