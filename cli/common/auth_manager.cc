/*
 * Builds a sign-in manager from the configuration's realm URL and client ID, with the credential
 * path picked by product and environment.
 */
#include "cli/common/auth_manager.h"

namespace kestrova::cli::common {

std::unique_ptr<auth::AuthManager> commandAuthManager(const config::Config& cfg) {
  return auth::NewAuthManager({
      .RealmURL = cfg.Auth.KeycloakRealmURL,
      .ClientID = cfg.Auth.ClientID,
      .CredPath = config::CredentialPath(cfg.Product, cfg.Environment),
  });
}

}  // namespace kestrova::cli::common
