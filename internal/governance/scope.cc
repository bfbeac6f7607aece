/*
 * Finds the governance scope in force and keeps a local copy of it. Resolve() gets a token and
 * calls Fetch(); a success is written to the cache file, while a failure of either step turns to
 * ReadCached() and then to "both". Scope texts from the server or the cache pass through Parse(),
 * so an odd value widens governance and never narrows it. Errors travel beside the scope, not in
 * place of it.
 */
#include "internal/governance/scope.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fmt/format.h"
#include "internal/fsutil/fsutil.h"
#include "lib/base/timefmt.h"
#include "lib/base/utf8.h"
#include "lib/json/json.h"
#include "lib/net/http_client.h"

namespace kestrova::governance {

using lib::base::Fail;
using lib::base::Ok;

namespace {

constexpr size_t kMaxReplyBytes = 1048576;
constexpr size_t kMaxErrorBodyBytes = 512;

// Built on first use and never deleted, so no destructor at program exit can end it while a caller
// still holds the reference.
const lib::net::Client& DefaultClient() {
  static const lib::net::Client* c =
      new lib::net::Client(lib::net::ClientOptions{.timeout = std::chrono::seconds(10)});
  return *c;
}

// The first JSON value of `text`; what follows it is not read, as a stream
// decoder leaves it.
Result<lib::json::Value> FirstValue(const std::string& text) {
  // The stream is tried only when the whole text fails: {"a":1} x is no valid document, yet its
  // first value is read. If that fails too, the error of the whole text is reported.
  auto whole = lib::json::Parse(text);
  if (whole) return whole;
  try {
    std::istringstream in(text);
    lib::json::Value v;
    in >> v;
    return v;
  } catch (const std::exception&) {
    return Fail(whole.error());
  }
}

}  // namespace

Scope Parse(std::string_view text) {
  std::string s(lib::base::TrimSpace(text));
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 can be as plain char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  if (s == "llm" || s == "mcp") return Scope{s};
  return Scope{"both"};
}

// The value field is public and may hold any text, so it is parsed again here. Testing against the
// one opposite scope makes "both" and unknown texts govern both kinds of traffic.
bool Scope::GovernsLLM() const { return Parse(value).value != "mcp"; }
bool Scope::GovernsMCP() const { return Parse(value).value != "llm"; }

std::string CurrentOrganizationURL(std::string_view api_url) {
  while (api_url.ends_with('/')) api_url.remove_suffix(1);
  return std::string(api_url) + "/identity/organizations/current";
}

std::string CachePath(const std::string& cache_dir) {
  return (std::filesystem::path(cache_dir) / "tellan_governance.json").string();
}

Result<Scope> Fetch(const Context& ctx, std::string_view api_url, std::string_view token,
                    const lib::net::Client* client) {
  if (client == nullptr) client = &DefaultClient();
  // Checked before the request is built, so a blank token never goes out as an empty Bearer
  // header.
  if (lib::base::TrimSpace(token).empty()) return Fail("no platform token");
  lib::net::Request req{.method = "GET",
                        .url = CurrentOrganizationURL(api_url),
                        .headers = {{"Authorization", "Bearer " + std::string(token)},
                                    {"Accept", "application/json"}}};
  // Only the first MiB of a reply is read; a value cut off there fails to
  // decode.
  std::string body;
  ASSIGN_OR_RETURN(lib::net::Response head,
                   client->Stream(
                       ctx, req, [](const lib::net::Response&) { return true; },
                       [&](std::string_view chunk) {
                         // Takes up to one byte more than the limit, which tells a reply of
                         // exactly 1048576 bytes from a longer one. Returning false then stops the
                         // read.
                         body.append(chunk.substr(0, kMaxReplyBytes + 1 - body.size()));
                         return body.size() <= kMaxReplyBytes;
                       }),
                   "read organization settings");
  // Drops the extra byte. A long reply is not refused for its size: if its first JSON value ends
  // within the limit, it still decodes.
  if (body.size() > kMaxReplyBytes) body.resize(kMaxReplyBytes);
  if (head.status != 200) {
    std::string text = body.substr(0, kMaxErrorBodyBytes);
    return Fail(fmt::format("read organization settings: HTTP {}: {}", head.status,
                            lib::base::TrimSpace(text)));
  }
  ASSIGN_OR_RETURN(lib::json::Value value, FirstValue(body), "decode organization settings");
  if (!value.is_object()) {
    return Fail(
        fmt::format("decode organization settings: json: cannot unmarshal {} into Go value of type "
                    "organization settings",
                    value.type_name()));
  }
  auto it = value.find("tellan_governance");
  // A missing or null setting is a valid answer, not an error, so Resolve() reports it as coming
  // from the server and caches "both".
  if (it == value.end() || it->is_null()) return Scope{"both"};
  if (!it->is_string()) {
    return Fail(fmt::format(
        "decode organization settings: json: cannot unmarshal {} into Go value of type string",
        it->type_name()));
  }
  return Parse(it->get<std::string>());
}

std::optional<Scope> ReadCached(const std::string& path) {
  auto data = fsutil::ReadRegularFile(path, 1 << 20);
  if (!data) return std::nullopt;
  auto value = lib::json::Parse(*data);
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("tellan_governance");
  // Stricter than Fetch(): a missing or empty scope means no usable cache, so Resolve() reports
  // the default as its source and not the cache.
  if (it == value->end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::nullopt;
  // The time only has to be well formed when present. Its age is not compared with anything, so an
  // old record still counts.
  if (auto at = value->find("fetched_at"); at != value->end() && !at->is_null()) {
    if (!at->is_string() || !lib::base::ParseRFC3339(at->get<std::string>())) return std::nullopt;
  }
  return Parse(it->get<std::string>());
}

Status WriteCached(const std::string& path, const Scope& scope, lib::base::WallTime at) {
  lib::json::OrderedValue record = lib::json::OrderedValue::object();
  // Parsed before writing, so the file holds only "llm", "mcp" or "both".
  record["tellan_governance"] = Parse(scope.value).value;
  record["fetched_at"] = lib::base::FormatRFC3339Nano(at, lib::base::TimeZone::Local());
  ASSIGN_OR_RETURN(std::string json, lib::json::Canonical(record));
  RETURN_IF_ERROR(fsutil::MkdirAll(std::filesystem::path(path).parent_path().string(), 0700));
  return fsutil::WriteFileAtomic(path, json, 0600);
}

Resolved Resolver::Resolve(const Context& ctx) const {
  // The lambda is called at once. The macro's early return leaves only the lambda, so a token
  // error lands in `fetched` and the fallback below still runs.
  Result<Scope> fetched = [&]() -> Result<Scope> {
    if (!PlatformToken) return Fail("no platform token source");
    ASSIGN_OR_RETURN(std::string token, PlatformToken(ctx), "platform token");
    return Fetch(ctx, APIURL, token, HTTPClient);
  }();
  if (!fetched) {
    if (!CacheFile.empty()) {
      if (auto cached = ReadCached(CacheFile)) return {*cached, kSourceCache, fetched.error()};
    }
    return {Scope{"both"}, kSourceDefault, fetched.error()};
  }
  Resolved out{*fetched, kSourceServer, std::nullopt, std::nullopt};
  // Both fallbacks have returned by now, so a default "both" never overwrites an earlier fetched
  // scope in the cache.
  if (!CacheFile.empty()) {
    if (auto st = WriteCached(CacheFile, *fetched, Now ? Now() : lib::base::SystemClock().Now());
        !st) {
      out.cache_error = st.error();
    }
  }
  return out;
}

}  // namespace kestrova::governance
