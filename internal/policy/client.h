// Client is the program's one client of the platform's policy service for
// one organisation: it authorises tool calls one by one or in batches,
// fetches signed bundles, probes the service's health and keeps the
// organisation's table of registered servers (slug -> platform server id).
//
//   auto client = NewClient("https://acme.example.com/api/policy/v1", token);
//   ASSIGN_OR_RETURN(ToolAuthorization a, client->AuthorizeToolCall(ctx, "github", "list_issues",
//   args));
//
// Thread-safe: any number of tasks may call one Client. The table lock is
// never held across the reload function or a request.
#ifndef KESTROVA_INTERNAL_POLICY_CLIENT_H_
#define KESTROVA_INTERNAL_POLICY_CLIENT_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/policy/bundle.h"
#include "internal/policy/checker.h"
#include "lib/base/clock.h"
#include "lib/json/json.h"
#include "lib/net/http_client.h"

namespace kestrova::policy {

extern const Error ErrServerNotRegistered;
extern const Error ErrServerDisabled;
extern const Error ErrInstallationRemoved;
extern const Error ErrPolicyRejected;

// Payload of ErrServerDisabled and ErrInstallationRemoved (and errors made
// from them): the service said the server is unavailable, and why.
struct ServerUnavailable {
  std::string reason;
};

using RegisteredIDs = std::map<std::string, std::string>;
using ReloadFunc = std::function<Result<RegisteredIDs>()>;

struct ClientOptions {
  // Time source of the reload throttle; nullptr is the system clock.
  const Clock* clock = nullptr;
  // Whole-request time-out of every request.
  std::chrono::milliseconds timeout{10000};
  // Trusted roots (PEM); empty uses SSL_CERT_FILE or the system's.
  std::string ca_file;
};

class Client final : public PolicyChecker,
                     public ToolAuthorizer,
                     public ServerIDResolver,
                     public ServerRegistrationChecker,
                     public Prober,
                     public BulkFetcher {
 public:
  Client(std::string base_url, TokenFunc token, ClientOptions options = {});

  // nullopt switches to "every slug is its own id".
  void SetRegisteredIDs(std::optional<RegisteredIDs> ids);
  void SetRegisteredIDsReloader(ReloadFunc reload);

  ToolAuthorizer* AsToolAuthorizer() override { return this; }
  ServerIDResolver* AsServerIDResolver() override { return this; }
  ServerRegistrationChecker* AsServerRegistrationChecker() override { return this; }
  Prober* AsProber() override { return this; }
  BulkFetcher* AsBulkFetcher() override { return this; }

  std::pair<std::string, bool> ServerUUID(std::string_view slug) override;
  RegistrationStatus ServerRegistration(std::string_view slug) override;

  Result<ToolAuthorization> AuthorizeToolCall(const Context& ctx, std::string_view slug,
                                              std::string_view tool,
                                              const lib::json::OrderedValue* arguments) override;
  Result<bool> IsToolAllowed(const Context& ctx, std::string_view slug, std::string_view tool,
                             const std::map<std::string, std::string>& arguments) override;
  Result<std::map<std::string, bool>> AllowedTools(const Context& ctx, std::string_view slug,
                                                   const std::vector<std::string>& tools) override;
  Result<SignedPolicyBundle> FetchBundle(const Context& ctx, std::string_view slug,
                                         const std::vector<std::string>& tools) override;
  Status Probe(const Context& ctx) override;

  const std::string& BaseURL() const { return base_url_; }

 private:
  struct Call {
    std::string request_id;
    std::string tool_name;
    const lib::json::OrderedValue* arguments;  // nullptr sends null
  };
  struct Decision {
    std::string mcp_server_id, request_id, decision, decision_id, policy_revision, reason_code,
        user_message;
  };
  struct PostResult {
    std::vector<Decision> decisions;
    int status = 0;
    std::optional<Error> err;
  };

  std::pair<std::string, bool> resolveServerID(std::string_view slug);
  std::pair<std::string, bool> resolveServerUUID(std::string_view slug);
  bool reloadRegisteredIDs(bool force);
  PostResult postAuthorizeToolCalls(const Context& ctx, std::string_view slug,
                                    const std::vector<Call>& calls, std::string_view purpose,
                                    std::string_view server_id);
  PostResult authorizeToolCalls(const Context& ctx, std::string_view slug,
                                const std::vector<Call>& calls, std::string_view purpose,
                                const std::string& server_id);
  std::optional<Error> explainNotRegistered(std::string_view slug, std::optional<Error> err);
  Result<lib::net::Response> send(const Context& ctx, lib::net::Request req, bool with_token);

  const std::string base_url_;
  const TokenFunc get_token_;
  const Clock* clock_;
  lib::net::Client http_;

  std::shared_mutex mu_;
  std::optional<RegisteredIDs> registered_ids_;
  ReloadFunc reload_;
  std::optional<WallTime> last_reload_;
  std::optional<WallTime> last_reload_ok_;
  std::map<std::string, Error, std::less<>> unavailable_slugs_;
};

std::shared_ptr<Client> NewClient(std::string base_url, TokenFunc token,
                                  ClientOptions options = {});

}  // namespace kestrova::policy

#endif  // KESTROVA_INTERNAL_POLICY_CLIENT_H_
