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
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return Fail(*closed_);
    if (started_) return Fail("mcp client already started");
    started_ = true;
  }
  return transport_->Start(
      ctx, [this](Result<Json> m) { OnMessage(std::move(m)); },
      [this](Error e) { OnClose(std::move(e)); });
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
  pending->Answer(std::move(msg));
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
  auto pending = std::make_shared<Pending>();
  int64_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return Fail(*closed_);
    if (!started_) return Fail("mcp client not started");
    id = next_id_++;
    pending_[id] = pending;
  }
  auto forget = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.erase(id);
  };
  if (Status st = transport_->Send(ctx, MakeRequest(id, method, std::move(params))); !st) {
    forget();
    if (ctx.Done()) return Fail(*ctx.Err());
    return Fail(st.error());
  }
  if (transport_->AnswersInline() &&
      pending->state.load(std::memory_order_acquire) != Pending::kDone) {
    forget();
    return Fail(fmt::format("{}: the server sent no response", method));
  }
  // Runs at once on an ended context.
  auto wake = ctx.OnDone([pending] { pending->GiveUp(); });
  uint32_t state;
  while ((state = pending->state.load(std::memory_order_acquire)) == Pending::kWaiting) {
    pending->state.wait(Pending::kWaiting, std::memory_order_acquire);
  }
  if (state != Pending::kDone) {
    forget();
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
  {
    std::lock_guard<std::mutex> lifecycle(lifecycle_mu_);
    closing_ = true;
    st = transport_->Close();
  }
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

class StdioTransport final : public Transport {
 public:
  StdioTransport(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}
  ~StdioTransport() override { (void)Close(); }

  Status Start(const Context&, MessageHandler on_message, CloseHandler on_close) override {
    internal::IgnoreSigpipe();
    reader_ = std::make_unique<internal::LineReader>(read_fd_, internal::kMaxMessageBytes);
    thread_ =
        std::thread([this, on_message = std::move(on_message), on_close = std::move(on_close)] {
          for (;;) {
            auto line = reader_->Next();
            if (!line && line.error().Is(internal::kErrLineTooLong)) {
              on_message(Fail(fmt::format("server sent a message longer than {} bytes",
                                          internal::kMaxMessageBytes)));
              continue;
            }
            if (!line) {
              on_close(line.error());
              return;
            }
            if (!*line) {
              on_close(Error("server closed its output"));
              return;
            }
            if ((*line)->empty()) continue;
            auto msg = ParseJson(**line);
            if (msg) on_message(std::move(*msg));
          }
        });
    return base::Ok();
  }

  Status Send(const Context&, const Json& msg) override {
    std::lock_guard<std::mutex> lock(write_mu_);
    if (write_fd_ < 0) return Fail(kErrTransportClosed);
    out_.clear();
    out_.Append(msg);
    Status st = internal::WriteAll(write_fd_, out_.Text());
    if (!st) {
      return Fail(Error::Wrap(kErrTransportClosed, "write to server: " + st.error().Message()));
    }
    return st;
  }

  Status Close() override {
    {
      std::lock_guard<std::mutex> lock(write_mu_);
      if (write_fd_ >= 0) {
        close(write_fd_);
        write_fd_ = -1;
      }
    }
    if (reader_) reader_->Interrupt();
    if (thread_.joinable()) thread_.join();
    reader_.reset();
    if (read_fd_ >= 0) {
      close(read_fd_);
      read_fd_ = -1;
    }
    return base::Ok();
  }

 private:
  int read_fd_;
  int write_fd_;
  std::mutex write_mu_;
  internal::LineWriter out_;  // under write_mu_
  std::unique_ptr<internal::LineReader> reader_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Client> NewStdioClient(int read_fd, int write_fd, ClientOptions options) {
  return std::make_unique<Client>(std::make_unique<StdioTransport>(read_fd, write_fd),
                                  std::move(options));
}

}  // namespace kestrova::lib::mcp
