/*
 * Holds the state that the Kubernetes tools share: credentials, one credential source built on
 * first use, a map of connections keyed by context name, and the registry of port forwards. Tools
 * reach a cluster through ConnFor, which loads the client config, adds the environment obtained
 * through source(), and caches the finished connection. conn_mu_ guards the map and source_mu_ the
 * source; ConnFor takes source_mu_ while it holds conn_mu_, so taking them in the opposite order
 * could deadlock. Start builds the connection for the empty context name, and Stop ends the
 * forwards before it closes the source.
 */
#include <nlohmann/json.hpp>

#include "internal/agentguard/sandbox.h"
#include "internal/embedded/kubeclient/kubeclient.h"
#include "internal/embedded/kubernetes/internal.h"
#include "internal/embedded/kubernetes/portforward.h"

namespace kestrova::embedded::kubernetes {
namespace {

using base::Fail;

constexpr std::string_view kInstructions =
    "[ALWAYS use these Kubernetes tools instead of running kubectl in a shell. ALWAYS pass "
    "`kube_context` \u2014 the user's kubeconfig current-context is rarely the cluster they "
    "actually mean. If you don't know which context to use, call kubernetes/list_contexts "
    "first, or ask the user. NEVER fall back to `kubectl --context \u2026` via the shell "
    "provider.]";

}  // namespace

KubernetesProvider::KubernetesProvider(std::shared_ptr<ConfirmationStore> confirm,
                                       Credentials creds)
    : BaseProvider("kubernetes", "Kubernetes", std::move(confirm)),
      creds_(std::move(creds)),
      forwards_(NewForwardRegistry()) {
  SetInstructions(std::string(kInstructions));
  RegisterContextTools(*this);
  RegisterNamespaceTools(*this);
  RegisterPodTools(*this);
  RegisterExecTools(*this);
  RegisterPodCopyTools(*this);
  RegisterDebugPodTools(*this);
  RegisterDeploymentTools(*this);
  RegisterServiceTools(*this);
  RegisterNodeTools(*this);
  RegisterNodeOpsTools(*this);
  RegisterEventTools(*this);
  RegisterResourceTools(*this);
  RegisterPatchTools(*this);
  RegisterMetadataTools(*this);
  RegisterSetImageTools(*this);
  RegisterDescribeTools(*this);
  RegisterObjectEventTools(*this);
  RegisterDiscoveryTools(*this);
  RegisterRolloutTools(*this);
  RegisterWorkloadTools(*this);
  RegisterJobTools(*this);
  RegisterPortForwardTools(*this);
  RegisterWaitTools(*this);
  RegisterPodMetricsTools(*this);
}

// Takes no lock, so no other thread may still be using the provider. After Stop this closes the
// same source again, because Stop leaves source_ set.
KubernetesProvider::~KubernetesProvider() {
  if (source_) (void)source_->Close();
}

base::Result<kubeclient::CredentialSource*> KubernetesProvider::source() {
  std::lock_guard<std::mutex> lock(source_mu_);
  if (!source_built_) {
    // Set before the attempt, so a failure is kept in source_err_ and handed to later callers
    // instead of being tried again.
    source_built_ = true;
    base::Result<std::unique_ptr<kubeclient::CredentialSource>> s = kubeclient::NewCredentialSource(
        &creds_, nullptr, agentguard::Wrapper(agentguard::Program::kGcloud));
    if (s) {
      source_ = std::move(*s);
    } else {
      source_err_ = s.error();
    }
  }
  if (source_err_) return Fail(*source_err_);
  // The pointer is borrowed: source_ keeps ownership, so it must not outlive the provider.
  return source_.get();
}

base::Result<std::shared_ptr<const Conn>> KubernetesProvider::ConnFor(
    const std::string& kube_context) {
  // Held for the whole build, so two callers asking for the same context end up with one Conn.
  // Callers for other contexts wait meanwhile.
  std::lock_guard<std::mutex> lock(conn_mu_);
  if (auto it = conns_.find(kube_context); it != conns_.end()) return it->second;
  const base::Context bg = base::Context::Background();
  ASSIGN_OR_RETURN(lib::kubeconfig::ClientConfig cfg,
                   kubeclient::RESTConfig(bg, &creds_, kube_context, nullptr));
  ASSIGN_OR_RETURN(kubeclient::CredentialSource * src, source());
  ASSIGN_OR_RETURN(std::vector<kubeclient::EnvVar> env, src->ExecEnv(bg));
  // Must come before cfg is copied into conn and before the client is built from it, or neither
  // would carry the environment.
  kubeclient::ApplyExecEnv(&cfg, env);
  auto conn = std::make_shared<Conn>();
  conn->cfg = cfg;
  ASSIGN_OR_RETURN(
      conn->client,
      lib::kube::Client::New(lib::kube::FromClientConfig(cfg),
                             {.wrap_exec = agentguard::Wrapper(agentguard::Program::kKubePlugin)}));
  conn->cs = std::make_unique<lib::kube::Clientset>(*conn->client);
  conn->mapper =
      std::make_unique<lib::kube::Mapper>(lib::kube::ClientDiscovery(conn->client.get()));
  // Reached only once the steps above have succeeded, so a failed build leaves no entry and the
  // next call starts afresh. The key is the name as passed: "" and a context's explicit name get
  // separate entries.
  conns_.emplace(kube_context, conn);
  return std::shared_ptr<const Conn>(conn);
}

void KubernetesProvider::ResetMapperFor(const std::string& kube_context) {
  // Goes through ConnFor, so it may build the connection first. If that fails there is no mapper
  // to reset, and the error is dropped.
  base::Result<std::shared_ptr<const Conn>> c = ConnFor(kube_context);
  if (c) (*c)->mapper->Reset();
}

size_t KubernetesProvider::ConnCount() const {
  std::lock_guard<std::mutex> lock(conn_mu_);
  return conns_.size();
}

base::Status KubernetesProvider::Start(const base::Context&) {
  SetStatus({.State = std::string(provider::kStateStarting)});
  base::Result<std::shared_ptr<const Conn>> c = ConnFor("");
  if (!c) {
    SetStatus({.State = std::string(provider::kStateError), .Error = c.error().Message()});
    return Fail(c.error());
  }
  SetStatus({.State = std::string(provider::kStateRunning)});
  return {};
}

base::Status KubernetesProvider::Stop(const base::Context& ctx) {
  StopAllForwards(*forwards_, ctx);
  {
    std::lock_guard<std::mutex> lock(source_mu_);
    if (source_) (void)source_->Close();
  }
  SetStatus({.State = std::string(provider::kStateStopped)});
  return {};
}

embedded::Manifest KubernetesProvider::Manifest() const {
  return StandardManifest(
      "Direct Kubernetes API access for managing clusters, workloads, and resources.", "custom",
      false);
}

std::shared_ptr<KubernetesProvider> New(std::shared_ptr<ConfirmationStore> confirm,
                                        Credentials creds) {
  return std::make_shared<KubernetesProvider>(std::move(confirm), std::move(creds));
}

}  // namespace kestrova::embedded::kubernetes
