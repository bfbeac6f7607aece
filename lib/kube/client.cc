/*
 * Talks to a Kubernetes API server over HTTP and WebSocket. The public methods turn their
 * arguments into a Call, prepare adds credentials and picks the transport, and the answer is
 * parsed, streamed to a callback or turned into an error by FromResponse. Request-and-answer
 * methods go through runRaw, which renews a refused plug-in credential once; Watch, StreamGet and
 * DialStream prepare their request themselves and make one attempt. The state that changes after
 * New is the cached plug-in credential, guarded by a mutex.
 */
#include "lib/kube/client.h"

#include <fstream>
#include <mutex>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "lib/base/base64.h"
#include "lib/base/percent.h"
#include "lib/base/timefmt.h"
#include "lib/kubeconfig/exec.h"
#include "lib/net/http_client.h"
#include "lib/net/websocket.h"

namespace kestrova::lib::kube {
namespace {

using base::Fail;

constexpr size_t kMaxTokenFileBytes = 1 << 20;

// Called for each request that uses a token file, so a file replaced on disk takes effect on the
// next one. Trailing newlines, carriage returns and spaces are cut, since a line break cannot
// stand in a header value.
Result<std::string> readTokenFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("read token file {}: cannot open", path));
  // One byte more than the limit is asked for: a file of exactly 1048576 bytes gives that count
  // and passes, while a longer one gives 1048577 and is refused without reading the rest.
  std::string data(kMaxTokenFileBytes + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<size_t>(in.gcount()));
  if (data.size() > kMaxTokenFileBytes)
    return Fail(fmt::format("read token file {}: too large", path));
  while (!data.empty() && (data.back() == '\n' || data.back() == '\r' || data.back() == ' '))
    data.pop_back();
  return data;
}

// What a plug-in handed back, until it expires.
struct ExecCache {
  // valid separates an empty cache from a filled one. No expiry means the credential is kept until
  // the server refuses it.
  bool valid = false;
  kubeconfig::ExecCredential cred;
  std::optional<base::WallTime> expiry;
  std::shared_ptr<net::Client> tls;  // set when the credential is a certificate
};

}  // namespace

RESTConfig FromClientConfig(const kubeconfig::ClientConfig& cc) {
  return RESTConfig{
      .host = cc.host,
      .ca_pem = cc.ca_pem,
      .cert_pem = cc.cert_pem,
      .key_pem = cc.key_pem,
      .tls_server_name = cc.tls_server_name,
      .insecure = cc.insecure,
      .bearer_token = cc.bearer_token,
      .bearer_token_file = cc.bearer_token_file,
      .username = cc.username,
      .password = cc.password,
      .exec = cc.exec,
      .impersonate = cc.impersonate,
      .cluster = cc,
  };
}

struct Client::Impl {
  RESTConfig config;
  ClientOptions options;
  std::shared_ptr<net::Client> http;
  mutable std::mutex mu;
  mutable ExecCache exec;  // guarded by mu

  net::ClientOptions netOptions(const std::string& cert, const std::string& key) const {
    return net::ClientOptions{
        .ca_pem = config.ca_pem,
        .client_cert_pem = cert,
        .client_key_pem = key,
        .insecure_skip_verify = config.insecure,
        .max_body_bytes = options.max_body_bytes,
    };
  }

  const base::Clock& clock() const { return options.clock ? *options.clock : base::SystemClock(); }

  // The exec credential in force, run again when missing, expired or
  // refused.
  Result<ExecCache> execCredential(const Context& ctx, bool refresh) const {
    // The lock is held while the plug-in runs. Callers arriving meanwhile wait, then find the
    // fresh entry instead of starting a plug-in of their own, unless they ask for a refresh.
    std::lock_guard<std::mutex> lock(mu);
    bool expired = exec.expiry && clock().Now() >= *exec.expiry;
    if (exec.valid && !refresh && !expired) return exec;
    // Clearing first means a failed run leaves no old credential behind, and the next call starts
    // the plug-in again.
    exec = ExecCache{};
    ExecRunner run = options.exec_runner;
    if (!run) {
      run = [wrap = options.wrap_exec](const Context& c, const kubeconfig::ExecConfig& e,
                                       const kubeconfig::ClientConfig& cc) {
        return kubeconfig::RunExecPlugin(c, e, cc, kubeconfig::kExecPluginTimeout, wrap);
      };
    }
    ASSIGN_OR_RETURN(kubeconfig::ExecCredential cred, run(ctx, *config.exec, config.cluster),
                     "getting credentials");
    ExecCache fresh{.valid = true, .cred = cred};
    if (!cred.expiration_timestamp.empty()) {
      ASSIGN_OR_RETURN(base::WallTime t, base::ParseRFC3339(cred.expiration_timestamp),
                       "getting credentials: invalid expirationTimestamp");
      fresh.expiry = t;
    }
    if (!cred.client_certificate_data.empty())
      fresh.tls = std::make_shared<net::Client>(
          netOptions(cred.client_certificate_data, cred.client_key_data));
    // Stored only once the timestamp has parsed and a certificate, if there is one, has its
    // transport. The caller gets a copy whose shared tls pointer keeps that transport alive even
    // if another thread replaces the cache.
    exec = fresh;
    return fresh;
  }

  struct Call {
    std::string method;
    std::string path;  // built by RequestPath or a fixed discovery path
    QueryPairs query;
    std::string body;
    std::string content_type;
    RequestInfo info;
    std::string accept;  // "application/json" when empty
  };

  struct Prepared {
    net::Request req;
    std::shared_ptr<net::Client> http;
    // The certificate in force: the configuration's or a plug-in's.
    std::string cert_pem;
    std::string key_pem;
  };

  // The request with its credentials, and the transport to send it on (a
  // plug-in's client certificate has a transport of its own).
  Result<Prepared> prepare(const Context& ctx, const Call& call, bool refresh_exec) const {
    net::Request req{.method = call.method,
                     .url = config.host + call.path + EncodeQuery(call.query),
                     .body = call.body};
    req.headers.push_back({"Accept", call.accept.empty() ? "application/json" : call.accept});
    if (!call.content_type.empty()) req.headers.push_back({"Content-Type", call.content_type});
    std::shared_ptr<net::Client> http_client = http;
    std::string cert_pem = config.cert_pem, key_pem = config.key_pem;
    // One source of credentials fills the Authorization header, in this order: plug-in, token
    // file, inline token, user name with password. With a plug-in configured the others are not
    // consulted, even if it returns no token.
    if (config.exec) {
      ASSIGN_OR_RETURN(ExecCache cred, execCredential(ctx, refresh_exec));
      if (!cred.cred.token.empty())
        req.headers.push_back({"Authorization", "Bearer " + cred.cred.token});
      // A plug-in may return a token, a certificate or both. Its certificate replaces the
      // configured one in transport and text together, so the two stay in step.
      if (cred.tls) {
        http_client = cred.tls;
        cert_pem = cred.cred.client_certificate_data;
        key_pem = cred.cred.client_key_data;
      }
    } else if (!config.bearer_token_file.empty()) {
      ASSIGN_OR_RETURN(std::string token, readTokenFile(config.bearer_token_file));
      req.headers.push_back({"Authorization", "Bearer " + token});
    } else if (!config.bearer_token.empty()) {
      req.headers.push_back({"Authorization", "Bearer " + config.bearer_token});
    } else if (!config.username.empty() || !config.password.empty()) {
      req.headers.push_back({"Authorization", "Basic " + base::Base64Encode(config.username + ":" +
                                                                            config.password)});
    }
    const kubeconfig::Impersonation& imp = config.impersonate;
    if (!imp.user.empty()) req.headers.push_back({"Impersonate-User", imp.user});
    if (!imp.uid.empty()) req.headers.push_back({"Impersonate-Uid", imp.uid});
    for (const std::string& g : imp.groups) req.headers.push_back({"Impersonate-Group", g});
    // The key becomes part of a header name, where a character such as a slash is not allowed,
    // hence the escaping. Each value gets a header of its own.
    for (const auto& [k, values] : imp.extra) {
      for (const std::string& v : values)
        req.headers.push_back({"Impersonate-Extra-" + base::PathEscape(k), v});
    }
    return Prepared{.req = std::move(req),
                    .http = std::move(http_client),
                    .cert_pem = std::move(cert_pem),
                    .key_pem = std::move(key_pem)};
  }

  Result<net::Response> send(const Context& ctx, const Call& call, bool refresh_exec) const {
    ASSIGN_OR_RETURN(Prepared p, prepare(ctx, call, refresh_exec));
    return p.http->Do(ctx, p.req);
  }

  Result<std::string> runRaw(const Context& ctx, const Call& call) const {
    ASSIGN_OR_RETURN(net::Response res, send(ctx, call, false));
    // The second send is not followed by another, so a plug-in that keeps returning refused
    // credentials costs two requests and then reports the 401. Credentials from other sources get
    // no second try.
    if (res.status == 401 && config.exec) {
      // The plug-in's credential was refused: fetch a new one, once.
      ASSIGN_OR_RETURN(res, send(ctx, call, true));
    }
    if (res.status >= 400) return Fail(FromResponse(res.status, res.body, call.info));
    return std::move(res.body);
  }

  Result<json::Value> run(const Context& ctx, const Call& call) const {
    ASSIGN_OR_RETURN(std::string body, runRaw(ctx, call));
    net::Response res{.body = std::move(body)};
    // A successful answer without a body becomes an empty object instead of reaching the parser,
    // so callers still get something to read fields from.
    if (res.body.empty()) return json::Value::object();
    Result<json::Value> v = json::Parse(res.body);
    if (!v) return Fail(Error::Wrap(v.error(), "decode response"));
    return v;
  }

  static std::string resourceText(const GroupVersionResource& gvr) {
    return gvr.group.empty() ? gvr.resource : gvr.resource + "." + gvr.group;
  }

  Result<json::Value> onTarget(const Context& ctx, std::string method, std::string verb,
                               const Target& target, QueryPairs query, std::string body = "",
                               std::string content_type = "") const {
    // verb is the wording for error reports and is separate from the HTTP method: List sends GET
    // with verb list. A target that RequestPath rejects fails here, before a plug-in is run or
    // anything is sent.
    ASSIGN_OR_RETURN(std::string path, RequestPath(target));
    return run(ctx, Call{.method = std::move(method),
                         .path = std::move(path),
                         .query = std::move(query),
                         .body = std::move(body),
                         .content_type = std::move(content_type),
                         .info = {.verb = std::move(verb),
                                  .resource = resourceText(target.gvr),
                                  .name = target.name}});
  }
};

Result<std::unique_ptr<Client>> Client::New(RESTConfig config, ClientOptions options) {
  if (config.host.empty()) return Fail("invalid configuration: no server host");
  while (config.host.ends_with('/')) config.host.pop_back();
  if (config.cert_pem.empty() != config.key_pem.empty())
    return Fail("invalid configuration: a client certificate needs its key");
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  impl->options = std::move(options);
  // Built last because netOptions reads config and options from impl, so both must already be
  // moved in.
  impl->http =
      std::make_shared<net::Client>(impl->netOptions(impl->config.cert_pem, impl->config.key_pem));
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

const RESTConfig& Client::Config() const { return impl_->config; }

Result<json::Value> Client::Get(const Context& ctx, const Target& target) const {
  return impl_->onTarget(ctx, "GET", "get", target, {});
}

// Returns the body as received. It shares the 401 retry and the error mapping with Get but skips
// JSON parsing, so an empty body comes back as an empty string.
Result<std::string> Client::GetRaw(const Context& ctx, const Target& target) const {
  ASSIGN_OR_RETURN(std::string path, RequestPath(target));
  return impl_->runRaw(
      ctx,
      {.method = "GET",
       .path = std::move(path),
       .info = {.verb = "get", .resource = Impl::resourceText(target.gvr), .name = target.name}});
}

// Reads newline-separated JSON events and calls on_event for each until the callback returns
// false, an event is malformed or too long, or the stream ends. An event points to an object that
// lives only for that call, so a callback must copy what it wants to keep.
Result<WatchEnd> Client::Watch(const Context& ctx, const Target& target, const WatchOptions& o,
                               const WatchFn& on_event) const {
  if (!target.name.empty()) return Fail("watch takes no resource name");
  ASSIGN_OR_RETURN(std::string path, RequestPath(target));
  QueryPairs q;
  if (!o.label_selector.empty()) q.emplace_back("labelSelector", o.label_selector);
  if (!o.field_selector.empty()) q.emplace_back("fieldSelector", o.field_selector);
  if (!o.resource_version.empty()) q.emplace_back("resourceVersion", o.resource_version);
  q.emplace_back("watch", "true");
  const RequestInfo info{.verb = "watch", .resource = Impl::resourceText(target.gvr)};
  Impl::Call call{.method = "GET", .path = path, .query = q, .info = info};
  int status = 0;
  std::string pending;  // a partial line, or an error answer's body
  bool stopped = false;
  std::optional<Error> failed;
  auto on_head = [&](const net::Response& head) {
    status = head.status;
    return true;
  };
  auto on_chunk = [&](std::string_view chunk) {
    pending.append(chunk);
    if (status >= 400) return pending.size() <= (1 << 20);
    size_t start = 0;
    // Chunks need not end at line breaks. If {"type":"A"} and its newline arrive with {"ty behind
    // them, the first line is handled and {"ty stays in pending until the rest comes.
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      if (line.empty()) continue;
      Result<json::Value> ev = json::Parse(line);
      if (!ev || !ev->is_object() || !ev->contains("type") || !(*ev)["type"].is_string()) {
        failed = Error("watch: malformed event");
        return false;
      }
      json::Value object = ev->contains("object") ? std::move((*ev)["object"]) : json::Value();
      WatchEvent event{.type = (*ev)["type"].get<std::string>(), .object = &object};
      if (event.type == "ERROR") {
        // An error inside the stream arrives under a successful HTTP status, so the code comes
        // from the object itself, with 500 when it is missing or not an integer. The event still
        // goes to on_event, which decides whether to go on.
        int code =
            object.is_object() && object.contains("code") && object["code"].is_number_integer()
                ? object["code"].get<int>()
                : 500;
        event.error = FromResponse(code, object.dump(), info);
      }
      if (!on_event(event)) {
        stopped = true;
        return false;
      }
    }
    pending.erase(0, start);
    // Complete lines have just been removed, so the cap measures the unfinished one and keeps a
    // line without end from filling memory.
    if (pending.size() > kMaxWatchLineBytes) {
      failed = Error("watch: event larger than the line cap");
      return false;
    }
    return true;
  };
  ASSIGN_OR_RETURN(Impl::Prepared prepared, impl_->prepare(ctx, call, false));
  Result<net::Response> head = prepared.http->Stream(ctx, prepared.req, on_head, on_chunk);
  // The order decides which outcome is reported: a transport error, a refusal by the server, a bad
  // event, the callback's stop, cancellation, and last an ordinary close. on_chunk returns false
  // for both failed and stopped, so the flags tell them apart.
  if (!head) return Fail(head.error());
  if (status >= 400) return Fail(FromResponse(status, pending, info));
  if (failed) return Fail(*failed);
  if (stopped) return WatchEnd::kStopped;
  if (ctx.Done()) return Fail(*ctx.Err());
  return WatchEnd::kClosed;
}

Status Client::StreamGet(const Context& ctx, const Target& target, const QueryPairs& query,
                         const std::function<bool(std::string_view)>& on_chunk) const {
  ASSIGN_OR_RETURN(std::string path, RequestPath(target));
  const RequestInfo info{
      .verb = "get", .resource = Impl::resourceText(target.gvr), .name = target.name};
  // Text bodies such as logs answer "*/*"; a refusal is still a Status.
  Impl::Call call{.method = "GET",
                  .path = path,
                  .query = query,
                  .info = info,
                  .accept = "application/json, */*"};
  int status = 0;
  std::string refusal;
  auto on_head = [&](const net::Response& head) {
    status = head.status;
    return true;
  };
  // A refusal is kept away from on_chunk, which sees only body data of an accepted request; the
  // text is collected for the error instead, up to about 1 MiB.
  auto on_body = [&](std::string_view chunk) {
    if (status >= 400) {
      refusal.append(chunk);
      return refusal.size() <= (1 << 20);
    }
    return on_chunk(chunk);
  };
  ASSIGN_OR_RETURN(Impl::Prepared prepared, impl_->prepare(ctx, call, false));
  Result<net::Response> head = prepared.http->Stream(ctx, prepared.req, on_head, on_body);
  if (!head) return Fail(head.error());
  if (status >= 400) return Fail(FromResponse(status, refusal, info));
  return {};
}

Result<json::Value> Client::List(const Context& ctx, const Target& target,
                                 const ListOptions& o) const {
  if (!target.name.empty()) return Fail("list takes no resource name");
  QueryPairs q;
  if (!o.label_selector.empty()) q.emplace_back("labelSelector", o.label_selector);
  if (!o.field_selector.empty()) q.emplace_back("fieldSelector", o.field_selector);
  // For a limit of zero or less no limit is sent. One call fetches one page; the caller passes the
  // returned continue token to get the next.
  if (o.limit > 0) q.emplace_back("limit", std::to_string(o.limit));
  if (!o.continue_token.empty()) q.emplace_back("continue", o.continue_token);
  return impl_->onTarget(ctx, "GET", "list", target, std::move(q));
}

namespace {
QueryPairs writeQuery(const std::string& field_manager, bool dry_run) {
  QueryPairs q;
  if (dry_run) q.emplace_back("dryRun", "All");
  if (!field_manager.empty()) q.emplace_back("fieldManager", field_manager);
  return q;
}
}  // namespace

Result<json::Value> Client::Create(const Context& ctx, const Target& target,
                                   const json::Value& object, const WriteOptions& o) const {
  // A name is accepted with a subresource, because posting to one, such as a pod's eviction,
  // addresses an existing object.
  if (!target.name.empty() && target.subresource.empty())
    return Fail("create takes no resource name");
  ASSIGN_OR_RETURN(std::string body, json::Marshal(object));
  return impl_->onTarget(ctx, "POST", "post", target, writeQuery(o.field_manager, o.dry_run),
                         std::move(body), "application/json");
}

Result<json::Value> Client::Update(const Context& ctx, const Target& target,
                                   const json::Value& object, const WriteOptions& o) const {
  if (target.name.empty()) return Fail("resource name may not be empty");
  ASSIGN_OR_RETURN(std::string body, json::Marshal(object));
  return impl_->onTarget(ctx, "PUT", "put", target, writeQuery(o.field_manager, o.dry_run),
                         std::move(body), "application/json");
}

Result<json::Value> Client::Apply(const Context& ctx, const Target& target,
                                  const json::Value& object, const ApplyOptions& o) const {
  if (target.name.empty()) return Fail("resource name may not be empty");
  ASSIGN_OR_RETURN(std::string body, json::Marshal(object));
  QueryPairs q = writeQuery(o.field_manager, o.dry_run);
  // Sent either way, false included, so every apply carries the same query.
  q.emplace_back("force", o.force ? "true" : "false");
  // The body is JSON, which fits this content type because JSON text can be read as YAML.
  return impl_->onTarget(ctx, "PATCH", "patch", target, std::move(q), std::move(body),
                         "application/apply-patch+yaml");
}

std::string_view PatchContentType(PatchType t) {
  switch (t) {
    case PatchType::kStrategicMerge: return "application/strategic-merge-patch+json";
    case PatchType::kMerge: return "application/merge-patch+json";
    case PatchType::kJSON: return "application/json-patch+json";
  }
  return "application/merge-patch+json";
}

Result<json::Value> Client::Patch(const Context& ctx, const Target& target, PatchType type,
                                  std::string_view body, const PatchOptions& o) const {
  if (target.name.empty()) return Fail("resource name may not be empty");
  // The body is sent as given, without a local parse, so it must already match type: a JSON patch
  // is an array of operations, while a merge patch is normally an object.
  return impl_->onTarget(ctx, "PATCH", "patch", target, writeQuery(o.field_manager, o.dry_run),
                         std::string(body), std::string(PatchContentType(type)));
}

Result<json::Value> Client::Delete(const Context& ctx, const Target& target) const {
  // In the Kubernetes API a DELETE without a name addresses the whole collection, so an empty name
  // is stopped here.
  if (target.name.empty()) return Fail("resource name may not be empty");
  return impl_->onTarget(ctx, "DELETE", "delete", target, {});
}

Result<std::unique_ptr<net::WebSocket>> Client::DialStream(
    const Context& ctx, const Target& target, const QueryPairs& query,
    const std::vector<std::string>& subprotocols, size_t max_message_bytes) const {
  ASSIGN_OR_RETURN(std::string path, RequestPath(target));
  const RequestInfo info{
      .verb = "create", .resource = Impl::resourceText(target.gvr), .name = target.name};
  Impl::Call call{.method = "GET", .path = path, .query = query, .info = info};
  ASSIGN_OR_RETURN(Impl::Prepared prepared, impl_->prepare(ctx, call, false));
  const RESTConfig& config = impl_->config;
  // The socket makes its own TLS connection instead of using prepared.http, so the certificate in
  // force is passed on as text; taking it from config would miss one supplied by a plug-in.
  net::WebSocketOptions options{
      .headers = {},
      .subprotocols = subprotocols,
      .ca_pem = config.ca_pem,
      .client_cert_pem = prepared.cert_pem,
      .client_key_pem = prepared.key_pem,
      .tls_server_name = config.tls_server_name,
      .insecure_skip_verify = config.insecure,
      .max_message_bytes = max_message_bytes,
  };
  // Accept describes an ordinary HTTP answer and is left out; the authorization and impersonation
  // headers must go along.
  for (net::Header& h : prepared.req.headers) {
    if (h.name != "Accept") options.headers.push_back(std::move(h));
  }
  net::Response refusal;
  Result<std::unique_ptr<net::WebSocket>> ws =
      net::WebSocket::Dial(ctx, prepared.req.url, options, &refusal);
  // Here the server answered with ordinary HTTP instead of upgrading, and that answer is mapped
  // like other API errors. Remaining dial errors are returned unchanged.
  if (!ws && ws.error().Is(net::kErrUpgradeRefused))
    return Fail(FromResponse(refusal.status, refusal.body, info));
  return ws;
}

Result<json::Value> Client::APIGroups(const Context& ctx) const {
  return impl_->run(ctx, {.method = "GET", .path = "/apis"});
}

// Both strings are put straight into the path, so each is checked as a single segment first. An
// empty group means the core API: no version gives /api and v1 gives /api/v1. Group apps with v1
// gives /apis/apps/v1, while a group without a version is an error.
Result<json::Value> Client::Discovery(const Context& ctx, std::string_view group,
                                      std::string_view version) const {
  std::string path;
  if (group.empty()) {
    path = "/api";
  } else {
    if (!PathSegmentProblems(group).empty()) return Fail(fmt::format("invalid group {}", group));
    path = "/apis/" + std::string(group);
  }
  if (!version.empty()) {
    if (!PathSegmentProblems(version).empty())
      return Fail(fmt::format("invalid version {}", version));
    path += "/" + std::string(version);
  } else if (!group.empty()) {
    return Fail("a group's discovery needs a version");
  }
  return impl_->run(ctx, {.method = "GET", .path = std::move(path)});
}

}  // namespace kestrova::lib::kube
