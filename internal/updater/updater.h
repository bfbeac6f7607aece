// Self-update from the release download service: a JSON release index and
// one package per version and platform, each version installed into its own
// folder, a user link to the newest install and, for the command-line
// program, the "latest" link and the wrapper scripts.
//
//   updater::Updater u{.CurrentVersion = "1.2.0", .BinaryName = "kestrova", .BaseURL = base +
//   "/kestrova-cli", ...}; ASSIGN_OR_RETURN(auto info, u.CheckForUpdate(ctx)); if (info)
//   RETURN_IF_ERROR(u.DownloadAndInstall(ctx, *info));
//
// Takes no locks; one update at a time per user is expected.
#ifndef KESTROVA_INTERNAL_UPDATER_UPDATER_H_
#define KESTROVA_INTERNAL_UPDATER_UPDATER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/result.h"

namespace kestrova::lib::net {
class Client;
}

namespace kestrova::updater {

using lib::base::Context;
using lib::base::Result;
using lib::base::Status;

struct UpdateInfo {
  std::string LatestVersion;
  std::string DownloadURL;
  std::string SHA256;
  int64_t Size = 0;
};

// True when `candidate` is a strictly greater semantic version than
// `current` ("v" added where missing); "dev" is older than everything.
bool IsNewerVersion(std::string_view candidate, std::string_view current);

// Base URL of the release download service; test builds take the test
// platform's from KESTROVA_TEST_PLATFORM_RELEASES_URL.
std::string ReleaseServiceURL();

struct Updater {
  std::string CurrentVersion;
  std::string BinaryName;
  std::string BaseURL;
  std::string VersionsDir;
  std::string BinDir;
  std::string ScriptsDir;  // empty: no latest link, no scripts
  std::string AssetSuffix;
  bool CopyInstall = false;
  // Null: a client without a time-out that trusts the system's roots.
  const lib::net::Client* HTTPClient = nullptr;

  // nullopt: up to date.
  Result<std::optional<UpdateInfo>> CheckForUpdate(const Context& ctx) const;
  // Downloads into a temporary file beside `destination`, checks the
  // digest, sets mode 0755 and renames it into place; nothing is left
  // behind on failure.
  Status Download(const Context& ctx, const UpdateInfo& info, const std::string& destination) const;
  Status DownloadAndInstall(const Context& ctx, const UpdateInfo& info) const;

  std::string AssetName(std::string_view version) const;
  std::string ExecutableName() const;
  // The folder of one version: VersionsDir/BinaryName/v<MAJOR.MINOR.PATCH...>.
  Result<std::string> VersionDir(std::string_view version) const;
};

}  // namespace kestrova::updater

#endif  // KESTROVA_INTERNAL_UPDATER_UPDATER_H_
