/*
 * Runs a command in a pod over one WebSocket and turns the closing Status into an exit code. Exec
 * dials with the query from ExecQuery, then reads on the calling thread, passing output to the
 * callbacks and collecting channel 3 for ExitCodeFromStatus. With standard input on, a second
 * thread pulls pieces from `in` and writes them to the same socket. The threads also share the
 * `run` context and input_failed, and Joiner stops the second one on every way out.
 */
#include "lib/json/json.h"
#include "lib/kube/exec.h"

#include <fmt/format.h>

#include <charconv>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/net/websocket.h"

namespace kestrova::lib::kube {
namespace {

using base::Fail;

// Standard input goes out in messages of at most this much data.
constexpr size_t kStdinMessageBytes = 32 << 10;
// A longer message from the server fails the stream.
constexpr size_t kMaxExecMessageBytes = 4 << 20;
// The closing Status is small; a longer one is refused.
constexpr size_t kMaxStatusBytes = 64 << 10;

const GroupVersionResource kPods{.version = "v1", .resource = "pods"};

std::string framed(Channel ch, std::string_view data) {
  std::string msg(1, static_cast<char>(ch));
  msg.append(data);
  return msg;
}

}  // namespace

// Each word becomes a pair of its own, so a word with spaces needs no shell quoting: {"sh", "-c",
// "exit 3"} gives three `command` pairs.
QueryPairs ExecQuery(const ExecOptions& o) {
  QueryPairs q;
  for (const std::string& word : o.command) q.emplace_back("command", word);
  if (!o.container.empty()) q.emplace_back("container", o.container);
  if (o.stderr_) q.emplace_back("stderr", "true");
  if (o.stdin_) q.emplace_back("stdin", "true");
  if (o.stdout_) q.emplace_back("stdout", "true");
  if (o.tty) q.emplace_back("tty", "true");
  return q;
}

Result<int> ExitCodeFromStatus(std::string_view status_json) {
  json::Value st = json::Value::parse(status_json, nullptr, false);
  // Text that is not JSON parses to a discarded value, which fails is_object() and ends here as
  // well.
  if (!st.is_object() || !st.contains("status") || !st["status"].is_string())
    return Fail(fmt::format("error stream: not a Status: {}", status_json.substr(0, 200)));
  if (st["status"] == "Success") return 0;
  std::string message = st.value("message", std::string("command failed"));
  if (st.value("reason", std::string()) == "NonZeroExitCode" && st.contains("details") &&
      st["details"].is_object() && st["details"].contains("causes") &&
      st["details"]["causes"].is_array()) {
    for (const auto& cause : st["details"]["causes"]) {
      // The first cause with the reason ExitCode decides; others are passed over. If there is
      // none, the Status's message becomes the error.
      if (!cause.is_object() || cause.value("reason", std::string()) != "ExitCode") continue;
      std::string text = cause.value("message", std::string());
      int code = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
      // The whole text must be a number from 1 to 255: "42" gives 42, while "3x", "0" and "256"
      // are errors. A zero would report success for a Status that says failure.
      if (ec == std::errc() && end == text.data() + text.size() && code > 0 && code < 256)
        return code;
      return Fail(fmt::format("error stream: bad exit code {:?}", text));
    }
  }
  return Fail(Error(message));
}

Result<int> Exec(const Context& ctx, const Client& client, std::string_view namespace_,
                 std::string_view pod, const ExecOptions& options, const ExecStreams& streams) {
  Target target{.gvr = kPods,
                .namespace_ = std::string(namespace_),
                .name = std::string(pod),
                .subresource = "exec"};
  ASSIGN_OR_RETURN(
      std::unique_ptr<net::WebSocket> ws,
      client.DialStream(ctx, target, ExecQuery(options),
                        {std::string(kChannelV5), std::string(kChannelV4)}, kMaxExecMessageBytes));
  // The protocol is known only after the handshake, so the check for standard input has to follow
  // the dial.
  const bool v5 = ws->Subprotocol() == kChannelV5;
  if (!v5 && ws->Subprotocol() != kChannelV4)
    return Fail(
        fmt::format("exec: the server chose no channel protocol ({:?})", ws->Subprotocol()));
  if (options.stdin_ && !v5) {
    return Fail(
        "exec: the server speaks only v4.channel.k8s.io, which cannot signal the end of standard "
        "input; a command given standard input would never see its end");
  }

  // A child of the caller's context, so the writer can be cancelled without ending `ctx` itself.
  base::ScopedContext run(base::WithCancel(ctx));
  std::mutex mu;
  std::optional<Error> input_failed;  // guarded by mu
  std::thread writer;
  if (options.stdin_) {
    writer = std::thread([&] {
      // Callers check run.ctx().Done() first, so a stop ordered by Joiner is not recorded as an
      // input failure.
      auto fail = [&](Error e) {
        std::lock_guard lock(mu);
        input_failed = std::move(e);
      };
      for (;;) {
        Result<std::string> piece = streams.in(run.ctx());
        if (!piece) {
          if (!run.ctx().Done()) fail(Error::Wrap(piece.error(), "exec: standard input"));
          break;
        }
        if (piece->empty()) {
          // v5's close message for channel 0: the command sees its input end.
          std::string close{static_cast<char>(Channel::kClose), static_cast<char>(Channel::kStdin)};
          if (Status st = ws->Write(run.ctx(), close); !st && !run.ctx().Done())
            fail(Error::Wrap(st.error(), "exec: close standard input"));
          return;
        }
        // A piece of 300 KiB goes out as nine messages of 32 KiB and one of 12 KiB.
        for (size_t at = 0; at < piece->size(); at += kStdinMessageBytes) {
          std::string_view part = std::string_view(*piece).substr(at, kStdinMessageBytes);
          if (Status st = ws->Write(run.ctx(), framed(Channel::kStdin, part)); !st) {
            if (!run.ctx().Done()) fail(Error::Wrap(st.error(), "exec: write standard input"));
            return;
          }
        }
      }
    });
  }
  // Declared after everything the writer uses, so it is destroyed first and the thread is gone
  // before mu, input_failed and the socket. Cancel must precede join, or a writer waiting for
  // input could block the return; an `in` that ignores its context still would.
  struct Joiner {
    std::thread& t;
    base::ScopedContext& run;
    ~Joiner() {
      run.Cancel();
      if (t.joinable()) t.join();
    }
  } joiner{writer, run};

  std::string status;
  bool got_status = false;
  for (;;) {
    Result<net::WebSocketMessage> msg = ws->Read(run.ctx());
    if (!msg) {
      {
        std::lock_guard lock(mu);
        if (input_failed) return Fail(*input_failed);
      }
      // Asks the caller's context, so a deadline is reported as such and not as a failed read.
      if (ctx.Done()) return Fail(Error::Wrap(*ctx.Err(), "exec"));
      // After a Status, a reset counts as the end of the stream; before one it is an error,
      // because the result is not known.
      if (msg.error().Is(net::kErrWebSocketClosed) ||
          (got_status && msg.error().Is(net::kErrConnectionReset)))
        break;
      return Fail(Error::Wrap(msg.error(), "exec"));
    }
    std::string_view data = msg->data;
    // An empty message has no channel byte, and front() on it would be undefined.
    if (data.empty()) continue;
    auto ch = static_cast<Channel>(data.front());
    data.remove_prefix(1);
    switch (ch) {
      case Channel::kStdout:
        // A null callback drops its output, and a message with only a channel byte is not passed
        // on. An error from the callback leaves Exec through Joiner.
        if (streams.out && !data.empty()) RETURN_IF_ERROR(streams.out(data));
        break;
      case Channel::kStderr:
        if (streams.err && !data.empty()) RETURN_IF_ERROR(streams.err(data));
        break;
      case Channel::kError:
        got_status = true;
        // Appended, since the Status may arrive in more than one message.
        status.append(data);
        if (status.size() > kMaxStatusBytes) return Fail("exec: error stream too large");
        break;
      default: break;  // a server-side close or an unknown channel
    }
  }
  // A stream closed without a Status ended well: the server sends one only on failure.
  if (!got_status || status.empty()) return 0;
  return ExitCodeFromStatus(status);
}

}  // namespace kestrova::lib::kube
