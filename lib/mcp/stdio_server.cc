#include "lib/mcp/stdio_server.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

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
  Json id;
  std::string key;  // the request id as JSON text
  Context ctx = Context::Background();
  base::CancelFunc cancel;
  bool cancelled_by_client = false;
};

// How long a request may run on the reading thread before an idle thread
// takes over reading. Short handlers finish well within it and cost no
// hand-off; a slow one holds up reading for at most about twice this.
constexpr auto kInlineGrace = std::chrono::milliseconds(1);
// After this long without a request run inline, the idle thread that
// watches for slow ones sleeps until the next one wakes it. Short, since
// each of its checks is a wake-up: calls that come seconds apart, as an
// agent's do, would otherwise pay for dozens of them each.
constexpr auto kWatchIdle = std::chrono::milliseconds(2);
// A request that arrives while another runs marks the caller as concurrent
// for this long, and no request runs inline meanwhile: with callers that
// overlap, each inline run leaves the requests behind it unread until it
// returns, and they then run, finish and are answered together, so the
// next one finds nothing running and goes inline again. A single caller,
// whose requests never overlap, keeps the inline run.
constexpr auto kOverlapMemory = std::chrono::milliseconds(100);

// Threads take turns at reading. The reading thread runs a request itself
// when no other runs or is queued and none overlapped lately, and resumes reading
// when it returns; meanwhile one idle thread checks every kInlineGrace
// whether reading is still left vacant by the same request and, if so,
// takes it over. So a short call costs no wake-up of another thread, and a
// slow one never keeps the reader away for long. At most `workers`
// requests run at once (inline ones included); more wait in the queue.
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
    cancel_ = cancel;
    parent_ = parent;
    session_ = std::make_shared<ServerSession>([this](const Json& m) { return Write(m); });
    server_.AttachSession(session_);
    // Shared with the wake-up, which may still run on the cancelling thread
    // after serving has ended.
    reader_ = std::make_shared<internal::LineReader>(in_fd_, internal::kMaxMessageBytes);
    auto wake = parent.OnDone([reader = reader_] { reader->Interrupt(); });
    // One thread beside this one to start with, so a slow first request
    // hands reading over; the rest are started as calls overlap.
    {
      std::lock_guard<std::mutex> lock(mu_);
      SpawnLocked();
    }
    Loop();
    // Threads are started only while the input lasts, and this thread's
    // Loop returns only after it ended: none is added after this point.
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    server_.DetachSession(session_);
    cancel();
    return outcome_;
  }

 private:
  // Writes `m` after any answers held back. With `hold`, the reading
  // thread keeps its answer back while more requests are already read in,
  // so a burst of requests is answered with one write; whatever writes
  // next, or the reader before it waits, sends them.
  Status Write(const Json& m, bool hold = false) {
    std::lock_guard<std::mutex> lock(write_mu_);
    out_.Append(m);
    if (hold) {
      held_.store(true, std::memory_order_relaxed);
      return base::Ok();
    }
    return FlushLocked();
  }

  void Flush() {
    if (!held_.load(std::memory_order_relaxed)) return;  // nothing held back
    std::lock_guard<std::mutex> lock(write_mu_);
    (void)FlushLocked();
  }

  Status FlushLocked() {
    held_.store(false, std::memory_order_relaxed);
    if (out_.Text().empty()) return base::Ok();
    Status st = internal::WriteAll(out_fd_, out_.Text());
    out_.clear();
    if (!st) opts_.error_log(fmt::format("mcp: write response: {}", st.error().Message()));
    return st;
  }

  // Starts one more pool thread unless there are already one more than
  // workers (one can read while every worker's place is taken).
  void SpawnLocked() {
    if (static_cast<int>(threads_.size()) >= opts_.workers) return;
    threads_.emplace_back([this] { Loop(); });
  }

  // A pool thread: runs queued work, reads when reading is vacant, and
  // otherwise waits (one of the waiting threads watching for slow inline
  // requests). Returns once the input has ended and the queue is empty.
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    uint64_t seen_vacancy = 0;
    bool watcher = false;
    for (;;) {
      if (!queue_.empty() && running_ < opts_.workers) {
        // A watcher that takes work watches no longer, so the next
        // request finds no one watching and wakes or starts another.
        if (watcher) watching_ = watcher = false;
        std::shared_ptr<Work> work = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        lock.unlock();
        RunWork(*work);
        lock.lock();
        --running_;
        continue;
      }
      if (input_done_) {
        if (queue_.empty()) {
          cv_.notify_all();  // the others may be waiting for the queue to empty
          return;
        }
      } else if (!reading_) {
        // Vacant at the start, or left by a request run inline: taken at
        // once in the first case, after a grace period in the second.
        if (!inline_vacancy_ || seen_vacancy == vacancy_seq_) {
          if (watcher) watching_ = watcher = false;
          reading_ = true;
          inline_vacancy_ = false;
          lock.unlock();
          Flush();  // answers the last reader held back
          ReadLoop();
          lock.lock();
          continue;
        }
        seen_vacancy = vacancy_seq_;
      }
      if (!watching_ && !input_done_) watching_ = watcher = true;
      if (watcher && !input_done_ &&
          (inline_vacancy_ || std::chrono::steady_clock::now() - last_inline_ < kWatchIdle)) {
        cv_.wait_for(lock, kInlineGrace);
        continue;
      }
      if (watcher) watching_ = watcher = false;
      ++idle_;
      cv_.wait(lock);
      --idle_;
    }
  }

  // Reads until the input ends or this thread runs a request inline and
  // finds, on return, that another thread has taken over reading.
  void ReadLoop() {
    for (;;) {
      if (!reader_->HasLine()) Flush();  // before waiting for more
      auto line = reader_->Next();
      if (!line && line.error().Is(internal::kErrLineTooLong)) {
        opts_.error_log(
            fmt::format("mcp: refused a message over {} bytes", internal::kMaxMessageBytes));
        (void)Write(MakeErrorResponse(
            nullptr, {.code = kInvalidRequest,
                      .message = fmt::format("Invalid Request: message longer than {} bytes",
                                             internal::kMaxMessageBytes)}));
        continue;
      }
      if (!line || !*line) {
        Status outcome = base::Ok();  // end of input
        if (!line) {
          outcome = parent_.Done()
                        ? std::unexpected(*parent_.Err())
                        : std::unexpected(base::Error::Wrap(line.error(), "read request"));
        }
        return Finish(std::move(outcome));
      }
      if ((*line)->empty()) continue;
      std::shared_ptr<Work> work = OnLine(**line);
      if (!work) continue;
      // Asked while this thread still owns the reader.
      const bool more = reader_->HasLine();
      std::unique_lock<std::mutex> lock(mu_);
      inflight_[work->key] = work;
      // Inline only when nothing else runs: a request run inline keeps the
      // next ones unread until it returns or the watcher takes over, which
      // would serialise concurrent callers whose requests each take less
      // than the grace period. A burst read at once (a script's initialize
      // and first requests) still runs one after another while each is
      // quick.
      const auto now = std::chrono::steady_clock::now();
      if (!queue_.empty() || running_ > 0) last_overlap_ = now;
      if (queue_.empty() && running_ == 0 && now - last_overlap_ >= kOverlapMemory) {
        ++running_;
        reading_ = false;
        inline_vacancy_ = true;
        ++vacancy_seq_;
        last_inline_ = now;
        if (!watching_) {
          // Someone must be free to take over reading if this one is slow.
          if (static_cast<int>(threads_.size()) + 1 - running_ > 0) {
            cv_.notify_one();
          } else {
            SpawnLocked();
          }
        }
        lock.unlock();
        std::optional<Json> response = Handle(*work);
        lock.lock();
        const bool cancelled = work->cancelled_by_client;
        inflight_.erase(work->key);
        --running_;
        const bool resume = !reading_ && !input_done_;
        if (resume) {
          reading_ = true;
          inline_vacancy_ = false;
        }
        lock.unlock();
        work->cancel();
        if (response && !cancelled) (void)Write(*response, /*hold=*/more && resume);
        if (resume) continue;
        Flush();  // another thread reads now and may be waiting already
        return;
      }
      if (static_cast<int>(queue_.size()) < opts_.queue_size) {
        queue_.push_back(work);
        if (running_ < opts_.workers) {
          cv_.notify_one();
          // Threads neither running a request nor reading take the queue;
          // one more when the queue is longer than they are many.
          const int free = static_cast<int>(threads_.size()) + 1 - running_ - 1;
          if (static_cast<int>(queue_.size()) > free) SpawnLocked();
        }
        continue;
      }
      inflight_.erase(work->key);
      lock.unlock();
      work->cancel();
      (void)Write(MakeErrorResponse(
          work->id, {.code = kInternalError,
                     .message = fmt::format("server busy: request queue is full ({} requests)",
                                            opts_.queue_size)}));
    }
  }

  void Finish(Status outcome) {
    Flush();
    // No answers can arrive any more: fail the server's own waiting requests.
    session_->Close();
    if (!outcome || opts_.cancel_at_end_of_input) cancel_();
    std::lock_guard<std::mutex> lock(mu_);
    outcome_ = std::move(outcome);
    input_done_ = true;
    reading_ = false;
    if (!outcome_) {
      for (auto& w : queue_) inflight_.erase(w->key);
      queue_.clear();
    }
    cv_.notify_all();
  }

  // Handles what the reader must handle itself (answers to the server's
  // requests, notifications, malformed lines); returns a request to run.
  std::shared_ptr<Work> OnLine(std::string_view line) {
    auto parsed = ParseJson(line);
    if (!parsed) {
      (void)Write(MakeErrorResponse(nullptr, {.code = kParseError, .message = "Parse error"}));
      return nullptr;
    }
    Json& msg = *parsed;
    const Json* id = internal::Member(msg, "id");
    auto invalid = [&] {
      (void)Write(MakeErrorResponse(id && IsValidId(*id) ? *id : Json(nullptr),
                                    {.code = kInvalidRequest, .message = "Invalid Request"}));
      return nullptr;
    };
    if (internal::StringMember(msg, "jsonrpc") != "2.0") return invalid();
    const Json* method = internal::Member(msg, "method");
    if (!method) {
      if (id && (msg.contains("result") || msg.contains("error"))) {
        if (!session_->DeliverResponse(msg)) {
          opts_.error_log(fmt::format("mcp: response to unknown request {}", id->dump()));
        }
        return nullptr;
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
      return nullptr;
    }
    auto work = std::make_shared<Work>();
    work->key = id->dump();
    work->id = *id;
    auto [wctx, wcancel] = base::WithCancel(serve_ctx_);
    work->ctx = std::move(wctx);
    work->cancel = std::move(wcancel);
    work->msg = std::move(msg);
    return work;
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

  std::optional<Json> Handle(Work& work) {
    if (work.ctx.Done()) return std::nullopt;
    return server_.Handle(work.ctx, session_, std::move(work.msg));
  }

  void RunWork(Work& work) {
    std::optional<Json> response = Handle(work);
    bool cancelled;
    {
      std::lock_guard<std::mutex> lock(mu_);
      cancelled = work.cancelled_by_client;
      inflight_.erase(work.key);
    }
    work.cancel();
    if (response && !cancelled) (void)Write(*response);
  }

  Server& server_;
  int in_fd_;
  int out_fd_;
  StdioServerOptions opts_;
  Context parent_ = Context::Background();
  Context serve_ctx_ = Context::Background();
  base::CancelFunc cancel_;
  std::shared_ptr<ServerSession> session_;
  std::shared_ptr<internal::LineReader> reader_;  // used by the reading thread only

  std::mutex write_mu_;
  internal::LineWriter out_;  // under write_mu_
  // Set with answers held back in out_. Set and cleared under write_mu_;
  // read without it only by threads that held answers back themselves or
  // took over reading from one that did (ordered by mu_).
  std::atomic<bool> held_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Work>> queue_;
  std::map<std::string, std::shared_ptr<Work>> inflight_;
  std::vector<std::thread> threads_;  // the pool besides Run's own thread
  int running_ = 0;                   // requests being handled, inline ones included
  int idle_ = 0;                      // threads waiting without a timeout
  bool reading_ = false;              // a thread owns the reader
  bool inline_vacancy_ = false;       // reading is vacant because of an inline request
  uint64_t vacancy_seq_ = 0;          // counts inline vacancies
  bool watching_ = false;             // an idle thread checks for slow inline requests
  std::chrono::steady_clock::time_point last_inline_;
  std::chrono::steady_clock::time_point last_overlap_;  // see kOverlapMemory
  bool input_done_ = false;
  Status outcome_ = base::Ok();
};

}  // namespace

Status ServeStdio(const Context& ctx, Server& server, int in_fd, int out_fd,
                  StdioServerOptions options) {
  StdioLoop loop(server, in_fd, out_fd, std::move(options));
  return loop.Run(ctx);
}

}  // namespace kestrova::lib::mcp
