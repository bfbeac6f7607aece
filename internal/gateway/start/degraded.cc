/*
 * Serves a reduced MCP tool set until the user has signed in, then swaps in the full gateway's.
 * Apart from authenticate, the tools registered here go to handleUnavailable, which reads
 * authenticated_ to choose between asking for a sign-in and asking for a restart.
 * handleAuthenticate runs the browser login, sets that flag, syncs through postAuthSync and then
 * calls upgradeToFullGateway, in that order. The upgrade is attempted once per object, and its
 * outcome, error or result, is kept under mu_. Most answers are JSON objects sent as text, worded
 * for the model to act on or pass on.
 */
#include "internal/gateway/start/degraded.h"

#include <iostream>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "internal/auth/auth.h"
#include "internal/auth/pkce.h"
#include "internal/cache/runtime.h"
#include "internal/cache/tools.h"
#include "internal/sync/syncer.h"
#include "lib/base/hex.h"
#include "lib/base/log.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"

namespace kestrova::gateway {
namespace {

namespace json = ::kestrova::lib::json;
using base::Logf;

// Appended to a tool description as it stands, hence the leading space.
constexpr char kSuffix[] = " (currently unavailable — authentication required)";
constexpr char kInstructions[] =
    "Kestrova Gateway is not authenticated. Call the 'authenticate' tool to start the login "
    "flow. If the client supports it, a browser window will open automatically. Otherwise, ask "
    "the user to run 'kestrova auth login' in their terminal.";

// The sentence goes between double quotes unescaped, so keep double quotes out of it; the texts
// here use backticks.
std::string TellUser(std::string_view q) { return fmt::format("Tell the user: \"{}\"", q); }

// One text item holding `answer` (keys sorted), or `fallback` with the error flag.
mcp::CallToolResult Answer(const json::Value& answer, bool is_error, const char* fallback) {
  // A failed Marshal gives an error result whatever is_error says, so even an answer meant as a
  // success can arrive flagged, carrying the plain fallback text.
  auto text = json::Marshal(answer);
  if (!text) return mcp::ErrorResult(fallback);
  mcp::CallToolResult r = mcp::TextResult(std::move(*text));
  r.is_error = is_error;
  return r;
}

// Depends on the upgrade alone: if the sync failed but the bootstrap still succeeded, the user
// gets this answer and the sync error is only logged.
mcp::CallToolResult UpgradedAnswer() {
  return Answer(
      {{"status", "ready"},
       {"message", "Authentication successful. All tools are now available."},
       {"instructions",
        {TellUser("Authentication successful! All Kestrova tools are now loaded and ready to use."),
         "You can now use search_tools, list_servers, execute_tool, and all other Kestrova "
         "tools."}}},
      false, "authenticated and upgraded but failed to build response");
}

// Signed in but not upgraded. A failed sync is said as such, with what to do.
mcp::CallToolResult SuccessAnswer(const base::Status& synced) {
  // Both branches report "authenticated" without the error flag, because the sign-in itself
  // worked; only the message and the advice differ.
  if (!synced) {
    return Answer(
        {{"status", "authenticated"},
         {"message", "Authentication successful, but the sync failed: " + synced.error().Message() +
                         ". Run 'kestrova sync', then restart the MCP connection to load all "
                         "tools."},
         {"instructions",
          {TellUser("Authentication succeeded, but Kestrova could not sync your organization's "
                    "servers. Please run `kestrova sync` in your terminal, then restart the "
                    "Kestrova MCP connection."),
           "Most MCP clients will reconnect automatically, or the user can restart their "
           "editor."}}},
        false, "authenticated but failed to build response");
  }
  return Answer(
      {{"status", "authenticated"},
       {"message",
        "Authentication successful. Sync completed. Please restart the MCP connection to load "
        "all tools."},
       {"instructions",
        {TellUser("Authentication successful! Please restart the Kestrova MCP connection to load "
                  "all tools."),
         "Most MCP clients will reconnect automatically, or the user can restart their editor."}}},
      false, "authenticated but failed to build response");
}

// Carries the login URL twice, as a field for programs and inside the instructions for the model
// to repeat. The error flag stays off, since there is a next step for the user to take.
mcp::CallToolResult FallbackAnswer(const std::string& reason, const std::string& url) {
  return Answer(
      {{"status", "authentication_required"},
       {"message",
        "Kestrova Gateway requires authentication. The user must run the login command in their "
        "terminal."},
       {"reason", reason},
       {"command", "kestrova auth login"},
       {"auth_url", url},
       {"instructions",
        {TellUser("Kestrova needs authentication. Please run `kestrova auth login` in your "
                  "terminal."),
         "Alternatively, the user can open this URL directly in their browser: " + url,
         "After authenticating, Kestrova will automatically sync and tools will become "
         "available.",
         "The user should then restart this MCP session."}}},
      false, "authentication required — run 'kestrova auth login'");
}

// 16 random bytes become 32 hex digits.
base::Result<std::string> GenerateElicitationID() {
  ASSIGN_OR_RETURN(std::string raw, lib::crypto::RandomBytes(16));
  return base::HexEncode(raw);
}

}  // namespace

// An empty `bootstrap`, which is also the default, selects the real Bootstrap. The handlers are
// registered in the body, after the members they read have been set.
DegradedGateway::DegradedGateway(std::string reason, config::Config cfg, BootstrapSink diag,
                                 BootstrapFunc bootstrap)
    : reason_(std::move(reason)),
      cfg_(std::move(cfg)),
      diag_(std::move(diag)),
      bootstrap_(bootstrap ? std::move(bootstrap) : BootstrapFunc(Bootstrap)) {
  server_ = std::make_unique<mcp::Server>(
      mcp::Implementation{std::string(kServerName), std::string(kServerVersion)},
      mcp::ServerOptions{
          .tools_list_changed = false,
          // The upgrade brings the full gateway's skill prompts.
          .prompts = true,
          .logging = true,
          .elicitation = true,
          .instructions = kInstructions,
      });
  // These tools declare no arguments, so a call with an empty object fits the schema whichever
  // tool it names.
  auto with_empty_schema = [](const char* name, std::string description) {
    mcp::Tool t = mcp::NewTool(name, std::move(description));
    t.input_schema = Json{{"type", "object"}, {"properties", Json::object()}};
    return t;
  };
  // The handlers keep this raw pointer. It stays valid because the class can be neither copied nor
  // moved, but the server must not run handlers once the object is gone.
  DegradedGateway* self = this;
  server_->AddTool(
      with_empty_schema("authenticate",
                        "Start the Kestrova authentication flow. Opens a browser login page via "
                        "MCP URL elicitation if supported, otherwise returns instructions for "
                        "manual authentication."),
      [self](const base::Context& ctx, const mcp::CallToolRequest& req) {
        return self->handleAuthenticate(ctx, req);
      });
  const std::pair<const char*, const char*> unavailable[] = {
      {"search_tools", "Search for tools across all connected MCP servers"},
      {"describe_tools", "Get full input schema for tools"},
      {"execute_tool", "Execute a tool on a specific server"},
      {"list_servers", "List all connected MCP servers"},
      {"list_tools", "List tools on a single server"},
      {"help", "Get usage help"},
      {"confirm_action", "Get a confirmation token for destructive operations"},
  };
  // The names must match the full gateway's meta-tools, so that a client asking for one before the
  // sign-in gets an explanation instead of an unknown tool.
  for (const auto& [name, description] : unavailable) {
    server_->AddTool(with_empty_schema(name, std::string(description) + kSuffix),
                     [self](const base::Context&, const mcp::CallToolRequest&) {
                       return self->handleUnavailable();
                     });
  }
}

std::unique_ptr<DegradedGateway> NewDegradedGateway(std::string reason, config::Config cfg,
                                                    BootstrapSink diag) {
  return std::make_unique<DegradedGateway>(std::move(reason), std::move(cfg), std::move(diag));
}

std::optional<BootstrapResult> DegradedGateway::UpgradeResult() const {
  // Returns a copy taken under the lock, empty until an upgrade has succeeded. The copy shares the
  // gateway and its manager with the stored result, so stopping providers through it stops the
  // real ones.
  std::lock_guard lock(mu_);
  return upgrade_result_;
}

base::Result<mcp::CallToolResult> DegradedGateway::handleUnavailable() {
  // True from the end of the sign-in on, so this branch also answers calls that arrive while the
  // sync or the upgrade is still running, and those after a failed upgrade.
  if (authenticated_.load()) {
    return Answer(
        {{"status", "restart_required"},
         {"message",
          "Authentication was successful but this MCP session is still running in degraded "
          "mode. The session must be restarted to load all tools."},
         {"instructions",
          {TellUser("Authentication succeeded! Please restart the Kestrova MCP connection to "
                    "load all tools."),
           "Do NOT retry this tool — it will not work until the session restarts.",
           "Most MCP clients will reconnect automatically, or the user can restart their "
           "editor."}}},
        true, "restart required — tools will load after MCP session restarts");
  }
  return Answer({{"status", "authentication_required"},
                 {"message",
                  "This tool is unavailable because Kestrova is not authenticated. Call the "
                  "'authenticate' tool first, or ask the user to run 'kestrova auth login'."},
                 {"reason", reason_},
                 {"action", "Call the 'authenticate' tool to start the login flow."}},
                true, "authentication required — call 'authenticate' tool");
}

base::Result<mcp::CallToolResult> DegradedGateway::handleAuthenticate(
    const base::Context& ctx, const mcp::CallToolRequest& req) {
  // Built anew for each call, and nothing here asks whether the user is already signed in: calling
  // authenticate again repeats the whole login.
  auto mgr = auth::NewAuthManager({.RealmURL = cfg_.Auth.KeycloakRealmURL,
                                   .ClientID = cfg_.Auth.ClientID,
                                   .CredPath = cfg_.CredentialPath(),
                                   .LoginSuccessURL = cfg_.LoginSuccessURL()});
  auto flow = mgr->PreparePKCEFlow();
  if (!flow) return mcp::ErrorResult("failed to prepare authentication: " + flow.error().Message());

  // The elicitation lives only as long as this call: once the sign-in has
  // ended (either way) the client's prompt is withdrawn and the task joined.
  base::ScopedContext elicit(base::WithCancel(ctx));
  // Stays non-joinable when the client did not declare URL elicitation; the browser is opened
  // either way.
  std::thread elicitation;
  if (req.session && req.session->ClientSupportsUrlElicitation()) {
    // Runs beside the login because ElicitUrl waits for the client's reply while this call must go
    // on to open the browser. The reply is ignored: only WaitForCode decides whether the user
    // signed in. Without an ID there is no prompt, but the login continues.
    elicitation = std::thread([session = req.session, url = flow->AuthURL, c = elicit.ctx()] {
      auto id = GenerateElicitationID();
      if (!id) return;
      (void)session->ElicitUrl(c, {.message = "Log in to Kestrova to enable all tools.",
                                   .elicitation_id = *id,
                                   .url = url});
    });
  }
  // Covers every return below. Destroying a joinable std::thread ends the process, and joining
  // before the cancel could wait on a prompt nobody answers. Declared last, so it is destroyed
  // first, while the context and the thread still exist.
  struct Joiner {
    base::ScopedContext& c;
    std::thread& t;
    ~Joiner() {
      c.Cancel();
      if (t.joinable()) t.join();
    }
  } joiner{elicit, elicitation};

  // Returns at once instead of waiting for a code, so authenticated_ stays false and neither the
  // sync nor the upgrade runs.
  if (auto opened = auth::OpenBrowser(flow->AuthURL); !opened) {
    Logf("[degraded] could not open browser: {}", opened.error().Message());
    return FallbackAnswer(reason_, flow->AuthURL);
  }
  // Waits on the call's own context, not on the elicitation's, so withdrawing the prompt does not
  // end the login.
  if (auto signed_in = flow->WaitForCode(ctx); !signed_in) {
    return mcp::ErrorResult("authentication failed: " + signed_in.error().Message());
  }
  // Set before the sync so that a failure further down still turns the other tools' answers into
  // "restart_required" rather than a request to sign in again.
  authenticated_.store(true);
  base::Status synced = postAuthSync(ctx);
  // Tried even when the sync failed, since an earlier sync may have left a usable cache. `synced`
  // matters only if the upgrade fails too, when it picks the message.
  if (base::Status up = upgradeToFullGateway(ctx); !up) {
    Logf("[degraded] upgrade failed, tools require restart: {}", up.error().Message());
    return SuccessAnswer(synced);
  }
  return UpgradedAnswer();
}

base::Status DegradedGateway::postAuthSync(const base::Context& ctx) {
  // Reads the credentials the login has just written to the same CredPath. It is shared because
  // the token callback below keeps its own reference. It starts no login, so it needs no
  // LoginSuccessURL.
  auto mgr = std::shared_ptr<auth::AuthManager>(
      auth::NewAuthManager({.RealmURL = cfg_.Auth.KeycloakRealmURL,
                            .ClientID = cfg_.Auth.ClientID,
                            .CredPath = cfg_.CredentialPath()}));
  sync::Syncer syncer(
      cfg_.Platform.MCPDomain,
      [mgr]() { return mgr->GetAccessTokenContext(base::Context::Background()); },
      cache::CachePath(cfg_.Product, cfg_.Environment),
      cache::NewToolCache(cache::ToolCacheDir(cfg_.Product, cfg_.Environment),
                          cache::kSyncedToolsTTL));
  // Progress goes to stderr: over stdio, stdout carries the MCP messages and stray text there
  // would corrupt them.
  syncer.SetOutput(&std::cerr);
  auto r = syncer.Sync(ctx);
  if (!r) {
    Logf("[degraded] post-auth sync failed: {}", r.error().Message());
    return base::Fail(r.error());
  }
  Logf("[degraded] post-auth sync completed");
  return base::Ok();
}

base::Status DegradedGateway::upgradeToFullGateway(const base::Context& ctx) {
  // A failed bootstrap also uses up the flag, because the lambda returns normally. Later callers
  // skip it and get the stored error, so only a restart can try again.
  std::call_once(upgrade_once_, [&] {
    // No options: the bootstrap's defaults (native view, first-class off).
    auto result = bootstrap_(ctx, cfg_, diag_, std::nullopt, {});
    if (!result) {
      // The lock covers just the write, not the bootstrap, so UpgradeResult does not block while a
      // slow bootstrap runs.
      std::lock_guard lock(mu_);
      upgrade_err_ = base::Error::Wrap(result.error(), "bootstrap");
      return;
    }
    std::shared_ptr<Gateway> full = result->Gateway;
    // The filter below holds this raw pointer for good; the result stored in upgrade_result_ is
    // what keeps the gateway alive after this lambda ends.
    Gateway* g = full.get();
    std::vector<mcp::ServerTool> tools = g->MCPServer().Tools();
    // Taken now because `tools` is moved away before the log line.
    const size_t count = tools.size();
    // Installed before the tools are swapped, so no listing shows the full set unfiltered. It runs
    // per listing and so follows providers added later.
    server_->AddToolFilter([g](const base::Context& c, std::vector<mcp::Tool> listed) {
      return g->FilterUnavailablePriorityTools(c, std::move(listed));
    });
    server_->SetToolsAndPrompts(std::move(tools), g->MCPServer().Prompts());
    {
      // Published last: whoever sees a result here also finds the full tools already in place.
      std::lock_guard lock(mu_);
      upgrade_result_ = std::move(*result);
    }
    Logf("[degraded] upgraded to full gateway ({} tools)", count);
  });
  // Taken after call_once, not around it, because the lambda locks the same non-recursive mutex.
  std::lock_guard lock(mu_);
  if (upgrade_err_) return base::Fail(*upgrade_err_);
  return base::Ok();
}

}  // namespace kestrova::gateway
