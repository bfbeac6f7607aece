// The "docker" provider: containers, images, volumes and networks of the
// machine's Docker engine through the Engine API over its Unix socket.
//
//   auto p = docker::New(confirm, credentials);
//   p->CallTool(ctx, {.name = "list_containers", .arguments = {{"all", true}}});
//
// The engine is found on first use, as the docker CLI finds it
// (dockerhost::CLIEndpoint): the socket DOCKER_HOST or the current context
// names, which must be a Unix socket that exists, else an error naming
// DOCKER_HOST or the context; with neither, the first that exists of the
// default socket and the desktop engines' (dockerhost::DefaultSocketPaths).
// DOCKER_HOST, DOCKER_CONTEXT and DOCKER_CONFIG are read from the
// credentials when they name them, else from the environment. tag_image, push_image and
// remove_volume change images, registries or data and are destructive, so
// the gateway holds them for confirmation. Names and image references are
// checked against Docker's own grammar before they reach a URL.
// Calls may run concurrently on any thread; the client is made once, under
// a lock.
#ifndef KESTROVA_INTERNAL_EMBEDDED_DOCKER_DOCKER_H_
#define KESTROVA_INTERNAL_EMBEDDED_DOCKER_DOCKER_H_

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/embedded/embedded.h"

namespace kestrova::lib::net {
class Client;
}  // namespace kestrova::lib::net

namespace kestrova::embedded::docker {

inline constexpr std::string_view kSlug = "docker";
// An engine answer larger than this is refused.
inline constexpr size_t kMaxBodyBytes = size_t(16) << 20;
// Time allowed for one engine request; a push gets kPushTimeout.
inline constexpr auto kRequestTimeout = std::chrono::seconds(60);
inline constexpr auto kPushTimeout = std::chrono::minutes(30);
// Log lines read when the call names no tail.
inline constexpr int64_t kDefaultTail = 200;

using Credentials = std::map<std::string, std::string>;

// The engine's client, made on first use.
class Engine {
 public:
  explicit Engine(Credentials credentials) : credentials_(std::move(credentials)) {}
  ~Engine();
  // The client of the engine the docker CLI would use; "no Docker engine
  // socket found (tried: ...)" names every path tried when nothing chose
  // one.
  base::Result<std::shared_ptr<lib::net::Client>> Client();
  // A variable from the credentials, else the environment.
  std::optional<std::string> Lookup(std::string_view name) const;

 private:
  const Credentials credentials_;
  std::mutex mu_;
  std::shared_ptr<lib::net::Client> client_;  // guarded by mu_
};

class DockerProvider final : public BaseProvider {
 public:
  DockerProvider(std::shared_ptr<ConfirmationStore> confirm, Credentials credentials);
  base::Status Start(const base::Context& ctx) override;
  base::Status Stop(const base::Context& ctx) override;
  embedded::Manifest Manifest() const override;

 private:
  std::shared_ptr<Engine> engine_;
};

std::shared_ptr<DockerProvider> New(std::shared_ptr<ConfirmationStore> confirm,
                                    Credentials credentials);

// Docker's grammar: a container or volume name ([a-zA-Z0-9][a-zA-Z0-9_.-]*)
// and an image reference (lower-case path components separated by "/", an
// optional registry host with port, ":tag" and "@sha256:digest"). Neither
// may start with "-".
base::Status CheckName(std::string_view key, std::string_view value);
base::Status CheckReference(std::string_view key, std::string_view value);
// The logs' stream format: 8-byte frame headers (stream 1 stdout, 2
// stderr) unless `raw`, when everything is stdout. A cut frame ends the
// read.
struct Demuxed {
  std::string out, err;
};
Demuxed Demux(std::string_view body, bool raw);

}  // namespace kestrova::embedded::docker

#endif  // KESTROVA_INTERNAL_EMBEDDED_DOCKER_DOCKER_H_
