// What the GitHub provider's files share: the resolved credentials, the App
// authentication, the provider's built state, and the handler helpers every
// tool family uses. Only this folder includes it.
#ifndef KESTROVA_INTERNAL_EMBEDDED_GITHUB_INTERNAL_H_
#define KESTROVA_INTERNAL_EMBEDDED_GITHUB_INTERNAL_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/embedded/github/github.h"
#include "internal/embedded/toolkit.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/github/github.h"
#include "lib/json/json.h"
#include "lib/net/http_client.h"
#include "lib/mcp/types.h"

namespace kestrova::embedded::github {

namespace json = ::kestrova::lib::json;

using mcp::CallToolResult;
namespace gh = ::kestrova::lib::github;

// ---- App authentication ----------------------------------------------------

// An RSA private key held by OpenSSL.
class RsaKey {
 public:
  struct Impl;
  explicit RsaKey(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  // RSASSA-PKCS1-v1_5 over SHA-256.
  base::Result<std::string> SignSha256(std::string_view message) const;

 private:
  std::shared_ptr<Impl> impl_;
};

// The App key: the first PEM block of any label, as PKCS#8 then PKCS#1; a
// one-line key with "\n" sequences is unfolded first.
base::Result<RsaKey> parsePrivateKey(std::string_view text);

// Bytes of an App call's answer that are read; the rest is cut.
inline constexpr size_t kAppAnswerCap = 1u << 20;

// The App's own calls and the installation-token cache. Thread-safe: one
// lock held across the lookup and mint, so concurrent callers wait for one.
class AppAuth {
 public:
  struct Params {
    int64_t app_id = 0;
    RsaKey key;
    int64_t installation_id = 0;
    std::string org;
    std::string api_base;
    std::string ca_file;
    const base::Clock* clock = nullptr;
  };
  explicit AppAuth(Params p);

  base::Result<std::string> appJWT() const;
  // A token valid for at least 5 more minutes.
  base::Result<std::string> Token(const base::Context& ctx);
  // Drops the cached token when it is still `token`.
  void invalidate(const std::string& token);
  // One App call; decodes a 2xx answer into `target`.
  base::Status appCall(const base::Context& ctx, const std::string& jwt, std::string_view method,
                       const std::string& path, json::Value& target) const;

  int64_t installationIDForTest() const;

 private:
  const int64_t app_id_;
  const RsaKey key_;
  const std::string org_;
  const std::string api_base_;
  const base::Clock& clock_;
  std::unique_ptr<lib::net::Client> exch_;
  mutable std::mutex mu_;
  int64_t installation_id_ = 0;
  bool looked_up_ = false;
  std::string token_;
  base::WallTime expires_at_;
};

// Puts the installation token on requests to the API host only.
std::shared_ptr<gh::Authorizer> installationAuthorizer(std::shared_ptr<AppAuth> auth,
                                                       std::string api_host);

// ---- Credentials -----------------------------------------------------------

struct ghConfig {
  std::string Token;
  std::string BaseURL;
  bool AppMode = false;
  int64_t AppID = 0;
  std::optional<RsaKey> AppKey;
  int64_t InstallationID = 0;
  std::string Org;
  std::optional<base::Error> AppErr;
};

// The token of `gh auth token` (with --hostname for an Enterprise host), or
// "" on any failure.
std::string ghAuthToken(const Options& o, const std::string& hostname);
ghConfig resolveConfig(const std::optional<Credentials>& creds, const Options& o);

// ---- Provider state --------------------------------------------------------

struct BuildState {
  Options options;
  std::optional<Credentials> creds;
  std::once_flag build_once;
  // Set by the build, then only read.
  ghConfig cfg;
  std::unique_ptr<gh::Client> client;
  std::string api_base;
  // Fetches source archives: no redirects, no credentials, its own limit.
  std::unique_ptr<lib::net::Client> archive;
  // Fetches run logs: redirects followed as any client does, no
  // credentials, its own limit.
  std::unique_ptr<lib::net::Client> logs;
  std::optional<std::string> fail_status;
  std::optional<base::Error> fail_err;
};

// ---- Handler helpers -------------------------------------------------------

template <typename... Args>
CallToolResult errResult(fmt::format_string<Args...> f, Args&&... args) {
  return ErrorResult(fmt::format(f, std::forward<Args>(args)...));
}
// The JSON text of a JSON string, else "".
std::string stringArg(const Json& a, std::string_view key);
// A JSON number truncated toward zero (held to 64 bits), else 0.
int64_t intArg(const Json& a, std::string_view key);
bool boolArg(const Json& a, std::string_view key);
// Two-space JSON as the result; "json marshal: <cause>" when it cannot be
// written.
CallToolResult jsonResult(const json::OrderedValue& v);
CallToolResult jsonResult(const json::Value& v);

struct OwnerRepo {
  std::string owner, repo;
};
// Both required, each "^[A-Za-z0-9._-]+$" and not "." or "..".
base::Result<OwnerRepo> parseOwnerRepo(const Json& a);
// {"properties": owner, repo, then `properties` (a same-named entry
// replaces owner or repo), "required": owner, repo, then `required`}.
Json ownerRepoSchema(std::initializer_list<std::pair<std::string, Json>> properties,
                     std::vector<std::string> required);
// The owner and repository parseOwnerRepo accepts, else both "": previews
// never refuse.
OwnerRepo previewRepo(const Json& a);
// A preview over the owner and repository parseOwnerRepo accepts ("" else).
PreviewFn repoPreview(std::string fmt_text);
// A preview of `fmt_text` over intArg(`key`), then owner and repository as
// previewRepo gives them.
PreviewFn numberedPreview(std::string fmt_text, std::string key);

// A tool family's handler as the provider's ExecuteFn. The provider owns its
// handlers through its base, so it outlives every call.
using HandlerFn = CallToolResult (*)(const GitHubProvider&, const base::Context&, const Json&);
using FallibleHandlerFn = base::Result<CallToolResult> (*)(const GitHubProvider&,
                                                           const base::Context&, const Json&);
ExecuteFn handlerOf(const GitHubProvider& p, HandlerFn fn);
ExecuteFn handlerOf(const GitHubProvider& p, FallibleHandlerFn fn);

// A value that enters a path as one segment must not be "." or "..".
std::optional<CallToolResult> refuseDotSegment(std::string_view key, std::string_view value);
// A "/"-separated value must hold no ".", ".." or empty part.
std::optional<CallToolResult> refuseDotSegments(std::string_view key, std::string_view value);
// Each "/"-separated part percent-encoded, the slashes kept.
std::string escapeSegments(std::string_view value);
// One path segment, percent-encoded ("/" as %2F).
std::string seg(std::string_view value);

base::Result<int64_t> perPageArg(const Json& a);
base::Result<int64_t> pageArg(const Json& a);
base::Result<std::string> requireSHA(const Json& a, std::string_view key);
base::Result<std::string> optionalSHA(const Json& a, std::string_view key);
base::Result<int64_t> requirePositive(const Json& a, std::string_view key);
std::vector<std::pair<std::string, std::string>> pageQuery(int64_t per_page, int64_t page);

struct RawAnswer {
  std::string body;
  gh::Response response;
};
base::Result<RawAnswer> rawGet(const GitHubProvider& p, const base::Context& ctx,
                               const std::string& path,
                               std::vector<std::pair<std::string, std::string>> query,
                               gh::Redirects redirects = gh::Redirects::kFollow);
bool isNotFound(const base::Error& e);

// The provider's client, or the error result a handler gives without one.
base::Result<const gh::Client*> clientOf(const GitHubProvider& p);

// One REST operation; its answer as the result, or "<what>: <cause>".
CallToolResult call(const GitHubProvider& p, const base::Context& ctx, const gh::Request& req,
                    std::string_view what);

// A tool's owner and repo, and its "number" where the tool takes one.
struct Target {
  OwnerRepo repo;
  int64_t number = 0;
};
base::Result<Target> target(const Json& a, bool numbered);

// The public service's archive host, where its API sends tarball links.
inline constexpr std::string_view kPublicArchiveHost = "codeload.github.com";
// The whole exchange of one archive download, body included.
inline constexpr std::chrono::seconds kArchiveTimeout{300};

// A run's log archive is held in memory whole; larger ones are refused.
inline constexpr size_t kMaxLogBytes = 64u << 20;
// The whole exchange of one log download, body included.
inline constexpr std::chrono::seconds kLogsTimeout{300};

// lib/net names the request ("Get \"https://...\": cause"); archive and log
// links are signed, so only the cause is shown.
base::Error stripURLError(const base::Error& e);

// Whether an archive link on `link_host` may be fetched for the API on
// `api_host`. Hosts carry their ports and compare ignoring case; the public
// API sends archives only to the public archive host.
bool archiveHostAllowed(std::string_view api_host, std::string_view link_host,
                        std::string_view public_api_host, std::string_view public_archive_host);

// POST of one GraphQL document through the REST client (same credentials);
// the answer's "data", or the first of its "errors" as the failure.
base::Result<json::OrderedValue> graphql(const GitHubProvider& p, const base::Context& ctx,
                                         std::string_view query,
                                         const json::OrderedValue& variables);

// One tool family each, registered by the constructor in this order.
void registerRepoTools(GitHubProvider& p);
void registerIssueTools(GitHubProvider& p);
void registerPRTools(GitHubProvider& p);
void registerCommitTools(GitHubProvider& p);
void registerActionTools(GitHubProvider& p);
void registerReleaseTools(GitHubProvider& p);
void registerOrgTools(GitHubProvider& p);
void registerSearchTools(GitHubProvider& p);
void registerGistTools(GitHubProvider& p);
void registerSecurityTools(GitHubProvider& p);
void registerGitDataTools(GitHubProvider& p);

}  // namespace kestrova::embedded::github

#endif  // KESTROVA_INTERNAL_EMBEDDED_GITHUB_INTERNAL_H_
