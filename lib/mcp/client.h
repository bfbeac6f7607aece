// Client is one MCP client session over a Transport: stdio on given
// descriptors (NewStdioClient), legacy SSE or streamable HTTP (http_client.h).
//
//   auto client = NewStdioClient(child_stdout, child_stdin);
//   RETURN_IF_ERROR(client->Start(ctx));
//   ASSIGN_OR_RETURN(InitializeResult init, client->Initialize(ctx, req));
//   ASSIGN_OR_RETURN(CallToolResult r, client->CallTool(ctx, {.name = "echo"}));
//
// Calls may run concurrently from many threads on one session; each waits
// with its own context, and a call whose context ends first returns
// kCanceled or kDeadlineExceeded (the server is told with
// notifications/cancelled). A server's error answer is an Error carrying an
// RpcError payload. Close ends the session and fails every waiting call.
// Close may run while Start does, from another thread: it waits for that
// Start to return (end Start's context to cut it short), and a Start after
// Close fails.
#ifndef KESTROVA_LIB_MCP_CLIENT_H_
#define KESTROVA_LIB_MCP_CLIENT_H_

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/mcp/types.h"

namespace kestrova::lib::mcp {

// Conditions a caller tells apart with Error::Is.
extern const base::Error
    kErrSessionTerminated;                  // "session terminated (404). need to re-initialize"
extern const base::Error kErrUnauthorized;  // "unauthorized (401)"
extern const base::Error
    kErrLegacySseServer;  // "server returned 4xx for initialize POST, likely a legacy SSE server"
extern const base::Error kErrTransportClosed;  // "transport closed"
// Over HTTP, a refused or reset connection Is() lib/net's
// kErrConnectionRefused / kErrConnectionReset.

// Payload of an HTTP answer with a failing status ("request failed with
// status N: body").
struct HttpStatusError {
  int status = 0;
  std::string body;
};

// Moves JSON-RPC messages. Start hands the transport the two callbacks; they
// may be called from the transport's own threads or, for transports whose
// answers come back on the same exchange (HTTP), from inside Send. A
// message the transport could not take in (one over its size cap, say)
// reaches the message handler as an error, which fails every waiting call:
// the answer it held cannot be told apart.
class Transport {
 public:
  using MessageHandler = std::function<void(base::Result<Json>)>;
  using CloseHandler = std::function<void(base::Error)>;
  virtual ~Transport() = default;
  virtual base::Status Start(const base::Context& ctx, MessageHandler on_message,
                             CloseHandler on_close) = 0;
  virtual base::Status Send(const base::Context& ctx, const Json& msg) = 0;
  // True when Send delivers a request's answer before it returns.
  virtual bool AnswersInline() const { return false; }
  // Told the negotiated version after initialize (HTTP sends it as a header).
  virtual void SetProtocolVersion(const std::string&) {}
  virtual base::Status Close() = 0;
};

struct ClientOptions {
  // Server notifications (tools/list_changed, message, ...). Called on the
  // transport's reading thread (or inside a call over HTTP): keep it short.
  std::function<void(const Json&)> on_notification;
  // Answers the server's elicitation/create requests, on a thread of its own
  // (it may wait for a person); without it the client answers "Method not found".
  std::function<base::Result<ElicitResult>(const base::Context&, const Json& params)> on_elicit;
};

class Client {
 public:
  Client(std::unique_ptr<Transport> transport, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Status Start(const base::Context& ctx);
  // Sends initialize with the caller's version and capabilities, accepts the
  // server's version whatever it is, then notifications/initialized.
  base::Result<InitializeResult> Initialize(const base::Context& ctx, InitializeRequest req);
  bool Initialized() const { return initialized_.load(); }
  // One page; an empty cursor asks for the first.
  base::Result<ListToolsResult> ListTools(const base::Context& ctx, const std::string& cursor = "");
  // Every page, following cursors.
  base::Result<std::vector<Tool>> ListAllTools(const base::Context& ctx);
  base::Result<CallToolResult> CallTool(const base::Context& ctx, const CallToolRequest& req);
  base::Status Ping(const base::Context& ctx);

  // Raw request and notification.
  base::Result<Json> Request(const base::Context& ctx, std::string_view method,
                             std::optional<Json> params);
  base::Status Notify(const base::Context& ctx, std::string_view method,
                      std::optional<Json> params);

  base::Status Close();

 private:
  // One waiting call. Whoever takes it out of pending_ answers it; the
  // caller sleeps on `state` alone, so an answer wakes only its caller and
  // takes no lock the caller holds.
  struct Pending {
    static constexpr uint32_t kWaiting = 0, kDone = 1, kGivenUp = 2;
    std::atomic<uint32_t> state{kWaiting};
    std::optional<Json> message;  // read by the caller once kDone
    std::optional<base::Error> error;
    void Answer(Json m) {
      message.emplace(std::move(m));
      Done();
    }
    void Fail(const base::Error& e) {
      error.emplace(e);
      Done();
    }
    void Done() {
      uint32_t waiting = kWaiting;
      if (state.compare_exchange_strong(waiting, kDone, std::memory_order_acq_rel))
        state.notify_one();
    }
    // The caller's context ended first.
    void GiveUp() {
      uint32_t waiting = kWaiting;
      if (state.compare_exchange_strong(waiting, kGivenUp, std::memory_order_acq_rel))
        state.notify_one();
    }
  };
  void OnMessage(base::Result<Json> msg);
  void OnClose(base::Error err);
  void AnswerServerRequest(Json msg);

  std::unique_ptr<Transport> transport_;
  ClientOptions options_;
  // Orders the transport's Start and Close, which share its reader state.
  std::mutex lifecycle_mu_;
  bool closing_ = false;  // under lifecycle_mu_
  std::mutex mu_;
  std::map<int64_t, std::shared_ptr<Pending>> pending_;
  int64_t next_id_ = 0;
  std::optional<base::Error> closed_;
  bool started_ = false;
  std::atomic<bool> initialized_{false};
  std::vector<std::thread> helpers_;  // answering server requests
};

// A client over newline-delimited JSON-RPC: reads `read_fd` (the server's
// standard output), writes `write_fd` (its standard input). The client owns
// both descriptors and closes them on Close; the server's standard error
// stays the caller's.
std::unique_ptr<Client> NewStdioClient(int read_fd, int write_fd, ClientOptions options = {});

}  // namespace kestrova::lib::mcp

#endif  // KESTROVA_LIB_MCP_CLIENT_H_
