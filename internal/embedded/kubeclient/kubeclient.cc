// Client settings from platform credentials, the current-context
// normalisation and the kube_context argument.
#include "internal/embedded/kubeclient/kubeclient.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "lib/base/quote.h"
#include "lib/platform/home_path.h"

namespace kestrova::embedded::kubeclient {
namespace {

using lib::base::Error;
using lib::base::Fail;
namespace kc = lib::kubeconfig;

// Null credentials, an absent key and an empty value are the same to callers, which is how an
// empty setting lets the next source have its turn.
std::string Get(const Credentials* creds, std::string_view key) {
  if (creds == nullptr) return "";
  auto it = creds->find(std::string(key));
  return it == creds->end() ? "" : it->second;
}

// An empty context leaves the choice to the document's own current context.
Result<kc::ClientConfig> FromDocument(std::string_view doc, const std::string& context) {
  ASSIGN_OR_RETURN(kc::Config cfg, kc::Parse(doc), "parse kubeconfig");
  return kc::BuildClientConfig(cfg, {.context = context});
}

// An explicit path is final: if it cannot be loaded, the error is returned and neither the default
// files nor the in-cluster settings are tried.
Result<kc::ClientConfig> FromPathOrEnvironment(const Credentials* creds,
                                               const std::string& context) {
  kc::Overrides overrides{.context = context};
  std::string path = Get(creds, kKubeconfigPath);
  // kubeconfig_path wins over kubeconfig, which is read only when the former is empty.
  if (path.empty()) path = Get(creds, kKubeconfig);
  if (!path.empty()) {
    ASSIGN_OR_RETURN(kc::Config cfg, kc::Load({.explicit_path = lib::platform::ExpandHome(path)}));
    return kc::BuildClientConfig(cfg, overrides);
  }
  // The lambda gathers load and build errors in one result, so the code below can tell an empty
  // configuration from a broken one.
  auto built = [&]() -> Result<kc::ClientConfig> {
    ASSIGN_OR_RETURN(kc::Config cfg, kc::Load(kc::DefaultLoadingRules()));
    return kc::BuildClientConfig(cfg, overrides);
  }();
  if (built) return built;
  // Only an empty configuration leads to the in-cluster settings. A malformed file or an unknown
  // context is reported instead, so a pod does not silently connect to its own cluster.
  if (built.error().Is(kc::kErrEmptyConfig)) {
    auto in_cluster = kc::InClusterConfig();
    if (!in_cluster)
      return Fail(Error::Wrap(in_cluster.error(),
                              "no kubeconfig found: set KUBECONFIG, place config at "
                              "~/.kube/config, or run in-cluster"));
    return in_cluster;
  }
  // Naming the requested context shows which name failed; without one the message speaks only of
  // loading.
  if (!context.empty())
    return Fail(Error::Wrap(built.error(), "kubeconfig context " + lib::base::Quote(context)));
  return Fail(Error::Wrap(built.error(), "load kubeconfig"));
}

}  // namespace

// The first non-empty source decides, and its errors are returned without trying the next.
Result<kc::ClientConfig> RESTConfig(const Context& ctx, const Credentials* creds,
                                    std::string_view context_name, SecretAccessor* accessor) {
  std::string context(context_name);
  // The argument beats default_context: "prod" with a default of "dev" selects prod, while ""
  // selects dev.
  if (context.empty()) context = Get(creds, kDefaultContext);
  if (std::string inline_doc = Get(creds, kKubeconfigInline); !inline_doc.empty())
    return FromDocument(inline_doc, context);
  if (std::string ref = Get(creds, kGCPSecretRef); !ref.empty()) {
    // Having a reference but no accessor is an error, not a reason to go on to the paths.
    if (accessor == nullptr) return Fail("gcp_secret_ref set but no SecretAccessor provided");
    ASSIGN_OR_RETURN(std::string doc, accessor->AccessSecret(ctx, ref),
                     fmt::format("fetch gcp_secret_ref {}", lib::base::Quote(ref)));
    return FromDocument(doc, context);
  }
  return FromPathOrEnvironment(creds, context);
}

void ApplyExecEnv(kc::ClientConfig* config, const std::vector<EnvVar>& vars) {
  // A context without an exec plug-in has nowhere to put the variables, so they are dropped.
  if (config == nullptr || !config->exec || vars.empty()) return;
  // Entries are added after those from the kubeconfig, and existing ones of the same name are not
  // removed.
  for (const auto& v : vars) config->exec->env.push_back({.name = v.name, .value = v.value});
}

Result<std::string> EnsureCurrentContext(std::string_view kubeconfig) {
  ASSIGN_OR_RETURN(kc::Config cfg, kc::Parse(kubeconfig), "parse kubeconfig");
  // With contexts prod and dev and no current one, dev is chosen, whatever their order in the
  // file. A current context already named is kept, and a document without contexts keeps an empty
  // one.
  if (cfg.current_context.empty() && !cfg.contexts.empty())
    cfg.current_context = cfg.contexts.begin()->first;  // the map is in byte order
  return kc::Write(cfg);
}

// Arguments that are no object, a missing entry and a value of another type all give "", which
// RESTConfig reads as no choice made.
std::string KubeContextFromArgs(const lib::json::OrderedValue& args) {
  if (!args.is_object()) return "";
  auto it = args.find("kube_context");
  return it != args.end() && it->is_string() ? it->get<std::string>() : "";
}

// A function-local static is built on first call, and C++ makes that thread-safe; callers share
// the one object by reference.
const lib::json::OrderedValue& KubeContextProperty() {
  static const lib::json::OrderedValue property = {
      {"type", "string"},
      {"description",
       "REQUIRED IN PRACTICE — the kubectl context name to target. Users almost always have "
       "multiple clusters configured (dev, prod, local, qa, …) and the kubeconfig "
       "'current-context' is rarely the one they mean. ALWAYS pass this explicitly. If you "
       "don't know which context to use, call kubernetes/list_contexts to enumerate available "
       "contexts, or ASK THE USER. NEVER guess, and NEVER fall back to running `kubectl "
       "--context …` through the shell — call this tool again with the right kube_context "
       "instead."}};
  return property;
}

lib::json::OrderedValue WithKubeContext(const lib::json::OrderedValue& properties) {
  // Properties that are no object are replaced by an empty one, so the result is always an object.
  lib::json::OrderedValue out =
      properties.is_object() ? properties : lib::json::OrderedValue::object();
  // An existing kube_context entry is overwritten by the shared one.
  out["kube_context"] = KubeContextProperty();
  return out;
}

}  // namespace kestrova::embedded::kubeclient
