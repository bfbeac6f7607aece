// The settings of one process: which deployment of the platform to talk to
// (product and environment, mapped to endpoints by a built-in preset table),
// the gateway's first-class tool settings and the managed preferences.
//
//   config::Config cfg = config::Load(config::DefaultConfigPath());
//   std::string creds = cfg.CredentialPath();
//
// Load never fails. A Config has no lock: its holder serialises access. The
// preset table is read-only after start.
#ifndef KESTROVA_INTERNAL_CONFIG_CONFIG_H_
#define KESTROVA_INTERNAL_CONFIG_CONFIG_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/managedprefs/managedprefs.h"
#include "lib/base/result.h"

namespace kestrova::config {

struct PlatformConfig {
  std::string APIURL;
  std::string PolicyURL;
  std::string MCPDomain;
};

struct AuthConfig {
  std::string KeycloakRealmURL;
  std::string ClientID;
};

struct GatewayConfig {
  std::optional<bool> FirstClassTools;
  std::optional<int64_t> FirstClassBudgetTokens;

  bool FirstClassToolsEnabled() const { return FirstClassTools.value_or(false); }
  int64_t FirstClassBudget(int64_t def) const { return FirstClassBudgetTokens.value_or(def); }
};

struct EnvironmentPreset {
  std::string APIURL;
  std::string PolicyURL;
  std::string AppURL;
  std::string MCPDomain;
  std::string KeycloakRealmURL;
  std::string ClientID;
};

struct Config {
  std::string Product;
  std::string Environment;
  PlatformConfig Platform;
  AuthConfig Auth;
  GatewayConfig Gateway;
  managedprefs::Prefs Managed;  // never read from or written to the file

  // Sets the five endpoint fields from the preset table.
  void ApplyEnvironment();
  // Product and environment name files (the credential file, the cache
  // folder), so each must be a plain name (IsPlainName) or empty (the
  // default); anything else fails with a text naming it.
  lib::base::Status Validate() const;
  lib::base::Status Save(const std::string& path) const;
  std::string CredentialPath() const;
  std::string LoginSuccessURL() const;
};

Config Load(const std::string& path);

// Load for commands: a settings file that exists but is not a regular file
// (a FIFO would block the read for ever; Load skips it silently) and a
// product or environment that is not a plain name fail with a clear error.
// Call Validate again after applying command-line overrides.
//
//   ASSIGN_OR_RETURN(config::Config cfg, config::LoadChecked(config::DefaultConfigPath()));
lib::base::Result<Config> LoadChecked(const std::string& path);

// 1 to 64 ASCII letters, digits, ".", "_" and "-", starting with a letter or
// a digit: a name that stays one path element wherever it is joined in.
bool IsPlainName(std::string_view name);

// The preset row for a product and environment, with the same fallbacks as
// ApplyEnvironment (unknown product -> "kestrova", unknown environment -> "prod").
const EnvironmentPreset& Preset(const std::string& product, const std::string& environment);

std::string DefaultConfigDir();
std::string DefaultConfigPath();
std::string DefaultVersionsDir();
std::string DefaultScriptsDir();
std::string CredentialPath(const std::string& product, const std::string& environment);

// Replaceable for tests: how Load obtains the managed preferences.
extern std::function<managedprefs::Prefs()> LoadManagedPrefs;

}  // namespace kestrova::config

#endif  // KESTROVA_INTERNAL_CONFIG_CONFIG_H_
