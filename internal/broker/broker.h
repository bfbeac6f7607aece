// The local inference broker of one governed launch: an HTTP reverse proxy
// on 127.0.0.1 that admits only this launch's agent (its per-launch secret,
// or a bearer the launcher registered), polices Codex requests, maps the
// presented Claude model names back, puts the governed gateway key in
// place of the agent's credentials and streams every answer back as it
// arrives.
//
//   ASSIGN_OR_RETURN(auto b, Broker::Start({.credential = cred.get(), .warn = stderr_writer}));
//   env.push_back("ANTHROPIC_BASE_URL=" + b->BaseURL());
//   env.push_back("ANTHROPIC_AUTH_TOKEN=" + b->Token());
//
// Threading: each request runs on a handler task of its own; the credential
// (borrowed, it must outlive the broker) serialises its own renewals;
// Bearers() may be added to while requests run. Close once the agent has
// exited, before the credential is revoked.
#ifndef KESTROVA_INTERNAL_BROKER_BROKER_H_
#define KESTROVA_INTERNAL_BROKER_BROKER_H_

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/launch/launch.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/net/http_client.h"
#include "lib/net/http_server.h"

namespace kestrova::gatewaycred {
class Credential;
}
namespace kestrova::claudeusage {
class Store;
}
namespace kestrova::codexusage {
class Store;
}

namespace kestrova::broker {

using lib::base::Context;
using lib::base::Error;
using lib::base::Result;
using lib::base::Status;
using Writer = std::function<void(std::string_view)>;

// The bodies the broker itself reads are examined up to this size.
inline constexpr size_t kMaxExaminedBody = 32u << 20;
// Agent requests larger than this are refused by the server (413).
inline constexpr size_t kMaxRequestBody = 64u << 20;
// "mcp__kestrova__": the gateway's own tools.
inline constexpr char kDefaultToolPrefix[] = "mcp__kestrova__";

#ifdef KESTROVA_TEST_SEAMS
// Test builds only: a POST here with the broker's secret stops its serving,
// the request body (at most 256 bytes of it) being the failure, so that an
// end-to-end test can fail the broker of a detached supervisor.
inline constexpr char kStopServingTestPath[] = "/kestrova/test/stop-serving";
#endif

// The request policy of a Codex-style client. Without one the client is
// Claude-style.
struct Policy {
  std::vector<std::string> allowed_models;
  bool skip_tool_validation = false;
  std::string codex_sign_in_cli;  // the re-authentication page is not built here
  bool chat_completions_only = false;
  std::string tool_prefix;  // empty: kDefaultToolPrefix
  // The client the refusal texts name ("managed Kilo tool ..."); empty:
  // Codex.
  std::string client_name;
};

// Extra bearer tokens the broker admits (the subscriber's Claude token,
// which Claude Code then sends as its bearer). Thread-safe.
class ClientBearerSet {
 public:
  // Trimmed; an empty token is ignored.
  void Add(std::string_view token);
  // Compares against every member in time independent of where, or
  // whether, a member matches; an empty token never matches.
  bool Contains(std::string_view token) const;

 private:
  mutable std::shared_mutex mu_;
  std::set<std::string> bearers_;
};

struct Options {
  gatewaycred::Credential* credential = nullptr;  // required, borrowed
  launch::SubscriberLoader subscriber;            // unset: no pass-through
  Writer warn;                                    // the command's error stream
  std::optional<Policy> policy;
  bool verbose = false;  // the proxy's own error log
  // Upstream TLS trust (tests); empty: the system's.
  std::string ca_file;
  // The usage sockets' configuration folder; empty: the user's.
  std::string config_dir;
  const lib::base::Clock* clock = nullptr;  // the warners' clock
  int handler_threads = 64;                 // streams hold a task each
  // Called with the head of every upstream answer to a request that passed
  // the user's Claude sign-in through (`bearer`, its token), before any of
  // it reaches the agent; an answer returned is sent in the upstream's
  // place, whose body is then dropped. `warn` is the broker's throttled
  // warner. Unset: answers pass as they came.
  std::function<std::optional<lib::net::Response>(const lib::net::Response& head,
                                                  std::string_view bearer, const Writer& warn)>
      observe_claude_answer;
  // Called with a Codex subscriber token the upstream refused (401).
  std::function<Status(std::string_view token)> record_rejected_codex_token;
  // Codex Desktop's sign-in repair: the text that takes the place of the
  // refusal's own when the upstream refuses the user's ChatGPT sign-in (the
  // refusal's text given), and the handler of exactly "/kestrova/reauth",
  // reached before the bearer check because a browser opens that page.
  std::function<std::string(std::string_view message)> codex_reauth_guidance;
  std::function<void(const lib::net::ServerRequest&, lib::net::ResponseWriter&)> reauth_page;
};

class Broker {
 public:
  static Result<std::unique_ptr<Broker>> Start(Options options);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // "http://127.0.0.1:<port>".
  const std::string& BaseURL() const { return base_url_; }
  // "kvbr_" and 64 hex digits; written nowhere.
  const std::string& Token() const { return token_; }
  ClientBearerSet& Bearers() { return bearers_; }
  // The launch's usage stores, when captured.
  std::shared_ptr<claudeusage::Store> ClaudeUsage() const;
  std::shared_ptr<codexusage::Store> CodexUsage() const;

  // Graceful shutdown within 5 s (listeners close at once, open requests
  // may finish), else closes at once; then stops usage capture. Safe to
  // call more than once.
  Status Close();

  // Ends, with the failure as its Cause(), when the broker stops serving
  // other than through Close; the server is closed by then. A supervisor
  // watches it beside its application (see ServeWatch).
  const Context& ServeEnded() const;

  struct Impl;

 private:
  Broker() = default;
  std::string base_url_;
  std::string token_;
  ClientBearerSet bearers_;
  std::shared_ptr<Impl> impl_;
};

// A supervisor's wait on its application and its broker at once: Ctx()
// ends with `parent` or when `broker` stops serving, whichever is first.
// Without a broker it follows `parent` alone.
//
//   ServeWatch watch(ctx, b.get());
//   Result<ProcessState> done = app->Wait(watch.Ctx());
//   if (!done && watch.Failure()) ... the broker stopped serving
class ServeWatch {
 public:
  ServeWatch(const Context& parent, const Broker* broker);
  ~ServeWatch();
  ServeWatch(const ServeWatch&) = delete;
  ServeWatch& operator=(const ServeWatch&) = delete;

  const Context& Ctx() const { return ctx_; }
  // The broker's failure when it, not `parent`, ended Ctx().
  std::optional<Error> Failure() const;

 private:
  Context parent_;
  const Broker* broker_;
  Context ctx_ = Context::Background();
  std::function<void(Error)> cancel_;
  Context::Registration registration_;
};

// The guidance shown to the agent when the user's own sign-in is unusable.
std::string UpstreamOAuthGuidance(const Error& err);
// A complete 401 in the Anthropic error shape, with a line break:
// {"error":{"message":...,"type":"authentication_error"},"type":"error"}.
lib::net::Response UpstreamAuthError(std::string_view message);
std::string AuthErrorBody(std::string_view message);

// The Codex request checks; on success `body` is the request's as it came.
Status ValidateCodexRequest(std::string_view method, std::string_view path, std::string_view body,
                            const Policy& policy);

// The Claude alias map: presented P -> upstream U, and P + "[1m]" -> U.
std::map<std::string, std::string> ClaudeAliases(
    const std::map<std::string, std::string>& presentation);
// The body with `model` mapped to its upstream name, or nullopt when the
// request is left as it came (another path, not JSON, no alias, too large).
std::optional<std::string> RewriteClaudeRequestModel(
    std::string_view method, std::string_view path, std::string_view body,
    const std::map<std::string, std::string>& aliases);

}  // namespace kestrova::broker

#endif  // KESTROVA_INTERNAL_BROKER_BROKER_H_
