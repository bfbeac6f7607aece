/*
 * Parses server-sent event streams and implements two client transports that post JSON messages
 * over HTTP and hand incoming ones to a callback. In the streamable transport, Send runs the whole
 * exchange and delivers the reply before it returns. In the legacy transport, Start launches a
 * reader thread on a long-lived GET stream and waits there for the POST address; replies then
 * arrive on that thread, apart from Send. Start must come before Send, because it stores the
 * callbacks. Each transport guards its session state with a mutex that is released before any
 * network call or callback.
 */
#include "lib/mcp/http_transports.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "lib/mcp/wire.h"

namespace kestrova::lib::mcp {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace internal {

// Collects bytes in line_ until a newline arrives, so a chunk may end anywhere, even inside a
// field name. Returns true when more input is wanted. A false from on_event drops the rest of the
// chunk; an overflow is permanent, and later calls return false at once.
bool SseParser::Feed(std::string_view chunk, const std::function<bool(const SseEvent&)>& on_event) {
  if (overflowed_) return false;
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    std::string_view part = chunk.substr(0, nl);
    // Tested before the append, so buffered data does not pass the cap even when no newline ever
    // comes. With a cap of 20, "data: 1234567" leaves 8 bytes of data, and a second such line of
    // 13 bytes makes 21 and overflows.
    if (line_.size() + part.size() + current_.data.size() > max_event_) {
      overflowed_ = true;
      line_.clear();
      current_ = SseEvent{};
      return false;
    }
    line_.append(part);
    if (nl == std::string_view::npos) return true;
    chunk.remove_prefix(nl + 1);
    if (!EndLine(on_event)) return false;
  }
  return true;
}

// Handles one full line: a blank one ends the event, any other adds a field to current_. An event
// without a data line is discarded at the blank line, not delivered. Name and id are reset with
// the data, so neither carries over to the next event.
bool SseParser::EndLine(const std::function<bool(const SseEvent&)>& on_event) {
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  if (line_.empty()) {
    if (has_data_) {
      // Each data line added its own newline, so only the last one is surplus: "a" and "b" give
      // "a\nb". An empty data line still counts as data and yields an event with empty data.
      if (!current_.data.empty() && current_.data.back() == '\n') current_.data.pop_back();
      bool go_on = on_event(current_);
      current_ = SseEvent{};
      has_data_ = false;
      if (!go_on) return false;
    } else {
      current_ = SseEvent{};
    }
    return true;
  }
  // A line that starts with a colon is a comment. Without any colon the whole line is the field
  // name and its value is empty; field names not matched below are ignored.
  if (line_[0] != ':') {
    size_t colon = line_.find(':');
    std::string_view field = std::string_view(line_).substr(0, colon);
    std::string_view value =
        colon == std::string::npos ? "" : std::string_view(line_).substr(colon + 1);
    // Only one space belongs to the separator; further ones are part of the value.
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
    if (field == "data") {
      current_.data += value;
      current_.data.push_back('\n');
      has_data_ = true;
    } else if (field == "event") {
      current_.event = value;
    } else if (field == "id") {
      current_.id = value;
    }
  }
  line_.clear();
  return true;
}

std::string UrlOrigin(const std::string& url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return "";
  size_t host_end = url.find_first_of("/?#", scheme_end + 3);
  std::string origin = url.substr(0, host_end);
  std::transform(origin.begin(), origin.end(), origin.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return origin;
}

std::string ResolveUrl(const std::string& base, const std::string& ref) {
  if (ref.find("://") != std::string::npos) return ref;
  size_t scheme_end = base.find("://");
  if (scheme_end == std::string::npos) return ref;
  size_t host_end = base.find_first_of("/?#", scheme_end + 3);
  std::string origin = base.substr(0, host_end);
  if (!ref.empty() && ref[0] == '/') return origin + ref;
  std::string path = host_end == std::string::npos ? "/" : base.substr(host_end);
  // The query must go before the search for the last '/', since a slash inside it would be taken
  // for a directory.
  path = path.substr(0, path.find_first_of("?#"));
  path = path.substr(0, path.rfind('/') + 1);
  return origin + path + ref;
}

}  // namespace internal

namespace {

std::string Lower(std::string s) {
  // std::tolower is undefined for negative values, hence the unsigned char parameter.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The media type without parameters, in lower case.
std::string MediaType(const net::Response& res) {
  std::string ct = Lower(res.GetHeader("content-type").value_or(""));
  ct = ct.substr(0, ct.find(';'));
  while (!ct.empty() && ct.back() == ' ') ct.pop_back();
  return ct;
}

// Cuts the body to 4096 bytes and drops trailing line ends, so status 502 with "boom\n" reads
// "request failed with status 502: boom". The payload holds the same shortened body.
Error StatusError(int status, std::string body) {
  if (body.size() > 4096) body.resize(4096);
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  return Error::WithPayload(fmt::format("request failed with status {}: {}", status, body),
                            HttpStatusError{.status = status, .body = body});
}

// Looks for "session" in any letter case in the error.message of a JSON body. Bodies that are not
// JSON, or whose message is missing or not a string, count as no match, and the caller then
// reports a plain status error.
bool MentionsSession(const std::string& body) {
  auto j = ParseJson(body);
  if (!j) return false;
  const Json* error = internal::Member(*j, "error");
  auto message = error ? internal::StringMember(*error, "message") : std::nullopt;
  return message && Lower(std::string(*message)).find("session") != std::string::npos;
}

Status Validate(const std::string& url) {
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
    return Fail(fmt::format("MCP URL \"{}\" must be http or https", url));
  }
  return base::Ok();
}

// Holds what both transports share. The callbacks are empty until Start sets them, and they are
// read without a lock afterwards, so Start must not run alongside Send.
class HttpBase : public Transport {
 public:
  HttpBase(std::string url, HttpTransportOptions opts)
      : url_(std::move(url)), opts_(std::move(opts)) {
    if (!opts_.http) opts_.http = std::make_shared<net::Client>();
  }

 protected:
  // Builds a fresh list for each request, so header_func may return something different every
  // time. It runs on the calling thread, and callers invoke this without holding their mutex.
  std::vector<net::Header> Headers(const Context& ctx) {
    std::vector<net::Header> h = opts_.headers;
    if (opts_.header_func) {
      for (net::Header& x : opts_.header_func(ctx)) h.push_back(std::move(x));
    }
    return h;
  }

  std::string url_;
  HttpTransportOptions opts_;
  MessageHandler on_message_;
  CloseHandler on_close_;
};

// ---- streamable HTTP ----

class StreamableHttpTransport final : public HttpBase {
 public:
  using HttpBase::HttpBase;
  ~StreamableHttpTransport() override { (void)Close(); }

  // Makes no connection; an unreachable server shows up only at the first Send.
  Status Start(const Context&, MessageHandler on_message, CloseHandler on_close) override {
    on_message_ = std::move(on_message);
    on_close_ = std::move(on_close);
    return base::Ok();
  }
  // Tells the caller that on_message runs inside Send, on the sending thread, and not later from a
  // reader.
  bool AnswersInline() const override { return true; }
  void SetProtocolVersion(const std::string& v) override {
    std::lock_guard<std::mutex> lock(mu_);
    protocol_version_ = v;
  }

  // Posts one message and passes on whatever comes back. Success means the exchange went through,
  // not that a reply was delivered: a 202, or an event stream that ends early, also returns Ok. A
  // message counts as a request only with both "method" and "id"; for others a JSON body is not
  // parsed.
  Status Send(const Context& ctx, const Json& msg) override {
    const bool is_request = msg.contains("method") && msg.contains("id");
    const bool is_initialize = is_request && internal::StringMember(msg, "method") == "initialize";
    // With the replace handler, invalid UTF-8 in the message becomes a replacement character; the
    // default handler would throw.
    net::Request req{.method = "POST",
                     .url = url_,
                     .headers = Headers(ctx),
                     .body = msg.dump(-1, ' ', false, Json::error_handler_t::replace)};
    // Remembers which session this request used, since another thread may change session_id_ while
    // the lock is free.
    std::string session;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return Fail(kErrTransportClosed);
      session = session_id_;
      if (!session.empty()) req.headers.push_back({"mcp-session-id", session});
      if (!protocol_version_.empty())
        req.headers.push_back({"mcp-protocol-version", protocol_version_});
    }
    req.headers.push_back({"content-type", "application/json"});
    req.headers.push_back({"accept", "application/json, text/event-stream"});

    std::string media;
    std::string body;  // JSON replies and error texts
    bool too_long = false;
    int status = 0;
    internal::SseParser sse(internal::kMaxMessageBytes);
    bool answered = false;
    // Indexing a const object by a missing key is undefined, so the id is read only when it is
    // known to exist.
    const Json id = is_request ? msg["id"] : Json(nullptr);
    auto res = opts_.http->Stream(
        ctx, req,
        [&](const net::Response& head) {
          status = head.status;
          media = MediaType(head);
          // Any response may set or replace the session id, whatever its status. The lock is
          // needed because other Sends may be running.
          if (auto sid = head.GetHeader("mcp-session-id"); sid && !sid->empty()) {
            std::lock_guard<std::mutex> lock(mu_);
            session_id_ = *sid;
          }
          return true;
        },
        [&](std::string_view chunk) {
          if (status >= 200 && status < 300 && media == "text/event-stream") {
            // Stop reading once our answer is in: the server may keep the stream open.
            return sse.Feed(chunk, [&](const internal::SseEvent& ev) {
              if (!ev.event.empty() && ev.event != "message") return true;
              auto m = ParseJson(ev.data);
              if (!m) return true;
              const Json* mid = internal::Member(*m, "id");
              // Worked out before the move below, which empties the message that mid points into.
              // A message with "method" is a request from the server, and its id may equal ours by
              // chance, so it does not end the read.
              bool ours = is_request && mid && *mid == id && !m->contains("method");
              on_message_(std::move(*m));
              if (ours) answered = true;
              return !answered;
            });
          }
          if (status >= 200 && status < 300) {
            // Checked before appending, so the buffer stays within the limit. Returning false ends
            // the transfer.
            if (body.size() + chunk.size() > internal::kMaxMessageBytes) {
              too_long = true;
              return false;
            }
            body.append(chunk);
          } else if (body.size() < 65536) {
            body.append(chunk.substr(0, 65536 - body.size()));  // only shown in the error
          }
          return true;
        });
    // Comes before the check of res, so a read that was stopped for size is reported as such,
    // whatever Stream returns for it.
    if (too_long || sse.Overflowed()) {
      return Fail(fmt::format("answer to {} longer than {} bytes",
                              internal::StringMember(msg, "method").value_or("a message"),
                              internal::kMaxMessageBytes));
    }
    if (!res) return Fail(res.error());
    // 404 ends a session by the protocol; the SDK's example servers answer an
    // unknown session with 400 "No valid session ID provided" instead.
    if (!session.empty() && (status == 404 || (status == 400 && MentionsSession(body)))) {
      std::lock_guard<std::mutex> lock(mu_);
      // Clears the id only if it is still the one this request sent; a parallel Send may have
      // stored a newer one, which must survive.
      if (session_id_ == session) session_id_.clear();
      return Fail(kErrSessionTerminated);
    }
    // Must precede the initialize test below, or a 401 to initialize would be taken for a legacy
    // server.
    if (status == 401)
      return Fail(Error::Wrap(kErrUnauthorized, StatusError(status, body).Message()));
    if (is_initialize && status >= 400 && status < 500) {
      return Fail(Error::Wrap(kErrLegacySseServer, StatusError(status, body).Message()));
    }
    if (status >= 400 || status < 200) return Fail(StatusError(status, body));
    if (status == 202 || !is_request) return base::Ok();
    // The events were already delivered while the stream was read.
    if (media == "text/event-stream") return base::Ok();
    if (media != "application/json") {
      return Fail(fmt::format("unexpected content type {:?} in answer to {}", media,
                              internal::StringMember(msg, "method").value_or("")));
    }
    auto parsed = ParseJson(body);
    if (!parsed) return Fail(Error::Wrap(parsed.error(), "read answer"));
    // A batch is unpacked, so the handler gets one message at a time.
    if (parsed->is_array()) {
      for (Json& m : *parsed) on_message_(std::move(m));
    } else {
      on_message_(std::move(*parsed));
    }
    return base::Ok();
  }

  // Marks the transport closed first, so later Sends fail and a second Close does nothing. A
  // DELETE goes out only if a session is known. If it fails, the error is returned but the
  // transport stays closed.
  Status Close() override {
    std::string session;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return base::Ok();
      closed_ = true;
      session.swap(session_id_);
    }
    if (session.empty()) return base::Ok();
    // Close has no context of its own and also runs from the destructor, so the time limit keeps
    // an unresponsive server from holding it up.
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::seconds(5));
    net::Request req{.method = "DELETE", .url = url_, .headers = Headers(ctx)};
    req.headers.push_back({"mcp-session-id", session});
    std::string version;
    {
      std::lock_guard<std::mutex> lock(mu_);
      version = protocol_version_;
    }
    if (!version.empty()) req.headers.push_back({"mcp-protocol-version", version});
    auto res = opts_.http->Do(ctx, req);
    cancel();
    if (!res) return Fail(Error::Wrap(res.error(), "terminate MCP session"));
    // 405: the server does not end sessions on request; 404: already gone.
    if (res->status >= 400 && res->status != 405 && res->status != 404) {
      return Fail(Error::Wrap(StatusError(res->status, res->body), "terminate MCP session"));
    }
    return base::Ok();
  }

 private:
  // Guards the three fields below.
  std::mutex mu_;
  std::string session_id_;
  std::string protocol_version_;
  bool closed_ = false;
};

// ---- legacy HTTP+SSE ----

class SseTransport final : public HttpBase {
 public:
  using HttpBase::HttpBase;
  ~SseTransport() override { (void)Close(); }

  // Starts the reader and blocks until it reports an endpoint or an error, or until ctx ends. On
  // failure the thread has been joined before this returns.
  Status Start(const Context& ctx, MessageHandler on_message, CloseHandler on_close) override {
    on_message_ = std::move(on_message);
    on_close_ = std::move(on_close);
    // The stream has to outlive this call, so it gets its own context instead of ctx, which only
    // limits the wait.
    auto [stream_ctx, cancel] = base::WithCancel(Context::Background());
    cancel_stream_ = cancel;
    net::Request req{.method = "GET", .url = url_, .headers = Headers(ctx)};
    req.headers.push_back({"accept", "text/event-stream"});
    reader_ = std::thread([this, req, stream_ctx = stream_ctx] { ReadStream(stream_ctx, req); });

    // Taking the mutex prevents a lost wakeup: without it, ctx could end between the waiter's
    // check and its sleep.
    auto wake = ctx.OnDone([this] {
      std::lock_guard<std::mutex> l(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !endpoint_.empty() || start_error_ || ctx.Done(); });
    if (!endpoint_.empty()) return base::Ok();
    Error err = start_error_ ? *start_error_ : *ctx.Err();
    // The reader takes mu_ on its way out, so joining it with the lock held would deadlock. The
    // error is copied before that.
    lock.unlock();
    cancel_stream_();
    if (reader_.joinable()) reader_.join();
    return Fail(err);
  }

  // A status below 300 only means the server took the message; the reply comes through the reader
  // thread. Fails with kErrTransportClosed before an endpoint is known and after the stream has
  // ended.
  Status Send(const Context& ctx, const Json& msg) override {
    std::string endpoint;
    std::string version;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_ || endpoint_.empty()) return Fail(kErrTransportClosed);
      endpoint = endpoint_;
      version = protocol_version_;
    }
    net::Request req{.method = "POST",
                     .url = endpoint,
                     .headers = Headers(ctx),
                     .body = msg.dump(-1, ' ', false, Json::error_handler_t::replace)};
    if (!version.empty()) req.headers.push_back({"mcp-protocol-version", version});
    req.headers.push_back({"content-type", "application/json"});
    auto res = opts_.http->Do(ctx, req);
    if (!res) return Fail(res.error());
    if (res->status == 401)
      return Fail(Error::Wrap(kErrUnauthorized, StatusError(401, res->body).Message()));
    if (res->status == 404) return Fail(kErrSessionTerminated);
    if (res->status >= 300) return Fail(StatusError(res->status, res->body));
    return base::Ok();
  }

  void SetProtocolVersion(const std::string& v) override {
    std::lock_guard<std::mutex> lock(mu_);
    protocol_version_ = v;
  }

  // Waits for the reader, and so for any callback it is running. The checks below cover a
  // transport that was never started or whose Start failed.
  Status Close() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return base::Ok();
      closed_ = true;
    }
    if (cancel_stream_) cancel_stream_();
    if (reader_.joinable()) reader_.join();
    return base::Ok();
  }

 private:
  // Body of the reader thread. It publishes the endpoint to Start, forwards messages, and at the
  // end reports either through start_error_ or through on_close_.
  void ReadStream(const Context& ctx, const net::Request& req) {
    internal::SseParser parser(internal::kMaxMessageBytes);
    int status = 0;
    std::string body;
    auto res = opts_.http->Stream(
        ctx, req,
        [&](const net::Response& head) {
          status = head.status;
          return true;
        },
        [&](std::string_view chunk) {
          if (status != 200) {
            // Kept only for the error text. Growth stops once the limit is reached, though the
            // last chunk may exceed it.
            if (body.size() < 65536) body.append(chunk);
            return true;
          }
          return parser.Feed(chunk, [&](const internal::SseEvent& ev) {
            if (ev.event == "endpoint") {
              std::string target = internal::ResolveUrl(url_, ev.data);
              std::lock_guard<std::mutex> lock(mu_);
              if (internal::UrlOrigin(target) != internal::UrlOrigin(url_)) {
                start_error_ = Error(fmt::format(
                    "refusing SSE endpoint {} of another origin than {}", target, url_));
                cv_.notify_all();
                return false;
              }
              endpoint_ = target;
              cv_.notify_all();
              return true;
            }
            if (ev.event.empty() || ev.event == "message") {
              // Called without mu_, so the handler may call Send, which takes it. Data that is not
              // JSON is skipped and the stream goes on.
              if (auto m = ParseJson(ev.data)) on_message_(std::move(*m));
            }
            return true;
          });
        });
    Error end("SSE stream ended");
    // Picks the most specific cause first: an overflow also stops the stream, so it is tested
    // before res and the status.
    if (parser.Overflowed()) {
      end = Error(fmt::format("SSE event longer than {} bytes", internal::kMaxMessageBytes));
    } else if (!res) {
      end = res.error();
    } else if (status == 401) {
      end = Error::Wrap(kErrUnauthorized, StatusError(401, body).Message());
    } else if (status != 200) {
      end = StatusError(status, body);
    }
    bool started;
    {
      std::lock_guard<std::mutex> lock(mu_);
      started = !endpoint_.empty();
      // An error set earlier, such as a refused endpoint, is kept in favour of the general end of
      // the stream.
      if (!started && !start_error_) start_error_ = end;
      if (start_error_ && !started) end = *start_error_;
      // From here on Send fails, as no one is left to receive replies.
      endpoint_.clear();
      cv_.notify_all();
    }
    // Before an endpoint was known the error goes to Start instead, so on_close_ runs only for a
    // started stream, also when Close cancels it.
    if (started) on_close_(end);
  }

  // Guards endpoint_, protocol_version_, start_error_ and closed_. cancel_stream_ and reader_ are
  // set in Start without it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string endpoint_;
  std::string protocol_version_;
  std::optional<Error> start_error_;
  bool closed_ = false;
  base::CancelFunc cancel_stream_;
  std::thread reader_;
};

}  // namespace

// Checks only the scheme and contacts no server, so a wrong host still yields a client.
Result<std::unique_ptr<Client>> NewStreamableHttpClient(std::string url, HttpTransportOptions http,
                                                        ClientOptions options) {
  RETURN_IF_ERROR(Validate(url));
  return std::make_unique<Client>(
      std::make_unique<StreamableHttpTransport>(std::move(url), std::move(http)),
      std::move(options));
}

// As above, nothing is sent until the client is started.
Result<std::unique_ptr<Client>> NewSseClient(std::string url, HttpTransportOptions http,
                                             ClientOptions options) {
  RETURN_IF_ERROR(Validate(url));
  return std::make_unique<Client>(std::make_unique<SseTransport>(std::move(url), std::move(http)),
                                  std::move(options));
}

}  // namespace kestrova::lib::mcp
