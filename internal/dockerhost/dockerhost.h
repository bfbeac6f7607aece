// Where the machine's Docker endpoints may listen: the Docker configuration
// folder and the Unix sockets of DOCKER_HOST, of every Docker context the
// Docker CLI has stored, and of the well-known desktop engines.
//
//   std::string dir = dockerhost::ConfigDir(base::LookupEnv);
//   std::vector<std::string> socks = dockerhost::UnixSocketPaths(base::LookupEnv, dir);
//
// Paths are not checked for existence. Pure apart from reading the context
// files; safe from any thread.
#ifndef KESTROVA_INTERNAL_DOCKERHOST_DOCKERHOST_H_
#define KESTROVA_INTERNAL_DOCKERHOST_DOCKERHOST_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::dockerhost {

using LookupFunc = std::function<std::optional<std::string>(std::string_view name)>;

// DOCKER_CONFIG when not empty, else HOME/.docker, else "".
std::string ConfigDir(const LookupFunc& env);

// Sorted, without duplicates. Unreadable or malformed context files are
// skipped; a context file larger than kMaxMetaBytes counts as malformed.
std::vector<std::string> UnixSocketPaths(const LookupFunc& env, const std::string& config_dir);
inline constexpr size_t kMaxMetaBytes = 1 << 20;

// The "Endpoints"."docker"."Host" member of one context's meta.json text;
// nullopt when the text is not such an object.
std::optional<std::string> ContextHost(std::string_view meta_json);
// At most this many context folders are read.
inline constexpr size_t kMaxContexts = 1024;

}  // namespace kestrova::dockerhost

#endif  // KESTROVA_INTERNAL_DOCKERHOST_DOCKERHOST_H_
