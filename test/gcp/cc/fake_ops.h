// Test-only: test/gcp/ops_server.mjs (the fake Logging, Monitoring, Trace,
// Error Reporting and Backup and DR APIs) run under node on 127.0.0.1 for
// the life of a suite, and a GoogleTest suite that starts a fresh provider
// against it for each test (as provider_peer_suite.h does for server.mjs).
//
//   class LoggingPeerTest : public test::gcp::OpsPeerSuite<&gcloud_observability::New> {};
//   TEST_F(LoggingPeerTest, X) { ASSERT_TRUE(fake_->Patch(R"({"entries":5})")); json page =
//   Call(...); }
#ifndef KESTROVA_TEST_GCP_CC_FAKE_OPS_H_
#define KESTROVA_TEST_GCP_CC_FAKE_OPS_H_

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test/gcp/cc/node_fake.h"
#include "test/gcp/cc/provider_peer_suite.h"
#include "lib/json/json.h"

namespace kestrova::test::gcp {

namespace json = ::kestrova::lib::json;

class FakeOps : public NodeFake {
 public:
  FakeOps() : NodeFake("test/gcp/ops_server.mjs", "gcp", kStateDir) {}

  bool Reset() { return Admin("POST", "reset", "").has_value(); }
  // {"entries", "items", "serve", "failPage", "audit"}
  bool Patch(const std::string& state) { return Admin("PATCH", "state", state).has_value(); }
  // Requests() since the last reset: {method, path, query, body, status}.
};

// NodeFakePeerSuite over ops_server.mjs, with the requests it refused.
template <auto kNew>
class OpsPeerSuite : public NodeFakePeerSuite<FakeOps, kNew> {
 protected:
  // The requests of the fake that failed its checks (400 or 500 "fake: ").
  std::vector<json::Value> Refused() {
    std::vector<json::Value> out;
    for (const json::Value& r : this->fake_->Requests()) {
      int status = r.value("status", 0);
      if (status == 400 || status == 500) out.push_back(r);
    }
    return out;
  }
};

}  // namespace kestrova::test::gcp

#endif  // KESTROVA_TEST_GCP_CC_FAKE_OPS_H_
