// Test-only: an in-process stand-in for one Google REST API on 127.0.0.1,
// with a token endpoint, and the fixture that points a Google Cloud client
// provider at it (a throwaway authorized-user key whose token_uri is the
// fake's, no metadata server, no retry pauses).
//
//   FakeApi api([](const Request& r) -> Reply { return {200, R"({"name":"x"})"}; });
//   FakeApiFixture fx(api);   // while it lives, every service is the fake
//
// FakeApiSuite is the GoogleTest suite over one such fake per binary:
//   class IamTest : public FakeApiSuite<IamTest, State, &gcloud_iam::New> { ... };
#ifndef KESTROVA_INTERNAL_EMBEDDED_GCLOUD_FRAME_FAKE_API_H_
#define KESTROVA_INTERNAL_EMBEDDED_GCLOUD_FRAME_FAKE_API_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/embedded.h"
#include "lib/base/context.h"
#include "lib/base/seam.h"
#include "lib/gcp/auth/auth.h"
#include "lib/gcp/rest/rest.h"
#include "lib/json/json.h"
#include "lib/net/http_server.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"
#include "test/gcp/cc/authorized_user.h"

namespace kestrova::embedded::gcloud_frame::testing {

struct Request {
  std::string method;
  std::string path;
  std::string query;
  std::string body;
  // "GET /v1/projects/p/secrets?pageSize=500"
  std::string Line() const { return method + " " + path + (query.empty() ? "" : "?" + query); }
  // A query parameter's value as sent (still encoded); "" when absent.
  std::string Param(const std::string& key) const {
    std::string q = "&" + query;
    auto pos = q.find("&" + key + "=");
    if (pos == std::string::npos) return "";
    auto start = pos + key.size() + 2;
    auto end = q.find('&', start);
    return q.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
};
struct Reply {
  int status = 200;
  std::string body;
};
inline Reply JsonReply(const lib::json::Value& v) { return {200, v.dump()}; }
inline Reply GoogleError(int code, const std::string& status, const std::string& message) {
  return {code,
          lib::json::Value({{"error", {{"code", code}, {"message", message}, {"status", status}}}})
              .dump()};
}

class FakeApi {
 public:
  using Handler = std::function<Reply(const Request&)>;
  explicit FakeApi(Handler handler) : handler_(std::move(handler)) {
    server_.HandlePrefix("", "/",
                         [this](const lib::net::ServerRequest& r, lib::net::ResponseWriter& w) {
                           (void)w.Send(Answer(r));
                         });
    EXPECT_OK(server_.Start());
  }
  std::string URL() const { return server_.URL(); }
  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const Request& r : Requests()) out.push_back(r.Line());
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }

 private:
  lib::net::Response Answer(const lib::net::ServerRequest& r) {
    if (r.path == "/token")
      return {.status = 200,
              .body = R"({"access_token":"tok-1","expires_in":3600,"token_type":"Bearer"})"};
    Request req{.method = r.method, .path = r.path, .query = r.query, .body = r.body};
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    if (r.GetHeader("Authorization") != "Bearer tok-1") return {.status = 401, .body = "{}"};
    Reply reply = handler_(req);
    return {.status = reply.status, .body = reply.body};
  }

  Handler handler_;
  lib::net::Server server_;
  std::mutex mu_;
  std::vector<Request> requests_;
};

// Credentials and endpoints for the life of the object.
class FakeApiFixture : public kestrova::test::gcp::AuthorizedUserEnvironment {
 public:
  explicit FakeApiFixture(FakeApi& api)
      : AuthorizedUserEnvironment(api.URL(), api.URL() + "/token") {}
};

// One FakeApi shared by a suite's tests, answered by `Derived::Answer` (a
// static member; the suite befriends this base) over a `State` the tests set
// and the handler reads under `mu_`. Each test has its own FakeApiFixture and
// builds providers with `kNew`.
template <typename Derived, typename State, auto kNew>
class FakeApiSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fake_ = new FakeApi([](const Request& r) { return Derived::Answer(r); });
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  // Each test starts from an empty state and request log.
  void SetUp() override {
    Set(State{});
    fake_->Clear();
  }
  static void Set(State s) {
    std::lock_guard lock(mu_);
    state_ = std::move(s);
  }

  // The tool's answer parsed as JSON, or its text for an error answer.
  lib::json::Value Call(EmbeddedProvider& p, const std::string& tool, lib::json::Value args,
                        bool want_error = false,
                        const base::Context& ctx = base::Context::Background()) {
    auto r = p.CallTool(ctx, {.name = tool, .arguments = args});
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(r->is_error, want_error) << r->content.at(0).text.substr(0, 300);
    last_ = r->content.at(0).text;
    return want_error ? lib::json::Value(last_) : lib::json::Value::parse(last_);
  }
  std::shared_ptr<EmbeddedProvider> Started() {
    auto p = kNew(nullptr);
    EXPECT_OK(p->Start(base::Context::Background()));
    return p;
  }

  static inline FakeApi* fake_ = nullptr;
  static inline std::mutex mu_;
  static inline State state_;
  FakeApiFixture fx_{*fake_};
  std::string last_;  // the last answer's text
};

}  // namespace kestrova::embedded::gcloud_frame::testing

#endif  // KESTROVA_INTERNAL_EMBEDDED_GCLOUD_FRAME_FAKE_API_H_
