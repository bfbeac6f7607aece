// The REST client of the Kubernetes API: JSON requests over lib/net to one
// cluster as one user, with TLS from in-memory PEM (CA, client certificate
// and key), bearer, basic or exec-plug-in credentials, and impersonation.
// It is the dynamic client: any group, version and resource, objects as
// JSON values.
//
//   ASSIGN_OR_RETURN(auto client, kube::Client::New(kube::FromClientConfig(cc)));
//   ASSIGN_OR_RETURN(json::Value pod, client->Get(ctx, {.gvr = pods, .namespace_ = "ns", .name =
//   "web"}));
//
// Every path segment from outside is checked before a request is built
// (request.h), every query value encoded. An exec plug-in's credential is
// kept until its expiry and fetched again once after a 401; the plug-in
// never gets our standard input or output. No rate limit, time-out or user
// agent of its own: the Context bounds each call. Errors are errors.h's and
// never hold a credential.
//
// Threading: a Client may be used from any number of threads at once.
#ifndef KESTROVA_LIB_KUBE_CLIENT_H_
#define KESTROVA_LIB_KUBE_CLIENT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/json/json.h"
#include "lib/kube/errors.h"
#include "lib/kube/request.h"
#include "lib/kubeconfig/exec.h"
#include "lib/kubeconfig/kubeconfig.h"

namespace kestrova::lib::net {
class WebSocket;
}  // namespace kestrova::lib::net

namespace kestrova::lib::kube {

using base::Context;

// How to reach one cluster as one user.
struct RESTConfig {
  std::string host;  // "https://127.0.0.1:6443", a path prefix allowed
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
  std::string tls_server_name;
  bool insecure = false;
  std::string bearer_token;
  std::string bearer_token_file;  // read again for each request when set
  std::string username;
  std::string password;
  std::optional<kubeconfig::ExecConfig> exec;
  kubeconfig::Impersonation impersonate;
  // What an exec plug-in is told about the cluster.
  kubeconfig::ClientConfig cluster;
};
RESTConfig FromClientConfig(const kubeconfig::ClientConfig& cc);

// Runs an exec plug-in (kubeconfig::RunExecPlugin unless a test swaps it).
using ExecRunner = std::function<Result<kubeconfig::ExecCredential>(
    const Context&, const kubeconfig::ExecConfig&, const kubeconfig::ClientConfig&)>;

struct ClientOptions {
  ExecRunner exec_runner;
  // With the default runner: what the plug-in's command is made into.
  kubeconfig::CommandWrap wrap_exec;
  const base::Clock* clock = nullptr;  // SystemClock() when null
  // A larger answer fails with lib/net's kErrBodyTooLarge.
  size_t max_body_bytes = 64 << 20;
};

struct ListOptions {
  std::string label_selector;
  std::string field_selector;
  int64_t limit = 0;
  std::string continue_token;
};

struct WriteOptions {
  std::string field_manager;
  bool dry_run = false;  // dryRun=All
};

// The patch types a PATCH may carry, as their media types name them.
enum class PatchType { kStrategicMerge, kMerge, kJSON };
std::string_view PatchContentType(PatchType t);

struct PatchOptions {
  std::string field_manager;
  bool dry_run = false;
};

struct ApplyOptions {
  std::string field_manager;  // required by the server
  bool force = false;
  bool dry_run = false;
};

struct WatchOptions {
  std::string label_selector;
  std::string field_selector;
  // Empty: the current objects first, as ADDED events.
  std::string resource_version;
};

struct WatchEvent {
  std::string type;                     // "ADDED", "MODIFIED", "DELETED", "BOOKMARK", "ERROR"
  const json::Value* object = nullptr;  // valid during the callback
  // For "ERROR": the Status the server sent, as FromResponse reads it.
  std::optional<Error> error;
};

// Called for each event; returning false stops the watch.
using WatchFn = std::function<bool(const WatchEvent&)>;

// How a watch ended without an error.
enum class WatchEnd { kStopped, kClosed };

// One event line longer than this fails the watch.
inline constexpr size_t kMaxWatchLineBytes = 16 << 20;

class Client {
 public:
  // Fails when the configuration cannot work (no host, a certificate
  // without its key).
  static Result<std::unique_ptr<Client>> New(RESTConfig config, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const RESTConfig& Config() const;

  Result<json::Value> Get(const Context& ctx, const Target& target) const;
  // The body of a GET exactly as the server sent it (the metrics API's
  // answers are passed on byte for byte). The path is built from checked
  // segments like every other.
  Result<std::string> GetRaw(const Context& ctx, const Target& target) const;
  Result<json::Value> List(const Context& ctx, const Target& target,
                           const ListOptions& options = {}) const;
  // A POST to the collection, or to a named object's subresource (a pod's
  // "eviction").
  Result<json::Value> Create(const Context& ctx, const Target& target, const json::Value& object,
                             const WriteOptions& options = {}) const;
  // PUT of the whole object; its resourceVersion is the server's
  // precondition.
  Result<json::Value> Update(const Context& ctx, const Target& target, const json::Value& object,
                             const WriteOptions& options = {}) const;
  // Server-side apply (application/apply-patch+yaml with a JSON body).
  Result<json::Value> Apply(const Context& ctx, const Target& target, const json::Value& object,
                            const ApplyOptions& options) const;
  // A patch of `body` (already JSON text) of the given type.
  Result<json::Value> Patch(const Context& ctx, const Target& target, PatchType type,
                            std::string_view body, const PatchOptions& options = {}) const;
  // Watches the collection (`target` without a name), calling `on_event`
  // on this thread for each event until it returns false (kStopped), the
  // server ends the stream (kClosed), or `ctx` ends (its error).
  Result<WatchEnd> Watch(const Context& ctx, const Target& target, const WatchOptions& options,
                         const WatchFn& on_event) const;
  // The server's answer: the deleted object or a Status.
  Result<json::Value> Delete(const Context& ctx, const Target& target) const;
  // A GET whose body is read as it arrives (a pod's "log"): `on_chunk` gets
  // each piece on this thread and returning false stops the read without
  // error. An answer of 400 or above is its Status as an error. The body as
  // a whole is bounded by ClientOptions::max_body_bytes.
  Status StreamGet(const Context& ctx, const Target& target, const QueryPairs& query,
                   const std::function<bool(std::string_view chunk)>& on_chunk) const;

  // Opens a WebSocket to a subresource (a pod's "exec" or "portforward")
  // with this client's credentials and TLS, offering `subprotocols` in
  // order. A refused upgrade is the server's Status as an error. Messages
  // are bounded by `max_message_bytes`.
  Result<std::unique_ptr<net::WebSocket>> DialStream(const Context& ctx, const Target& target,
                                                     const QueryPairs& query,
                                                     const std::vector<std::string>& subprotocols,
                                                     size_t max_message_bytes) const;

  // Discovery: "/apis" (the group list), and "/api" (version "") or
  // "/api/<version>" for the core group, "/apis/<group>/<version>" for
  // others (group and version checked as segments).
  Result<json::Value> APIGroups(const Context& ctx) const;
  Result<json::Value> Discovery(const Context& ctx, std::string_view group,
                                std::string_view version) const;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::lib::kube

#endif  // KESTROVA_LIB_KUBE_CLIENT_H_
