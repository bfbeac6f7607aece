// Test-only: one of test/gcp's Node fakes run under node on 127.0.0.1 for the
// life of the object. The script prints "<word> ready {json}" once it
// listens; the JSON names its URL and, for the HTTPS fakes, its CA, its
// service-account key and the token of its admin interface.
//
//   NodeFake fake("test/gcp/ops_server.mjs", "gcp", NodeFake::kStateDir);
//   if (fake.Ready()) fake.Admin("POST", "reset", "");
#ifndef KESTROVA_TEST_GCP_CC_NODE_FAKE_H_
#define KESTROVA_TEST_GCP_CC_NODE_FAKE_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/context.h"
#include "lib/json/json.h"
#include "lib/net/http_client.h"
#include "lib/net/test_child.h"
#include "lib/testing/testing.h"

namespace kestrova::test::gcp {

namespace json = ::kestrova::lib::json;

class NodeFake {
 public:
  // kStateDir hands the script a folder of its own ("--state <dir>").
  enum StateDir { kNoStateDir, kStateDir };
  // `script` is relative to the source tree.
  NodeFake(const std::string& script, const std::string& word, StateDir state) : script_(script) {
    std::vector<std::string> argv = {"node", (lib::testing::SourceDir() / script).string()};
    if (state == kStateDir) argv.insert(argv.end(), {"--state", dir_.Path().string()});
    child_ = std::make_unique<lib::net::TestChild>(argv);
    if (!child_->Spawned()) return;
    // Key generation and loading the protos take a few seconds, more on a
    // busy machine: up to a minute.
    bool up = false;
    for (int i = 0; i < 6 && !up; ++i) up = child_->ReadUntil("}\n");
    if (!up) return;
    const std::string out = child_->Output();
    const std::string prefix = word + " ready ";
    auto start = out.find(prefix);
    if (start == std::string::npos) return;
    start += prefix.size();
    ready_ = json::Value::parse(out.substr(start, out.find('\n', start) - start), nullptr, false);
    client_ = std::make_unique<lib::net::Client>(lib::net::ClientOptions{.ca_file = CAFile()});
  }
  bool Ready() const { return ready_.is_object(); }
  const std::string& Script() const { return script_; }
  std::string URL() const { return ready_.value("url", ""); }
  std::string CAFile() const { return ready_.value("ca_file", ""); }
  std::string KeyFile() const { return ready_.value("sa_key_file", ""); }

  // A call of the admin interface under /__admin/: the answer's body, or
  // nullopt when the fake is not up or refused.
  std::optional<std::string> Admin(const std::string& method, const std::string& path,
                                   const std::string& body) {
    if (!client_) return std::nullopt;
    lib::net::Request req{.method = method, .url = URL() + "/__admin/" + path, .body = body};
    if (auto token = ready_.value("admin_token", ""); !token.empty()) {
      req.headers = {{"X-Gcp-Admin", token}, {"Content-Type", "application/json"}};
    }
    auto r = client_->Do(lib::base::Context::Background(), req);
    if (!r || r->status >= 300) return std::nullopt;
    return r->body;
  }
  // Requests since the last reset, as the fake lists them.
  json::Value Requests() {
    auto body = Admin("GET", "requests", "");
    return body ? json::Value::parse(*body, nullptr, false) : json::Value();
  }

 private:
  std::string script_;
  lib::testing::TempDir dir_;
  std::unique_ptr<lib::net::TestChild> child_;
  json::Value ready_;
  std::unique_ptr<lib::net::Client> client_;
};

}  // namespace kestrova::test::gcp

#endif  // KESTROVA_TEST_GCP_CC_NODE_FAKE_H_
