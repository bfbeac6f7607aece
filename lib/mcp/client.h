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
//
// Over stdio a call alone reads its own answer on its own thread, so a
// sequential call wakes no other thread; a call that reads hands the others
// their answers as they come. While other calls are under way, or when no
// call has waited for about 2 ms, a thread of the client's reads instead
// (server requests, notifications and the server's end are seen while idle
// too). Answers read in a burst are woken in a chain: a caller the reader
// woke wakes up to two more, so no one thread makes every wake-up.
#ifndef KESTROVA_LIB_MCP_CLIENT_H_
#define KESTROVA_LIB_MCP_CLIENT_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/seam.h"
#include "lib/mcp/types.h"
#include "lib/mcp/wake_word.h"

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
  // True for transports that start no reading thread of their own (stdio):
  // the client calls ReadNext, from one thread at a time, on a waiting
  // caller's thread or, when none waits, on a thread of the client's.
  virtual bool CallersRead() const { return false; }
  // Waits for the next message and hands it to the message handler (the end
  // of input to the close handler). Returns early, having handed on
  // nothing, once ReadInterrupter's function is called (a call made before
  // the wait ends it at once). False once input has ended or the transport
  // is closed.
  virtual bool ReadNext() { return false; }
  // True when a message is already read in, so ReadNext returns without
  // waiting.
  virtual bool ReadReady() { return false; }
  // Called by the message handler inside ReadNext: true when another
  // message was already read in with the one handed on.
  virtual bool MoreReadIn() const { return false; }
  // A function that cuts a ReadNext short, safe to call from any thread,
  // also after the transport is gone.
  virtual std::function<void()> ReadInterrupter() { return {}; }
  // Told the negotiated version after initialize (HTTP sends it as a header).
  virtual void SetProtocolVersion(const std::string&) {}
  virtual base::Status Close() = 0;
};

struct ClientOptions {
  // Server notifications (tools/list_changed, message, ...). Called on the
  // thread reading at the time (a waiting caller's over stdio, or inside a
  // call over HTTP): keep it short, and call no method of this client.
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
  // takes no lock the caller holds. Over a transport whose callers read,
  // the caller reads itself while no one else does (kLead: the reading is
  // its own), and hands the reading on to another waiting caller, or leaves
  // it to the client's watcher, once its answer is in.
  struct Pending {
    // Bits of `state`; done and given up exclude each other.
    static constexpr uint32_t kDone = 1, kGivenUp = 2, kLead = 4;
    internal::WakeWord state;
    std::atomic<bool> reading{false};  // in the reading loop
    // Cuts the read short when the caller gives up while it reads.
    std::shared_ptr<const std::function<void()>> interrupt;
    std::optional<Json> message;  // read by the caller once kDone
    std::optional<base::Error> error;
    // Its part in passing wake-ups on (Client::PassWakes), under wake_mu_:
    // set before kDone (and undone if the call gave up first); after kDone
    // only moved from kDeferred to kWaker, and back to 0 by PassWakes.
    static constexpr uint8_t kDeferred = 1, kWaker = 2;
    std::atomic<uint8_t> turn{0};
    void Fail(const base::Error& e) {
      error.emplace(e);
      Finish(kDone);
    }
    // The caller's context ended first.
    void GiveUp() {
      if (Finish(kGivenUp) && reading.load() && interrupt) (*interrupt)();
    }
    bool Finish(uint32_t bit, bool wake = true) {
      uint32_t s = state.value.load(std::memory_order_relaxed);
      while (!(s & (kDone | kGivenUp))) {
        if (state.value.compare_exchange_weak(s, s | bit)) {
          if (wake) state.Wake();
          return true;
        }
      }
      return false;
    }
  };
  // Waits for the answer of a call over a transport whose callers read;
  // returns the final state.
  uint32_t WaitReading(Pending& p);
  // Leaves the reading of caller `self`: to the watcher while other calls
  // are under way, else to a waiting caller or vacant.
  void ReleaseReadingLocked(const Pending* self);
  // Leaves the reading to a waiting caller other than `self`, else vacant.
  void HandReadingLocked(const Pending* self);
  // Drops a call that will not wait (any more); the reading it was handed
  // goes on to another.
  void Forget(int64_t id, Pending& p);
  // The client's own reader: reads while reading has been vacant for a
  // while (no call waiting, server messages still arriving).
  void Watch();
  // Called by a caller whose wait is over: if the reader woke it, or left
  // it to be woken, it wakes up to two of the answered callers the reader
  // left to be woken since.
  void PassWakes(Pending& p);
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
  std::atomic<int64_t> next_id_{0};  // changed under mu_
  std::optional<base::Error> closed_;
  bool started_ = false;
  std::atomic<bool> initialized_{false};
  std::vector<std::thread> helpers_;  // answering server requests

  // Reading by callers (transport_->CallersRead()); under mu_ unless said.
  bool callers_read_ = false;  // set before Start, read-only after
  std::shared_ptr<const std::function<void()>> interrupt_read_;
  bool reading_taken_ = false;             // a caller or the watcher reads
  uint64_t reading_changes_ = 0;           // counts takes and releases of the reading
  bool read_ended_ = false;                // ReadNext returned false
  std::atomic<int> active_calls_{0};       // callers inside Request, any thread
  std::atomic<bool> watcher_stop_{false};  // changed under mu_
  bool watcher_parked_ = false;            // waits without a timeout
  bool watcher_handed_ = false;            // the reading is the watcher's to take up
  std::condition_variable watcher_cv_;
  // Answers the reading thread read while callers it woke were still on
  // their way: those callers wake them, two each, so that under many
  // concurrent calls the reading thread, which all answers pass through,
  // spends no system call per answer. Under wake_mu_ (taken after mu_).
  std::mutex wake_mu_;
  std::deque<std::shared_ptr<Pending>> to_wake_;
  int wakers_ = 0;       // callers woken by the reader and not yet through PassWakes
  std::thread watcher_;  // joined by Close
};

// A client over newline-delimited JSON-RPC: reads `read_fd` (the server's
// standard output), writes `write_fd` (its standard input). The client owns
// both descriptors and closes them on Close; the server's standard error
// stays the caller's.
std::unique_ptr<Client> NewStdioClient(int read_fd, int write_fd, ClientOptions options = {});

namespace internal {
// How long reading may stay vacant, no call waiting, before the client's
// own thread reads (2 ms). Tests make it longer than themselves so that
// only callers read; set it before the client starts.
base::Replaceable<std::chrono::nanoseconds>& ReadGraceSeam();
}  // namespace internal

}  // namespace kestrova::lib::mcp

#endif  // KESTROVA_LIB_MCP_CLIENT_H_
