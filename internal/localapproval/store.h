// The user's local trust decisions for managed local MCP installations: the
// executable approved for an installation, pinned by the SHA-256 of its
// content and of the installation's signed manifest.
//
//   ASSIGN_OR_RETURN(auto a, localapproval::Trust(localapproval::Path(), id, exe, manifest));
//   ASSIGN_OR_RETURN(auto found, localapproval::Lookup(localapproval::Path(), id));
//
// No lock and no memory: every call reads the whole file afresh and replaces
// it atomically; the last writer wins.
#ifndef KESTROVA_INTERNAL_LOCALAPPROVAL_STORE_H_
#define KESTROVA_INTERNAL_LOCALAPPROVAL_STORE_H_

#include <optional>
#include <string>
#include <vector>

#include "lib/base/result.h"

namespace kestrova::localapproval {

struct Approval {
  std::string InstallationID;
  std::string SHA256;
  std::string Path;
  std::string ManifestSHA256;
  bool operator==(const Approval&) const = default;
};

// The configuration folder's "local-mcp-approvals.json".
std::string Path();
lib::base::Result<std::vector<Approval>> Load(const std::string& path);
lib::base::Result<Approval> Trust(const std::string& path, const std::string& installation_id,
                                  const std::string& executable, const std::string& manifest);
// True when an approval was removed.
lib::base::Result<bool> Untrust(const std::string& path, const std::string& installation_id);
lib::base::Result<std::optional<Approval>> Lookup(const std::string& path,
                                                  const std::string& installation_id);

}  // namespace kestrova::localapproval

#endif  // KESTROVA_INTERNAL_LOCALAPPROVAL_STORE_H_
