// The process-wide service-account key override: `serve` installs a key
// fetched for the cluster before providers start, and every Google credential
// source created while it is active uses it instead of application default
// credentials. A private copy sits in a 0700 temporary folder as key.json
// (0600) for the `gcloud` program, which GcloudEnv points at.
//
//   ASSIGN_OR_RETURN(auto key, gcpauth::UseServiceAccountKey(json));
//   ... child env += gcpauth::GcloudEnv(); ... key->Close();
//
// At most one override is active; all operations serialise on one lock.
#ifndef KESTROVA_INTERNAL_EMBEDDED_GCPAUTH_SAKEY_H_
#define KESTROVA_INTERNAL_EMBEDDED_GCPAUTH_SAKEY_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace kestrova::embedded::gcpauth {

class ServiceAccountKey {
 public:
  const std::string& ClientEmail() const { return client_email_; }
  const std::string& ProjectID() const { return project_id_; }
  // Ends the override (when it is this key) and removes the folder. A second
  // Close does nothing.
  lib::base::Status Close();

  // Internal: use UseServiceAccountKey.
  ServiceAccountKey(std::string key_json, std::string dir, std::string client_email,
                    std::string project_id)
      : key_json_(std::move(key_json)),
        dir_(std::move(dir)),
        client_email_(std::move(client_email)),
        project_id_(std::move(project_id)) {}

 private:
  friend std::optional<std::string> ActiveOverrideKeyJSON();
  friend std::vector<std::string> GcloudEnv();
  const std::string key_json_;
  std::string dir_;  // guarded by the key lock; empty after Close
  const std::string client_email_, project_id_;
};

// Checks the key and installs it as the override.
lib::base::Result<std::shared_ptr<ServiceAccountKey>> UseServiceAccountKey(
    std::string_view key_json);

// "CLOUDSDK_CONFIG=<folder>" and "CLOUDSDK_AUTH_CREDENTIAL_FILE_OVERRIDE=<folder>/key.json"
// while an override is active, else nothing.
std::vector<std::string> GcloudEnv();

// A copy of the active override's key, if any.
std::optional<std::string> ActiveOverrideKeyJSON();

}  // namespace kestrova::embedded::gcpauth

#endif  // KESTROVA_INTERNAL_EMBEDDED_GCPAUTH_SAKEY_H_
