// Exec runs a command in a pod's container, the way `kubectl exec` does over
// WebSockets: it offers v5.channel.k8s.io, then v4.channel.k8s.io, and
// speaks the channel protocol (each message one channel byte and data: 0
// standard input, 1 output, 2 error output, 3 the closing Status). The end
// of standard input is sent as v5's close message; over v4 it cannot be
// sent, so an exec with standard input fails at once there. The exit code
// comes from the Status on channel 3.
//
//   ASSIGN_OR_RETURN(int code, kube::Exec(ctx, *client, "default", "web",
//       {.command = {"cat"}, .stdin_ = true}, {.in = input, .out = sink}));
//
// Threading: Exec blocks the calling thread until the command ends, the
// stream fails or `ctx` ends; with standard input it runs one more thread of
// its own, joined before it returns, which is the only caller of `in`. The
// output callbacks run on the calling thread.
#ifndef KESTROVA_LIB_KUBE_EXEC_H_
#define KESTROVA_LIB_KUBE_EXEC_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/kube/client.h"

namespace kestrova::lib::kube {

// The channel protocols, as their subprotocol names spell them.
inline constexpr std::string_view kChannelV5 = "v5.channel.k8s.io";
inline constexpr std::string_view kChannelV4 = "v4.channel.k8s.io";

// Channel numbers of the exec and port-forward streams.
enum class Channel : unsigned char {
  kStdin = 0,
  kStdout = 1,
  kStderr = 2,
  kError = 3,
  kClose = 255
};

// A pod's PodExecOptions.
struct ExecOptions {
  std::vector<std::string> command;
  std::string container;  // empty: the server's default
  bool stdin_ = false;
  bool stdout_ = true;
  bool stderr_ = true;
  bool tty = false;
};

// The next piece of standard input; empty at its end.
using ExecInput = std::function<Result<std::string>(const Context&)>;
// Takes a piece of output; an error ends the exec with it.
using ExecOutput = std::function<Status(std::string_view)>;

struct ExecStreams {
  ExecInput in;    // used when options.stdin_
  ExecOutput out;  // used when options.stdout_
  ExecOutput err;  // used when options.stderr_
};

// The exec subresource's query: the command words in order, then the
// container and the flags that are on in name order, each as "<name>=true".
QueryPairs ExecQuery(const ExecOptions& options);

// The exit code a channel-3 Status stands for: 0 for "Success", N for a
// NonZeroExitCode failure, and the Status's message as an error otherwise.
Result<int> ExitCodeFromStatus(std::string_view status_json);

// Runs the command; its exit code. Stream failures and a refused upgrade
// are errors; a context that ends first gives its error.
Result<int> Exec(const Context& ctx, const Client& client, std::string_view namespace_,
                 std::string_view pod, const ExecOptions& options, const ExecStreams& streams);

}  // namespace kestrova::lib::kube

#endif  // KESTROVA_LIB_KUBE_EXEC_H_
