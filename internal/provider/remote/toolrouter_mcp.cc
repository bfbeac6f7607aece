/*
 * Talks to the tool router over one MCP session and turns its answers into payloads or typed
 * errors. Meta-tools are called through callMetaTool, which sets the deadline, checks attribution
 * and decides on a retry; withSession below it opens the session or replaces a terminated one.
 * initMu_ covers opening and closing the session, and clientMu_ covers the client itself, shared
 * during a request and exclusive for a swap. Where both are needed, initMu_ comes first. If the
 * router rejects the token at initialize, a fallback source takes over for a while. The free
 * functions at the end keep no state.
 */
#include "internal/provider/remote/toolrouter_mcp.h"

#include <cctype>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/auth/harness.h"
#include "internal/provider/debug.h"
#include "internal/provider/mcphttp/redirect.h"
#include "lib/base/duration.h"
#include "lib/base/log.h"
#include "lib/base/quote.h"
#include "lib/base/utf8.h"
#include "lib/mcp/http_transports.h"
#include "lib/net/http_client.h"

namespace kestrova::provider::remote {

namespace {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using mcp::Json;

// One budget for a whole call: the attribution check, opening the session, the first attempt, the
// pause and the retry all share these 60 seconds. A repeat made by withNotConnectedRefresh is a
// new callMetaTool and gets a budget of its own, within the caller's deadline.
constexpr std::chrono::seconds kCallTimeout{60};
constexpr std::chrono::milliseconds kRetryDelay{750};
constexpr std::chrono::minutes kDowngradeFor{10};

std::string trimTrailingSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char holding a UTF-8 byte can have.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Checks the proxy address the way a URL parser would before use: a
// scheme, "://" and a host.
Status checkProxyURL(const std::string& raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) {
      return Fail(
          fmt::format("parse {}: net/url: invalid control character in URL", base::Quote(raw)));
    }
  }
  const size_t sep = raw.find("://");
  if (sep == std::string::npos || sep == 0) return Fail("proxy URL must include a scheme and host");
  const std::string scheme = raw.substr(0, sep);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) {
    return Fail(
        fmt::format("parse {}: first path segment in URL cannot contain colon", base::Quote(raw)));
  }
  for (unsigned char c : scheme) {
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') {
      return Fail(fmt::format("parse {}: invalid URI for request", base::Quote(raw)));
    }
  }
  std::string authority = raw.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Drops the user info. The last '@' counts, so one inside a password does not end up in the
  // host: "name:word@box:3128" leaves "box:3128", and the port is cut off below.
  if (size_t at = authority.rfind('@'); at != std::string::npos)
    authority = authority.substr(at + 1);
  std::string host = authority;
  if (!host.empty() && host.front() == '[') {
    // A bracketed IPv6 host contains colons, so it is cut at the bracket and not at the first
    // colon. If the closing bracket is missing, npos + 1 wraps to 0, the host becomes empty and
    // the check below refuses it.
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return Fail("proxy URL must include a scheme and host");
  return base::Ok();
}

// The HTTP client of the MCP session: proxy from KESTROVA_MCP_PROXY_URL or
// the usual variables, redirects only within the first request's origin.
std::shared_ptr<const lib::net::Client> mcpHttpClient(std::optional<Error>* proxy_err) {
  lib::net::ClientOptions opts;
  // A call that changes something must never be sent twice, and libcurl
  // would resend one on a reused connection that turned out dead.
  opts.reuse_connections = false;
  opts.redirects = mcphttp::SameOriginMcpRedirects();
  const char* env = std::getenv("KESTROVA_MCP_PROXY_URL");
  const std::string proxy(base::TrimSpace(env != nullptr ? env : ""));
  // An unset or blank variable leaves opts.proxy alone. An invalid address is handed back through
  // proxy_err while the client is still built; initializeOnceLocked and runOnClient return that
  // error before they use the client, so no MCP request goes out past the proxy that was asked
  // for.
  if (!proxy.empty()) {
    if (Status st = checkProxyURL(proxy); !st) {
      *proxy_err = st.error();
    } else {
      opts.proxy = proxy;
    }
  }
  return std::make_shared<const lib::net::Client>(std::move(opts));
}

// The legacy-SSE error counts as a rejection because a 4xx answer to initialize can surface under
// that name as well as under "unauthorized".
bool isAuthRejection(const Error& err) {
  return err.Is(mcp::kErrUnauthorized) || err.Is(mcp::kErrLegacySseServer);
}

// Meta-tools that only read, whose retry can never repeat a change.
bool isReadName(const std::string& name) {
  // Projected names come first because their text is made from a server's and a tool's name:
  // "list_a__b" starts with "list_" but may well change something.
  if (IsProjectedToolName(name)) return false;
  return name == "search_tools" || name == "describe_tools" || name.starts_with("list_");
}

// A reading tool may be repeated after any transient error. Any other name, "help" and
// "execute_tool" included, is repeated only if no connection was made, because after a reset or a
// timeout the router may already have acted.
bool safeToRetry(const std::string& name, const Error& err) {
  if (isReadName(name)) return IsTransientError(err);
  return NeverLeftMachine(err);
}

// Matches only a JSON answer with success set to false and a non-null error that contains the
// pattern. A tool's normal output that happens to quote the sentence does not match.
bool saysServerNotConnected(const mcp::CallToolResult& r) {
  static const re2::RE2 kPattern("Server '[^']+' is not connected");
  auto j = mcp::ParseJson(AnswerText(r));
  if (!j || !j->is_object()) return false;
  auto s = j->find("success");
  if (s == j->end() || !s->is_boolean() || s->get<bool>()) return false;
  auto e = j->find("error");
  if (e == j->end() || e->is_null()) return false;
  return re2::RE2::PartialMatch(ErrorDetail(&*e).Detail, kPattern);
}

}  // namespace

// ---- construction and session ----

ToolRouterClient::ToolRouterClient(std::string base_url, MCPTokenFunc token, MCPTokenFunc fallback,
                                   const base::Clock* clock)
    : baseURL_(trimTrailingSlash(std::move(base_url))),
      clock_(clock),
      token_(std::move(token)),
      fallback_(std::move(fallback)) {
  // Construction does not report a failure. A build error is kept in buildErr_ and returned by the
  // first operation that needs the client.
  std::unique_lock lock(clientMu_);
  buildLocked();
}

// A destructor has nobody to report to, so the status is dropped. Closing again after an explicit
// Close does nothing.
ToolRouterClient::~ToolRouterClient() { (void)Close(); }

std::shared_ptr<ToolRouterClient> NewToolRouterClient(std::string base_url, MCPTokenFunc token,
                                                      MCPTokenFunc fallback) {
  return std::make_shared<ToolRouterClient>(std::move(base_url), std::move(token),
                                            std::move(fallback));
}

// Needs clientMu_ held exclusively. It replaces client_ and proxyErr_ but does not clear
// buildErr_, so a caller that rebuilds must reset that first or the old error would go on blocking
// every call.
void ToolRouterClient::buildLocked() {
  client_.reset();
  proxyErr_.reset();
  mcp::HttpTransportOptions http;
  http.http = mcpHttpClient(&proxyErr_);
  // The header function captures this build's source: a switch rebuilds.
  http.header_func = [token = token_](const base::Context& ctx) {
    std::vector<lib::net::Header> headers;
    if (!token) {
      if (DebugEnabled()) {
        base::LogLine(
            "[remote-debug] authOpts: no auth manager configured — request will be "
            "unauthenticated");
      }
      return headers;
    }
    // The source is asked when headers are made, so a renewed token is used without a rebuild. A
    // failing source or an empty token only leaves the header out; attributionCheck is the place
    // that stops a call.
    Result<std::string> t = token(ctx);
    if (t && !t->empty()) {
      if (DebugEnabled())
        base::Logf("[remote-debug] authOpts: attached bearer token (len={})", t->size());
      headers.push_back({"Authorization", "Bearer " + *t});
    } else if (DebugEnabled()) {
      base::Logf(
          "[remote-debug] authOpts: no access token (err={}) — sending request WITHOUT "
          "Authorization header; if "
          "the upstream needs auth this surfaces as a 4xx/'legacy SSE' error. Run 'kestrova auth "
          "login'.",
          t ? std::string("<nil>") : t.error().Message());
    }
    return headers;
  };
  auto c = mcp::NewStreamableHttpClient(baseURL_, std::move(http));
  // On both failure paths client_ stays null and buildErr_ is set. This is why code in this file
  // looks at buildErr_ before it dereferences client_.
  if (!c) {
    buildErr_ = Error::Wrap(c.error(), fmt::format("create tool-router client for {}", baseURL_));
    return;
  }
  if (Status st = (*c)->Start(base::Context::Background()); !st) {
    buildErr_ = Error::Wrap(st.error(), fmt::format("create tool-router client for {}", baseURL_));
    return;
  }
  client_ = std::move(*c);
}

void ToolRouterClient::closeClientLocked() {
  if (client_) (void)client_->Close();
}

// Undoes a downgrade once it has lasted ten minutes; the caller holds initMu_. After a downgrade
// at 12:00, a call at 12:09 still uses the fallback, and one at 12:10 swaps the sources back and
// builds a new client, which then has to be initialized. If the router rejects the token again,
// initializeLocked downgrades anew and the ten minutes start over.
void ToolRouterClient::restoreAttributionLocked() {
  MCPTokenFunc attributed;
  base::WallTime since;
  {
    std::shared_lock lock(clientMu_);
    attributed = attributed_;
    since = downgradedAt_;
  }
  if (!attributed || clock_->Now() - since < kDowngradeFor) return;
  base::Logf("[tool-router] retrying the agent-attributed token after a {} downgrade",
             base::FormatDuration(kDowngradeFor));
  // A shared lock cannot be upgraded, so it was released first. The fields cannot change in
  // between, since the code that swaps them runs under initMu_. The exclusive lock waits for
  // requests in flight, so none of them loses its client halfway.
  std::unique_lock lock(clientMu_);
  closeClientLocked();
  fallback_ = std::move(token_);
  token_ = std::move(attributed_);
  // A moved-from std::function has an unspecified value, so it is emptied explicitly. A non-empty
  // attributed_ is what marks a downgrade as active.
  attributed_ = nullptr;
  downgradedAt_ = {};
  buildErr_.reset();
  buildLocked();
}

// One attempt to open a session, with initMu_ held by the caller. That lock also protects
// instructions_ and generation_, which are updated only on success, so a failed attempt leaves the
// old number in place.
Result<uint64_t> ToolRouterClient::initializeOnceLocked(const base::Context& ctx) {
  Result<mcp::InitializeResult> r;
  {
    std::shared_lock lock(clientMu_);
    if (buildErr_) return Fail(*buildErr_);
    if (proxyErr_) {
      r = Fail(*proxyErr_);
    } else {
      mcp::InitializeRequest req;  // the library's default protocol version, no capabilities
      req.client_info = {.name = "kestrova-cli", .version = "1"};
      r = client_->Initialize(ctx, std::move(req));
    }
  }
  if (!r)
    return Fail(Error::Wrap(r.error(), fmt::format("initialize tool-router /mcp ({})", baseURL_)));
  instructions_ = r->instructions;
  return ++generation_;
}

// Opens a session and, if the token is rejected, tries exactly once more with the fallback source.
// Other errors are returned as they are, as is a rejection when no fallback is left, which is the
// case during a downgrade.
Result<uint64_t> ToolRouterClient::initializeLocked(const base::Context& ctx) {
  Result<uint64_t> r = initializeOnceLocked(ctx);
  if (r) return r;
  bool has_fallback;
  {
    std::shared_lock lock(clientMu_);
    has_fallback = static_cast<bool>(fallback_);
  }
  if (!has_fallback || !isAuthRejection(r.error())) return r;
  base::Logf(
      "[tool-router] attributed token rejected during initialize; retrying with the user token — "
      "tool calls are "
      "NOT agent-attributed for the next {}: {}",
      base::FormatDuration(kDowngradeFor), r.error().Message());
  {
    std::unique_lock lock(clientMu_);
    closeClientLocked();
    // The three moves keep the rejected source for later, start the downgrade period and put the
    // fallback in use. The rebuild must come after them, because the header function copies token_
    // as it is at that moment.
    attributed_ = std::move(token_);
    downgradedAt_ = clock_->Now();
    token_ = std::move(fallback_);
    fallback_ = nullptr;
    buildErr_.reset();
    buildLocked();
    if (buildErr_) return Fail(*buildErr_);
  }
  // Runs after the block above has released the exclusive lock: initializeOnceLocked takes
  // clientMu_ shared, and doing so on the same thread would deadlock.
  return initializeOnceLocked(ctx);
}

// Returns the number of the session in use and opens one if needed. initMu_ is held throughout, so
// callers arriving together share one initialize. The restore step comes before the Initialized
// test because it may put in a new client that has no session yet.
Result<uint64_t> ToolRouterClient::ensureInitialized(const base::Context& ctx) {
  std::lock_guard init(initMu_);
  if (closed_) return Fail("tool-router client is closed");
  restoreAttributionLocked();
  {
    std::shared_lock lock(clientMu_);
    if (buildErr_) return Fail(*buildErr_);
    if (client_->Initialized()) return generation_;
  }
  return initializeLocked(ctx);
}

// The generation keeps callers from replacing each other's sessions. If two calls on session 3
// both find it terminated, the first opens session 4; the second then sees 4 instead of 3 and uses
// it.
Result<uint64_t> ToolRouterClient::reinitialize(const base::Context& ctx,
                                                uint64_t failed_generation) {
  std::lock_guard init(initMu_);
  if (closed_) return Fail("tool-router client is closed");
  restoreAttributionLocked();
  {
    std::shared_lock lock(clientMu_);
    if (buildErr_) return Fail(*buildErr_);
    // Another caller already opened a new session after the one that failed.
    if (generation_ != failed_generation && client_->Initialized()) return generation_;
  }
  return initializeLocked(ctx);
}

// Holds clientMu_ shared for the whole request. Requests can run side by side, while a rebuild or
// Close waits until they have finished.
template <typename T>
Result<T> ToolRouterClient::runOnClient(const std::function<Result<T>(mcp::Client&)>& run) {
  std::shared_lock lock(clientMu_);
  if (buildErr_) return Fail(*buildErr_);
  if (proxyErr_) return Fail(*proxyErr_);
  return run(*client_);
}

// Replaces a terminated session once and runs the request again, whatever the tool's name. A
// second termination goes back to the caller, as does any other error, which callMetaTool then
// classifies.
template <typename T>
Result<T> ToolRouterClient::withSession(const base::Context& ctx, const std::string& name,
                                        const std::function<Result<T>(mcp::Client&)>& run) {
  ASSIGN_OR_RETURN(uint64_t gen, ensureInitialized(ctx));
  Result<T> r = runOnClient(run);
  if (r || !r.error().Is(mcp::kErrSessionTerminated)) return r;
  base::Logf("[tool-router] session terminated; re-initializing and retrying {}", name);
  RETURN_IF_ERROR(reinitialize(ctx, gen));
  return runOnClient(run);
}

// Asks the token source before anything is sent and discards the token. Only the error for missing
// agent attribution stops the call; without this check the header function would just leave the
// header out. Other token errors pass, and the router decides.
Status ToolRouterClient::attributionCheck(const base::Context& ctx) {
  MCPTokenFunc token;
  {
    std::shared_lock lock(clientMu_);
    token = token_;
  }
  if (!token) return base::Ok();
  Result<std::string> t = token(ctx);
  if (!t && t.error().Is(auth::ErrHarnessAttributionUnavailable)) {
    return Fail(Error::WithCauses(fmt::format("kestrova: this tool call was NOT sent because it "
                                              "could not be attributed to your agent ({}). "
                                              "This is a transient CLI/platform error, not a "
                                              "policy decision — retry in a few seconds",
                                              t.error().Message()),
                                  {t.error()}));
  }
  return base::Ok();
}

// ---- calls ----

Result<mcp::CallToolResult> ToolRouterClient::callMetaTool(const base::Context& parent,
                                                           const std::string& name,
                                                           Json arguments) {
  base::ScopedContext call(base::WithTimeout(parent, kCallTimeout));
  const base::Context& ctx = call.ctx();
  RETURN_IF_ERROR(attributionCheck(ctx));
  if (arguments.is_null()) arguments = Json::object();
  mcp::CallToolRequest req{.name = name, .arguments = std::move(arguments)};
  // Spelled out as std::function so that withSession can deduce T, which it could not from a bare
  // lambda. The request is captured by reference and not moved from, since it may be sent up to
  // four times: two attempts, each with one session replacement.
  std::function<Result<mcp::CallToolResult>(mcp::Client&)> run = [&](mcp::Client& c) {
    return c.CallTool(ctx, req);
  };
  Result<mcp::CallToolResult> first = withSession(ctx, name, run);
  if (first || !safeToRetry(name, first.error())) return first;
  base::Logf("[tool-router] {} failed with a transient transport error; retrying once after {}: {}",
             name, base::FormatDuration(kRetryDelay), first.error().Message());
  // If the context ends during the pause, the caller gets the first error, which tells more than a
  // deadline error would.
  if (!ctx.Sleep(kRetryDelay)) return first;
  return withSession(ctx, name, run);
}

// Listing changes nothing, so any transient error is enough for the single retry, without the test
// by name that callMetaTool makes.
Result<std::vector<mcp::Tool>> ToolRouterClient::ListTools(const base::Context& parent) {
  base::ScopedContext call(base::WithTimeout(parent, kCallTimeout));
  const base::Context& ctx = call.ctx();
  RETURN_IF_ERROR(attributionCheck(ctx));
  std::function<Result<std::vector<mcp::Tool>>(mcp::Client&)> run = [&](mcp::Client& c) {
    return c.ListAllTools(ctx);
  };
  auto first = withSession(ctx, "tools/list", run);
  if (first || !IsTransientError(first.error())) return first;
  base::Logf(
      "[tool-router] tools/list failed with a transient transport error; retrying once after {}: "
      "{}",
      base::FormatDuration(kRetryDelay), first.error().Message());
  if (!ctx.Sleep(kRetryDelay)) return first;
  return withSession(ctx, "tools/list", run);
}

Result<mcp::CallToolResult> ToolRouterClient::withNotConnectedRefresh(const base::Context& ctx,
                                                                      const std::string& name,
                                                                      Json arguments) {
  // The arguments are copied into the first call, because they are needed again below with the
  // refresh flag added.
  ASSIGN_OR_RETURN(mcp::CallToolResult r, callMetaTool(ctx, name, arguments));
  if (lower(AnswerText(r)).find("is not connected") == std::string::npos) return r;
  base::Logf(
      "[tool-router] {} reported not-connected; retrying once with refresh=true (stale "
      "connected-server "
      "cache self-heal)",
      name);
  arguments["refresh"] = true;
  return callMetaTool(ctx, name, std::move(arguments));
}

Result<mcp::CallToolResult> ToolRouterClient::ExecuteTool(const base::Context& ctx,
                                                          const std::string& server_id,
                                                          const std::string& tool_name,
                                                          const Json& arguments) {
  Json args = Json::object();
  args["server_id"] = server_id;
  args["tool_name"] = tool_name;
  args["tool_args"] = arguments.is_null() ? Json::object() : arguments;
  return withNotConnectedRefresh(ctx, "execute_tool", std::move(args));
}

Result<mcp::CallToolResult> ToolRouterClient::ExecuteToolConfirmed(
    const base::Context& ctx, const std::string& server_id, const std::string& tool_name,
    const Json& arguments, const std::string& confirmation_token) {
  Json args = Json::object();
  args["server_id"] = server_id;
  args["tool_name"] = tool_name;
  args["tool_args"] = arguments.is_null() ? Json::object() : arguments;
  args["confirmed"] = true;
  args["confirmation_token"] = confirmation_token;
  return withNotConnectedRefresh(ctx, "execute_tool", std::move(args));
}

Result<mcp::CallToolResult> ToolRouterClient::SearchTools(const base::Context& ctx,
                                                          const std::string& query, int limit) {
  return searchToolsPage(ctx, query, limit, 0);
}

// Limit and offset are sent only when positive: a limit of 5 with offset 0 gives just query and
// limit, and a zero or negative limit is left out entirely.
Result<mcp::CallToolResult> ToolRouterClient::searchToolsPage(const base::Context& ctx,
                                                              const std::string& query, int limit,
                                                              int offset) {
  Json args = Json::object();
  args["query"] = query;
  if (limit > 0) args["limit"] = limit;
  if (offset > 0) args["offset"] = offset;
  return withNotConnectedRefresh(ctx, "search_tools", std::move(args));
}

Result<mcp::CallToolResult> ToolRouterClient::DescribeTools(const base::Context& ctx,
                                                            const std::vector<ToolRequest>& tools) {
  Json list = Json::array();
  for (const ToolRequest& t : tools)
    list.push_back(Json{{"server_id", t.ServerID}, {"tool_name", t.ToolName}});
  Json args = Json::object();
  args["tools"] = std::move(list);
  return withNotConnectedRefresh(ctx, "describe_tools", std::move(args));
}

// Asks for a refresh on every call, which is why CallProjectedTool can use it to renew the
// router's list of connected servers.
Result<mcp::CallToolResult> ToolRouterClient::ListServers(const base::Context& ctx) {
  return callMetaTool(ctx, "help", Json{{"action", "list_servers"}, {"refresh", true}});
}

// Sent without the not-connected repeat. The name is not a reading one, so it is sent a second
// time only if the first attempt made no connection or its session was terminated.
Result<mcp::CallToolResult> ToolRouterClient::ConfirmWriteOperation(const base::Context& ctx,
                                                                    const std::string& server_id,
                                                                    const std::string& tool_name) {
  return callMetaTool(ctx, "confirm_write_operation",
                      Json{{"server_id", server_id}, {"tool_name", tool_name}});
}

Result<mcp::CallToolResult> ToolRouterClient::ForwardConfirmWriteOperation(const base::Context& ctx,
                                                                           const Json& arguments) {
  return callMetaTool(ctx, "confirm_write_operation",
                      arguments.is_null() ? Json::object() : arguments);
}

// The arguments belong to the projected tool itself, so no refresh flag may be added to them. The
// refresh is a separate ListServers call, and then the same arguments go out once more; the second
// answer is returned whatever it says.
Result<mcp::CallToolResult> ToolRouterClient::CallProjectedTool(const base::Context& ctx,
                                                                const std::string& name,
                                                                const Json& arguments) {
  const Json args = arguments.is_null() ? Json::object() : arguments;
  ASSIGN_OR_RETURN(mcp::CallToolResult first, callMetaTool(ctx, name, args));
  if (!saysServerNotConnected(first)) return first;
  base::Logf(
      "[tool-router] {} reported not-connected; refreshing the connected-server cache and retrying "
      "once",
      name);
  if (auto refreshed = ListServers(ctx); !refreshed) {
    base::Logf("[tool-router] connected-server refresh failed; surfacing the original answer: {}",
               refreshed.error().Message());
    return first;
  }
  return callMetaTool(ctx, name, args);
}

Result<std::string> ToolRouterClient::InitializeInstructions(const base::Context& ctx) {
  RETURN_IF_ERROR(ensureInitialized(ctx));
  // ensureInitialized has released initMu_ by now, and the mutex is not recursive, so it is taken
  // again here. If another caller opened a new session in between, its instructions are returned.
  std::lock_guard init(initMu_);
  return instructions_;
}

Status ToolRouterClient::Close() {
  std::lock_guard init(initMu_);
  if (closed_) return base::Ok();
  // Set under initMu_ before the client is closed, so that ensureInitialized and reinitialize
  // refuse from then on and cannot open a session on a closed client.
  closed_ = true;
  std::unique_lock lock(clientMu_);
  if (!client_) return base::Ok();
  return client_->Close();
}

// ---- free functions ----

bool IsProjectedToolName(std::string_view name) {
  // Only the first "__" is looked at. For "github__list_issues" it is at 6, and 6 + 2 is less than
  // the length, so both sides have text.
  const size_t i = name.find("__");
  return i != std::string_view::npos && i > 0 && i + 2 < name.size();
}

bool IsTransientError(const Error& err) {
  // The exclusions come before the positive tests because an error can match both. A joined cancel
  // and refusal is not transient, nor is a legacy-SSE error whose text says "status 503".
  if (err.Is(base::kCanceled) || err.Is(base::kDeadlineExceeded)) return false;
  if (err.Is(mcp::kErrSessionTerminated) || isAuthRejection(err)) return false;
  if (err.Is(lib::net::kErrConnectionRefused) || err.Is(lib::net::kErrResolve) ||
      err.Is(lib::net::kErrConnectionReset) || err.Is(lib::net::kErrTimeout)) {
    return true;
  }
  static constexpr std::string_view kStatus = "request failed with status ";
  const std::string& text = err.Message();
  // HTTP status errors are recognised by their text. Only the first digit counts, so 502 and 503
  // match and 404 does not; the search goes on, since a wrapped message may contain the phrase
  // more than once.
  for (size_t at = text.find(kStatus); at != std::string::npos; at = text.find(kStatus, at + 1)) {
    const size_t digit = at + kStatus.size();
    if (digit < text.size() && text[digit] == '5') return true;
  }
  return false;
}

bool NeverLeftMachine(const Error& err) {
  // Refused or not resolvable: no connection was ever made.
  return err.Is(lib::net::kErrConnectionRefused) || err.Is(lib::net::kErrResolve);
}

// Takes the first text item and ignores later ones. A result with no text item and one with an
// empty text both give an empty string.
std::string AnswerText(const mcp::CallToolResult& result) {
  for (const mcp::Content& c : result.content) {
    if (c.type == "text") return c.text;
  }
  return "";
}

// Reduces the forms of an error value to a code and a readable detail.
// {"error":"not_found","message":"gone"} gives "not_found: gone"; a code alone keeps the whole
// object as detail, so that other members are not lost; a message alone has no code. Other shapes
// are dumped as JSON.
ToolRouterError ErrorDetail(const Json* value) {
  if (value == nullptr || value->is_null()) return {"", "success=false with no error payload"};
  if (value->is_string()) return {"", value->get<std::string>()};
  if (value->is_object()) {
    auto text = [&](const char* key) {
      auto it = value->find(key);
      return it != value->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string code = text("error");
    const std::string message = text("message");
    if (!code.empty() && !message.empty()) return {code, code + ": " + message};
    if (!code.empty()) return {code, value->dump()};
    if (!message.empty()) return {"", message};
  }
  return {"", value->dump()};
}

Error MakeToolRouterError(ToolRouterError e) {
  // The text is built first because the next line moves e into the payload, from which callers get
  // it back with As<ToolRouterError>.
  std::string text = "tool-router error: " + e.Detail;
  return Error::WithPayload(std::move(text), std::move(e));
}

// Returns the payload as text and takes off the router's envelope where there is one. Text that
// does not start with a brace or cannot be decoded counts as a payload, not as an error.
Result<std::string> RawPayload(const mcp::CallToolResult* result) {
  if (result == nullptr) return Fail("tool-router returned no result");
  const std::string text = AnswerText(*result);
  if (result->is_error) return Fail("tool-router error: " + text);
  if (text.empty()) return Fail("tool-router returned an empty result");
  const size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos || text[start] != '{') return text;
  auto j = mcp::ParseJson(text);
  if (!j || !j->is_object()) return text;
  auto member = [&](const char* key) -> const Json* {
    auto it = j->find(key);
    return it == j->end() ? nullptr : &*it;
  };
  const Json* res = member("result");
  const Json* success = member("success");
  const Json* error = member("error");
  const Json* version = member("version");
  auto isNull = [](const Json* v) { return v == nullptr || v->is_null(); };
  // Decides whether the object is an envelope: it needs a non-null result, or both success and
  // version. {"servers":[...]} has none of these and is returned whole, while
  // {"success":false,"version":"1"} goes on and ends as an error.
  if (isNull(res) && (isNull(success) || isNull(version))) return text;
  const bool success_true = success != nullptr && success->is_boolean() && success->get<bool>();
  // A non-null error wins even beside success true and a result. A missing or null success passes
  // if there is no error, but success must otherwise be the boolean true; a string "true" counts
  // as failure.
  if (isNull(error) && (isNull(success) || success_true)) {
    if (isNull(res)) return Fail("tool-router returned a success envelope with no result payload");
    return res->dump();
  }
  return Fail(MakeToolRouterError(ErrorDetail(error)));
}

Result<Json> DecodePayload(std::string_view payload) {
  auto j = mcp::ParseJson(payload);
  if (!j) return Fail(Error::Wrap(j.error(), "decode tool-router result"));
  return std::move(*j);
}

}  // namespace kestrova::provider::remote
