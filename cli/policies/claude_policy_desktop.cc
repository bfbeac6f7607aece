// The Claude Desktop half of the Claude policy: the fallback entry of the
// user's 3P configuration library, its ownership test and its state.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/claudedesktop/instances.h"
#include "cli/policies/claude_policy.h"
#include "cli/policytargets/policy_targets.h"
#include "internal/desktop/desktop.h"
#include "internal/fsutil/fsutil.h"
#include "internal/runtimecaps/capabilities.h"
#include "lib/base/error.h"
#include "lib/json/json.h"
#include "lib/platform/paths.h"
#include "lib/platform/system.h"

namespace kestrova::cli::policies {

using claudedesktop::BuildClaudeDesktopProfile;
using claudedesktop::ClaudeDesktopBanner;
using claudedesktop::ClaudeDesktopProfile;
using claudedesktop::ClaudeDesktopProfilePath;
using claudedesktop::kDesktopProfileEntryID;
using claudedesktop::KestrovaDesktopRunning;
using claudedesktop::WriteClaudeDesktopConfigLibrary;
using policytargets::ClaudePolicyTargetUser;
using policytargets::EffectiveUID;
using policytargets::kMaxOwnedPolicyFile;
using policytargets::RemoveOwnedPolicyFile;

namespace {

using lib::base::Fail;
using lib::base::Ok;
using lib::base::Result;
using lib::base::Status;
namespace json = lib::json;

// Serves as both the gateway key and the only model name. It ends up in the rendered profile, so
// changing it makes entries written with the old value compare as stale until they are written
// again.
constexpr std::string_view kPlaceholder = "kestrova-tellan-required";

std::string LibraryDir(const std::string& home) { return home + "/configLibrary"; }

// Rebuilds the index separately from WriteClaudeDesktopConfigLibrary, which writes the real one.
// The two must agree byte for byte in indentation, key order and entry name, or
// ClaudeDesktopPolicyState reports a fresh install as stale.
Result<std::string> ExpectedIndex() {
  const std::string id(kDesktopProfileEntryID);
  json::OrderedValue entry = json::OrderedValue::object();
  entry["id"] = id;
  entry["name"] = kFallbackEntryName;
  json::OrderedValue meta = json::OrderedValue::object();
  meta["appliedId"] = id;
  meta["entries"] = json::OrderedValue::array({entry});
  return json::Write(meta, {.indent = true, .sort_keys = true});
}

// Missing (false), same bytes (true), or why not.
Result<bool> Matches(const std::string& path, const std::string& expected) {
  struct stat st;
  // lstat looks at the path itself, so a symbolic link fails the regular-file test below even when
  // its target holds the right bytes.
  if (::lstat(path.c_str(), &st) != 0) {
    // Only ENOENT counts as missing. Another failure, such as a folder that may not be searched,
    // is an error carrying the path, which the caller shows as the stale detail.
    if (errno == ENOENT) return false;
    return Fail(path);
  }
  if (!S_ISREG(st.st_mode)) return Fail(path);
  auto bytes = fsutil::ReadRegularFile(path, kMaxOwnedPolicyFile);
  if (!bytes || *bytes != expected) return Fail(path);
  return true;
}

}  // namespace

lib::base::Replaceable<std::function<managedprefs::Prefs()>>& ClaudePolicyManagedPrefsSeam() {
  // Allocated once and never deleted, so the returned reference stays valid through static
  // destruction.
  static auto* seam =
      new lib::base::Replaceable<std::function<managedprefs::Prefs()>>(managedprefs::Load);
  return *seam;
}

// Takes no input from the user or the machine, because ClaudeDesktopPolicyState renders the
// profile again and compares bytes. The assignments after the build override what the builder
// chose, so they must stay below it.
ClaudeDesktopProfile ClaudeDesktopFallbackProfile() {
  ClaudeDesktopProfile p = BuildClaudeDesktopProfile({
      .BaseURL = std::string(kFallbackGatewayURL),
      .Key = std::string(kPlaceholder),
      .ModelNames = {std::string(kPlaceholder)},
      .MCPServers = {},
      .Workspace = "/var/empty",
      .Settings = runtimecaps::LockedDown(),
      .EgressHosts = {},
      .CredentialHelper = std::nullopt,
  });
  p.IsClaudeCodeForDesktopEnabled = false;
  p.DesktopHome = "no-vm";
  // IsClaudeDesktopFallback looks for this lock, so a profile rendered without it would no longer
  // be recognized for removal.
  p.DisableDeploymentModeChooser = true;
  p.Banner = ClaudeDesktopBanner{.Enabled = true, .Text = std::string(kClaudePolicyRefusal)};
  return p;
}

Result<std::string> ClaudeDesktopFallbackJSON() {
  return json::MarshalIndent(ClaudeDesktopFallbackProfile().ToJSON());
}

Status WriteClaudeDesktopFallback(const std::string& user_data_dir) {
  return WriteClaudeDesktopConfigLibrary(user_data_dir, std::string(kFallbackEntryName),
                                         ClaudeDesktopFallbackProfile());
}

// Recognizes a profile by two fields, the gateway URL and the locked chooser, and ignores the
// rest. An entry with an older banner text therefore still counts as the fallback, though the
// state check calls it stale.
bool IsClaudeDesktopFallback(std::string_view bytes) {
  auto v = json::Parse(bytes);
  if (!v || !v->is_object()) return false;
  auto url = v->find("inferenceGatewayBaseUrl");
  auto locked = v->find("disableDeploymentModeChooser");
  // Each type test comes before its get, since get throws on a value of another type, such as a
  // number for the URL.
  return url != v->end() && url->is_string() && url->get<std::string>() == kFallbackGatewayURL &&
         locked != v->end() && locked->is_boolean() && locked->get<bool>();
}

Status InstallClaudeDesktopFallback() {
  if (EffectiveUID() == 0)
    return Fail(
        "install-desktop writes the current user's Claude Desktop profile; run it as that user, "
        "not root");
  // A running session's entry is in use, unless an MDM profile manages the
  // app (then the library is not read at all).
  if (KestrovaDesktopRunning() && !ClaudePolicyManagedPrefsSeam().Get()().ClaudeDesktopManaged)
    return Ok();
  ASSIGN_OR_RETURN(std::string home, desktop::ThirdPartyUserDataDir());
  // The folder may not exist yet; 0700 keeps a newly created one private to the user.
  RETURN_IF_ERROR(fsutil::MkdirAll(home, 0700), "create Claude Desktop 3P home");
  return WriteClaudeDesktopFallback(home);
}

Status RemoveClaudeDesktopFallback() {
  if (EffectiveUID() == 0)
    return Fail(
        "remove-desktop removes the current user's Claude Desktop profile; run it as that user, "
        "not root");
  ASSIGN_OR_RETURN(std::string home, desktop::ThirdPartyUserDataDir());
  ASSIGN_OR_RETURN(bool removed,
                   RemoveOwnedPolicyFile(ClaudeDesktopProfilePath(home), IsClaudeDesktopFallback));
  // The index goes only after the entry was recognized and removed; otherwise it may still list a
  // profile that is in use.
  if (!removed) return Ok();
  const std::string meta = LibraryDir(home) + "/_meta.json";
  if (::unlink(meta.c_str()) != 0 && errno != ENOENT)
    return Fail(fsutil::PathError("remove", meta, errno));
  return Ok();
}

Result<std::string> ClaudeDesktopFallbackHome() {
  if (EffectiveUID() != 0) return desktop::ThirdPartyUserDataDir();
  // Root checks the target user's folder, not its own. ClaudeDesktopPolicyState rules out an empty
  // target name before it calls this.
  ASSIGN_OR_RETURN(lib::platform::User user, lib::platform::LookupUser(ClaudePolicyTargetUser()));
  return user.home + "/" + std::string(lib::platform::kHomeClaudeDesktop3pData);
}

ClaudePolicyStatus ClaudeDesktopPolicyState() {
  if (EffectiveUID() == 0 && ClaudePolicyTargetUser().empty())
    return {ClaudePolicyState::kNoConsoleUser, ""};
  if (KestrovaDesktopRunning()) return {ClaudePolicyState::kSessionRunning, ""};
  auto home = ClaudeDesktopFallbackHome();
  if (!home) return {ClaudePolicyState::kStale, home.error().Message()};
  auto entry = ClaudeDesktopFallbackJSON();
  if (!entry) return {ClaudePolicyState::kStale, entry.error().Message()};
  auto index = ExpectedIndex();
  if (!index) return {ClaudePolicyState::kStale, index.error().Message()};
  bool missing = false;
  for (const auto& [path, expected] : {std::pair{ClaudeDesktopProfilePath(*home), *entry},
                                       std::pair{LibraryDir(*home) + "/_meta.json", *index}}) {
    auto same = Matches(path, expected);
    if (!same) return {ClaudePolicyState::kStale, same.error().Message()};
    // Missing is only remembered, so the second file is still compared: an absent entry beside a
    // differing index gives stale, while an absent entry beside a matching index gives missing.
    missing = missing || !*same;
  }
  return {missing ? ClaudePolicyState::kMissing : ClaudePolicyState::kOk, ""};
}

}  // namespace kestrova::cli::policies
