#include "internal/gateway/start/remote_instructions.h"

#include <memory>

#include "internal/auth/auth.h"
#include "internal/provider/remote/toolrouter_mcp.h"
#include "internal/toolrouter/client.h"

namespace kestrova::gateway {

namespace base = ::kestrova::lib::base;

InstructionSource NewRemoteInstructionSource(const config::Config& cfg) {
  std::shared_ptr<auth::AuthManager> mgr = auth::NewAuthManager({
      .RealmURL = cfg.Auth.KeycloakRealmURL,
      .ClientID = cfg.Auth.ClientID,
      .CredPath = cfg.CredentialPath(),
  });
  const std::string domain = cfg.Platform.MCPDomain;
  return [mgr, domain](const base::Context& ctx) -> base::Result<std::string> {
    ASSIGN_OR_RETURN(std::string token, mgr->GetAccessTokenContext(ctx));
    ASSIGN_OR_RETURN(std::string slug, toolrouter::OrgSlugFromJWT(token));
    auto client = provider::remote::NewToolRouterClient(
        "https://" + slug + "." + domain + "/mcp",
        [mgr](const base::Context& c) { return mgr->GetAccessTokenContext(c); });
    base::Result<std::string> text = client->InitializeInstructions(ctx);
    (void)client->Close();
    return text;
  };
}

}  // namespace kestrova::gateway
