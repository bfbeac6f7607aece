// The browser sign-in: authorization code with PKCE and a loopback redirect.
#include <cstdio>
#include <iostream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/auth/internal.h"
#include "internal/auth/pkce.h"
#include "internal/auth/pkce_callback.h"
#include "internal/fsutil/fsutil.h"
#include "lib/json/json.h"
#include "lib/net/http_server.h"

namespace kestrova::auth {

namespace json = ::kestrova::lib::json;

namespace internal {

// One process-wide instance, handed out by mutable reference so that a test can shorten the waits.
// PreparePKCEFlow copies it, so a change reaches flows prepared afterwards and not one already
// prepared.
PKCETimings& TestPKCETimings() {
  static PKCETimings timings;
  return timings;
}

// A configured Organization wins; the ".organization" file next to the credentials is consulted
// only when that is empty. A file holding "  globex \n" is trimmed and ends the scope with
// "organization:globex".
std::string LoginScopes(const AuthManagerConfig& config) {
  std::string org = config.Organization;
  if (org.empty() && !config.CredPath.empty()) {
    // A FIFO in its place must not block the sign-in.
    if (auto side = fsutil::ReadRegularFile(config.CredPath + ".organization", 4096))
      org = TrimSpace(*side);
  }
  // Scopes are separated by spaces, so a name such as "ac me" would read as two of them. A name
  // that fails the alias check is dropped without an error and the plain scopes are asked for.
  if (IsOrganizationAlias(org)) return "openid offline_access email profile organization:" + org;
  return "openid offline_access email profile";
}

}  // namespace internal

namespace {

using lib::base::Fail;

// What WaitForCode needs after PreparePKCEFlow has returned. The strings are copies, but client
// and clock are borrowed and must outlive the closure that holds this struct.
struct ExchangeParams {
  const lib::net::Client* client;
  const Clock* clock;
  std::string cred_path;
  std::string client_id;
  std::string token_endpoint;
  std::string verifier;
  std::string redirect_uri;
};

// Trades the code for tokens, stores them and returns only the access token. A failed save fails
// the sign-in even though the tokens were granted.
Result<std::string> ExchangeCode(const Context& ctx, const ExchangeParams& p,
                                 const std::string& code) {
  // The token endpoint compares redirect_uri with the one in the authorization request and hashes
  // code_verifier against the challenge sent there, so both must come from the same flow as the
  // code.
  auto res = internal::PostForm(ctx, *p.client, p.token_endpoint,
                                {{"grant_type", "authorization_code"},
                                 {"client_id", p.client_id},
                                 {"code", code},
                                 {"redirect_uri", p.redirect_uri},
                                 {"code_verifier", p.verifier}});
  if (!res) return Fail(Error::Wrap(res.error(), "token exchange request"));
  if (res->status != 200) {
    std::string message;
    // Without exceptions, a body that is not JSON gives a discarded value. That is not an object,
    // so the message falls back to the status, such as "HTTP 502".
    json::Value j = json::Value::parse(res->body, nullptr, /*allow_exceptions=*/false);
    if (j.is_object()) {
      if (auto it = j.find("error_description"); it != j.end() && it->is_string())
        message = it->get<std::string>();
      // The short error code is used only when no description was found: "invalid_grant" with
      // "code expired" reports "code expired".
      if (auto it = j.find("error"); message.empty() && it != j.end() && it->is_string())
        message = it->get<std::string>();
    }
    if (message.empty()) message = fmt::format("HTTP {}", res->status);
    return Fail(fmt::format("token exchange failed: {}", message));
  }
  ASSIGN_OR_RETURN(internal::TokenResponse t, internal::ParseTokenResponse(res->body),
                   "parse token response");
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(p.clock->Now().time_since_epoch()).count();
  // ExpiresIn is a lifetime in seconds; the stored value is a Unix time. The saturating sum
  // matters because the lifetime comes from the server and could overflow int64.
  Credentials creds{t.AccessToken, t.RefreshToken, SaturatingAdd(now, t.ExpiresIn), t.TokenType};
  if (!p.cred_path.empty())
    RETURN_IF_ERROR(CredentialStore(p.cred_path).Save(creds), "save credentials");
  return creds.AccessToken;
}

}  // namespace

Result<PKCEAuthFlowResult> AuthManager::PreparePKCEFlow() {
  OIDCDiscovery d;
  {
    // The lock covers discovery alone. The result is copied into d, so the rest of the setup runs
    // without holding mu_.
    std::lock_guard lock(mu_);
    ASSIGN_OR_RETURN(d, EnsureOIDCLocked(Context::Background()), "OIDC discovery");
  }
  const internal::PKCETimings timings = internal::TestPKCETimings();

  // Port 0 lets the system pick a free port. It is known only after Start, which is why
  // redirect_uri is built below that call.
  auto server =
      std::make_shared<lib::net::Server>(lib::net::ServerOptions{.host = "127.0.0.1", .port = 0});
  ASSIGN_OR_RETURN(std::string verifier, GenerateCodeVerifier());
  ASSIGN_OR_RETURN(std::string state, GenerateState());
  auto callback = std::make_shared<internal::LoopbackCallback>(
      state, config_.LoginSuccessURL, timings.browser_wait, timings.follow_up);
  // Routes go in before the server listens, so no request can arrive ahead of its handler.
  callback->Register(*server);
  RETURN_IF_ERROR(server->Start(), "start callback listener");
  std::string redirect_uri = fmt::format("http://127.0.0.1:{}/callback", server->Port());

  lib::base::FormPairs query = {{"response_type", "code"},
                                {"client_id", config_.ClientID},
                                {"redirect_uri", redirect_uri},
                                {"scope", internal::LoginScopes(config_)},
                                {"state", state},
                                {"code_challenge", CodeChallenge(verifier)},
                                {"code_challenge_method", "S256"}};
  if (!config_.Audience.empty()) query.emplace_back("audience", config_.Audience);
  std::sort(query.begin(), query.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  ExchangeParams params{
      &HTTP(),          config_.TimeSource ? config_.TimeSource : &lib::base::SystemClock(),
      config_.CredPath, config_.ClientID,
      d.TokenEndpoint,  verifier,
      redirect_uri};
  PKCEAuthFlowResult flow;
  flow.AuthURL = d.AuthorizationEndpoint + "?" + lib::base::FormEncode(query);
  flow.WaitForCode = [server, callback, params,
                      timings](const Context& ctx) -> Result<std::string> {
    // Runs on each way out of the closure, timeout and cancellation included. Shutdown gets its
    // own deadline, since the caller's context may already be over.
    struct ReleaseOnExit {
      std::shared_ptr<lib::net::Server> server;
      std::shared_ptr<internal::LoopbackCallback> callback;
      std::chrono::milliseconds shutdown;
      ~ReleaseOnExit() {
        callback->Release();
        auto [sctx, cancel] = lib::base::WithTimeout(Context::Background(), shutdown);
        (void)server->Shutdown(sctx);
        cancel();
      }
    } release{server, callback, timings.shutdown};

    ASSIGN_OR_RETURN(internal::CallbackResult got, callback->Wait(ctx, timings.login));
    if (got.err) return Fail(*got.err);
    // The exchange outlives a cancelled caller: the code is single-use.
    auto [xctx, cancel] = lib::base::WithTimeout(Context::Background(), timings.exchange);
    Result<std::string> token = ExchangeCode(xctx, params, got.code);
    cancel();
    // Posted before returning, because the browser's page depends on how the exchange ended;
    // nullopt stands for success.
    callback->PostOutcome(token ? std::nullopt : std::optional<Error>(token.error()));
    return token;
  };
  return flow;
}

Result<std::string> AuthManager::PKCELogin() {
  ASSIGN_OR_RETURN(PKCEAuthFlowResult flow, PreparePKCEFlow(), "prepare PKCE flow");
  std::cout << "Opening browser to log in...\n" << std::flush;
  // A browser that does not open is no failure: the listener is already up, so the user can open
  // the printed link by hand.
  if (!OpenBrowser(flow.AuthURL)) {
    std::cout << "Could not open browser automatically.\nPlease open this URL:\n\n  "
              << flow.AuthURL << "\n\n";
  }
  std::cout << "Waiting for authentication...\n" << std::flush;
  return flow.WaitForCode(Context::Background());
}

}  // namespace kestrova::auth
