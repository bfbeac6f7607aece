#include "internal/dockerhost/dockerhost.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <nlohmann/json.hpp>

#include "lib/json/json.h"

namespace kestrova::dockerhost {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnixScheme = "unix://";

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
  data.resize(kMaxMetaBytes + 1);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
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
  fs::directory_iterator it(fs::path(config_dir) / "contexts" / "meta", ec);
  size_t seen = 0;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (++seen > kMaxContexts) break;
    std::optional<std::string> text = ReadBounded(it->path() / "meta.json");
    if (!text) continue;
    std::optional<std::string> host = ContextHost(*text);
    if (!host) continue;
    if (std::optional<std::string> p = UnixPath(*host)) out.insert(*p);
  }
}

}  // namespace

std::string ConfigDir(const LookupFunc& env) {
  if (std::string dir = Value(env, "DOCKER_CONFIG"); !dir.empty()) return dir;
  if (std::string home = Value(env, "HOME"); !home.empty())
    return (fs::path(home) / ".docker").string();
  return "";
}

std::vector<std::string> UnixSocketPaths(const LookupFunc& env, const std::string& config_dir) {
  std::set<std::string> out;
  if (std::optional<std::string> p = UnixPath(Value(env, "DOCKER_HOST"))) out.insert(*p);
  AddContextSockets(config_dir, out);
  out.insert("/var/run/docker.sock");
  if (std::string home = Value(env, "HOME"); !home.empty()) {
    for (const char* rel :
         {".docker/run/docker.sock", ".rd/docker.sock", ".colima/default/docker.sock",
          ".orbstack/run/docker.sock", ".lima/default/sock/docker.sock"}) {
      out.insert((fs::path(home) / rel).string());
    }
  }
  return {out.begin(), out.end()};
}

}  // namespace kestrova::dockerhost
