// Google credentials for a cluster's exec authentication plug-in
// (gke-gcloud-auth-plugin): the machine's application default credentials
// as they are, or a service-account key from the provider's credentials,
// written on first use to a private temporary file (mkstemp, 0600) and
// activated once into a private gcloud configuration folder (mkdtemp, 0700).
//
//   ASSIGN_OR_RETURN(auto source, kubeclient::NewCredentialSource(&creds, nullptr));
//   ASSIGN_OR_RETURN(auto env, source->ExecEnv(ctx));   // GOOGLE_APPLICATION_CREDENTIALS,
//   CLOUDSDK_CONFIG
//   ...
//   source->Close();                                    // removes the file and the folder
//
// A source belongs to one provider; its operations are safe to call from
// several threads.
#ifndef KESTROVA_INTERNAL_EMBEDDED_KUBECLIENT_CREDSOURCE_H_
#define KESTROVA_INTERNAL_EMBEDDED_KUBECLIENT_CREDSOURCE_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/embedded/kubeclient/kubeclient.h"
#include "lib/gcp/auth/auth.h"
#include "lib/kubeconfig/exec.h"

namespace kestrova::embedded::kubeclient {

class CredentialSource {
 public:
  virtual ~CredentialSource() = default;
  // What Google REST clients take: empty for the machine's own credentials,
  // else credentials read from the key file.
  virtual Result<std::vector<lib::gcp::auth::Credentials>> ClientOptions(const Context& ctx) = 0;
  virtual lib::base::Status Close() = 0;
  // Variables for the exec plug-in.
  virtual Result<std::vector<EnvVar>> ExecEnv(const Context& ctx) = 0;
};

// The machine's application default credentials, untouched.
class ADCSource final : public CredentialSource {
 public:
  Result<std::vector<lib::gcp::auth::Credentials>> ClientOptions(const Context&) override {
    return std::vector<lib::gcp::auth::Credentials>{};
  }
  lib::base::Status Close() override { return {}; }
  Result<std::vector<EnvVar>> ExecEnv(const Context&) override { return std::vector<EnvVar>{}; }
};

// A key fetched once, kept in a temporary file until Close.
class TempFileSource final : public CredentialSource {
 public:
  using FetchFn = std::function<Result<std::string>(const Context&)>;
  // `wrap` makes gcloud's command into the one that runs (the kernel's
  // guard around it); none runs it as it is.
  explicit TempFileSource(FetchFn fetch, lib::kubeconfig::CommandWrap wrap = {})
      : fetch_(std::move(fetch)), wrap_(std::move(wrap)) {}
  ~TempFileSource() override { (void)Close(); }

  Result<std::vector<lib::gcp::auth::Credentials>> ClientOptions(const Context& ctx) override;
  lib::base::Status Close() override;
  Result<std::vector<EnvVar>> ExecEnv(const Context& ctx) override;

 private:
  Result<std::string> ensure(const Context& ctx);
  Result<std::string> ensureGcloudConfig(const Context& ctx, const std::string& key_path);

  const FetchFn fetch_;
  const lib::kubeconfig::CommandWrap wrap_;
  std::mutex mu_;
  std::string path_;            // guarded by mu_
  std::string gcloud_cfg_dir_;  // guarded by mu_
  bool gcloud_tried_ = false;   // guarded by mu_
};

std::unique_ptr<TempFileSource> InlineSource(std::string key_json,
                                             lib::kubeconfig::CommandWrap wrap = {});
std::unique_ptr<TempFileSource> SecretRefSource(SecretAccessor* accessor, std::string reference,
                                                lib::kubeconfig::CommandWrap wrap = {});

// gcp_credentials_inline, else gcp_credentials_secret_ref (which needs an
// accessor), else ADCSource. `creds` may be null; `wrap` as TempFileSource's.
Result<std::unique_ptr<CredentialSource>> NewCredentialSource(
    const Credentials* creds, SecretAccessor* accessor, lib::kubeconfig::CommandWrap wrap = {});

}  // namespace kestrova::embedded::kubeclient

#endif  // KESTROVA_INTERNAL_EMBEDDED_KUBECLIENT_CREDSOURCE_H_
