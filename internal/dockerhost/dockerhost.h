// Where the machine's Docker endpoints may listen: the Docker configuration
// folder, the Unix sockets of DOCKER_HOST, of every Docker context the
// Docker CLI has stored and of the well-known desktop engines, and the one
// endpoint the docker CLI itself would use.
//
//   std::string dir = dockerhost::ConfigDir(base::LookupEnv);
//   std::vector<std::string> socks = dockerhost::UnixSocketPaths(base::LookupEnv, dir);
//   ASSIGN_OR_RETURN(dockerhost::Endpoint e, dockerhost::CLIEndpoint(base::LookupEnv, dir));
//
// Paths are not checked for existence. Pure apart from reading the context
// and configuration files; safe from any thread.
#ifndef KESTROVA_INTERNAL_DOCKERHOST_DOCKERHOST_H_
#define KESTROVA_INTERNAL_DOCKERHOST_DOCKERHOST_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace kestrova::dockerhost {

using LookupFunc = std::function<std::optional<std::string>(std::string_view name)>;

// DOCKER_CONFIG when not empty, else HOME/.docker, else "".
std::string ConfigDir(const LookupFunc& env);

// Sorted, without duplicates. Unreadable or malformed context files are
// skipped; a context file larger than kMaxMetaBytes counts as malformed.
std::vector<std::string> UnixSocketPaths(const LookupFunc& env, const std::string& config_dir);
inline constexpr size_t kMaxMetaBytes = 1 << 20;

// The sockets of the default context and of the desktop engines, in the
// order they are tried: /var/run/docker.sock, then under HOME (when set)
// .docker/run, .rd, .colima/default, .orbstack/run and .lima/default/sock.
std::vector<std::string> DefaultSocketPaths(const LookupFunc& env);

// The engine the docker CLI talks to, and what chose it.
struct Endpoint {
  std::string host;    // "unix:///var/run/docker.sock", "tcp://10.0.0.5:2376", ...
  std::string origin;  // "DOCKER_HOST", `context "colima"`; empty for the default context
};
// As the CLI resolves it: DOCKER_HOST when not empty; else the context
// DOCKER_CONTEXT names, else config.json's "currentContext" (a config.json
// that cannot be read or parsed names none); the context "default", or
// none, is unix:///var/run/docker.sock. Fails, naming the context, when a
// named context has no readable meta.json with a docker host.
lib::base::Result<Endpoint> CLIEndpoint(const LookupFunc& env, const std::string& config_dir);
// The socket path of a unix:// host ("unix://" alone is the default
// socket, as for the CLI); nullopt for any other scheme.
std::optional<std::string> UnixSocketOf(std::string_view host);

// The "Endpoints"."docker"."Host" member of one context's meta.json text;
// nullopt when the text is not such an object.
std::optional<std::string> ContextHost(std::string_view meta_json);
// At most this many context folders are read.
inline constexpr size_t kMaxContexts = 1024;

}  // namespace kestrova::dockerhost

#endif  // KESTROVA_INTERNAL_DOCKERHOST_DOCKERHOST_H_
