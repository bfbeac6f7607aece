// Runs the fake Kubernetes API server (test/kubeapi/server.mjs) for a
// GoogleTest test: starts it with its own state folder, waits until it is
// ready, writes a kubeconfig of several contexts for it, and stops it when
// the object goes away.
//
//   ASSERT_OK_AND_ASSIGN(auto api, FakeKubeAPI::Start(dir.Path() / "kubeapi"));
//   std::string kubeconfig = api->WriteKubeconfig(dir.Path() / "config");
//
// Contexts: "token" (bearer token, namespace "default", the current one),
// "cert" (client certificate), "exec" (an exec plug-in printing a token),
// "basic" (a user the fake refuses) and "broken" (a cluster nobody listens on).
// Not thread-safe: one test thread drives one instance.
#ifndef KESTROVA_TEST_KUBEAPI_CC_FAKE_KUBEAPI_H_
#define KESTROVA_TEST_KUBEAPI_CC_FAKE_KUBEAPI_H_

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/result.h"
#include "lib/json/json.h"

namespace kestrova::testing {
class NodeFake;
}  // namespace kestrova::testing

namespace kestrova::test::kubeapi {

namespace json = ::kestrova::lib::json;

class FakeKubeAPI {
 public:
  static lib::base::Result<std::unique_ptr<FakeKubeAPI>> Start(
      const std::filesystem::path& state_dir);
  ~FakeKubeAPI();
  FakeKubeAPI(const FakeKubeAPI&) = delete;
  FakeKubeAPI& operator=(const FakeKubeAPI&) = delete;

  // "https://127.0.0.1:<port>".
  const std::string& Server() const { return server_; }
  const std::string& CAFile() const { return ca_file_; }
  const std::string& ClientCertFile() const { return client_cert_; }
  const std::string& ClientKeyFile() const { return client_key_; }

  // Writes the kubeconfig described above (and the exec plug-in beside it)
  // and returns its path.
  lib::base::Result<std::string> WriteKubeconfig(const std::filesystem::path& path) const;

  // The request log since the last reset: a JSON array of {seq, method,
  // path, query, user, headers, body, status}.
  lib::base::Result<json::Value> Requests() const;
  // The store as at start; the log emptied.
  lib::base::Status Reset() const;
  // {method?, path (exact, or prefix ending in *), status, reason?,
  // message?, body?, times?}
  lib::base::Status AddFault(std::string_view json) const;
  // metrics.k8s.io/v1beta1: "on" (the default), "off" (not served) or
  // "503" (served, every request failing).
  lib::base::Status SetMetrics(std::string_view mode) const;
  // The rules SelfSubjectAccessReview answers from: {rules: [{verbs,
  // apiGroups, resources, resourceNames?, namespaces?, users?, deny?,
  // reason?}], reason?, evaluationError?}; null allows everything again.
  lib::base::Status SetAccessRules(const json::Value& table) const;
  // A container's log: {namespace, pod, container, lines, previous?}, each
  // line a text with its own line feed or {text, age} (seconds before now);
  // without "previous" the container has no earlier instance.
  lib::base::Status SetLogs(const json::Value& logs) const;
  // The channel protocols exec accepts, in the server's order of preference
  // (both v5 and v4 after a reset).
  lib::base::Status SetStreamProtocols(const std::vector<std::string>& protocols) const;
  // The folder of a pod's container (made at first use; emptied by Reset):
  // what its tar reads and writes.
  lib::base::Result<std::string> ContainerRoot(std::string_view ns, std::string_view pod,
                                               std::string_view container) const;
  // Ends every open watch stream.
  lib::base::Status CloseWatches() const;
  // Forgets the history: a watch from an older resourceVersion gets a 410
  // ERROR event and is closed.
  lib::base::Status Compact() const;

 private:
  FakeKubeAPI() = default;
  lib::base::Result<std::string> admin(std::string_view method, std::string_view path,
                                       std::string_view body) const;

  std::unique_ptr<testing::NodeFake> node_;
  std::string server_, ca_file_, client_cert_, client_key_, admin_token_;
};

}  // namespace kestrova::test::kubeapi

#endif  // KESTROVA_TEST_KUBEAPI_CC_FAKE_KUBEAPI_H_
