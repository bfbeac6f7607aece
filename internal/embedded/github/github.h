// The built-in provider "github-local": GitHub's REST interface for agents,
// on the public service or an Enterprise server, signed in by a token
// (platform credentials, GITHUB_TOKEN or the `gh` sign-in) or as a GitHub App
// installation.
//
//   auto p = github::New(confirm_store, installation_credentials);
//   RETURN_IF_ERROR(p->Start(ctx));   // resolves credentials, builds the client once
//   auto r = p->CallTool(ctx, {.name = "github_get_repo", .arguments = {{"owner", "o"}, {"repo",
//   "r"}}});
//
// New reads nothing and contacts nothing (the command line builds providers
// only for their manifests). The first Start resolves the credentials and
// builds the client; its outcome, a failure included, holds for the
// provider's lifetime. The credential map lives only in memory and is never
// logged.
//
// Threading: Start may race from several threads; one build runs and the
// others wait for it. After it the client is only read; handlers run
// concurrently.
#ifndef KESTROVA_INTERNAL_EMBEDDED_GITHUB_GITHUB_H_
#define KESTROVA_INTERNAL_EMBEDDED_GITHUB_GITHUB_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/embedded/embedded.h"
#include "lib/base/clock.h"
#include "lib/base/result.h"

namespace kestrova::lib::github {
class Client;
}
namespace kestrova::lib::net {
class Client;
}

namespace kestrova::embedded::github {

using Credentials = std::map<std::string, std::string>;

// Operating-system and service seams; production uses the defaults.
struct Options {
  const base::Clock* clock = nullptr;  // null: the system clock
  // Environment lookup (GITHUB_TOKEN); unset: the process environment.
  std::function<std::optional<std::string>(std::string_view)> lookup_env;
  // Where `gh` is; unset: looked up on PATH.
  std::function<base::Result<std::string>(std::string_view)> look_path;
  // Limit of the `gh auth token` run.
  std::chrono::nanoseconds gh_time_limit = std::chrono::seconds(5);
  // The public service's REST base; tests point it at a fake.
  std::string public_api_base;
  // The host (with its port, if any) to which the public service sends
  // source archives; empty: the public service's own.
  std::string public_archive_host;
  // The whole exchange of one archive download; zero: 300 s.
  std::chrono::milliseconds archive_timeout{0};
  // Trusted roots for every GitHub request; empty: the system's.
  std::string ca_file;
};

struct BuildState;

class GitHubProvider final : public BaseProvider {
 public:
  GitHubProvider(std::shared_ptr<ConfirmationStore> confirm, std::optional<Credentials> creds,
                 Options options);
  ~GitHubProvider() override;

  base::Status Start(const base::Context& ctx) override;
  base::Status Stop(const base::Context& ctx) override;
  embedded::Manifest Manifest() const override;

  // The built client; null before a successful Start.
  const lib::github::Client* client() const;
  // The REST base of the built client ("" before it).
  std::string apiBase() const;
  // The GraphQL address derived from apiBase().
  std::string graphQLURL() const;
  // The archive client; null before a successful Start.
  const lib::net::Client* archiveClient() const;
  // The run-log client; null before a successful Start.
  const lib::net::Client* logsClient() const;
  // The public service's REST base and archive host (the seams' values or
  // the real service's).
  std::string publicAPIBase() const;
  std::string publicArchiveHost() const;

 private:
  std::unique_ptr<BuildState> state_;
};

std::shared_ptr<GitHubProvider> New(std::shared_ptr<ConfirmationStore> confirm,
                                    std::optional<Credentials> creds);
std::shared_ptr<GitHubProvider> NewWithOptions(std::shared_ptr<ConfirmationStore> confirm,
                                               std::optional<Credentials> creds, Options options);

}  // namespace kestrova::embedded::github

#endif  // KESTROVA_INTERNAL_EMBEDDED_GITHUB_GITHUB_H_
