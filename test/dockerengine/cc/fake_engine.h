// A fake Docker Engine on a Unix socket for tests: the Engine API's
// answers for containers, images, volumes and networks, container logs in
// the multiplexed stream format, tag and push. It answers both versioned
// ("/v1.47/containers/json") and unversioned paths, so the real docker CLI
// and our client read the same store.
//
//   ASSERT_OK_AND_ASSIGN(auto engine, FakeEngine::Start(dir.Path() / "docker.sock"));
//   // DOCKER_HOST=unix://<engine->Socket()> docker ps -a
//
// The store starts with two containers ("web", running, and "db", exited),
// two images (nginx:1.25 and app:1.0), one volume ("data") and the three
// standard networks. Pushing a repository whose name contains "denied"
// fails in the stream, as a registry refusing the push does.
// Thread-safe: handlers run on the server's threads under one lock.
#ifndef KESTROVA_TEST_DOCKERENGINE_CC_FAKE_ENGINE_H_
#define KESTROVA_TEST_DOCKERENGINE_CC_FAKE_ENGINE_H_

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/result.h"

namespace kestrova::lib::net {
class Server;
}  // namespace kestrova::lib::net

namespace kestrova::test::dockerengine {

// The API version the fake reports.
inline constexpr char kApiVersion[] = "1.47";

class FakeEngine {
 public:
  static lib::base::Result<std::unique_ptr<FakeEngine>> Start(const std::filesystem::path& socket);
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  const std::string& Socket() const { return socket_; }
  // "METHOD path?query" of every request after /_ping, version prefix
  // removed, in arrival order.
  std::vector<std::string> Requests() const;
  // The X-Registry-Auth header of the last push, as sent.
  std::string LastPushAuth() const;

 private:
  struct State;
  FakeEngine() = default;
  std::string socket_;
  std::unique_ptr<State> state_;
  std::unique_ptr<lib::net::Server> server_;
};

}  // namespace kestrova::test::dockerengine

#endif  // KESTROVA_TEST_DOCKERENGINE_CC_FAKE_ENGINE_H_
