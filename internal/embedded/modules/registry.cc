/*
 * Holds the table of built-in providers and answers the lookups on it. Each row pairs a provider's
 * names and its internal-only flag with a factory that builds it from a Context. List, Resolve and
 * Providers pass that table to ListFrom, ResolveFrom and ProvidersFrom, which work on any table
 * given to them. All three go through a copy sorted by Ref, so the order of the rows does not
 * decide the order of the results. Small adapters fit the Context's secret accessor to the
 * interfaces some providers expect.
 */
#include "internal/embedded/modules/registry.h"

#include <algorithm>

#include "internal/embedded/modules/registry_internal.h"
#include "internal/embedded/argocd/argocd.h"
#include "internal/embedded/awscli/awscli.h"
#include "internal/embedded/cnpg/cnpg.h"
#include "internal/embedded/docker/docker.h"
#include "internal/embedded/kubeclient/kubeclient.h"
#include "internal/embedded/filesystem/filesystem.h"
#include "internal/embedded/gcloud/gcloud.h"
#include "internal/embedded/gcloud_artifact_registry/artifact_registry.h"
#include "internal/embedded/gcloud_backupdr/backupdr.h"
#include "internal/embedded/gcloud_bigquery/bigquery.h"
#include "internal/embedded/gcloud_compute/compute.h"
#include "internal/embedded/gcloud_iam/iam.h"
#include "internal/embedded/gcloud_observability/observability.h"
#include "internal/embedded/gcloud_pubsub/pubsub.h"
#include "internal/embedded/gcloud_resource_manager/resource_manager.h"
#include "internal/embedded/gcloud_secret_manager/secret_manager.h"
#include "internal/embedded/gcloud_storage/storage.h"
#include "internal/embedded/git/git.h"
#include "internal/embedded/github/github.h"
#include "internal/embedded/kubernetes/kubernetes.h"
#include "internal/embedded/memory/memory.h"
#include "internal/embedded/playwright/playwright.h"
#include "internal/embedded/postgresql/postgresql.h"
#include "internal/embedded/sessions/sessions.h"
#include "internal/embedded/shell/shell.h"
#include "internal/embedded/terraform/terraform.h"
#include "internal/embedded/utilities/utilities.h"
#include "lib/base/quote.h"

namespace kestrova::embedded::modules {

namespace {

// The module context's accessor as the Kubernetes connection settings ask
// for one; no accessor stays none.
class KubeSecretAccessor final : public kubeclient::SecretAccessor {
 public:
  // The inner accessor is used without a null check, so it must be set; KubeAccessor makes sure of
  // that.
  explicit KubeSecretAccessor(std::shared_ptr<modules::SecretAccessor> inner)
      : inner_(std::move(inner)) {}
  base::Result<std::string> AccessSecret(const base::Context& ctx,
                                         std::string_view reference) override {
    // The inner interface takes a std::string, so the view is copied for the call.
    return inner_->AccessSecret(ctx, std::string(reference));
  }

 private:
  const std::shared_ptr<modules::SecretAccessor> inner_;
};

// Keeps "no accessor" visible to the provider. Wrapping a null pointer would give an adapter that
// looks usable and then dereferences null on its first secret.
std::shared_ptr<kubeclient::SecretAccessor> KubeAccessor(const Context& c) {
  if (!c.Accessor) return nullptr;
  return std::make_shared<KubeSecretAccessor>(c.Accessor);
}

}  // namespace

namespace internal {
namespace {

// The cloud's accessor seen through the argocd provider's narrower one.
class ArgoCDAccessor final : public argocd::SecretAccessor {
 public:
  // As with the Kubernetes adapter, inner must not be null; the argocd row checks before it builds
  // one.
  explicit ArgoCDAccessor(std::shared_ptr<modules::SecretAccessor> inner)
      : inner_(std::move(inner)) {}
  base::Result<std::string> AccessSecret(const base::Context& ctx,
                                         const std::string& ref) override {
    return inner_->AccessSecret(ctx, ref);
  }

 private:
  const std::shared_ptr<modules::SecretAccessor> inner_;
};

}  // namespace

// One row per built-in provider compiled in; each provider's folder adds
// its row here when it lands.
const std::vector<Descriptor>& BuiltinTable() {
  // Built once, on the first call, and thread-safely, as C++ guarantees for local statics. The
  // vector is never deleted, so references to it stay valid even while other statics are destroyed
  // at exit.
  static const std::vector<Descriptor>* table = new std::vector<Descriptor>{
      // The refresher and the accessor are kept for call time.
      {"com.kestrova.cli.argocd", "argocd", false,
       [](const Context& c) -> std::shared_ptr<EmbeddedProvider> {
         // Stays null when the Context has no accessor, so the provider receives none instead of
         // an empty wrapper.
         std::shared_ptr<argocd::SecretAccessor> accessor;
         if (c.Accessor) accessor = std::make_shared<ArgoCDAccessor>(c.Accessor);
         return argocd::New(c.Confirm, c.RefreshCredentials, std::move(accessor));
       }},
      // Its allow and deny lists are read from the environment as it is built.
      {"com.kestrova.cli.aws", "aws", false,
       [](const Context& c) -> std::shared_ptr<EmbeddedProvider> {
         return awscli::New(c.Confirm);
       }},
      // The cluster credentials (an inline kubeconfig, say) and the accessor
      // for their secret references; they stay in memory.
      {"com.kestrova.cli.cnpg", "cnpg", false,
       [](const Context& c) -> std::shared_ptr<EmbeddedProvider> {
         // KubeAccessor gives null when the Context has no accessor, so the provider can be built
         // without one.
         return cnpg::New(c.Confirm, c.Credentials, KubeAccessor(c));
       }},
      // The credentials may name DOCKER_HOST and DOCKER_CONFIG; the engine is
      // found on first use.
      {"com.kestrova.cli.docker", "docker", false,
       [](const Context& c) -> std::shared_ptr<EmbeddedProvider> {
         return docker::New(c.Confirm, c.Credentials);
       }},
      {"com.kestrova.cli.filesystem", "filesystem", false,
       [](const Context& c) -> std::shared_ptr<EmbeddedProvider> {
         // Passes the address of the Context's own credentials, which is valid only as long as
         // that Context lives.
         return filesystem::New(c.Confirm, &c.Credentials);
       }},
      {"com.kestrova.cli.gcloud", "gcloud", false,
       [](const Context& c) -> std::shared_ptr<EmbeddedProvider> {
         // This provider and the gcloud services in the rows below receive only the confirmation
         // store; nothing from the Context's credentials is handed to them.
         return gcloud::New(c.Confirm);
       }},
      {"com.kestrova.cli.gcloud-artifact-registry", "gcloud-artifact-registry", false,
       [](const Context& c) -> std::shared_ptr<EmbeddedProvider> {
         return gcloud_artifact_registry::New(c.Confirm);
       }},
      {"com.kestrova.cli.gcloud-backupdr", "gcloud-backupdr", false,
       [](const Context& c) -> std::shared_ptr<EmbeddedProvider> {
         return gcloud_backupdr::New(c.Confirm);
       }},
      {"com.kestrova.cli.gcloud-bigquery", "gcloud-bigquery", false,
       [](const Context& c) -> std::shared_ptr<EmbeddedProvider> {
         return gcloud_bigquery::New(c.Confirm);
       }},
      {"com.kestrova.cli.gcloud-compute", "gcloud-compute", false,
       [](const Context& c) -> std::shared_ptr<EmbeddedProvider> {
         return gcloud_compute::New(c.Confirm);
       }},
      {"com.kestrova.cli.gcloud-iam", "gcloud-iam", false,
       [](const Context& c) -> std::shared_ptr<EmbeddedProvider> {
         return gcloud_iam::New(c.Confirm);
       }},
      {"com.kestrova.cli.gcloud-observability", "gcloud-observability", false,
       [](const Context& c) -> std::shared_ptr<EmbeddedProvider> {
         return gcloud_observability::New(c.Confirm);
       }},
      {"com.kestrova.cli.gcloud-pubsub", "gcloud-pubsub", false,
       [](const Context& c) -> std::shared_ptr<EmbeddedProvider> {
         return gcloud_pubsub::New(c.Confirm);
       }},
      {"com.kestrova.cli.gcloud-resource-manager", "gcloud-resource-manager", false,
       [](const Context& c) -> std::shared_ptr<EmbeddedProvider> {
         return gcloud_resource_manager::New(c.Confirm);
       }},
      {"com.kestrova.cli.gcloud-secret-manager", "gcloud-secret-manager", false,
       [](const Context& c) -> std::shared_ptr<EmbeddedProvider> {
         return gcloud_secret_manager::New(c.Confirm);
       }},
      {"com.kestrova.cli.gcloud-storage", "gcloud-storage", false,
       [](const Context& c) -> std::shared_ptr<EmbeddedProvider> {
         return gcloud_storage::New(c.Confirm);
       }},
      {"com.kestrova.cli.git", "git", false,
       [](const Context& c) -> std::shared_ptr<EmbeddedProvider> { return git::New(c.Confirm); }},
      // The installation's credentials: App mode and an Enterprise base_url
      // have no other source. They stay in memory and are never logged.
      {"com.kestrova.cli.github-local", "github-local", false,
       [](const Context& c) -> std::shared_ptr<EmbeddedProvider> {
         // Empty credentials are passed as nullopt, so the provider can tell "none given" from a
         // set that has entries.
         std::optional<github::Credentials> creds;
         if (!c.Credentials.empty()) creds = c.Credentials;
         return github::New(c.Confirm, std::move(creds));
       }},
      // The installation's credentials choose the kubeconfig and the cloud
      // credentials of exec plug-ins; they stay in memory.
      {"com.kestrova.cli.kubernetes", "kubernetes", false,
       [](const Context& c) -> std::shared_ptr<EmbeddedProvider> {
         return kubernetes::New(c.Confirm, c.Credentials);
       }},
      {"com.kestrova.cli.memory", "memory", true,
       [](const Context& c) -> std::shared_ptr<EmbeddedProvider> {
         // The true in this row marks the provider as internal-only: Providers leaves it out,
         // while List and Resolve still return it. The sessions and utilities rows are marked the
         // same way.
         return memory::New(c.Confirm);
       }},
      {"com.kestrova.cli.playwright", "playwright", false,
       [](const Context& c) -> std::shared_ptr<EmbeddedProvider> {
         return playwright::New(c.Confirm);
       }},
      // The installation's configuration: read_url, write_url and auth.
      {"com.kestrova.cli.postgresql", "postgresql", false,
       [](const Context& c) -> std::shared_ptr<EmbeddedProvider> {
         // Takes the Context's Configuration, where the other rows with settings take its
         // Credentials.
         return postgresql::New(c.Confirm, c.Configuration);
       }},
      {"com.kestrova.cli.sessions", "sessions", true,
       [](const Context& c) -> std::shared_ptr<EmbeddedProvider> {
         return sessions::New(c.Confirm);
       }},
      {"com.kestrova.cli.shell", "shell", false,
       [](const Context& c) -> std::shared_ptr<EmbeddedProvider> { return shell::New(c.Confirm); }},
      // The credentials may name the terraform program ("terraform_path").
      {"com.kestrova.cli.terraform", "terraform", false,
       [](const Context& c) -> std::shared_ptr<EmbeddedProvider> {
         return terraform::New(c.Confirm, c.Credentials);
       }},
      {"com.kestrova.cli.utilities", "utilities", true,
       [](const Context& c) -> std::shared_ptr<EmbeddedProvider> {
         return utilities::New(c.Confirm);
       }},
  };
  return *table;
}

// Sorts a copy, so the shared table is never reordered. Names compare byte by byte and a prefix
// comes first, which puts gcloud ahead of gcloud-bigquery. The stable sort keeps rows with an
// equal Ref in table order.
std::vector<Descriptor> ListFrom(const std::vector<Descriptor>& table) {
  std::vector<Descriptor> out = table;
  std::stable_sort(out.begin(), out.end(),
                   [](const Descriptor& a, const Descriptor& b) { return a.Ref < b.Ref; });
  return out;
}

// The match is exact, including case, and an unknown ref is an error with the ref quoted, never a
// nearest guess. If two rows shared a Ref, the earlier one in the table would win. Internal-only
// rows resolve like the others.
base::Result<Descriptor> ResolveFrom(const std::vector<Descriptor>& table, std::string_view ref) {
  // The loop owns the sorted copy until it ends, so moving a descriptor out of it leaves the table
  // itself untouched.
  for (Descriptor& d : ListFrom(table)) {
    if (d.Ref == ref) return std::move(d);
  }
  return base::Fail("untrusted embedded runtime " + base::Quote(ref));
}

// Builds new providers on each call, in Ref order, and does not start them.
std::vector<std::shared_ptr<EmbeddedProvider>> ProvidersFrom(const std::vector<Descriptor>& table,
                                                             const Context& ctx) {
  std::vector<std::shared_ptr<EmbeddedProvider>> out;
  for (const Descriptor& d : ListFrom(table)) {
    // The flag is tested before the factory runs, so an internal-only provider is not even
    // constructed here.
    if (!d.InternalOnly) out.push_back(d.Factory(ctx));
  }
  return out;
}

}  // namespace internal

// Returns copies of the descriptors, so a caller may change or keep them without affecting later
// lookups.
std::vector<Descriptor> List() { return internal::ListFrom(internal::BuiltinTable()); }

// Only finds the descriptor; the provider comes into being when the caller runs its Factory.
base::Result<Descriptor> Resolve(std::string_view ref) {
  return internal::ResolveFrom(internal::BuiltinTable(), ref);
}

// The one Context is shared by all factories of the call, so the providers get the same
// confirmation store.
std::vector<std::shared_ptr<EmbeddedProvider>> Providers(const Context& ctx) {
  return internal::ProvidersFrom(internal::BuiltinTable(), ctx);
}

}  // namespace kestrova::embedded::modules
