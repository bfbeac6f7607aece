// PortForwarder listens on local addresses and carries each accepted
// connection to a port of a pod, the way `kubectl port-forward` does. Every
// accepted connection gets a WebSocket of its own to the pod's
// "portforward" subresource (v4.channel.k8s.io, `ports=<remote>`): channel
// 0 carries the data, channel 1 the server's error text, and each channel
// opens with the port number in two bytes, little-endian. Meanwhile the pod
// is watched, so a forward whose pod is deleted or has ended stops with
// that as its error rather than answering every later connection with a
// refusal.
//
//   auto [stop, cancel] = base::WithCancel(ctx);
//   ASSIGN_OR_RETURN(auto fw, PortForwarder::New(client, "shop", "web", {"localhost"}, {"0:8080"},
//   stop, on_ready)); Status st = fw->ForwardPorts();  // until cancel() or Close(), or the pod
//   goes away
//
// "localhost" listens on 127.0.0.1 and ::1 (one of them is enough); any
// other address must be an IP literal, and each must be bound. A local port
// of 0 lets the system pick one, which the other addresses then share.
//
// Threading: ForwardPorts blocks its caller and runs one thread per
// connection (two while data flows both ways) and one for the watch, all
// joined before it returns. Close and GetPorts may be called from any
// thread. The forwarder keeps `client` alive for as long as it runs.
#ifndef KESTROVA_LIB_KUBE_PORTFORWARD_H_
#define KESTROVA_LIB_KUBE_PORTFORWARD_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/kube/client.h"

namespace kestrova::lib::kube {

struct ForwardedPort {
  uint16_t local = 0;
  uint16_t remote = 0;
  bool operator==(const ForwardedPort&) const = default;
};

// "8080:80", ":80" (any local port) or "80" (the same port locally).
Result<ForwardedPort> ParseForwardSpec(std::string_view spec);

class PortForwarder {
 public:
  // Fails on an unparsable port specification or address; contacts nothing.
  // `ready` is called once, from ForwardPorts, when every port listens.
  static Result<std::shared_ptr<PortForwarder>> New(std::shared_ptr<const Client> client,
                                                    std::string namespace_, std::string pod,
                                                    const std::vector<std::string>& addresses,
                                                    const std::vector<std::string>& ports,
                                                    base::Context stop,
                                                    std::function<void()> ready);
  ~PortForwarder();
  PortForwarder(const PortForwarder&) = delete;
  PortForwarder& operator=(const PortForwarder&) = delete;

  // Listens and forwards until `stop` ends or Close is called (no error),
  // or the forwarding fails: a port that cannot be listened on, the pod
  // deleted or ended, the API server out of reach. Runs once.
  Status ForwardPorts();
  // Closes the listeners and every connection; ForwardPorts then returns
  // promptly.
  void Close();
  // The bound local port and the remote port of each forwarded port, once
  // `ready` has been called.
  Result<std::vector<ForwardedPort>> GetPorts() const;

  struct Impl;

 private:
  explicit PortForwarder(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrova::lib::kube

#endif  // KESTROVA_LIB_KUBE_PORTFORWARD_H_
