#include "lib/mcp/stdio_server.h"

#include <time.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "lib/mcp/fd_io.h"
#include "lib/mcp/wire.h"

namespace kestrova::lib::mcp {

using base::Context;
using base::Status;

namespace {

void DefaultErrorLog(const std::string& line) {
  char stamp[32];
  time_t now = time(nullptr);
  tm local;
  localtime_r(&now, &local);
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s %s\n", stamp, line.c_str());
}

// JSON-RPC ids are texts or numbers; null only where a request had none.
bool IsValidId(const Json& id) { return id.is_string() || id.is_number() || id.is_null(); }

struct Work {
  Json msg;
  std::string key;  // the request id as JSON text
  Context ctx = Context::Background();
  base::CancelFunc cancel;
  bool cancelled_by_client = false;
};

class StdioLoop {
 public:
  StdioLoop(Server& server, int in_fd, int out_fd, StdioServerOptions opts)
      : server_(server), in_fd_(in_fd), out_fd_(out_fd), opts_(std::move(opts)) {
    if (!opts_.error_log) opts_.error_log = DefaultErrorLog;
    if (opts_.workers < 1) opts_.workers = 1;
    if (opts_.queue_size < 1) opts_.queue_size = 1;
  }

  Status Run(const Context& parent) {
    internal::IgnoreSigpipe();
    auto [ctx, cancel] = base::WithCancel(parent);
    serve_ctx_ = ctx;
    session_ = std::make_shared<ServerSession>([this](const Json& m) { return Write(m); });
    server_.AttachSession(session_);
    // Shared with the wake-up, which may still run on the cancelling thread
    // after serving has ended.
    auto reader = std::make_shared<internal::LineReader>(in_fd_, internal::kMaxMessageBytes);
    auto wake = parent.OnDone([reader] { reader->Interrupt(); });
    std::vector<std::thread> workers;
    for (int i = 0; i < opts_.workers; ++i) workers.emplace_back([this] { WorkerLoop(); });

    Status outcome = base::Ok();
    for (;;) {
      auto line = reader->Next();
      if (!line && line.error().Is(internal::kErrLineTooLong)) {
        opts_.error_log(fmt::format("mcp: refused a message over {} bytes", internal::kMaxMessageBytes));
        (void)Write(MakeErrorResponse(
            nullptr, {.code = kInvalidRequest,
                      .message = fmt::format("Invalid Request: message longer than {} bytes",
                                             internal::kMaxMessageBytes)}));
        continue;
      }
      if (!line) {
        if (parent.Done()) {
          outcome = std::unexpected(*parent.Err());
        } else {
          outcome = std::unexpected(base::Error::Wrap(line.error(), "read request"));
        }
        break;
      }
      if (!*line) break;  // end of input
      if ((*line)->empty()) continue;
      OnLine(**line);
    }
    // No answers can arrive any more: fail the server's own waiting requests.
    session_->Close();
    if (!outcome) cancel();
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
      if (!outcome) {
        for (auto& w : queue_) inflight_.erase(w->key);
        queue_.clear();
      }
    }
    cv_.notify_all();
    for (auto& t : workers) t.join();
    server_.DetachSession(session_);
    cancel();
    return outcome;
  }

 private:
  Status Write(const Json& m) {
    std::string text = m.dump(-1, ' ', false, Json::error_handler_t::replace);
    text.push_back('\n');
    std::lock_guard<std::mutex> lock(write_mu_);
    Status st = internal::WriteAll(out_fd_, text);
    if (!st) opts_.error_log(fmt::format("mcp: write response: {}", st.error().Message()));
    return st;
  }

  void OnLine(std::string_view line) {
    auto parsed = ParseJson(line);
    if (!parsed) {
      (void)Write(MakeErrorResponse(nullptr, {.code = kParseError, .message = "Parse error"}));
      return;
    }
    Json& msg = *parsed;
    const Json* id = internal::Member(msg, "id");
    auto invalid = [&] {
      (void)Write(MakeErrorResponse(id && IsValidId(*id) ? *id : Json(nullptr),
                                    {.code = kInvalidRequest, .message = "Invalid Request"}));
    };
    if (internal::StringMember(msg, "jsonrpc") != "2.0") return invalid();
    const Json* method = internal::Member(msg, "method");
    if (!method) {
      if (id && (msg.contains("result") || msg.contains("error"))) {
        if (!session_->DeliverResponse(msg)) {
          opts_.error_log(fmt::format("mcp: response to unknown request {}", id->dump()));
        }
        return;
      }
      return invalid();
    }
    if (!method->is_string()) return invalid();
    if (!id) {
      if (*method == "notifications/cancelled") {
        if (const Json* params = internal::Member(msg, "params")) OnCancelled(*params);
      } else {
        (void)server_.Handle(serve_ctx_, session_, std::move(msg));
      }
      return;
    }
    auto work = std::make_shared<Work>();
    work->key = msg["id"].dump();
    auto [wctx, wcancel] = base::WithCancel(serve_ctx_);
    work->ctx = wctx;
    work->cancel = wcancel;
    work->msg = std::move(msg);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (static_cast<int>(queue_.size()) < opts_.queue_size) {
        inflight_[work->key] = work;
        queue_.push_back(work);
        cv_.notify_one();
        return;
      }
    }
    work->cancel();
    (void)Write(MakeErrorResponse(
        work->msg["id"],
        {.code = kInternalError,
         .message = fmt::format("server busy: request queue is full ({} requests)",
                                opts_.queue_size)}));
  }

  void OnCancelled(const Json& params) {
    const Json* request = internal::Member(params, "requestId");
    if (!request) return;
    std::string key = request->dump();
    std::shared_ptr<Work> work;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = inflight_.find(key);
      if (it == inflight_.end()) return;
      work = it->second;
      work->cancelled_by_client = true;
    }
    work->cancel();
  }

  void WorkerLoop() {
    for (;;) {
      std::shared_ptr<Work> work;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) return;
        work = queue_.front();
        queue_.pop_front();
      }
      std::optional<Json> response;
      if (!work->ctx.Done()) response = server_.Handle(work->ctx, session_, std::move(work->msg));
      bool cancelled;
      {
        std::lock_guard<std::mutex> lock(mu_);
        cancelled = work->cancelled_by_client;
        inflight_.erase(work->key);
      }
      work->cancel();
      if (response && !cancelled) (void)Write(*response);
    }
  }

  Server& server_;
  int in_fd_;
  int out_fd_;
  StdioServerOptions opts_;
  Context serve_ctx_ = Context::Background();
  std::shared_ptr<ServerSession> session_;
  std::mutex write_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Work>> queue_;
  std::map<std::string, std::shared_ptr<Work>> inflight_;
  bool closing_ = false;
};

}  // namespace

Status ServeStdio(const Context& ctx, Server& server, int in_fd, int out_fd,
                  StdioServerOptions options) {
  StdioLoop loop(server, in_fd, out_fd, std::move(options));
  return loop.Run(ctx);
}

}  // namespace kestrova::lib::mcp
