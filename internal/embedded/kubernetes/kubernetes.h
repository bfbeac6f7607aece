// The built-in provider "kubernetes": the user's kube contexts and any
// object of any kind, custom resources included, on the cluster a call
// names through its `kube_context` argument.
//
//   auto p = kubernetes::New(confirm_store, installation_credentials);
//   RETURN_IF_ERROR(p->Start(ctx));   // the default context's connection
//   auto r = p->CallTool(ctx, {.name = "get_resource", .arguments = {{"resource", "po"}, {"name",
//   "web"}}});
//
// New contacts nothing. Each kube context text (the empty one meaning the
// default context) gets one connection for the provider's life, built at
// its first use; a failed build is not kept, so the next call tries again.
// The credential source for exec plug-ins is built once, and a failure to
// build it holds for the provider's life.
//
// Threading: handlers run concurrently; the connection cache is guarded
// inside, and a build holds its lock throughout.
#ifndef KESTROVA_INTERNAL_EMBEDDED_KUBERNETES_KUBERNETES_H_
#define KESTROVA_INTERNAL_EMBEDDED_KUBERNETES_KUBERNETES_H_

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/embedded/embedded.h"
#include "internal/embedded/kubeclient/credsource.h"
#include "lib/kube/client.h"
#include "lib/kube/mapper.h"
#include "lib/kube/typed.h"

namespace kestrova::embedded::kubernetes {

using Credentials = std::map<std::string, std::string>;

// One cached connection to one kube context; never changed once stored.
struct Conn {
  lib::kubeconfig::ClientConfig cfg;
  std::unique_ptr<lib::kube::Client> client;
  std::unique_ptr<lib::kube::Mapper> mapper;
  std::unique_ptr<lib::kube::Clientset> cs;  // over `client`
};

// The open port forwards (portforward.cc).
struct ForwardRegistry;

class KubernetesProvider final : public BaseProvider {
 public:
  KubernetesProvider(std::shared_ptr<ConfirmationStore> confirm, Credentials creds);
  ~KubernetesProvider() override;

  base::Status Start(const base::Context& ctx) override;
  base::Status Stop(const base::Context& ctx) override;
  embedded::Manifest Manifest() const override;

  // The connection of `kube_context`, built at first use; the failing
  // step's error unchanged otherwise.
  base::Result<std::shared_ptr<const Conn>> ConnFor(const std::string& kube_context);
  // Forgets the context's discovery (nothing when it has no connection).
  void ResetMapperFor(const std::string& kube_context);
  // The number of connections built so far.
  size_t ConnCount() const;

  const Credentials& PlatformCreds() const { return creds_; }
  ForwardRegistry& Forwards() { return *forwards_; }

 private:
  base::Result<kubeclient::CredentialSource*> source();

  const Credentials creds_;
  mutable std::mutex conn_mu_;
  std::map<std::string, std::shared_ptr<const Conn>> conns_;  // guarded by conn_mu_
  // Built once; a failed build is kept as its error.
  std::mutex source_mu_;
  bool source_built_ = false;                             // guarded by source_mu_
  std::unique_ptr<kubeclient::CredentialSource> source_;  // guarded by source_mu_
  std::optional<base::Error> source_err_;                 // guarded by source_mu_
  // Last, so it goes first: its destructor closes and joins every forward.
  std::shared_ptr<ForwardRegistry> forwards_;
};

std::shared_ptr<KubernetesProvider> New(std::shared_ptr<ConfirmationStore> confirm,
                                        Credentials creds);

}  // namespace kestrova::embedded::kubernetes

#endif  // KESTROVA_INTERNAL_EMBEDDED_KUBERNETES_KUBERNETES_H_
