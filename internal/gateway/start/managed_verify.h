// Whether a synced managed local MCP installation may run on this machine for
// this organisation: its signed envelope against the trusted publisher keys,
// tenant namespaces, an explicit local approval standing in for an unknown
// key (never in governed runs), the program's version and a build for this
// system. Shared by the gateway's launch and `local-mcp exec`.
//
//   ASSIGN_OR_RETURN(gateway::VerifiedManaged v, gateway::VerifyManagedManifest({
//       .CLIVersion = kVersion, .OrganizationID = org, .Builtin = b, .Managed = m, ...}, def));
//
// Pure apart from reading the approvals file and the approved executable,
// which stays open in the result; safe from any thread.
#ifndef KESTROVA_INTERNAL_GATEWAY_START_MANAGED_VERIFY_H_
#define KESTROVA_INTERNAL_GATEWAY_START_MANAGED_VERIFY_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/artifact/manifest.h"
#include "internal/artifact/trust.h"
#include "internal/cache/config.h"
#include "internal/managedprefs/managedprefs.h"
#include "lib/base/result.h"
#include "lib/proc/fd.h"

namespace kestrova::gateway {

// "connect first in the portal or Tellan to supply this server's credentials".
extern const lib::base::Error ErrCredentialsNotConnected;

inline constexpr std::string_view kManagedLocalMCPKind = "managed_local_mcp";

struct ManagedTrust {
  std::string CLIVersion;
  std::string OrganizationID;  // lower case; may be empty
  const artifact::TrustSource* Builtin = nullptr;
  const artifact::TrustSource* Managed = nullptr;
  bool LocalApprovalAllowed = false;  // false in governed runs
  std::string ApprovalsPath;          // may be empty
};

struct VerifiedManaged {
  artifact::Manifest Manifest;
  std::string ApprovedPath;  // set only when a local approval stood in for the key
  // That approved file, opened once: its digest was taken from this
  // descriptor, and it is started through it (lib::proc::FdPath), so what
  // runs is what was checked whatever the path names later.
  std::shared_ptr<const lib::proc::UniqueFd> ApprovedFile;
  artifact::Platform Platform;
};

lib::base::Result<VerifiedManaged> VerifyManagedManifest(const ManagedTrust& trust,
                                                         const cache::ServerDef& def);
lib::base::Status CheckRefKeyNamespace(std::string_view ref, std::string_view key_id);

struct ApprovedManifest {
  artifact::Manifest Manifest;
  std::string Path;
  std::shared_ptr<const lib::proc::UniqueFd> File;  // open on Path's file
};
lib::base::Result<ApprovedManifest> ResolveViaLocalApproval(const std::string& approvals_path,
                                                            const cache::ServerDef& def);

// A trust source over the administrator's publisher keys.
std::unique_ptr<artifact::TrustSource> ManagedKeys(
    const std::vector<managedprefs::PublisherKey>& keys);

}  // namespace kestrova::gateway

#endif  // KESTROVA_INTERNAL_GATEWAY_START_MANAGED_VERIFY_H_
