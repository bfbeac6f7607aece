// Property lists for the managed Claude Desktop profile: values, their
// conversion from decoded JSON, and the XML encoding an MDM uploads.
//
//   ASSIGN_OR_RETURN(PlistValue dict, PlistFromJSON(profile_json));
//   ASSIGN_OR_RETURN(std::string xml, EncodeXMLPlist(dict));
//
// The encoding is fixed: one tab per level, dictionary keys in ascending
// byte order, "<array/>" and "<dict/>" for empty containers, one final line
// break. That is also what Python's plistlib writes with sorted keys, so a
// rendering read and written back by it comes out byte for byte the same.
#ifndef KESTROVA_CLI_CLAUDEDESKTOP_MANAGED_H_
#define KESTROVA_CLI_CLAUDEDESKTOP_MANAGED_H_

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "cli/claudedesktop/profile.h"
#include "internal/config/config.h"
#include "internal/runtimecaps/capabilities.h"
#include "lib/base/seam.h"
#include "lib/base/result.h"
#include "lib/json/json.h"

namespace kestrova::cli::claudedesktop {

struct PlistValue;
using PlistArray = std::vector<PlistValue>;
// std::string orders by unsigned bytes, the order the encoding needs.
using PlistDict = std::map<std::string, PlistValue, std::less<>>;
struct PlistValue {
  std::variant<bool, int64_t, double, std::string, PlistArray, PlistDict> value;
};

// Objects become dictionaries and arrays arrays, with null members and
// elements dropped; integral numbers that fit become integers, others
// reals. A failing member is "<key>: <cause>".
lib::base::Result<PlistValue> PlistFromJSON(const lib::json::Value& value);

// Fails for a text that XML cannot carry as it is (control characters,
// carriage returns, invalid UTF-8), a real that is not finite, or nesting
// deeper than 64 levels.
lib::base::Result<std::string> EncodeXMLPlist(const PlistValue& value);

// ---- The managed profile ---------------------------------------------------

inline constexpr std::string_view kManagedDesktopBanner =
    "Claude on this Mac is provided through Kestrova. Open it from the Kestrova menu-bar app.";

struct ClaudeDesktopManagedParams {
  int Port = 0;
  std::string Launcher;
  std::vector<std::string> ServeArgs;
  runtimecaps::RuntimeCapabilities Settings;  // normalised
  std::vector<ClaudeDesktopAllowedFolder> Folders;
  std::vector<std::string> EgressHosts;  // normalised
};

// The static profile: the broker's loopback port, the launcher as the one
// MCP server (which takes its session from the running governed session)
// and as credential helper, the chooser locked and the banner shown.
ClaudeDesktopProfile ClaudeDesktopManagedProfile(const ClaudeDesktopManagedParams& params);
// The profile's JSON keys as a dictionary, empty values left out as the
// profile leaves them out.
lib::base::Result<PlistDict> ClaudeDesktopProfilePlistDict(const ClaudeDesktopProfile& profile);
// The configuration profile for the MDM: the profile as the one payload
// of domain com.anthropic.claudefordesktop, with placeholder UUIDs the MDM
// tooling replaces.
lib::base::Result<std::string> ClaudeDesktopManagedMobileconfig(
    const ClaudeDesktopProfile& profile);

// ---- Rendering from the command's flags -------------------------------------

inline constexpr int kDefaultBrokerPort = 47566;

struct ClaudeDesktopManagedRenderFlags {
  bool Enabled = false;
  std::string CapabilitiesFile;  // the tier's envelope, JSON
  int64_t Port = kDefaultBrokerPort;
  std::vector<std::string> Folders;
  std::string Launcher;
  std::vector<std::string> EgressHosts;

  // Checks the flags and the envelope, then renders the configuration
  // profile; one notice line names the product and environment.
  lib::base::Result<std::string> Render(std::ostream& notices) const;
};

// The hosts the organisation's gateway reaches, for the error that asks
// for --egress-host: the API, policy and sign-in hosts, then the org's
// tool host under the MCP domain.
std::string ClaudeDesktopEgressHostHint(const config::Config& cfg);

// The configuration of a governed run (the file with the root's --product
// and --env applied).
lib::base::Replaceable<std::function<config::Config()>>& ClaudeDesktopManagedConfigSeam();

}  // namespace kestrova::cli::claudedesktop

#endif  // KESTROVA_CLI_CLAUDEDESKTOP_MANAGED_H_
