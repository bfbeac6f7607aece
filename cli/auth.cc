/*
 * Builds the auth command group, whose subcommands sign in, clear the stored credentials and
 * report whether there are any valid for use. Each one loads the configuration when it runs and
 * makes an auth manager on the credential file of that product and environment, so the file is the
 * state they share. Login alone gives its manager endpoints and a client, and goes on to a sync
 * unless told not to.
 */
#include <iostream>
#include <ostream>

#include <fmt/format.h>

#include "cli/internal.h"
#include "lib/base/quote.h"

namespace kestrova::cli {

using lib::base::Fail;
using lib::base::Ok;
using lib::cmdline::Args;
using lib::cmdline::CommandSpec;

// Shortens a token for display to its first 8 and last 4 characters: "abcdefghijklm" (13) becomes
// "abcdefgh...jklm". Up to 12 characters it is returned whole, since head and tail would cover it
// anyway.
std::string shortToken(std::string_view token) {
  if (token.size() <= 12) return std::string(token);
  return fmt::format("{}...{}", token.substr(0, 8), token.substr(token.size() - 4));
}

namespace {

struct LoginOptions {
  std::string client_id;
  std::string client_secret;
  bool no_sync = false;
  std::string org;
};

// A manager over the stored credentials only: no endpoints, no client.
std::unique_ptr<auth::AuthManager> storedCredentialsManager(const config::Config& cfg) {
  return auth::NewAuthManager({.CredPath = config::CredentialPath(cfg.Product, cfg.Environment)});
}

Status runLogin(Command& cmd, const LoginOptions& o) {
  // Checked before the configuration is loaded, so a malformed alias fails with nothing read or
  // changed.
  if (!o.org.empty() && !auth::IsOrganizationAlias(o.org)) {
    return Fail(fmt::format("--org {} is not an organization alias", lib::base::Quote(o.org)));
  }
  ASSIGN_OR_RETURN(config::Config cfg, loadConfig());
  auto mgr = auth::NewAuthManager({
      .RealmURL = cfg.Auth.KeycloakRealmURL,
      .ClientID = o.client_id.empty() ? cfg.Auth.ClientID : o.client_id,
      .ClientSecret = o.client_secret,
      .CredPath = config::CredentialPath(cfg.Product, cfg.Environment),
      .LoginSuccessURL = cfg.LoginSuccessURL(),
      .Organization = o.org,
  });
  std::ostream& out = cmd.OutOrStdout();
  std::ostream& err = cmd.ErrOrStderr();
  // The secret alone picks the flow: with one, a client credentials login that leaves the
  // remembered organization as it was; without one, a PKCE login.
  if (!o.client_secret.empty()) {
    ASSIGN_OR_RETURN(std::string token, mgr->ClientCredentialsLogin(),
                     "client credentials login failed");
    out << fmt::format("Authenticated (client_credentials). Token: {}\n", shortToken(token));
  } else {
    // Without --org the old organization is forgotten before the login, so that it cannot steer
    // this one. A new alias is stored only after the login succeeds, so a failed attempt does not
    // record it.
    if (o.org.empty()) RETURN_IF_ERROR(mgr->RememberOrganization(""), "forget organization");
    ASSIGN_OR_RETURN(std::string token, mgr->PKCELogin(), "login failed");
    RETURN_IF_ERROR(mgr->RememberOrganization(o.org), "remember organization");
    out << fmt::format("Authenticated. Token: {}\n", shortToken(token));
  }
  // Flushed before the sync writes to the error stream, so the two keep their order on a shared
  // terminal.
  out << std::flush;
  if (o.no_sync) return Ok();
  err << "Running sync...\n" << std::flush;
  // The credentials are already stored by now, so a failed sync is only a warning and login still
  // returns Ok.
  if (auto st = runSync(cmd.GetContext(), cfg, err, &out, false); !st.has_value()) {
    err << fmt::format("Warning: post-login sync failed: {}\n", st.error().Message());
    err << "You can retry manually with 'kestrova sync'\n";
  }
  return Ok();
}

}  // namespace

std::unique_ptr<Command> newAuthLoginCmd() {
  // The flag set keeps raw pointers into these options and the run callback reads them after this
  // function has returned; the callback's shared pointer keeps them alive.
  auto opts = std::make_shared<LoginOptions>();
  auto login = std::make_unique<Command>(CommandSpec{
      .use = "login",
      .short_help = "Authenticate with Kestrova",
      .run = [opts](Command& cmd, const Args&) -> Status { return runLogin(cmd, *opts); },
  });
  lib::cmdline::FlagSet& f = login->Flags();
  f.StringVar(&opts->client_id, "client-id", "", "OAuth client ID (M2M)");
  f.StringVar(&opts->client_secret, "client-secret", "", "OAuth client secret (M2M)");
  f.BoolVar(&opts->no_sync, "no-sync", false, "Skip automatic sync after login");
  f.StringVar(
      &opts->org, "org", "",
      "Organization alias to sign in to, for a user in more than one; later sign-ins keep it "
      "until logout or a login without --org");
  return login;
}

std::unique_ptr<Command> newAuthCmd() {
  auto group = std::make_unique<Command>(CommandSpec{
      .use = "auth",
      .short_help = "Manage authentication",
  });
  group->AddCommand(newAuthLoginCmd());
  group->AddCommand(CommandSpec{
      .use = "logout",
      .short_help = "Clear stored credentials",
      .run = [](Command& cmd, const Args&) -> Status {
        ASSIGN_OR_RETURN(config::Config cfg, loadConfig());
        RETURN_IF_ERROR(storedCredentialsManager(cfg)->Logout());
        cmd.OutOrStdout() << "Logged out.\n";
        return Ok();
      },
  });
  group->AddCommand(CommandSpec{
      .use = "status",
      .short_help = "Show authentication status",
      .run = [](Command& cmd, const Args&) -> Status {
        ASSIGN_OR_RETURN(config::Config cfg, loadConfig());
        cmd.OutOrStdout() << (storedCredentialsManager(cfg)->IsAuthenticated()
                                  ? "Authenticated\n"
                                  : "Not authenticated\n");
        return Ok();
      },
  });
  return group;
}

}  // namespace kestrova::cli
