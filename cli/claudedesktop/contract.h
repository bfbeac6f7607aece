// Whether the installed Claude Desktop can run a governed session: it is
// installed, its version is at least the governed adapter minimum, and its
// web assets mention every setting the governed profile uses (the adapter
// contract: one marker per capability, found byte for byte in one asset).
//
//   RETURN_IF_ERROR(ValidateClaudeDesktopInstallFor(platform::ClaudeAppInfoPlist(), managed));
//
// The assets are the ".js" files of Resources/ion-dist/assets/v1, or of
// assets/v1 inside Resources/ion-dist.asar when that folder is absent. The
// walk stops once every marker is found. Nothing is cached or written.
#ifndef KESTROVA_CLI_CLAUDEDESKTOP_CONTRACT_H_
#define KESTROVA_CLI_CLAUDEDESKTOP_CONTRACT_H_

#include <span>
#include <string>
#include <string_view>

#include "cli/desktopcommon/asar.h"
#include "lib/base/result.h"

namespace kestrova::cli::claudedesktop {

inline constexpr std::string_view kGovernedAdapterMinimum = "3.1623.0";

struct ContractCapability {
  std::string_view name;    // "gateway base URL"
  std::string_view marker;  // the bytes that show it: flatKey:"inferenceGatewayBaseUrl"
};
// Always checked.
std::span<const ContractCapability> BaseContract();
// Added when the managed preference claude_desktop_managed is set.
std::span<const ContractCapability> ManagedContract();

// -1, 0 or 1; both need at least three "."-separated non-negative decimal
// parts, a missing part counting as 0.
lib::base::Result<int> CompareNumericVersions(std::string_view a, std::string_view b);

// Visits every ".js" asset (folder first, else the archive); a visit that
// returns kErrStopWalkingAssets ends the walk with success.
lib::base::Status WalkClaudeDesktopSchemaAssets(const std::string& resources,
                                                const desktopcommon::AssetVisit& visit);

lib::base::Status ValidateClaudeDesktopContractFor(std::string_view version, std::string_view build,
                                                   const std::string& resources, bool managed);

// Reads the version and build from the property list at `plist` (libplist)
// and checks them and the assets beside it.
lib::base::Status ValidateClaudeDesktopInstallFor(const std::string& plist, bool managed);

}  // namespace kestrova::cli::claudedesktop

#endif  // KESTROVA_CLI_CLAUDEDESKTOP_CONTRACT_H_
