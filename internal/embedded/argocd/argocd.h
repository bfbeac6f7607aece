// The "argocd" provider: applications, projects and repositories of an Argo
// CD server through its REST API (/api/v1), signed with a bearer token.
//
//   auto p = argocd::New(confirm, refresh, accessor);
//   p->CallTool(ctx, {.name = "argocd_get_application", .arguments = {{"name", "guestbook"}}});
//
// The server and token come from the credential refresher, called at each
// tool call (never at construction): "server" (a URL, or a host that gets
// https://), and "token", or "token_ref" read through the secret accessor.
// "insecure" set to "true" skips the server certificate's check, as the
// argocd CLI's --insecure does. A token is never sent over plain http to a
// host other than loopback. A 401 is reported at once, never retried.
// Creating, syncing and rolling back applications and adding repositories
// are destructive, so the gateway holds them for confirmation.
// Calls may run concurrently on any thread.
#ifndef KESTROVA_INTERNAL_EMBEDDED_ARGOCD_ARGOCD_H_
#define KESTROVA_INTERNAL_EMBEDDED_ARGOCD_ARGOCD_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/embedded/embedded.h"

namespace kestrova::embedded::argocd {

inline constexpr std::string_view kSlug = "argocd";
inline constexpr auto kRequestTimeout = std::chrono::seconds(60);
// An answer larger than this is refused.
inline constexpr size_t kMaxBodyBytes = size_t(32) << 20;

using Credentials = std::map<std::string, std::string>;
using Refresher = std::function<Credentials()>;

// Reads a secret by reference: all the provider needs of the cloud's
// secret accessor.
class SecretAccessor {
 public:
  virtual ~SecretAccessor() = default;
  virtual base::Result<std::string> AccessSecret(const base::Context& ctx,
                                                 const std::string& ref) = 0;
};

// Where a call goes and with what token.
struct Endpoint {
  std::string base;  // scheme and host, no trailing "/"
  std::string token;
  bool insecure = false;
};
// The endpoint from the credentials as they are now; fails with what is
// missing or unsafe.
base::Result<Endpoint> ResolveEndpoint(const base::Context& ctx, const Credentials& creds,
                                       SecretAccessor* accessor);

class ArgoCDProvider final : public BaseProvider {
 public:
  ArgoCDProvider(std::shared_ptr<ConfirmationStore> confirm, Refresher refresh,
                 std::shared_ptr<SecretAccessor> accessor);
  base::Status Start(const base::Context& ctx) override;
  base::Status Stop(const base::Context& ctx) override;
  embedded::Manifest Manifest() const override;
};

std::shared_ptr<ArgoCDProvider> New(std::shared_ptr<ConfirmationStore> confirm, Refresher refresh,
                                    std::shared_ptr<SecretAccessor> accessor);

}  // namespace kestrova::embedded::argocd

#endif  // KESTROVA_INTERNAL_EMBEDDED_ARGOCD_ARGOCD_H_
