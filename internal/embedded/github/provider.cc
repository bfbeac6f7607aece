/*
 * Registers the GitHub tool groups on a provider and, on first start, turns the credentials and
 * options into an API client and two download clients. The constructor stores its inputs and
 * registers tools without touching credentials, so tools can be listed and previewed on a provider
 * that was never started. Start runs build once and then reports the stored outcome, and the
 * accessors hand out what build left in the shared BuildState. The client accessors therefore
 * return null until a Start has succeeded.
 */
#include <nlohmann/json.hpp>

#include "internal/embedded/github/internal.h"

namespace kestrova::embedded::github {
namespace {

// The short text goes into the provider status, while the longer one below is the error Start
// returns and lists the ways to supply credentials.
constexpr char kMissingStatus[] = "GitHub credentials not configured";
constexpr char kMissingError[] =
    "GitHub credentials not configured: set GITHUB_TOKEN, run 'gh auth login', provide platform "
    "credentials, or configure a GitHub App (app_id, private_key, installation_id or org)";

// Fills s with either a failure pair or the full set of clients. Each failure returns before the
// first client is created, so a failed build leaves all three client pointers null.
void build(BuildState& s) {
  s.cfg = resolveConfig(s.creds, s.options);
  // Sets both fields together, because Start tests only fail_err and then dereferences fail_status
  // as well.
  auto fail = [&](std::string status, base::Error err) {
    s.fail_status = std::move(status);
    s.fail_err = std::move(err);
  };
  // Comes before the App branch below, which dereferences AppKey and must not run on a
  // configuration that carries an error.
  if (s.cfg.AppMode && s.cfg.AppErr) {
    fail("GitHub App configuration invalid: " + s.cfg.AppErr->Message(),
         base::Error::Wrap(*s.cfg.AppErr, "GitHub App configuration invalid"));
    return;
  }
  // An empty token is an error only outside App mode, since an App gets its authorizer from
  // AppAuth instead.
  if (!s.cfg.AppMode && s.cfg.Token.empty()) {
    fail(kMissingStatus, base::Error(kMissingError));
    return;
  }
  const std::string public_base = s.options.public_api_base.empty()
                                      ? std::string(gh::kPublicAPIBase)
                                      : s.options.public_api_base;
  auto ep = gh::ResolveEndpoints(s.cfg.BaseURL, public_base);
  if (!ep) {
    fail(ep.error().Message(), base::Error::Wrap(ep.error(), "GitHub Enterprise URL"));
    return;
  }
  auto api = gh::ParseURL(ep->api_base);
  const std::string api_host = api ? api->host : "";
  std::shared_ptr<gh::Authorizer> authorizer;
  if (s.cfg.AppMode) {
    auto app = std::make_shared<AppAuth>(AppAuth::Params{.app_id = s.cfg.AppID,
                                                         .key = *s.cfg.AppKey,
                                                         .installation_id = s.cfg.InstallationID,
                                                         .org = s.cfg.Org,
                                                         .api_base = ep->api_base,
                                                         .ca_file = s.options.ca_file,
                                                         .clock = s.options.clock});
    authorizer = installationAuthorizer(std::move(app), api_host);
  } else {
    authorizer = gh::BearerAuthorizer(s.cfg.Token, ep->api_base);
  }
  s.client = std::make_unique<gh::Client>(gh::ClientOptions{
      .api_base = ep->api_base, .authorizer = std::move(authorizer), .ca_file = s.options.ca_file});
  s.api_base = ep->api_base;
  // A zero or negative archive_timeout selects kArchiveTimeout. The logs client has no such option
  // and uses kLogsTimeout.
  s.archive = std::make_unique<lib::net::Client>(lib::net::ClientOptions{
      .timeout = s.options.archive_timeout.count() > 0
                     ? s.options.archive_timeout
                     : std::chrono::duration_cast<std::chrono::milliseconds>(kArchiveTimeout),
      .ca_file = s.options.ca_file});
  s.logs = std::make_unique<lib::net::Client>(lib::net::ClientOptions{
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kLogsTimeout),
      .ca_file = s.options.ca_file,
      .redirects = {.allow = [](std::string_view, std::string_view) { return true; }}});
}

}  // namespace

GitHubProvider::GitHubProvider(std::shared_ptr<ConfirmationStore> confirm,
                               std::optional<Credentials> creds, Options options)
    : BaseProvider("github-local", "GitHub (Local)", std::move(confirm)),
      state_(std::make_unique<BuildState>()) {
  // Options and credentials are in place before the register calls receive *this.
  state_->options = std::move(options);
  state_->creds = std::move(creds);
  registerRepoTools(*this);
  registerIssueTools(*this);
  registerPRTools(*this);
  registerCommitTools(*this);
  registerActionTools(*this);
  registerReleaseTools(*this);
  registerOrgTools(*this);
  registerSearchTools(*this);
  registerGistTools(*this);
  registerSecurityTools(*this);
  registerGitDataTools(*this);
}

GitHubProvider::~GitHubProvider() = default;

base::Status GitHubProvider::Start(const base::Context&) {
  // Concurrent or repeated Start calls share one build. A configuration failure is kept too, so a
  // later Start returns the same error without resolving credentials again.
  std::call_once(state_->build_once, [this] { build(*state_); });
  if (state_->fail_err) {
    SetStatus({.State = std::string(provider::kStateError), .Error = *state_->fail_status});
    return base::Fail(*state_->fail_err);
  }
  SetStatus({.State = std::string(provider::kStateRunning), .Error = ""});
  return base::Ok();
}

base::Status GitHubProvider::Stop(const base::Context&) { return MarkStopped(*this); }

embedded::Manifest GitHubProvider::Manifest() const {
  return StandardManifest(
      "Full GitHub API access for repos, issues, PRs, actions, releases, and more", "generic",
      true);
}

// Points into state_, so the pointer must not outlive the provider.
const gh::Client* GitHubProvider::client() const { return state_->client.get(); }

const lib::net::Client* GitHubProvider::archiveClient() const { return state_->archive.get(); }

const lib::net::Client* GitHubProvider::logsClient() const { return state_->logs.get(); }

// Depends on the options alone, so it gives the same answer before and after Start.
std::string GitHubProvider::publicArchiveHost() const {
  return state_->options.public_archive_host.empty() ? std::string(kPublicArchiveHost)
                                                     : state_->options.public_archive_host;
}

std::string GitHubProvider::publicAPIBase() const {
  return state_->options.public_api_base.empty() ? std::string(gh::kPublicAPIBase)
                                                 : state_->options.public_api_base;
}

// Assigned by build after its last failure check, so it holds the resolved base only after a
// successful Start.
std::string GitHubProvider::apiBase() const { return state_->api_base; }

std::string GitHubProvider::graphQLURL() const {
  // The cast gives both branches of the conditional a common type and avoids copying the option
  // string.
  return gh::GraphQLURL(state_->api_base, state_->options.public_api_base.empty()
                                              ? gh::kPublicAPIBase
                                              : std::string_view(state_->options.public_api_base));
}

std::shared_ptr<GitHubProvider> New(std::shared_ptr<ConfirmationStore> confirm,
                                    std::optional<Credentials> creds) {
  return NewWithOptions(std::move(confirm), std::move(creds), Options{});
}

std::shared_ptr<GitHubProvider> NewWithOptions(std::shared_ptr<ConfirmationStore> confirm,
                                               std::optional<Credentials> creds, Options options) {
  return std::make_shared<GitHubProvider>(std::move(confirm), std::move(creds), std::move(options));
}

}  // namespace kestrova::embedded::github
