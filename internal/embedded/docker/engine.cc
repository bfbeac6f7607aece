// Finding the engine, the checks of names and references, and the log
// stream format.
#include <sys/stat.h>

#include <cctype>

#include <re2/re2.h>

#include "internal/dockerhost/dockerhost.h"
#include "internal/embedded/docker/docker.h"
#include "lib/base/env.h"
#include "lib/base/quote.h"
#include "lib/net/http_client.h"

namespace kestrova::embedded::docker {
namespace {

// True only when the path leads to a socket. stat follows links, so a link to a socket counts,
// while a failed lookup of whatever cause reads as no socket.
bool IsSocket(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

constexpr size_t kMaxReferenceBytes = 512;

// Compiled on first use and never freed, so it stays valid during exit. Four parts follow one
// another: an optional host with port and slash, a lower-case path, an optional tag and an
// optional digest. For registry.example.com:5000/team/app:1.2 they are
// "registry.example.com:5000/", "team/app", ":1.2" and nothing.
const RE2& ReferencePattern() {
  static const RE2* re = new RE2(
      R"((?:[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?(?:\.[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?)*)"
      R"((?::[0-9]+)?/)?)"
      R"([a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*(?:/[a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*)*)"
      R"((?::[A-Za-z0-9_][A-Za-z0-9_.-]{0,127})?)"
      R"((?:@[A-Za-z][A-Za-z0-9]*(?:[-_+.][A-Za-z][A-Za-z0-9]*)*:[0-9a-fA-F]{32,})?)");
  return *re;
}

}  // namespace

Engine::~Engine() = default;

std::optional<std::string> Engine::Lookup(std::string_view name) const {
  // An entry in credentials_ wins over the environment even when its value is empty.
  if (auto it = credentials_.find(std::string(name)); it != credentials_.end()) return it->second;
  return base::LookupEnv(name);
}

// The lock is held for the whole search, so callers that arrive together share one client. Only
// success is kept in client_; after an error the next call searches again.
base::Result<std::shared_ptr<lib::net::Client>> Engine::Client() {
  std::lock_guard l(mu_);
  if (client_) return client_;
  auto lookup = [this](std::string_view n) { return Lookup(n); };
  // The engine the docker CLI would use. One that DOCKER_HOST or a context
  // names is that engine or an error, never another engine.
  ASSIGN_OR_RETURN(dockerhost::Endpoint chosen,
                   dockerhost::CLIEndpoint(lookup, dockerhost::ConfigDir(lookup)),
                   "find the Docker engine");
  std::vector<std::string> tried;
  if (chosen.origin.empty()) {
    tried = dockerhost::DefaultSocketPaths(lookup);
  } else {
    std::optional<std::string> path = dockerhost::UnixSocketOf(chosen.host);
    if (!path) {
      return base::Fail(chosen.origin + " names the Docker engine " + base::Quote(chosen.host) +
                        ", which this provider cannot reach: it speaks to an engine only over a "
                        "local Unix socket (unix://PATH)");
    }
    // Tested here so that the error can name the origin; the loop below would report only the path
    // it tried.
    if (!IsSocket(*path)) {
      return base::Fail(chosen.origin + " names the Docker engine " + base::Quote(chosen.host) +
                        ", but there is no socket at " + *path);
    }
    tried = {std::move(*path)};
  }
  // The first path that is a socket wins. Only the file type is tested, so a socket left by a
  // stopped engine is chosen too.
  for (const std::string& path : tried) {
    if (!IsSocket(path)) continue;
    client_ = std::make_shared<lib::net::Client>(lib::net::ClientOptions{
        .connect_timeout = std::chrono::seconds(10),
        .max_body_bytes = kMaxBodyBytes,
        .proxy = "",
        .unix_socket = path,
    });
    return client_;
  }
  std::string list;
  for (const std::string& p : tried) list += (list.empty() ? "" : ", ") + p;
  return base::Fail("no Docker engine socket found (tried: " + list + ")");
}

base::Status CheckName(std::string_view key, std::string_view value) {
  if (value.empty()) return base::Fail("argument " + std::string(key) + " must not be empty");
  // The empty value was refused above, so value[0] exists. The casts matter because isalnum is
  // undefined for negative char values. "web-1" passes, "-web" fails on its first character.
  bool ok = value.size() <= 255 && std::isalnum(static_cast<unsigned char>(value[0]));
  for (unsigned char c : value) ok = ok && (std::isalnum(c) || c == '_' || c == '.' || c == '-');
  if (!ok) {
    return base::Fail("argument " + std::string(key) + " " + base::Quote(value) +
                      " is not a Docker name (letters, digits, _ . -, starting with a letter or "
                      "digit)");
  }
  return base::Ok();
}

base::Status CheckReference(std::string_view key, std::string_view value) {
  if (value.empty()) return base::Fail("argument " + std::string(key) + " must not be empty");
  // The length test comes first and spares the pattern long input. The piece carries its size
  // because a string_view need not end in a null byte.
  if (value.size() > kMaxReferenceBytes ||
      !RE2::FullMatch(re2::StringPiece(value.data(), value.size()), ReferencePattern())) {
    return base::Fail("argument " + std::string(key) + " " + base::Quote(value) +
                      " is not an image reference such as registry.example.com/team/app:1.2");
  }
  return base::Ok();
}

// Splits the engine's log into the two output streams; raw bytes have no frames and go to out
// whole. A frame is a stream number, three bytes passed over, a big-endian length and the payload:
// 01 00 00 00 00 00 00 05 "hello" adds "hello" to out.
Demuxed Demux(std::string_view body, bool raw) {
  Demuxed d;
  if (raw) {
    d.out = std::string(body);
    return d;
  }
  size_t i = 0;
  while (i + 8 <= body.size()) {
    const unsigned char stream = static_cast<unsigned char>(body[i]);
    const uint32_t n = (uint32_t(static_cast<unsigned char>(body[i + 4])) << 24) |
                       (uint32_t(static_cast<unsigned char>(body[i + 5])) << 16) |
                       (uint32_t(static_cast<unsigned char>(body[i + 6])) << 8) |
                       uint32_t(static_cast<unsigned char>(body[i + 7]));
    i += 8;
    // The loop condition keeps i within the body, so the subtraction cannot wrap. A frame cut
    // short ends the reading, and the frames before it are kept.
    if (n > body.size() - i) break;
    std::string_view chunk = body.substr(i, n);
    i += n;
    // A payload with another stream number is stepped over without being added.
    if (stream == 2) {
      d.err += chunk;
    } else if (stream == 0 || stream == 1) {
      d.out += chunk;
    }
  }
  return d;
}

}  // namespace kestrova::embedded::docker
