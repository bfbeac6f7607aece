/*
 * Keeps one client's session state and the server's tables, and turns each incoming JSON-RPC
 * message into at most one answer. Handle picks the method, runs the registered handler and maps a
 * failure or exception to an error answer. A running handler may ask the client something through
 * its session: Request parks the calling thread until DeliverResponse, Close or the context wakes
 * it. The tables sit under the server's shared mutex and session state under the session's own
 * mutex; handlers, filters, hooks and writes run with neither held. AttachSession must come before
 * a session can receive change notices or elicit.
 */
#include "lib/mcp/server.h"

#include <algorithm>

#include <fmt/format.h>

#include "lib/mcp/wire.h"

namespace kestrova::lib::mcp {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

const Error kErrElicitationUnsupported("client does not support URL elicitation");
const Error kErrSessionClosed("session closed");

namespace {

// Takes the code from an RpcError found by `As`, and uses `default_code` for an error that holds
// none. The message comes from the whole error, so context wrapped around the cause reaches the
// client too.
RpcError ErrorToRpc(const Error& err, int default_code = kInternalError) {
  if (const RpcError* rpc = err.As<RpcError>()) {
    // Keep the code of a well-formed protocol error, the full text otherwise.
    RpcError e = *rpc;
    e.message = err.Message();
    return e;
  }
  return RpcError{.code = default_code, .message = err.Message()};
}

// JSON-RPC ids are texts or numbers (null only in answers that have none).
bool IsValidId(const Json& id) { return id.is_string() || id.is_number() || id.is_null(); }

// Returns only the error side, so one helper serves any function here whose Result can be built
// from it.
std::unexpected<Error> InvalidParams(std::string text) {
  return std::unexpected<Error>(
      ToError(RpcError{.code = kInvalidParams, .message = std::move(text)}));
}

}  // namespace

// ---- ServerSession ----

ServerSession::ServerSession(WriteFunc write) : write_(std::move(write)) {}

// Close drops whatever is still registered. It does not wait for threads inside Request, so a
// caller of Request must keep the session alive for the whole call.
ServerSession::~ServerSession() { Close(); }

// Returns a copy, because a later initialize may overwrite the stored request once the lock is
// released.
InitializeRequest ServerSession::ClientInitialize() const {
  std::lock_guard<std::mutex> lock(mu_);
  return client_init_;
}

// Needs an object at both levels: {"elicitation":{"url":{}}} passes, while
// {"elicitation":{"form":{}}} or a url of true does not. Before initialize the stored request is
// empty and the answer is false.
bool ServerSession::ClientSupportsUrlElicitation() const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = client_init_.capabilities.find("elicitation");
  if (it == client_init_.capabilities.end() || !it->is_object()) return false;
  auto url = it->find("url");
  return url != it->end() && url->is_object();
}

std::string ServerSession::LogLevel() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_level_;
}

// Looks at neither closed_ nor mu_, so after Close the outcome is whatever the write function
// reports.
Status ServerSession::Notify(std::string_view method, std::optional<Json> params) {
  return write_(MakeNotification(method, std::move(params)));
}

// Registers a Pending under a fresh id, writes the request, then sleeps on cv_ until that entry is
// done or the context ends. The entry is shared with the map, so it outlives its removal by
// DeliverResponse or Close. Ids count up from 0 per session and are unrelated to the ids the
// client picks for its own requests.
Result<Json> ServerSession::Request(const Context& ctx, std::string_view method,
                                    std::optional<Json> params, std::chrono::milliseconds timeout) {
  auto [rctx, cancel] = base::WithTimeout(ctx, timeout);
  auto pending = std::make_shared<Pending>();
  int64_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return Fail(kErrSessionClosed);
    id = next_id_++;
    // The entry must be in the map before the write: the answer can be delivered on another thread
    // before write_ returns, and DeliverResponse would find no one waiting for it.
    pending_[id] = pending;
  }
  auto erase = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.erase(id);
  };
  if (Status st = write_(MakeRequest(id, method, std::move(params))); !st) {
    erase();
    cancel();
    return Fail(Error::Wrap(st.error(), fmt::format("send {}", method)));
  }
  // The callback takes mu_ before notifying. Without that, the context could end between the
  // wait's check of its condition and its going to sleep, and the wake-up would be lost.
  auto wake = rctx.OnDone([this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return pending->done || rctx.Done(); });
  // Tests `done` and not the context, so an answer that arrives together with the deadline still
  // counts.
  if (!pending->done) {
    // From here a late answer finds no entry, and DeliverResponse returns false for it.
    pending_.erase(id);
    // The lock goes before cancel(), which can run the wake callback on this thread; that callback
    // locks mu_ as well. The cause is read before cancel() so that it is the one that ended the
    // wait.
    lock.unlock();
    Error err = *rctx.Err();
    cancel();
    (void)write_(MakeNotification("notifications/cancelled",
                                  Json{{"requestId", id}, {"reason", err.Message()}}));
    return Fail(Error::Wrap(err, fmt::format("{} request", method)));
  }
  lock.unlock();
  cancel();
  // Done without a message is the mark Close leaves.
  if (!pending->message) return Fail(kErrSessionClosed);
  Json& msg = *pending->message;
  if (const Json* e = internal::Member(msg, "error"))
    return Fail(ToError(internal::RpcErrorFromJson(*e)));
  // An answer with neither error nor result counts as an empty result.
  auto it = msg.find("result");
  if (it == msg.end()) return Json::object();
  return std::move(*it);
}

Result<ElicitResult> ServerSession::ElicitUrl(const Context& ctx, const ElicitUrlRequest& req,
                                              std::chrono::milliseconds timeout) {
  {
    // The lock is confined to this block because ClientSupportsUrlElicitation takes the same
    // mutex, which is not recursive.
    std::lock_guard<std::mutex> lock(mu_);
    if (!elicitation_allowed_) return Fail(kErrElicitationUnsupported);
  }
  if (!ClientSupportsUrlElicitation()) return Fail(kErrElicitationUnsupported);
  Json params = Json::object();
  params["mode"] = "url";
  params["message"] = req.message;
  params["elicitationId"] = req.elicitation_id;
  params["url"] = req.url;
  ASSIGN_OR_RETURN(Json result, Request(ctx, "elicitation/create", std::move(params), timeout));
  ElicitResult out;
  auto action = internal::StringMember(result, "action");
  if (!action) return Fail("elicitation/create: answer has no action");
  out.action = *action;
  // Content is optional: when it is absent or null, out.content keeps its default.
  if (auto it = result.find("content"); it != result.end() && !it->is_null()) out.content = *it;
  return out;
}

// Matches by integer id alone, as Request hands out no other kind. The entry is removed on
// delivery, so a second answer with the same id returns false, as does one for an id never used or
// already given up.
bool ServerSession::DeliverResponse(const Json& msg) {
  auto idp = msg.find("id");
  if (idp == msg.end() || !idp->is_number_integer()) return false;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = pending_.find(idp->get<int64_t>());
  if (it == pending_.end()) return false;
  it->second->done = true;
  it->second->message = msg;
  pending_.erase(it);
  // All waiting requests share one condition variable, so all are woken and each checks its own
  // entry.
  cv_.notify_all();
  return true;
}

// Marks the entries done but leaves their message empty, which Request reports as a closed
// session. closed_ makes later requests fail before they register. Calling it again finds nothing
// left to do.
void ServerSession::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  for (auto& [id, p] : pending_) p->done = true;
  pending_.clear();
  cv_.notify_all();
}

// ---- Server ----

Server::Server(Implementation info, ServerOptions options)
    : info_(std::move(info)), options_(std::move(options)) {
  // Filters and instructions can change after construction, so they live in their own members
  // under mu_, while options_ stays const and is read without a lock.
  filters_ = options_.tool_filters;
  instructions_ = options_.instructions;
}

void Server::AddTool(Tool tool, ToolHandler handler) {
  std::vector<ServerTool> one;
  one.push_back({std::move(tool), std::move(handler)});
  AddTools(std::move(one));
}

// Adds or replaces the whole batch under one lock and sends one notice. If a name occurs twice in
// the batch, the later entry wins. A call already running keeps its old handler through the shared
// pointer.
void Server::AddTools(std::vector<ServerTool> tools) {
  {
    std::unique_lock lock(mu_);
    for (ServerTool& t : tools) {
      // Copied first because the assignment below moves the tool, and its name with it.
      std::string name = t.tool.name;
      tools_[name] =
          ToolEntry{.tool = std::move(t.tool),
                    .handler = std::make_shared<const ToolHandler>(std::move(t.handler))};
    }
  }
  // NotifyAll locks mu_ itself, so it must run after the block above has released it.
  NotifyAll("notifications/tools/list_changed");
}

// Unknown names are skipped, and clients hear of it only if at least one tool was removed.
void Server::DeleteTools(const std::vector<std::string>& names) {
  bool changed = false;
  {
    std::unique_lock lock(mu_);
    for (const std::string& n : names) changed |= tools_.erase(n) > 0;
  }
  if (changed) NotifyAll("notifications/tools/list_changed");
}

// Builds the new table before locking, so listings and calls wait only for the swap. After it
// `table` holds the old entries, which are destroyed on return, outside the lock.
void Server::SetTools(std::vector<ServerTool> tools) {
  std::map<std::string, ToolEntry> table;
  for (ServerTool& t : tools) {
    std::string name = t.tool.name;
    table[name] = ToolEntry{.tool = std::move(t.tool),
                            .handler = std::make_shared<const ToolHandler>(std::move(t.handler))};
  }
  {
    std::unique_lock lock(mu_);
    tools_.swap(table);
  }
  NotifyAll("notifications/tools/list_changed");
}

// Copies each handler out of its shared holder, so the result stays valid whatever happens to the
// table later.
std::vector<ServerTool> Server::Tools() const {
  std::shared_lock lock(mu_);
  std::vector<ServerTool> out;
  out.reserve(tools_.size());
  for (const auto& [name, t] : tools_) out.push_back({t.tool, *t.handler});
  return out;
}

void Server::AddPrompt(Prompt prompt, PromptHandler handler) {
  {
    std::unique_lock lock(mu_);
    std::string name = prompt.name;
    prompts_[name] = {std::move(prompt), std::move(handler)};
  }
  NotifyAll("notifications/prompts/list_changed");
}

void Server::DeletePrompts(const std::vector<std::string>& names) {
  bool changed = false;
  {
    std::unique_lock lock(mu_);
    for (const std::string& n : names) changed |= prompts_.erase(n) > 0;
  }
  if (changed) NotifyAll("notifications/prompts/list_changed");
}

std::vector<ServerPrompt> Server::Prompts() const {
  std::shared_lock lock(mu_);
  std::vector<ServerPrompt> out;
  out.reserve(prompts_.size());
  for (const auto& [name, p] : prompts_) out.push_back({p.first, p.second});
  return out;
}

// Both swaps happen under one lock, and the notices follow only after it. A client that lists on
// the first notice therefore already gets the new prompts as well as the new tools.
void Server::SetToolsAndPrompts(std::vector<ServerTool> tools, std::vector<ServerPrompt> prompts) {
  std::map<std::string, ToolEntry> tool_table;
  for (ServerTool& t : tools) {
    std::string name = t.tool.name;
    tool_table[name] =
        ToolEntry{.tool = std::move(t.tool),
                  .handler = std::make_shared<const ToolHandler>(std::move(t.handler))};
  }
  std::map<std::string, std::pair<Prompt, PromptHandler>> prompt_table;
  for (ServerPrompt& p : prompts) {
    std::string name = p.prompt.name;
    prompt_table[name] = {std::move(p.prompt), std::move(p.handler)};
  }
  {
    std::unique_lock lock(mu_);
    tools_.swap(tool_table);
    prompts_.swap(prompt_table);
  }
  NotifyAll("notifications/tools/list_changed");
  NotifyAll("notifications/prompts/list_changed");
}

void Server::AddToolFilter(ToolFilter filter) {
  std::unique_lock lock(mu_);
  filters_.push_back(std::move(filter));
}

void Server::SetInstructions(std::string instructions) {
  std::unique_lock lock(mu_);
  instructions_ = std::move(instructions);
}

std::string Server::Instructions() const {
  std::shared_lock lock(mu_);
  return instructions_;
}

// Sets the elicitation permission before the session joins the list. The two mutexes are taken one
// after the other, never nested. Only a weak pointer is stored, so the transport's ownership
// decides how long the session lives.
void Server::AttachSession(const std::shared_ptr<ServerSession>& session) {
  {
    std::lock_guard<std::mutex> lock(session->mu_);
    session->elicitation_allowed_ = options_.elicitation;
  }
  std::unique_lock lock(mu_);
  sessions_.push_back(session);
}

void Server::DetachSession(const std::shared_ptr<ServerSession>& session) {
  std::unique_lock lock(mu_);
  // Also sweeps out entries whose session is already gone.
  std::erase_if(sessions_, [&](const std::weak_ptr<ServerSession>& w) {
    auto s = w.lock();
    return !s || s == session;
  });
}

// Picks the option that governs the method, collects strong pointers to the initialized sessions
// under the lock, then writes without it, so a slow client does not hold up the tables. A failed
// write is ignored and the next session is still told.
void Server::NotifyAll(std::string_view method) {
  bool announced = method == "notifications/tools/list_changed" ? options_.tools_list_changed
                                                                : options_.prompts_list_changed;
  if (!announced) return;
  std::vector<std::shared_ptr<ServerSession>> live;
  {
    std::shared_lock lock(mu_);
    for (const auto& w : sessions_) {
      if (auto s = w.lock(); s && s->Initialized()) live.push_back(std::move(s));
    }
  }
  for (const auto& s : live) (void)s->Notify(method, std::nullopt);
}

// The tools capability is present even with an empty table, while prompts and logging appear only
// when enabled. listChanged is left out, not sent as false.
Json Server::Capabilities() const {
  Json caps = Json::object();
  if (options_.logging) caps["logging"] = Json::object();
  if (options_.prompts) {
    Json p = Json::object();
    if (options_.prompts_list_changed) p["listChanged"] = true;
    caps["prompts"] = std::move(p);
  }
  Json t = Json::object();
  if (options_.tools_list_changed) t["listChanged"] = true;
  caps["tools"] = std::move(t);
  return caps;
}

Json Server::HandleInitialize(const Context& ctx, ServerSession& session, const Json& params) {
  // Params that cannot be read count as an empty request, which goes through the same version
  // choice below instead of failing.
  InitializeRequest req = InitializeRequestFromJson(params).value_or(InitializeRequest{});
  {
    std::lock_guard<std::mutex> lock(session.mu_);
    // Stored before the hooks run, so a hook that throws fails the request but leaves the client's
    // data recorded.
    session.client_init_ = req;
  }
  InitializeResult result;
  // Echo a version we speak; otherwise offer the newest.
  result.protocol_version = IsSupportedProtocolVersion(req.protocol_version)
                                ? req.protocol_version
                                : std::string(kLatestProtocolVersion);
  result.capabilities = Capabilities();
  result.server_info = info_;
  result.instructions = Instructions();
  for (const AfterInitializeHook& hook : options_.after_initialize) hook(ctx, req, result);
  return ToJson(result);
}

// Copies tools and filters under the lock and runs the filters without it, so a filter may itself
// use the server.
Result<Json> Server::HandleToolsList(const Context& ctx) {
  std::vector<Tool> tools;
  std::vector<ToolFilter> filters;
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, t] : tools_) tools.push_back(t.tool);
    filters = filters_;
  }
  for (const ToolFilter& f : filters) tools = f(ctx, std::move(tools));
  // The table is already in name order, but a filter may add, rename or reorder tools.
  std::stable_sort(tools.begin(), tools.end(),
                   [](const Tool& a, const Tool& b) { return a.name < b.name; });
  Json list = Json::array();
  for (const Tool& t : tools) list.push_back(ToJson(t));
  return Json{{"tools", std::move(list)}};
}

// Arguments that are absent or null become an empty object; any other non-object is refused before
// the handler is looked up. The arguments are moved out of `params`, so nothing may read that
// member afterwards.
Result<Json> Server::HandleToolsCall(const Context& ctx,
                                     const std::shared_ptr<ServerSession>& session, Json params) {
  auto name = internal::StringMember(params, "name");
  if (!name) return InvalidParams("tools/call: missing tool name");
  Json arguments;
  if (auto it = params.find("arguments"); it != params.end() && !it->is_null()) {
    if (!it->is_object()) return InvalidParams("tools/call: arguments must be an object");
    arguments = std::move(*it);
  } else {
    arguments = Json::object();
  }
  CallToolRequest req{
      .name = std::string(*name), .arguments = std::move(arguments), .session = session};
  if (auto it = params.find("_meta"); it != params.end()) req.meta = std::move(*it);
  // Holding the shared pointer lets the call run unlocked and keeps the handler alive if the tool
  // is deleted or replaced meanwhile. An empty function in the table is answered like a missing
  // tool.
  std::shared_ptr<const ToolHandler> handler;
  {
    std::shared_lock lock(mu_);
    auto it = tools_.find(req.name);
    if (it != tools_.end()) handler = it->second.handler;
  }
  if (!handler || !*handler) return InvalidParams(fmt::format("Tool {} not found", req.name));
  Result<CallToolResult> result = (*handler)(ctx, req);
  // A handler's failure is an internal error whatever code its cause carried.
  if (!result)
    return Fail(ToError(RpcError{.code = kInternalError, .message = result.error().Message()}));
  return ToJson(std::move(*result));
}

Result<Json> Server::HandlePromptsGet(const Context& ctx,
                                      const std::shared_ptr<ServerSession>& session,
                                      const Json& params) {
  auto name = internal::StringMember(params, "name");
  if (!name) return InvalidParams("prompts/get: missing prompt name");
  GetPromptRequest req;
  req.name = *name;
  req.session = session;
  if (auto it = params.find("arguments"); it != params.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      // Prompt arguments are texts, so other values are passed as their JSON text: 5 becomes "5"
      // and true becomes "true". Unlike in tools/call, an `arguments` that is not an object is
      // ignored.
      req.arguments[k] = v.is_string() ? v.get<std::string>() : v.dump();
    }
  }
  // Copied under the lock and called without it, so the prompt may be replaced or deleted during
  // the call.
  PromptHandler handler;
  {
    std::shared_lock lock(mu_);
    auto it = prompts_.find(req.name);
    if (it != prompts_.end()) handler = it->second.second;
  }
  if (!handler) return InvalidParams(fmt::format("Prompt {} not found", req.name));
  Result<GetPromptResult> result = handler(ctx, req);
  if (!result)
    return Fail(ToError(RpcError{.code = kInternalError, .message = result.error().Message()}));
  return ToJson(*result);
}

std::optional<Json> Server::Handle(const Context& ctx,
                                   const std::shared_ptr<ServerSession>& session, Json msg) {
  // A view used until the end of the call, also in the catch block. Moving the params out of `msg`
  // below leaves the method member untouched.
  const std::string_view method = internal::StringMember(msg, "method").value_or("");
  const Json* idp = internal::Member(msg, "id");
  if (!idp) {
    // Only from this point does NotifyAll include the session.
    if (method == "notifications/initialized") session->initialized_ = true;
    return std::nullopt;  // cancellation is the transport's
  }
  // An id that is an object, array or boolean cannot be echoed, so the answer carries null. Below,
  // a valid id with a non-string method is echoed: id 5 with method 7 is answered under id 5.
  if (!IsValidId(*idp)) {
    return MakeErrorResponse(nullptr,
                             RpcError{.code = kInvalidRequest, .message = "Invalid Request"});
  }
  if (!internal::StringMember(msg, "method")) {
    return MakeErrorResponse(*idp, RpcError{.code = kInvalidRequest, .message = "Invalid Request"});
  }
  // The handler reads the params in place: taken out of the message, not copied.
  Json params;
  if (auto it = msg.find("params"); it != msg.end()) params = std::move(*it);
  if (params.is_null()) params = Json::object();
  // A placeholder: each branch below either assigns the result or returns.
  Result<Json> result = Fail("unreachable");
  try {
    if (method == "initialize") {
      result = HandleInitialize(ctx, *session, params);
    } else if (method == "ping") {
      result = Json::object();
    } else if (method == "tools/list") {
      result = HandleToolsList(ctx);
    } else if (method == "tools/call") {
      result = HandleToolsCall(ctx, session, std::move(params));
    } else if (method == "prompts/list" && options_.prompts) {
      Json list = Json::array();
      {
        std::shared_lock lock(mu_);
        for (const auto& [name, p] : prompts_) list.push_back(ToJson(p.first));
      }
      result = Json{{"prompts", std::move(list)}};
    } else if (method == "prompts/get" && options_.prompts) {
      result = HandlePromptsGet(ctx, session, params);
    } else if (method == "logging/setLevel" && options_.logging) {
      if (auto level = internal::StringMember(params, "level")) {
        std::lock_guard<std::mutex> lock(session->mu_);
        // Any string is stored as it came; the level is not compared with a list.
        session->log_level_ = *level;
        result = Json::object();
      } else {
        result = InvalidParams("logging/setLevel: missing level");
      }
    } else {
      return MakeErrorResponse(*idp,
                               RpcError{.code = kMethodNotFound, .message = "Method not found"});
    }
  } catch (const std::exception& e) {
    // A handler, hook or filter that throws fails its request, not the server.
    result =
        Fail(ToError(RpcError{.code = kInternalError,
                              .message = fmt::format("{}: internal error: {}", method, e.what())}));
  }
  if (!result) return MakeErrorResponse(*idp, ErrorToRpc(result.error()));
  return MakeResult(*idp, std::move(*result));
}

}  // namespace kestrova::lib::mcp
