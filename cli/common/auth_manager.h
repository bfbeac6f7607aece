// The sign-in manager a command works with: the stored interactive sign-in
// of the configuration's product and environment. It never starts a
// sign-in.
//
//   std::unique_ptr<auth::AuthManager> mgr = common::commandAuthManager(cfg);
//   ASSIGN_OR_RETURN(std::string token, mgr->GetAccessTokenContext(ctx), "get auth token");
#ifndef KESTROVA_CLI_COMMON_AUTH_MANAGER_H_
#define KESTROVA_CLI_COMMON_AUTH_MANAGER_H_

#include <memory>

#include "internal/auth/auth.h"
#include "internal/config/config.h"

namespace kestrova::cli::common {

std::unique_ptr<auth::AuthManager> commandAuthManager(const config::Config& cfg);

}  // namespace kestrova::cli::common

#endif  // KESTROVA_CLI_COMMON_AUTH_MANAGER_H_
