// The port forwards of a KubernetesProvider: the tools that open, list and
// close them, the registry that owns the open ones, and the factory of the
// forwarder each one runs, replaceable by tests.
//
// Ownership: a forward's task (the thread running ForwardPorts) holds
// shared ownership of its forwarder and of the connection it uses, so a
// forward abandoned after its teardown grace still runs on valid objects.
// The registry joins every task it started when it is destroyed, after
// closing whatever is still open.
#ifndef KESTROVA_INTERNAL_EMBEDDED_KUBERNETES_PORTFORWARD_H_
#define KESTROVA_INTERNAL_EMBEDDED_KUBERNETES_PORTFORWARD_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/embedded/kubernetes/kubernetes.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/kube/portforward.h"

namespace kestrova::embedded::kubernetes {

// What a forward needs of its forwarder.
class Forwarder {
 public:
  virtual ~Forwarder() = default;
  // Releases the listeners; ForwardPorts then returns.
  virtual void Close() = 0;
  // Listens and forwards until stopped or failed.
  virtual base::Status ForwardPorts() = 0;
  // Meaningful once ready has been signalled.
  virtual base::Result<std::vector<lib::kube::ForwardedPort>> GetPorts() = 0;
};

struct ForwarderArgs {
  std::shared_ptr<const Conn> conn;
  std::string namespace_;
  std::string pod;
  base::Context stop;
  std::function<void()> ready;  // called once the ports listen
  std::vector<std::string> addresses;
  std::vector<std::string> ports;  // "<local>:<remote>"
};
using ForwarderFactory = std::function<base::Result<std::shared_ptr<Forwarder>>(ForwarderArgs)>;

// Replaces the factory (an empty one restores the standard forwarder).
void SetForwarderFactoryForTest(ForwarderFactory factory);
// Replaces the ready wait and the teardown grace (zero restores each).
void SetForwardTimingsForTest(std::chrono::nanoseconds ready_timeout,
                              std::chrono::nanoseconds teardown_grace);

void RegisterPortForwardTools(KubernetesProvider& p);

// The registry KubernetesProvider holds.
std::shared_ptr<ForwardRegistry> NewForwardRegistry();
// Closes every open forward at once and refuses new ones from then on;
// returns when each has ended or its grace (or `ctx`) has run out.
void StopAllForwards(ForwardRegistry& registry, const base::Context& ctx);

}  // namespace kestrova::embedded::kubernetes

#endif  // KESTROVA_INTERNAL_EMBEDDED_KUBERNETES_PORTFORWARD_H_
