/*
 * Finds Docker endpoints from an environment lookup and the files under a configuration folder, in
 * two separate ways. One gathers Unix socket paths into a sorted set and silently drops what it
 * cannot read or use. The other follows a fixed precedence to a single endpoint and fails when a
 * named context cannot be resolved. Both read files through the same size-bounded reader and take
 * a context's host through the same JSON lookup. Nothing is cached, so each call consults the
 * environment and the files again.
 */
#include "internal/dockerhost/dockerhost.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <nlohmann/json.hpp>

#include "lib/base/hex.h"
#include "lib/base/quote.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"

namespace kestrova::dockerhost {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnixScheme = "unix://";
constexpr std::string_view kDefaultSocket = "/var/run/docker.sock";
constexpr std::string_view kDefaultContext = "default";

// Unset and empty variables both come back as "", so callers need only test empty().
std::string Value(const LookupFunc& env, std::string_view name) {
  std::optional<std::string> v = env(name);
  return v ? *v : "";
}

// "unix:///x" -> "/x"; anything else nothing.
std::optional<std::string> UnixPath(std::string_view host) {
  if (!host.starts_with(kUnixScheme) || host.size() == kUnixScheme.size()) return std::nullopt;
  return std::string(host.substr(kUnixScheme.size()));
}

std::optional<std::string> ReadBounded(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data;
  // One byte more than the limit is requested, so an oversized file shows itself without being
  // read whole: 1048576 bytes pass, while 1048577 or more fill the buffer and are rejected below.
  data.resize(kMaxMetaBytes + 1);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  // A file shorter than the buffer sets eofbit and failbit, which is the normal case here; only
  // badbit means the read itself failed.
  if (in.bad()) return std::nullopt;
  data.resize(static_cast<size_t>(in.gcount()));
  if (data.size() > kMaxMetaBytes) return std::nullopt;
  return data;
}

}  // namespace

std::optional<std::string> ContextHost(std::string_view meta_json) {
  auto v = lib::json::Parse(meta_json);
  if (!v || !v->is_object()) return std::nullopt;
  auto endpoints = v->find("Endpoints");
  if (endpoints == v->end() || !endpoints->is_object()) return std::nullopt;
  auto docker = endpoints->find("docker");
  if (docker == endpoints->end() || !docker->is_object()) return std::nullopt;
  auto host = docker->find("Host");
  if (host == docker->end() || !host->is_string()) return std::nullopt;
  return host->get<std::string>();
}

namespace {

void AddContextSockets(const std::string& config_dir, std::set<std::string>& out) {
  if (config_dir.empty()) return;
  std::error_code ec;
  // With the error_code overload a missing folder sets ec instead of throwing, and the loop body
  // then never runs.
  fs::directory_iterator it(fs::path(config_dir) / "contexts" / "meta", ec);
  size_t seen = 0;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Entries count towards the limit even when they are skipped below. Directory order is
    // unspecified, so beyond the limit it is not fixed which contexts are read.
    if (++seen > kMaxContexts) break;
    std::optional<std::string> text = ReadBounded(it->path() / "meta.json");
    if (!text) continue;
    std::optional<std::string> host = ContextHost(*text);
    if (!host) continue;
    if (std::optional<std::string> p = UnixPath(*host)) out.insert(*p);
  }
}

}  // namespace

std::vector<std::string> DefaultSocketPaths(const LookupFunc& env) {
  std::vector<std::string> out = {std::string(kDefaultSocket)};
  if (std::string home = Value(env, "HOME"); !home.empty()) {
    for (const char* rel :
         {".docker/run/docker.sock", ".rd/docker.sock", ".colima/default/docker.sock",
          ".orbstack/run/docker.sock", ".lima/default/sock/docker.sock"}) {
      // Joining with / keeps home only while rel is relative; an absolute entry in the list would
      // replace it.
      out.push_back((fs::path(home) / rel).string());
    }
  }
  return out;
}

std::optional<std::string> UnixSocketOf(std::string_view host) {
  if (!host.starts_with(kUnixScheme)) return std::nullopt;
  if (host.size() == kUnixScheme.size()) return std::string(kDefaultSocket);
  return std::string(host.substr(kUnixScheme.size()));
}

lib::base::Result<Endpoint> CLIEndpoint(const LookupFunc& env, const std::string& config_dir) {
  if (std::string host = Value(env, "DOCKER_HOST"); !host.empty()) {
    // The value is passed on verbatim, with no check of its scheme.
    return Endpoint{.host = host, .origin = "DOCKER_HOST"};
  }
  std::string name = Value(env, "DOCKER_CONTEXT");
  // config.json is consulted only when DOCKER_CONTEXT gives no name, so DOCKER_CONTEXT=default
  // overrides a stored currentContext.
  if (name.empty() && !config_dir.empty()) {
    if (std::optional<std::string> text = ReadBounded(fs::path(config_dir) / "config.json")) {
      auto v = lib::json::Parse(*text);
      if (v && v->is_object()) {
        auto current = v->find("currentContext");
        if (current != v->end() && current->is_string()) name = current->get<std::string>();
      }
    }
  }
  const Endpoint fallback{.host = std::string(kUnixScheme) + std::string(kDefaultSocket)};
  if (name.empty() || name == kDefaultContext) return fallback;
  // Serves both as the origin of a result and as the prefix of the errors below.
  const std::string origin = "context " + lib::base::Quote(name);
  // The CLI keeps a context's endpoints under the SHA-256 of its name.
  const fs::path meta = fs::path(config_dir) / "contexts" / "meta" /
                        lib::base::HexEncode(lib::crypto::Sha256(name)) / "meta.json";
  // With an empty config_dir, meta is a relative path; reading it would pick up files from the
  // working directory.
  std::optional<std::string> text = config_dir.empty() ? std::nullopt : ReadBounded(meta);
  if (!text)
    return lib::base::Fail(origin + ": context not found (no readable " + meta.string() + ")");
  std::optional<std::string> host = ContextHost(*text);
  if (!host || host->empty()) {
    return lib::base::Fail(origin + ": " + meta.string() + " names no docker host");
  }
  return Endpoint{.host = *host, .origin = origin};
}

std::string ConfigDir(const LookupFunc& env) {
  if (std::string dir = Value(env, "DOCKER_CONFIG"); !dir.empty()) return dir;
  if (std::string home = Value(env, "HOME"); !home.empty())
    return (fs::path(home) / ".docker").string();
  // CLIEndpoint and AddContextSockets take "" to mean that there are no configuration files to
  // read.
  return "";
}

std::vector<std::string> UnixSocketPaths(const LookupFunc& env, const std::string& config_dir) {
  // The set gives the sorted order and merges repeats, such as a DOCKER_HOST that names the
  // default socket.
  std::set<std::string> out;
  if (std::optional<std::string> p = UnixPath(Value(env, "DOCKER_HOST"))) out.insert(*p);
  AddContextSockets(config_dir, out);
  for (std::string& p : DefaultSocketPaths(env)) out.insert(std::move(p));
  return {out.begin(), out.end()};
}

}  // namespace kestrova::dockerhost
