#include "lib/mcp/client.h"

#include <unistd.h>

#include <fmt/format.h>

#include "lib/mcp/fd_io.h"
#include "lib/mcp/wire.h"

namespace kestrova::lib::mcp {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

const Error kErrSessionTerminated("session terminated (404). need to re-initialize");
const Error kErrUnauthorized("unauthorized (401)");
const Error kErrLegacySseServer(
    "server returned 4xx for initialize POST, likely a legacy SSE server");
const Error kErrTransportClosed("transport closed");

Client::Client(std::unique_ptr<Transport> transport, ClientOptions options)
    : transport_(std::move(transport)), options_(std::move(options)) {}

Client::~Client() { (void)Close(); }

Status Client::Start(const Context& ctx) {
  std::lock_guard<std::mutex> lifecycle(lifecycle_mu_);
  if (closing_) return Fail(Error::Wrap(kErrTransportClosed, "client closed"));
  const bool callers_read = transport_->CallersRead();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return Fail(*closed_);
    if (started_) return Fail("mcp client already started");
    started_ = true;
    callers_read_ = callers_read;
    if (callers_read) {
      interrupt_read_ =
          std::make_shared<const std::function<void()>>(transport_->ReadInterrupter());
    }
  }
  RETURN_IF_ERROR(transport_->Start(
      ctx, [this](Result<Json> m) { OnMessage(std::move(m)); },
      [this](Error e) { OnClose(std::move(e)); }));
  if (callers_read) watcher_ = std::thread([this] { Watch(); });
  return base::Ok();
}

namespace internal {
// How long reading may stay vacant (no call waiting) before the watcher
// reads: back-to-back calls each read their own answer, and between them
// nothing reads for at most about twice this.
base::Replaceable<std::chrono::nanoseconds>& ReadGraceSeam() {
  static base::Replaceable<std::chrono::nanoseconds> grace{std::chrono::milliseconds(2)};
  return grace;
}
}  // namespace internal
// After this many looks at a reading held by the same caller, the watcher
// sleeps until the reading is left to it or vacant.
constexpr int kQuietLooks = 25;

void Client::Watch() {
  const std::chrono::nanoseconds grace = internal::ReadGraceSeam().Get();
  std::unique_lock<std::mutex> lock(mu_);
  uint64_t seen = reading_changes_ - 1;  // vacant at first, left to a first call
  int quiet = 0;
  while (!watcher_stop_ && !read_ended_) {
    const bool handed = watcher_handed_;
    if (!handed && reading_taken_) {
      if (reading_changes_ != seen) {
        seen = reading_changes_;
        quiet = 0;
      }
      if (++quiet < kQuietLooks) {
        watcher_cv_.wait_for(lock, grace);
      } else {
        watcher_parked_ = true;
        watcher_cv_.wait(lock);
        watcher_parked_ = false;
        quiet = 0;
      }
      continue;
    }
    if (!handed && reading_changes_ != seen) {
      // Left vacant since the last look: a caller may be about to read.
      seen = reading_changes_;
      watcher_cv_.wait_for(lock, grace);
      continue;
    }
    // Handed the reading by a caller whose answer came while others wait,
    // or vacant for a while: read while calls are made and more than one
    // waits, then leave the reading to the one caller left, if any.
    watcher_handed_ = false;
    if (!handed) {
      reading_taken_ = true;
      ++reading_changes_;
    }
    const int64_t calls = next_id_.load(std::memory_order_relaxed);
    bool more = true;
    // Without mu_ between reads: callers take it for every call.
    lock.unlock();
    while (more && !watcher_stop_.load(std::memory_order_relaxed) &&
           !((handed || next_id_.load(std::memory_order_relaxed) != calls) &&
             active_calls_.load(std::memory_order_relaxed) <= 1)) {
      more = transport_->ReadNext();
    }
    lock.lock();
    if (!more) read_ended_ = true;
    HandReadingLocked(nullptr);
    // Vacant now, but not for a while yet.
    seen = reading_changes_ - 1;
    quiet = 0;
  }
}

void Client::ReleaseReadingLocked(const Pending* self) {
  if (!read_ended_ && active_calls_.load(std::memory_order_relaxed) > 1) {
    // Other calls are under way: the watcher reads for them. It sends
    // nothing, so callers and the server take turns, where a caller that
    // read and sent again could keep a core to itself and the server while
    // callers it answered wait to run.
    ++reading_changes_;
    watcher_handed_ = true;
    watcher_cv_.notify_one();
    return;
  }
  HandReadingLocked(self);
  if (!reading_taken_ && watcher_parked_) watcher_cv_.notify_one();
}

void Client::HandReadingLocked(const Pending* self) {
  ++reading_changes_;
  if (!read_ended_ && !watcher_stop_) {
    for (auto& [id, p] : pending_) {
      uint32_t waiting = 0;
      if (p.get() != self && p->state.value.compare_exchange_strong(waiting, Pending::kLead)) {
        p->state.Wake();
        return;  // still taken, now by p's caller
      }
    }
  }
  reading_taken_ = false;
}

void Client::Forget(int64_t id, Pending& p) {
  std::lock_guard<std::mutex> lock(mu_);
  pending_.erase(id);
  // Handed the reading while it was not looking.
  if (p.state.value.fetch_and(~Pending::kLead) & Pending::kLead) ReleaseReadingLocked(&p);
}

uint32_t Client::WaitReading(Pending& p) {
  for (;;) {
    uint32_t s = p.state.value.load(std::memory_order_acquire);
    if (!(s & Pending::kLead)) {
      if (s & (Pending::kDone | Pending::kGivenUp)) return s;
      bool took = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (!reading_taken_ && !read_ended_) {
          reading_taken_ = took = true;
          ++reading_changes_;
        }
      }
      if (!took) {
        // Woken by the answer, the end of the context, or the reading handed on.
        p.state.Wait(s);
        continue;
      }
    } else {
      p.state.value.fetch_and(~Pending::kLead);
    }
    // This thread reads (handing others their answers) until its own is in.
    p.reading.store(true);
    bool more = true;
    while (!(p.state.value.load() & (Pending::kDone | Pending::kGivenUp))) {
      if (!(more = transport_->ReadNext())) break;
    }
    p.reading.store(false);
    // Answers read in with ours go to their callers now, as a batch, rather
    // than each after a hand-over of the reading.
    while (more && (p.state.value.load() & Pending::kDone) && transport_->ReadReady()) {
      more = transport_->ReadNext();
    }
    std::lock_guard<std::mutex> lock(mu_);
    // The end of input failed every call; a closing transport's calls are
    // failed by Close.
    if (!more) read_ended_ = true;
    ReleaseReadingLocked(&p);
  }
}

void Client::OnMessage(Result<Json> read) {
  if (!read) {
    std::lock_guard<std::mutex> lock(mu_);
    Error err = Error::Wrap(read.error(), "read server message");
    for (auto& [id, p] : pending_) p->Fail(err);
    pending_.clear();
    return;
  }
  Json& msg = *read;
  if (!msg.is_object()) return;
  if (msg.contains("method")) {
    if (msg.contains("id")) {
      AnswerServerRequest(std::move(msg));
    } else if (options_.on_notification && internal::StringMember(msg, "method")) {
      options_.on_notification(msg);
    }
    return;
  }
  auto id = msg.find("id");
  if (id == msg.end() || !id->is_number_integer()) return;
  std::shared_ptr<Pending> pending;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pending_.find(id->get<int64_t>());
    if (it == pending_.end()) return;  // answered after we gave up on it
    pending = std::move(it->second);
    pending_.erase(it);
  }
  // Out of the map, so this thread alone answers it.
  pending->message.emplace(std::move(msg));
  if (!callers_read_) {
    pending->Finish(Pending::kDone);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(wake_mu_);
    // Whether this thread wakes it is settled before it can see its answer.
    // Left to a woken caller only while more answers wait to be read: with
    // none, the reader has the time, and a hop would only add delay.
    const bool defer = wakers_ > 0 && transport_->MoreReadIn();
    pending->turn.store(defer ? Pending::kDeferred : Pending::kWaker, std::memory_order_relaxed);
    if (!pending->Finish(Pending::kDone, /*wake=*/false)) {
      pending->turn.store(0, std::memory_order_relaxed);  // it gave up first
      return;
    }
    if (defer) {
      to_wake_.push_back(std::move(pending));
      return;
    }
    ++wakers_;
  }
  pending->state.Wake();
}

void Client::PassWakes(Pending& p) {
  if (p.turn.load(std::memory_order_acquire) == 0) return;
  std::shared_ptr<Pending> next[2];
  {
    std::lock_guard<std::mutex> lock(wake_mu_);
    const uint8_t turn = p.turn.load(std::memory_order_relaxed);
    // Seen set by a reader that then found the call given up, and undone.
    if (turn == 0) return;
    if (turn == Pending::kDeferred) {
      // Saw its answer before anyone woke it: it need not be.
      for (auto it = to_wake_.begin(); it != to_wake_.end(); ++it) {
        if (it->get() == &p) {
          to_wake_.erase(it);
          break;
        }
      }
      p.turn.store(0, std::memory_order_relaxed);
      return;
    }
    p.turn.store(0, std::memory_order_relaxed);
    --wakers_;
    for (auto& n : next) {
      if (to_wake_.empty()) break;
      n = std::move(to_wake_.front());
      to_wake_.pop_front();
      n->turn.store(Pending::kWaker, std::memory_order_relaxed);
      ++wakers_;
    }
  }
  for (auto& n : next) {
    if (n) n->state.Wake();
  }
}

void Client::OnClose(Error err) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!closed_) closed_ = Error::Wrap(kErrTransportClosed, err.Message());
  for (auto& [id, p] : pending_) p->Fail(*closed_);
  pending_.clear();
}

void Client::AnswerServerRequest(Json msg) {
  Json id = msg["id"];
  if (!id.is_string() && !id.is_number()) id = nullptr;
  auto method_member = internal::StringMember(msg, "method");
  if (!method_member) {
    (void)transport_->Send(
        Context::Background(),
        MakeErrorResponse(id, {.code = kInvalidRequest, .message = "Invalid Request"}));
    return;
  }
  const std::string method(*method_member);
  if (method == "ping") {
    (void)transport_->Send(Context::Background(), MakeResult(id, Json::object()));
    return;
  }
  if (method != "elicitation/create" || !options_.on_elicit) {
    (void)transport_->Send(
        Context::Background(),
        MakeErrorResponse(id, {.code = kMethodNotFound, .message = "Method not found"}));
    return;
  }
  // The answer may wait on a person: never on the reading thread.
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  helpers_.emplace_back([this, msg = std::move(msg), id] {
    const Json* params = internal::Member(msg, "params");
    Result<ElicitResult> r = Fail("elicitation failed");
    try {
      r = options_.on_elicit(Context::Background(), params ? *params : Json::object());
    } catch (const std::exception& e) {
      r = Fail(fmt::format("elicitation failed: {}", e.what()));
    }
    Json answer;
    if (r) {
      Json res = Json{{"action", r->action}};
      if (r->content) res["content"] = *r->content;
      answer = MakeResult(id, std::move(res));
    } else {
      answer = MakeErrorResponse(id, {.code = kInternalError, .message = r.error().Message()});
    }
    (void)transport_->Send(Context::Background(), answer);
  });
}

Result<Json> Client::Request(const Context& ctx, std::string_view method,
                             std::optional<Json> params) {
  if (auto err = ctx.Err()) return Fail(*err);
  active_calls_.fetch_add(1, std::memory_order_relaxed);
  struct Leave {
    std::atomic<int>& n;
    ~Leave() { n.fetch_sub(1, std::memory_order_relaxed); }
  } leave{active_calls_};
  auto pending = std::make_shared<Pending>();
  int64_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return Fail(*closed_);
    if (!started_) return Fail("mcp client not started");
    id = next_id_++;
    pending_[id] = pending;
    if (callers_read_) {
      pending->interrupt = interrupt_read_;
      if (!reading_taken_ && !read_ended_) {
        // Nobody reads: the answer is this caller's to read.
        reading_taken_ = true;
        ++reading_changes_;
        pending->state.value.store(Pending::kLead, std::memory_order_relaxed);
      }
    }
  }
  if (Status st = transport_->Send(ctx, MakeRequest(id, method, std::move(params))); !st) {
    Forget(id, *pending);
    if (ctx.Done()) return Fail(*ctx.Err());
    return Fail(st.error());
  }
  if (transport_->AnswersInline() &&
      pending->state.value.load(std::memory_order_acquire) != Pending::kDone) {
    Forget(id, *pending);
    return Fail(fmt::format("{}: the server sent no response", method));
  }
  // Runs at once on an ended context.
  auto wake = ctx.OnDone([pending] { pending->GiveUp(); });
  uint32_t state;
  if (callers_read_) {
    state = WaitReading(*pending);
    PassWakes(*pending);
  } else {
    while ((state = pending->state.value.load(std::memory_order_acquire)) == 0) {
      pending->state.Wait(0);
    }
  }
  if (!(state & Pending::kDone)) {
    Forget(id, *pending);
    Error err = *ctx.Err();
    if (!transport_->AnswersInline()) {
      (void)transport_->Send(Context::Background(),
                             MakeNotification("notifications/cancelled",
                                              Json{{"requestId", id}, {"reason", err.Message()}}));
    }
    return Fail(err);
  }
  if (pending->error) return Fail(*pending->error);
  Json& msg = *pending->message;
  if (const Json* e = internal::Member(msg, "error"))
    return Fail(ToError(internal::RpcErrorFromJson(*e)));
  auto r = msg.find("result");
  if (r == msg.end()) return Fail(fmt::format("{}: response has neither result nor error", method));
  return std::move(*r);
}

Status Client::Notify(const Context& ctx, std::string_view method, std::optional<Json> params) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return Fail(*closed_);
  }
  return transport_->Send(ctx, MakeNotification(method, std::move(params)));
}

Result<InitializeResult> Client::Initialize(const Context& ctx, InitializeRequest req) {
  ASSIGN_OR_RETURN(Json raw, Request(ctx, "initialize", ToJson(req)));
  ASSIGN_OR_RETURN(InitializeResult result, InitializeResultFromJson(raw));
  transport_->SetProtocolVersion(result.protocol_version);
  RETURN_IF_ERROR(Notify(ctx, "notifications/initialized", std::nullopt),
                  "send notifications/initialized");
  initialized_ = true;
  return result;
}

Result<ListToolsResult> Client::ListTools(const Context& ctx, const std::string& cursor) {
  std::optional<Json> params;
  if (!cursor.empty()) params = Json{{"cursor", cursor}};
  ASSIGN_OR_RETURN(Json raw, Request(ctx, "tools/list", std::move(params)));
  return ListToolsResultFromJson(raw);
}

Result<std::vector<Tool>> Client::ListAllTools(const Context& ctx) {
  std::vector<Tool> all;
  std::string cursor;
  for (int page = 0; page < 1000; ++page) {
    ASSIGN_OR_RETURN(ListToolsResult r, ListTools(ctx, cursor));
    for (Tool& t : r.tools) all.push_back(std::move(t));
    if (r.next_cursor.empty()) return all;
    if (r.next_cursor == cursor) return Fail("tools/list: server repeated its cursor");
    cursor = r.next_cursor;
  }
  return Fail("tools/list: more than 1000 pages");
}

Result<CallToolResult> Client::CallTool(const Context& ctx, const CallToolRequest& req) {
  Json params = Json::object();
  auto& members = static_cast<Json::object_t::Container&>(params.get_ref<Json::object_t&>());
  members.reserve(3);
  members.emplace_back("name", req.name);
  members.emplace_back("arguments", req.arguments.is_object() ? req.arguments : Json::object());
  if (req.meta) members.emplace_back("_meta", *req.meta);
  ASSIGN_OR_RETURN(Json raw, Request(ctx, "tools/call", std::move(params)));
  return CallToolResultFromJson(std::move(raw));
}

Status Client::Ping(const Context& ctx) {
  ASSIGN_OR_RETURN(Json raw, Request(ctx, "ping", std::nullopt));
  (void)raw;
  return base::Ok();
}

Status Client::Close() {
  Status st;
  std::thread watcher;
  {
    std::lock_guard<std::mutex> lifecycle(lifecycle_mu_);
    closing_ = true;
    {
      std::lock_guard<std::mutex> lock(mu_);
      watcher_stop_ = true;
      watcher_cv_.notify_all();
    }
    // Cuts short whoever reads; reading returns false from here on.
    st = transport_->Close();
    watcher.swap(watcher_);
  }
  if (watcher.joinable()) watcher.join();
  OnClose(Error("client closed"));
  // Taken only once closed: a server request read while the transport was
  // closing may have started a helper, and none starts after OnClose.
  std::vector<std::thread> helpers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    helpers.swap(helpers_);
  }
  for (auto& t : helpers) t.join();
  return st;
}

// ---- stdio ----

namespace {

// Starts no thread: the client reads through ReadNext on its callers'
// threads (or its watcher's), so a call's answer is read by its own caller
// whenever no other call is waiting.
class StdioTransport final : public Transport {
 public:
  StdioTransport(int read_fd, int write_fd)
      : read_fd_(read_fd),
        write_fd_(write_fd),
        reader_(std::make_shared<internal::LineReader>(read_fd, internal::kMaxMessageBytes)) {}
  ~StdioTransport() override { (void)Close(); }

  Status Start(const Context&, MessageHandler on_message, CloseHandler on_close) override {
    internal::IgnoreSigpipe();
    on_message_ = std::move(on_message);
    on_close_ = std::move(on_close);
    return base::Ok();
  }

  bool CallersRead() const override { return true; }

  std::function<void()> ReadInterrupter() override {
    return [reader = reader_] { reader->Interrupt(); };
  }

  bool ReadNext() override {
    std::lock_guard<std::mutex> lock(read_mu_);
    if (ended_ || closing_.load()) return false;
    auto line = reader_->Next();
    if (!line && line.error().Is(internal::kErrInterrupted)) {
      reader_->ClearInterrupt();
      return !closing_.load();
    }
    if (!line && line.error().Is(internal::kErrLineTooLong)) {
      on_message_(Fail(
          fmt::format("server sent a message longer than {} bytes", internal::kMaxMessageBytes)));
      return true;
    }
    if (!line || !*line) {
      ended_ = true;
      on_close_(line ? Error("server closed its output") : line.error());
      return false;
    }
    if ((*line)->empty()) return true;
    auto msg = ParseJson(**line);
    more_read_in_ = reader_->HasLine();
    if (msg) on_message_(std::move(*msg));
    return true;
  }

  bool MoreReadIn() const override { return more_read_in_; }

  bool ReadReady() override {
    std::lock_guard<std::mutex> lock(read_mu_);
    return !ended_ && !closing_.load() && reader_->HasLine();
  }

  // A sender that finds another thread writing leaves its message queued
  // for that thread to write next, rather than sleeping on the descriptor
  // and being woken in turn: under many concurrent calls, their requests go
  // out in a few writes instead of one write and one wake-up each.
  Status Send(const Context&, const Json& msg) override {
    {
      std::lock_guard<std::mutex> lock(queue_mu_);
      if (write_closed_) return Fail(kErrTransportClosed);
      buffers_[queued_].Append(msg);
      ++queued_count_;
      if (writing_) return base::Ok();
      writing_ = true;
    }
    return WriteQueued();
  }

  Status Close() override {
    {
      std::unique_lock<std::mutex> lock(queue_mu_);
      write_closed_ = true;
      // The descriptor stays open until the thread writing is done with it.
      written_cv_.wait(lock, [&] { return !writing_; });
      if (write_fd_ >= 0) {
        close(write_fd_);
        write_fd_ = -1;
      }
    }
    closing_.store(true);
    reader_->Interrupt();
    // Waits out a ReadNext in progress; none reads after this.
    std::lock_guard<std::mutex> lock(read_mu_);
    if (read_fd_ >= 0) {
      close(read_fd_);
      read_fd_ = -1;
    }
    return base::Ok();
  }

 private:
  // Writes what is queued until nothing is, starting with the caller's own
  // message; the one thread that set writing_ runs it. Its own failure is
  // returned; a failed write that held other senders' messages closes the
  // session, failing their calls, which would otherwise wait for answers
  // to requests never sent.
  Status WriteQueued() {
    std::unique_lock<std::mutex> lock(queue_mu_);
    Status own = base::Ok();
    for (bool first = true;; first = false) {
      if (queued_count_ == 0) {
        writing_ = false;
        written_cv_.notify_all();
        return own;
      }
      internal::LineWriter& out = buffers_[queued_];
      const bool others = !first || queued_count_ > 1;
      queued_ ^= 1;
      queued_count_ = 0;
      lock.unlock();
      Status st = internal::WriteAll(write_fd_, out.Text());
      out.clear();
      if (!st) {
        Error err = Error::Wrap(kErrTransportClosed, "write to server: " + st.error().Message());
        if (first) own = Fail(err);
        if (others) on_close_(err);
      }
      lock.lock();
    }
  }

  int read_fd_;   // under read_mu_
  int write_fd_;  // used by the thread writing, closed once none does
  std::mutex queue_mu_;
  std::condition_variable written_cv_;  // writing_ cleared
  // Two buffers: messages queue in one while the other is written.
  internal::LineWriter buffers_[2];
  int queued_ = 0;             // the queueing buffer; under queue_mu_
  int queued_count_ = 0;       // messages in it; under queue_mu_
  bool writing_ = false;       // a thread writes; under queue_mu_
  bool write_closed_ = false;  // under queue_mu_
  MessageHandler on_message_;
  CloseHandler on_close_;
  std::mutex read_mu_;  // held by ReadNext
  // Shared with the interrupter, which may run after the transport is gone.
  std::shared_ptr<internal::LineReader> reader_;
  bool ended_ = false;         // under read_mu_
  bool more_read_in_ = false;  // under read_mu_
  std::atomic<bool> closing_{false};
};

}  // namespace

std::unique_ptr<Client> NewStdioClient(int read_fd, int write_fd, ClientOptions options) {
  return std::make_unique<Client>(std::make_unique<StdioTransport>(read_fd, write_fd),
                                  std::move(options));
}

}  // namespace kestrova::lib::mcp
