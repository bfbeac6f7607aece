// Test-only: the Google Cloud SDK's Pub/Sub emulator on 127.0.0.1 for the
// life of the object, the environment that points a provider's REST calls
// at it, and the @google-cloud/pubsub client run against it over gRPC
// (test/gcp/pubsub_client.mjs).
//
//   PubSubEmulator emu;              // ASSERT_TRUE(emu.Ready());
//   PubSubEmulatorEnvironment env(emu);
//   json::Value id = emu.Node({"publish", "proj", "topic", R"({"data_base64":"aGk="})"});
//
// The emulator's REST side cannot take port 0, so a port is picked at
// random and another tried when it is taken. It needs no token, but the
// provider asks for one all the same: the environment serves a throwaway
// authorized-user credential whose token address is a small local server.
#ifndef KESTROVA_TEST_GCP_CC_PUBSUB_EMULATOR_H_
#define KESTROVA_TEST_GCP_CC_PUBSUB_EMULATOR_H_

#include <chrono>
#include <memory>
#include <optional>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/context.h"
#include "lib/base/seam.h"
#include "lib/gcp/auth/auth.h"
#include "lib/gcp/rest/rest.h"
#include "lib/json/json.h"
#include "lib/net/http_server.h"
#include "lib/net/test_child.h"
#include "lib/proc/process.h"
#include "lib/proc/run.h"
#include "lib/testing/testing.h"
#include "test/gcp/cc/authorized_user.h"

namespace kestrova::test::gcp {

namespace json = ::kestrova::lib::json;

class PubSubEmulator {
 public:
  PubSubEmulator() {
    std::string launcher = SdkRoot() + "/platform/pubsub-emulator/bin/cloud-pubsub-emulator";
    std::mt19937 pick{std::random_device{}()};
    for (int attempt = 0; attempt < 5 && !Ready(); ++attempt) {
      int port = std::uniform_int_distribution<int>(20000, 59999)(pick);
      // exec keeps the child's pid the JVM's, so dropping the child ends it.
      // The log goes to a file: it logs every request, and a pipe nobody
      // reads any more would stall it.
      std::filesystem::path log = dir_.Path() / ("emulator-" + std::to_string(attempt) + ".log");
      child_ = std::make_unique<lib::net::TestChild>(std::vector<std::string>{
          "sh", "-c", "exec \"$0\" --host=127.0.0.1 --port=\"$1\" >\"$2\" 2>&1", launcher,
          std::to_string(port), log.string()});
      if (!child_->Spawned()) return;
      // The JVM takes a few seconds, more on a busy machine: up to a minute.
      bool up = false;
      for (int i = 0; i < 600 && !up; ++i) {
        std::string text = lib::testing::ReadFile(log);
        up = text.find("Server started, listening on") != std::string::npos;
        if (text.find("Exception") != std::string::npos) break;  // the port is taken
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (up) port_ = port;
    }
  }
  bool Ready() const { return port_ > 0; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string URL() const { return "http://" + HostPort(); }

  // Runs the Node client against the emulator and parses the one line it
  // prints; null when it failed.
  json::Value Node(std::vector<std::string> args) const {
    std::vector<std::string> argv = {
        "node", (lib::testing::SourceDir() / "test/gcp/pubsub_client.mjs").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = lib::proc::Environ();
    env.push_back("PUBSUB_EMULATOR_HOST=" + HostPort());
    auto node = lib::proc::LookPath("node");
    if (!node) return nullptr;
    lib::base::ScopedContext call(
        lib::base::WithTimeout(lib::base::Context::Background(), std::chrono::seconds(60)));
    auto r = lib::proc::Run(call.ctx(), {.path = *node, .args = argv, .env = env});
    if (!r || !r->state.Success()) return nullptr;
    return json::Value::parse(r->out.data, nullptr, false);
  }

 private:
  static std::string SdkRoot() {
    auto gcloud = lib::proc::LookPath("gcloud");
    if (!gcloud) return "/usr/lib/google-cloud-sdk";
    lib::base::ScopedContext call(
        lib::base::WithTimeout(lib::base::Context::Background(), std::chrono::seconds(60)));
    auto r = lib::proc::Run(call.ctx(),
                            {.path = *gcloud,
                             .args = {"gcloud", "info", "--format=value(installation.sdk_root)"},
                             .env = lib::proc::Environ()});
    if (!r || !r->state.Success()) return "/usr/lib/google-cloud-sdk";
    std::string root = r->out.data;
    while (!root.empty() && (root.back() == '\n' || root.back() == '\r')) root.pop_back();
    return root;
  }

  lib::testing::TempDir dir_;
  std::unique_ptr<lib::net::TestChild> child_;
  int port_ = 0;
};

class PubSubEmulatorEnvironment {
 public:
  explicit PubSubEmulatorEnvironment(const PubSubEmulator& emu) {
    tokens_.HandlePrefix(
        "", "/token", [](const lib::net::ServerRequest&, lib::net::ResponseWriter& w) {
          (void)w.Send(
              {.status = 200,
               .body = R"({"access_token":"emulator","expires_in":3600,"token_type":"Bearer"})"});
        });
    started_ = tokens_.Start().has_value();
    env_.emplace(emu.URL(), tokens_.URL() + "/token", AuthorizedUserEnvironment::kKeepRetryPauses);
  }
  bool Ready() const { return started_; }

 private:
  lib::net::Server tokens_;
  bool started_ = false;
  std::optional<AuthorizedUserEnvironment> env_;
};

}  // namespace kestrova::test::gcp

#endif  // KESTROVA_TEST_GCP_CC_PUBSUB_EMULATOR_H_
