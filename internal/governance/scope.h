// Which traffic of its agents an organisation governs: model traffic
// ("llm"), tool traffic ("mcp") or both. Resolved from the platform, then
// the last cached value, then "both", so a failure never weakens governance.
//
//   governance::Resolver r{.APIURL = cfg.Platform.APIURL, .CacheFile = path, .PlatformToken =
//   token}; auto [scope, source, err] = r.Resolve(ctx);   // err set: tell the user, go on with
//   scope
//
// No shared state; every call builds its own request.
#ifndef KESTROVA_INTERNAL_GOVERNANCE_SCOPE_H_
#define KESTROVA_INTERNAL_GOVERNANCE_SCOPE_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"

namespace kestrova::lib::net {
class Client;
}

namespace kestrova::governance {

using lib::base::Context;
using lib::base::Error;
using lib::base::Result;
using lib::base::Status;

// A scope text; any text but "llm" and "mcp" governs both.
struct Scope {
  std::string value;
  bool GovernsLLM() const;
  bool GovernsMCP() const;
  bool operator==(const Scope&) const = default;
};

inline constexpr char kSourceServer[] = "server";
inline constexpr char kSourceCache[] = "cache";
inline constexpr char kSourceDefault[] = "default";

// Trimmed and lower-cased; "llm" and "mcp" kept, anything else "both".
Scope Parse(std::string_view text);
// The URL without trailing "/" plus "/identity/organizations/current".
std::string CurrentOrganizationURL(std::string_view api_url);
// cache_dir/"tellan_governance.json".
std::string CachePath(const std::string& cache_dir);

// GET of the organisation's settings. `client` null means a client with a
// 10-second overall time-out.
Result<Scope> Fetch(const Context& ctx, std::string_view api_url, std::string_view token,
                    const lib::net::Client* client);
// nullopt for a missing, unreadable or corrupt file or an empty scope.
std::optional<Scope> ReadCached(const std::string& path);
Status WriteCached(const std::string& path, const Scope& scope, lib::base::WallTime at);

using TokenFunc = std::function<Result<std::string>(const Context&)>;

struct Resolved {
  Scope scope;
  std::string source;          // kSourceServer, kSourceCache or kSourceDefault
  std::optional<Error> error;  // the fetch failure, with a usable scope
  // A fetched scope that could not be cached: it holds for this run, but an
  // offline run later would read an older value.
  std::optional<Error> cache_error;
};

struct Resolver {
  std::string APIURL;
  std::string CacheFile;    // empty: no caching
  TokenFunc PlatformToken;  // may be empty
  const lib::net::Client* HTTPClient = nullptr;
  std::function<lib::base::WallTime()> Now;  // empty: the local clock

  Resolved Resolve(const Context& ctx) const;
};

}  // namespace kestrova::governance

#endif  // KESTROVA_INTERNAL_GOVERNANCE_SCOPE_H_
