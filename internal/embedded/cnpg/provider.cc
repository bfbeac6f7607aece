/*
 * Builds and caches one Kubernetes client per requested kube context and gives the cnpg tools
 * their shared helpers for reading Clusters, pods and JSON fields. A tool call goes from
 * ReadCluster through ClientFromArgs to ClientFor, which resolves the kubeconfig, adds the
 * credential environment and keeps the finished client. Previews go through PreviewRef to
 * ContextShown, which remembers the name the default context had at that time, so that a later
 * ClientFor runs against the context the user was shown. The mutex mu_ guards the client cache,
 * the remembered names and the credential source in ClientFor, ContextShown and Stop. Stop empties
 * all three, and the next call builds them again.
 */
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/agentguard/sandbox.h"
#include "internal/embedded/cnpg/internal.h"

namespace kestrova::embedded::cnpg {
namespace {

using base::Fail;
using base::Result;

// The text mentions tools by name, so renaming one in its Register function means changing it here
// too.
constexpr std::string_view kInstructions =
    "[Use these tools for CloudNative-PG (postgresql.cnpg.io) database clusters instead of "
    "kubectl in a shell. ALWAYS pass `kube_context` and `namespace`. Check "
    "get_cluster_status before and after any change; restart_cluster, promote_replica, "
    "create_backup and run_sql change the cluster or its database and need the user's "
    "confirmation.]";

}  // namespace

CNPGProvider::CNPGProvider(std::shared_ptr<ConfirmationStore> confirm, Credentials creds,
                           std::shared_ptr<kubeclient::SecretAccessor> accessor)
    : BaseProvider("cnpg", "CloudNative-PG", std::move(confirm)),
      creds_(std::move(creds)),
      accessor_(std::move(accessor)) {
  SetInstructions(std::string(kInstructions));
  // The members are initialised by now, which matters because the register functions receive this
  // object by reference. The run_sql callbacks keep that reference, so they must not be called
  // after the provider is gone.
  RegisterClusterTools(*this);
  RegisterBackupTools(*this);
  RegisterCertificateTools(*this);
  RegisterLogTools(*this);
  RegisterSQLTools(*this);
}

CNPGProvider::~CNPGProvider() {
  if (source_) (void)source_->Close();
}

Result<std::shared_ptr<const lib::kube::Client>> CNPGProvider::ClientFor(
    const base::Context& ctx, const std::string& kube_context) {
  // Held through the whole build, not just the lookup, so two calls for the same new context
  // cannot both create a client. The price is that calls for other contexts wait as well.
  std::lock_guard<std::mutex> lock(mu_);
  // A cached client is returned without reading the kubeconfig or credentials again; changes to
  // either are seen once Stop has cleared the cache.
  if (auto it = clients_.find(kube_context); it != clients_.end()) return it->second;
  // The default context a preview named is the one the call runs on, even
  // when the kubeconfig's current context has moved since.
  std::string name = kube_context;
  // Applies to an empty request only; a context named by the caller is used as given. If a preview
  // resolved "" to "prod", the client built here is for "prod".
  if (auto it = context_names_.find(kube_context); name.empty() && it != context_names_.end()) {
    name = it->second;
  }
  ASSIGN_OR_RETURN(lib::kubeconfig::ClientConfig cfg,
                   kubeclient::RESTConfig(ctx, &creds_, name, accessor_.get()));
  // Created with the first client and then shared by all contexts. It stays in place when a later
  // step fails, so a retry reuses it.
  if (!source_) {
    ASSIGN_OR_RETURN(
        source_, kubeclient::NewCredentialSource(
                     &creds_, accessor_.get(), agentguard::Wrapper(agentguard::Program::kGcloud)));
  }
  ASSIGN_OR_RETURN(std::vector<kubeclient::EnvVar> env, source_->ExecEnv(ctx));
  // Must come before the client is made, since the client is built from cfg and would otherwise
  // lack these variables.
  kubeclient::ApplyExecEnv(&cfg, env);
  ASSIGN_OR_RETURN(
      std::unique_ptr<lib::kube::Client> client,
      lib::kube::Client::New(lib::kube::FromClientConfig(cfg),
                             {.wrap_exec = agentguard::Wrapper(agentguard::Program::kKubePlugin)}));
  std::shared_ptr<const lib::kube::Client> shared(std::move(client));
  // Stored under the name that was asked for, not the resolved one: a default that resolved to
  // "prod" stays under "", and a call that names "prod" builds its own client. Nothing is stored
  // when an earlier step failed, so the next call tries again.
  clients_.emplace(kube_context, shared);
  context_names_[kube_context] = cfg.context;
  return shared;
}

std::string CNPGProvider::ContextShown(const std::string& kube_context) {
  if (!kube_context.empty()) return "kube context " + kube_context;
  std::string name;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = context_names_.find(kube_context); it != context_names_.end()) {
      name = it->second;
    } else {
      // Reads the credentials' kubeconfig only; nothing is contacted.
      Result<lib::kubeconfig::ClientConfig> cfg = kubeclient::RESTConfig(
          base::Context::Background(), &creds_, kube_context, accessor_.get());
      // Nothing is remembered on failure, so the next preview reads the kubeconfig again. The
      // cause goes into the preview text, as this method has no error to return.
      if (!cfg) return "the default kube context, which cannot be read: " + cfg.error().Message();
      name = cfg->context;
      context_names_[kube_context] = name;
    }
  }
  if (name.empty()) return "the default kube context (in-cluster)";
  return "kube context " + name + " (the default)";
}

// Contacts no cluster; the first ClientFor call does the setup.
base::Status CNPGProvider::Start(const base::Context&) { return MarkRunning(*this); }

base::Status CNPGProvider::Stop(const base::Context&) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Callers hold their clients through shared pointers, so a call still running keeps its client
    // alive after this. The remembered default goes too, and is resolved afresh after a restart.
    clients_.clear();
    context_names_.clear();
    if (source_) (void)source_->Close();
    source_.reset();
  }
  return MarkStopped(*this);
}

embedded::Manifest CNPGProvider::Manifest() const {
  return StandardManifest(
      "CloudNative-PG PostgreSQL clusters on Kubernetes: status, backups, restarts, "
      "switchovers, certificates, logs and SQL.",
      "custom", false);
}

std::shared_ptr<CNPGProvider> New(std::shared_ptr<ConfirmationStore> confirm, Credentials creds,
                                  std::shared_ptr<kubeclient::SecretAccessor> accessor) {
  return std::make_shared<CNPGProvider>(std::move(confirm), std::move(creds), std::move(accessor));
}

// --- Shared helpers ----------------------------------------------------------

Json ToolSchema(std::initializer_list<std::pair<std::string, Json>> properties,
                std::vector<std::string> required) {
  Json s = {{"properties", kubeclient::WithKubeContext(ObjectSchema(properties)["properties"])}};
  if (!required.empty()) s["required"] = std::move(required);
  return s;
}

Result<std::shared_ptr<const lib::kube::Client>> ClientFromArgs(CNPGProvider& p,
                                                                const base::Context& ctx,
                                                                const Json& a) {
  ASSIGN_OR_RETURN(auto c, p.ClientFor(ctx, kubeclient::KubeContextFromArgs(a)), "k8s client");
  return c;
}

Result<ClusterRef> ReadCluster(CNPGProvider& p, const base::Context& ctx, const Json& a) {
  // The name and namespace are filled first because both the request and the Ref() in its error
  // text use them.
  ClusterRef c;
  ASSIGN_OR_RETURN(c.name, RequireText(a, "name"));
  ASSIGN_OR_RETURN(c.ns, RequireText(a, "namespace"));
  ASSIGN_OR_RETURN(c.client, ClientFromArgs(p, ctx, a));
  ASSIGN_OR_RETURN(c.cluster,
                   c.client->Get(ctx, {.gvr = kClusters, .namespace_ = c.ns, .name = c.name}),
                   fmt::format("failed to get cluster {}", c.Ref()));
  return c;
}

Result<std::vector<json::Value>> InstancePods(const base::Context& ctx, const ClusterRef& c) {
  // For a cluster named pg the selector is "cnpg.io/cluster=pg", and the search stays in the
  // Cluster's own namespace.
  ASSIGN_OR_RETURN(json::Value list,
                   c.client->List(ctx, {.gvr = kPods, .namespace_ = c.ns},
                                  {.label_selector = fmt::format("{}={}", kClusterLabel, c.name)}),
                   fmt::format("failed to list the pods of cluster {}", c.Ref()));
  std::vector<json::Value> pods;
  // An answer without an items array gives an empty list, not an error; pickPod then reports that
  // no instance was found.
  if (list.contains("items") && list["items"].is_array()) {
    for (const auto& pod : list["items"]) {
      // Poolers carry the cluster label too; instances have a role.
      if (Text(pod, {"metadata", "labels", "cnpg.io/podRole"}) == "pooler") continue;
      pods.push_back(pod);
    }
  }
  // Gives callers a stable order, so pickPod chooses the same pod for the same state. The order is
  // by characters: "pg-10" comes before "pg-2".
  std::sort(pods.begin(), pods.end(), [](const json::Value& x, const json::Value& y) {
    return Text(x, {"metadata", "name"}) < Text(y, {"metadata", "name"});
  });
  return pods;
}

std::string InstanceRole(const json::Value& pod, const json::Value& cluster) {
  // The temporary string lives until the end of this statement, long enough for Text to use the
  // pointer. Don't move the c_str() into a variable of its own.
  std::string role = Text(pod, {"metadata", "labels", std::string(kRoleLabel).c_str()});
  if (role.empty()) role = Text(pod, {"metadata", "labels", "role"});
  if (!role.empty()) return role;
  return Text(pod, {"metadata", "name"}) == Text(cluster, {"status", "currentPrimary"}) ? "primary"
                                                                                        : "replica";
}

bool PodReady(const json::Value& pod) {
  json::Value conds = At(pod, {"status", "conditions"});
  if (!conds.is_array()) return false;
  for (const auto& c : conds) {
    // The first Ready entry decides, and a status of "Unknown" counts as not ready. A pod with no
    // such entry is not ready either.
    if (Text(c, {"type"}) == "Ready") return Text(c, {"status"}) == "True";
  }
  return false;
}

json::Value At(const json::Value& v, std::initializer_list<const char*> path) {
  // Walks by pointer and copies just the value it ends on. A missing member or a step into
  // something other than an object, such as an array, gives null; an empty path gives v itself.
  const json::Value* cur = &v;
  for (const char* step : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(step);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return *cur;
}

std::string Text(const json::Value& v, std::initializer_list<const char*> path) {
  // A number or boolean at the path also gives "", so callers cannot tell it from a missing
  // member.
  json::Value x = At(v, path);
  return x.is_string() ? x.get<std::string>() : "";
}

std::string PreviewRef(CNPGProvider& p, const Json& a) {
  // Asking ContextShown has a lasting effect: for an empty kube_context it fixes the name that
  // ClientFor will use when the call is run.
  return fmt::format("{}/{} in {}", StringArg(a, "namespace"), StringArg(a, "name"),
                     p.ContextShown(kubeclient::KubeContextFromArgs(a)));
}

}  // namespace kestrova::embedded::cnpg
