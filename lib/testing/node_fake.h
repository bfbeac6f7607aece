// Runs one of the Node fakes under test/ for a GoogleTest test: starts
// `node <script> --state <dir>` with its output in the state folder, waits
// until the fake has written <dir>/ready.json, and stops it (TERM, then KILL
// after 5 s) when the object goes away.
//
//   ASSERT_OK_AND_ASSIGN(auto fake, NodeFake::Start("fake GitHub", kScript, dir));
//   int port = fake->Ready().at("port");
//
// Not thread-safe: one test thread drives one instance.
#ifndef KESTROVA_LIB_TESTING_NODE_FAKE_H_
#define KESTROVA_LIB_TESTING_NODE_FAKE_H_

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/base/result.h"
#include "lib/json/json.h"

namespace kestrova::testing {

namespace json = ::kestrova::lib::json;

class NodeFake {
 public:
  // `what` names the fake in errors ("fake GitHub").
  static lib::base::Result<std::unique_ptr<NodeFake>> Start(
      std::string what, const std::string& script, const std::filesystem::path& state_dir,
      std::chrono::seconds ready_within = std::chrono::seconds(60));
  ~NodeFake();
  NodeFake(const NodeFake&) = delete;
  NodeFake& operator=(const NodeFake&) = delete;

  // The ready file's object.
  const json::Value& Ready() const { return ready_; }
  // A text member of the ready file, or "" when it has none.
  std::string ReadyText(std::string_view key) const;

  // Calls <base>/__admin<path> with the admin token header X-Fake-Admin,
  // trusting `ca_file`; anything but 200 is an error with the reply.
  lib::base::Result<std::string> Admin(std::string_view base, std::string_view ca_file,
                                       std::string_view token, std::string_view method,
                                       std::string_view path, std::string_view body) const;

  void Stop();

 private:
  NodeFake() = default;

  std::string what_;
  pid_t pid_ = -1;
  json::Value ready_;
};

}  // namespace kestrova::testing

#endif  // KESTROVA_LIB_TESTING_NODE_FAKE_H_
