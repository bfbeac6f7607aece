/*
 * Runs a local MCP server as a child whose credentials are fetched from the platform before each
 * start and call. Start and CallTool both take the slot, go through refresh, use the child it left
 * in place and give the slot back. refresh asks the credential source, binds the answer to
 * environment variables and then keeps, replaces or stops the child. The kind of error decides the
 * child's fate, so the status mapping in the fetch and the list of authoritative errors must
 * agree.
 */
#include "internal/gateway/start/managed_creds.h"

#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/artifact/digest.h"
#include "internal/gateway/start/policy_bootstrap.h"
#include "internal/guilog/guilog.h"
#include "internal/provider/local/local.h"
#include "lib/base/percent.h"
#include "lib/json/json.h"
#include "lib/net/http_client.h"

namespace kestrova::gateway {

using lib::base::Context;
using lib::base::Error;
using lib::base::Fail;
using lib::base::Result;
using lib::base::Status;
using Values = std::map<std::string, std::string>;

const Error ErrCredentialManifestChanged(
    "credential manifest changed; sync and restart the gateway");
const Error ErrCredentialRequestDenied("credential request denied");
const Error ErrCredentialServiceUnavailable("credential service unavailable; retry");

namespace {

const lib::net::Client& credentialClient() {
  // A redirect answer is taken as the answer (and refused below).
  static const lib::net::Client* client = new lib::net::Client(lib::net::ClientOptions{
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kCredentialFetchTimeout)});
  return *client;
}

// All or nothing: one value that is not a string, such as {"a":1}, fails the whole answer. Other
// top-level members are ignored, and an empty object is a success with no values, which leaves it
// to the schema binding in refresh to decide whether that is enough.
Result<Values> decodeAnswer(const std::string& body) {
  const Error invalid("invalid credential response");
  lib::json::Value doc = lib::json::Value::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(invalid);
  auto it = doc.find("additional_fields");
  if (it == doc.end() || !it->is_object()) return Fail(invalid);
  Values out;
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string()) return Fail(invalid);
    out[k] = v.get<std::string>();
  }
  return out;
}

Error managedStartError(const Error& err) {
  std::string text = "managed server failed to start";
  if (const auto* se = err.As<provider::local::StartupError>()) text += se->Diagnostic();
  return Error(text);
}

}  // namespace

ManagedCredentialSource NewManagedCredentialSource(CredentialTokenFunc token, std::string scope,
                                                   cache::ServerDef def, std::string mcp_domain) {
  return [token = std::move(token), scope = std::move(scope), def = std::move(def),
          domain = std::move(mcp_domain)](const Context& ctx) -> Result<Values> {
    auto tok = token(ctx);
    if (!tok) return Fail("cannot authenticate credential request");
    // The token may belong to another principal than the one this source was made for. That case,
    // like a token whose scope cannot be read, returns an authoritative error, so refresh stops
    // the child; a failure to get a token at all does not.
    auto got = cache::ScopeFromToken(*tok);
    if (!got || *got != scope) return Fail(provider::ErrSyncedBindingChanged);
    auto slug = OrgSlugFromJWT(*tok);
    if (!slug || !def.Runtime.Artifact) return Fail("invalid credential request binding");
    auto digest = artifact::ManifestDigest(def.Runtime.Artifact->Manifest);
    if (!digest) return Fail("invalid credential manifest");
    const std::string url = fmt::format(
        "https://{}.{}/api/registry/v1/local-providers/installations/{}/credentials"
        "?manifest_sha256={}",
        *slug, domain, lib::base::PathEscape(def.ID), lib::base::QueryEscape(*digest));
    return FetchManagedCredentials(ctx, url, *tok);
  };
}

Result<Values> FetchManagedCredentials(const Context& ctx, const std::string& url,
                                       const std::string& token) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    return Fail("invalid credential endpoint");
  }
  lib::net::Request req{
      .method = "GET",
      .url = url,
      .headers = {{"Authorization", "Bearer " + token}, {"Cache-Control", "no-store"}}};
  int status = 0;
  std::string body;
  bool oversized = false;
  auto head = credentialClient().Stream(
      ctx, req,
      [&](const lib::net::Response& h) {
        status = h.status;
        return status == 200;  // other answers are read by their status alone
      },
      [&](std::string_view chunk) {
        // Tested before appending, so body never grows past the cap: a total equal to the cap is
        // kept, one byte more ends the stream.
        if (body.size() + chunk.size() > kMaxCredentialResponseBytes) {
          oversized = true;
          return false;
        }
        body.append(chunk);
        return true;
      });
  if (!head) return Fail(ErrCredentialServiceUnavailable);
  if (status == 200) {
    if (oversized) return Fail("invalid credential response");
    return decodeAnswer(body);
  }
  if (status == 404) return Fail(ErrCredentialsNotConnected);
  if (status == 409) return Fail(ErrCredentialManifestChanged);
  // These count as passing, 401 included, so the running child is kept. Statuses not named above
  // or here, such as 204, 302 or 403, become a denial, which stops it.
  if (status == 401 || status == 429 || status >= 500) return Fail(ErrCredentialServiceUnavailable);
  return Fail(ErrCredentialRequestDenied);
}

bool AuthoritativeCredentialFailure(const Error& err) {
  return err.Is(ErrCredentialsNotConnected) || err.Is(ErrCredentialManifestChanged) ||
         err.Is(ErrCredentialRequestDenied) || err.Is(provider::ErrSyncedBindingChanged);
}

std::string ManagedStartupLogDir() {
  auto dir = guilog::Dir();
  if (!dir) return "";
  return (std::filesystem::path(*dir) / "local-mcp").string();
}

std::shared_ptr<provider::ToolProvider> NewManagedChild(const Context& ctx,
                                                        const cache::ServerDef& def) {
  // The child's output may echo its credentials: it reaches only the
  // start-up log, never a sink.
  return provider::local::NewLocalMcpProviderFromCache(
      ctx, nullptr, def, {provider::local::WithStartupLogDir(ManagedStartupLogDir())});
}

// The one-slot queue: a waiter wakes when the slot frees or its context ends.
struct ManagedCredentialProvider::Slot {
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false;
};

ManagedCredentialProvider::ManagedCredentialProvider(const Context& ctx,
                                                     artifact::CredentialSchema schema,
                                                     ManagedCredentialSource source,
                                                     cache::ServerDef launch,
                                                     ChildFactory new_child)
    : ctx_(Context::Background()),
      def_(std::move(launch)),
      schema_(std::move(schema)),
      source_(std::move(source)),
      new_child_(new_child ? std::move(new_child) : ChildFactory(NewManagedChild)),
      slot_(std::make_shared<Slot>()) {
  auto [own, cancel] = lib::base::WithCancel(ctx);
  ctx_ = std::move(own);
  shutdown_ = std::move(cancel);
}

ManagedCredentialProvider::~ManagedCredentialProvider() {
  shutdown_();
  if (child_cancel_) child_cancel_();
}

Status ManagedCredentialProvider::acquire(const Context& ctx) {
  std::shared_ptr<Slot> slot = slot_;
  // The callback holds its own reference to the slot, so it stays valid even if it runs after the
  // provider is gone. It is registered before the lock below because it takes the same mutex, and
  // it takes it so that the wake-up cannot fall between a waiter's check of the context and its
  // sleep.
  Context::Registration wake = ctx.OnDone([slot] {
    std::lock_guard lock(slot->mu);
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  slot->cv.wait(lock, [&] { return !slot->busy || ctx.Done(); });
  // A free slot wins over an ended context: the caller then holds the slot and must release it,
  // and the cancellation shows up later.
  if (!slot->busy) {
    slot->busy = true;
    return {};
  }
  return Fail(ctx.Err().value_or(lib::base::kCanceled));
}

void ManagedCredentialProvider::release() {
  std::lock_guard lock(slot_->mu);
  slot_->busy = false;
  slot_->cv.notify_all();
}

Status ManagedCredentialProvider::closeChildWithin(const Context& ctx) {
  // The order matters when the child's Stop fails: inner_ stays set but values_ is already empty,
  // so the next refresh cannot take its unchanged-values shortcut and has to try the stop again
  // before it makes a new child.
  if (child_cancel_) std::exchange(child_cancel_, nullptr)();
  values_.reset();
  std::shared_ptr<provider::ToolProvider> child;
  {
    std::lock_guard lock(status_mu_);
    child = inner_;
  }
  if (!child) return {};
  if (!child->Stop(ctx)) return Fail("could not stop credential-bearing child");
  std::lock_guard lock(status_mu_);
  inner_.reset();
  return {};
}

Status ManagedCredentialProvider::closeChild() {
  // Uses a fresh context, not the caller's, so a caller who gives up cannot cut short the removal
  // of a child whose credentials were replaced or withdrawn.
  lib::base::ScopedContext bounded(
      lib::base::WithTimeout(Context::Background(), kCredentialChildStopTimeout));
  return closeChildWithin(bounded.ctx());
}

Status ManagedCredentialProvider::refresh(const Context& ctx) {
  if (stopped_ || ctx_.Done()) return Fail("managed provider stopped");
  Result<Values> values = source_(ctx);
  if (!values) {
    // Checked first because a source interrupted by cancellation may report some other error, such
    // as an outage; the caller should see the cancellation.
    if (ctx.Done()) return Fail(ctx.Err().value_or(lib::base::kCanceled));
    if (AuthoritativeCredentialFailure(values.error())) RETURN_IF_ERROR(closeChild());
    return Fail(values.error());
  }
  auto bound = schema_.BindEnvironment(*values);
  if (!bound) {
    RETURN_IF_ERROR(closeChild());
    return Fail(ErrCredentialsNotConnected);
  }
  {
    std::lock_guard lock(status_mu_);
    // Compares the bound environment, which is what the child was given. With TOKEN=v1 twice the
    // child stays; with TOKEN=v2 the code below replaces it, and only once the old child has
    // stopped.
    if (inner_ && values_ && *values_ == *bound) return {};
  }
  RETURN_IF_ERROR(closeChild());
  // The values go into a copy, so def_ keeps only the launch environment and nothing fetched for
  // one child lingers into the next. On equal names the fetched value wins.
  cache::ServerDef def = def_;
  for (const auto& [name, value] : *bound) def.Transport.Env[name] = value;
  // Derived from ctx_, not from the operation's context, since the child has to outlive the call
  // that made it.
  auto [child_ctx, child_cancel] = lib::base::WithCancel(ctx_);
  child_cancel_ = std::move(child_cancel);
  std::shared_ptr<provider::ToolProvider> child = new_child_(child_ctx, def);
  {
    std::lock_guard lock(status_mu_);
    inner_ = std::move(child);
  }
  values_ = std::move(*bound);
  return {};
}

namespace {

// A child of the caller's context that also ends with the provider's own.
struct OperationContext {
  OperationContext(const Context& caller, const Context& own)
      : OperationContext(lib::base::WithCancel(caller), own) {}
  OperationContext(std::pair<Context, lib::base::CancelFunc> derived, const Context& own)
      : ctx(std::move(derived.first)), cancel(std::move(derived.second)) {
    link = own.OnDone([c = cancel] { c(); });
  }
  ~OperationContext() {
    link.Stop();
    cancel();
  }
  Context ctx;
  lib::base::CancelFunc cancel;
  Context::Registration link;
};

}  // namespace

Status ManagedCredentialProvider::Start(const Context& ctx) {
  OperationContext op(ctx, ctx_);
  RETURN_IF_ERROR(acquire(op.ctx));
  // The lambda catches the early returns, so that each of them still reaches release().
  lib::base::Status out = [&]() -> lib::base::Status {
    RETURN_IF_ERROR(refresh(op.ctx));
    std::shared_ptr<provider::ToolProvider> child;
    {
      // Only the pointer is copied under status_mu_; holding the mutex through the child's start
      // would block Status() for that long.
      std::lock_guard lock(status_mu_);
      child = inner_;
    }
    lib::base::Status started = child->Start(op.ctx);
    if (!started) return Fail(managedStartError(started.error()));
    return {};
  }();
  release();
  return out;
}

Result<lib::mcp::CallToolResult> ManagedCredentialProvider::CallTool(
    const Context& ctx, const provider::ToolCall& call) {
  OperationContext op(ctx, ctx_);
  RETURN_IF_ERROR(acquire(op.ctx));
  Result<lib::mcp::CallToolResult> out = [&]() -> Result<lib::mcp::CallToolResult> {
    RETURN_IF_ERROR(refresh(op.ctx));
    std::shared_ptr<provider::ToolProvider> child;
    {
      std::lock_guard lock(status_mu_);
      child = inner_;
    }
    auto result = child->CallTool(op.ctx, call);
    if (!result) {
      if (result.error().As<provider::local::StartupError>()) {
        return Fail(managedStartError(result.error()));
      }
      return Fail("managed server tool call failed");
    }
    // The child's own texts may carry what its environment held.
    if (result->is_error) return lib::mcp::ErrorResult("managed server tool call failed");
    return result;
  }();
  release();
  return out;
}

Status ManagedCredentialProvider::Stop(const Context& ctx) {
  // Must come before acquire: it cancels the operation that holds the slot, which could otherwise
  // keep this wait going. acquire gets the caller's context because ctx_ has just ended. If the
  // wait fails, stopped_ stays false, but refresh still refuses through ctx_.Done().
  shutdown_();
  RETURN_IF_ERROR(acquire(ctx));
  stopped_ = true;
  lib::base::Status out = closeChildWithin(ctx);
  release();
  return out;
}

// Final: ctx_ is never renewed, so later starts and calls fail. It does not call the child's Stop
// or clear inner_; that is left to Stop.
void ManagedCredentialProvider::Interrupt() { shutdown_(); }

provider::ProviderStatus ManagedCredentialProvider::Status() const {
  std::lock_guard lock(status_mu_);
  if (!inner_) return {};
  provider::ProviderStatus s = inner_->Status();
  if (!s.Error.empty()) s.Error = "managed server failed";
  return s;
}

Result<std::vector<lib::mcp::Tool>> ManagedCredentialProvider::ListTools(const Context&) {
  std::vector<lib::mcp::Tool> out;
  for (const cache::ToolDef& t : def_.Tools) {
    auto schema = lib::json::Marshal(t.InputSchema);
    // One tool whose schema cannot be marshalled fails the whole list.
    if (!schema) return Fail("invalid managed tool schema");
    out.push_back({.name = t.Name, .description = t.Description, .raw_input_schema = *schema});
  }
  return out;
}

}  // namespace kestrova::gateway
