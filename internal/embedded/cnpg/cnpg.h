// The built-in provider "cnpg": CloudNative-PG clusters on the Kubernetes
// cluster a call names through `kube_context` - their status, backups,
// restarts and switchovers, their TLS certificates, their instances' logs,
// and SQL through psql in an instance's pod. Changes follow the operator's
// kubectl plugin: a restart is an annotation on the Cluster, a switchover a
// new target primary in its status, a backup a Backup object.
//
//   auto p = cnpg::New(store, {{"kubeconfig_inline", kubeconfig}}, nullptr);
//   auto r = p->CallTool(ctx, {.name = "get_cluster_status",
//                              .arguments = {{"name", "pg"}, {"namespace", "db"}}});
//
// New contacts nothing. Each kube context gets one connection, built at its
// first use; a failed build is not kept.
//
// Threading: handlers run concurrently; the connection cache is guarded.
#ifndef KESTROVA_INTERNAL_EMBEDDED_CNPG_CNPG_H_
#define KESTROVA_INTERNAL_EMBEDDED_CNPG_CNPG_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/embedded/embedded.h"
#include "internal/embedded/kubeclient/credsource.h"
#include "internal/embedded/kubeclient/kubeclient.h"
#include "lib/kube/client.h"

namespace kestrova::embedded::cnpg {

using Credentials = std::map<std::string, std::string>;

class CNPGProvider final : public BaseProvider {
 public:
  CNPGProvider(std::shared_ptr<ConfirmationStore> confirm, Credentials creds,
               std::shared_ptr<kubeclient::SecretAccessor> accessor);
  ~CNPGProvider() override;

  base::Status Start(const base::Context& ctx) override;
  base::Status Stop(const base::Context& ctx) override;
  embedded::Manifest Manifest() const override;

  // The client of `kube_context` ("" the default), built at first use.
  base::Result<std::shared_ptr<const lib::kube::Client>> ClientFor(const base::Context& ctx,
                                                                   const std::string& kube_context);
  // Which kube context a call with `kube_context` runs on, for previews:
  // "kube context prod", or for "" the context ClientFor uses (already
  // built, else as the credentials name it now, which ClientFor then keeps
  // to) with " (the default)".
  std::string ContextShown(const std::string& kube_context);

 private:
  const Credentials creds_;
  const std::shared_ptr<kubeclient::SecretAccessor> accessor_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const lib::kube::Client>> clients_;  // guarded by mu_
  // guarded by mu_: the context each clients_ key resolved to, or that a
  // preview named for it
  std::map<std::string, std::string> context_names_;
  std::unique_ptr<kubeclient::CredentialSource> source_;  // guarded by mu_
};

std::shared_ptr<CNPGProvider> New(std::shared_ptr<ConfirmationStore> confirm, Credentials creds,
                                  std::shared_ptr<kubeclient::SecretAccessor> accessor);

}  // namespace kestrova::embedded::cnpg

#endif  // KESTROVA_INTERNAL_EMBEDDED_CNPG_CNPG_H_
