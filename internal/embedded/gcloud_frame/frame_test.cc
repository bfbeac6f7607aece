#include "internal/embedded/gcloud_frame/frame.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/gcp/auth/auth.h"
#include "lib/gcp/protojson/testdata/sample.pb.h"
#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::embedded::gcloud_frame {

namespace json = ::kestrova::lib::json;
namespace {

using lib::testing::ScopedEnv;
using lib::testing::TempDir;
using lib::testing::WriteFile;
using ::testing::HasSubstr;
using OJ = json::OrderedValue;

std::string Text(const mcp::CallToolResult& r) { return r.content.at(0).text; }

TEST(ArgumentsTest, PageSize32) {
  struct Case {
    Json value;
    int32_t want;
  };
  const Case cases[] = {
      {-5, 0},
      {12.9, 12},
      {-0.5, 0},
      {2500, 1000},
      {"20", 0},
      {nullptr, 0},
      {true, 0},
      {999, 999},
      {1000.0, 1000},
      // Out of the 64-bit range: 0, never an undefined conversion.
      {1e300, 0},
      {-1e300, 0},
      {9.3e18, 0},
      {18446744073709551615ull, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PageSize32(Json{{"page_size", c.value}}), c.want) << c.value.dump();
  }
  EXPECT_EQ(PageSize32(Json::object()), 0);
  EXPECT_EQ(MaxListResults(0, 1000), 1000);
  EXPECT_EQ(MaxListResults(12, 1000), 12);
  EXPECT_EQ(MaxListResults(1000, 1000), 1000);
  EXPECT_EQ(MaxListResults(700, 500), 500);
}

// A listing of `total` items that answers at most `serve` per page, however
// many are asked for, and records each request.
struct FakeListing {
  int total;
  int serve;
  std::vector<int> asked;
  int fail_page = -1;
  FetchFn Fn() {
    return [this](const base::Context&, int max, const std::string& token) -> base::Result<Page> {
      if (int(asked.size()) == fail_page) return base::Fail("HTTP 500: boom");
      asked.push_back(max);
      int start = token.empty() ? 0 : std::stoi(token);
      Page p;
      int end = std::min({total, start + max, start + serve});
      for (int i = start; i < end; ++i) p.items.push_back(i);
      if (end < total) p.next_page_token = std::to_string(end);
      return p;
    };
  }
};

TEST(CollectTest, TokensYieldEveryItemOnce) {
  auto ctx = base::Context::Background();
  for (double size : {-5.0, 7.9, 499.0, 700.0, 2000.0}) {
    int32_t ps = PageSize32(Json{{"page_size", size}});
    int limit = MaxListResults(ps, 1000);
    FakeListing fake{.total = 2345, .serve = 97};
    std::vector<int> seen;
    std::string token;
    for (int call = 0; call < 1000; ++call) {
      ASSERT_OK_AND_ASSIGN(Collected c, Collect(ctx, limit, ps, token, fake.Fn()));
      ASSERT_LE(int(c.items.size()), limit);
      for (auto& i : c.items) seen.push_back(i.get<int>());
      token = c.next_page_token;
      if (token.empty()) break;
    }
    ASSERT_EQ(int(seen.size()), 2345) << size;
    for (int i = 0; i < 2345; ++i) ASSERT_EQ(seen[i], i) << size;
    // No page asks for more than is missing.
    for (int a : fake.asked) EXPECT_LE(a, limit) << size;
  }
}

TEST(CollectTest, CapMarksTruncatedOnlyWithMoreToCome) {
  auto ctx = base::Context::Background();
  FakeListing over{.total = 520, .serve = 500};
  ASSERT_OK_AND_ASSIGN(Collected c, Collect(ctx, 500, 0, "", over.Fn()));
  EXPECT_EQ(c.items.size(), 500u);
  EXPECT_TRUE(c.truncated);
  EXPECT_EQ(over.asked, (std::vector<int>{500}));

  FakeListing exact{.total = 500, .serve = 200};
  ASSERT_OK_AND_ASSIGN(Collected e, Collect(ctx, 500, 0, "", exact.Fn()));
  EXPECT_EQ(e.items.size(), 500u);
  EXPECT_FALSE(e.truncated);
  EXPECT_EQ(exact.asked, (std::vector<int>{500, 300, 100}));

  FakeListing failing{.total = 900, .serve = 100, .fail_page = 1};
  auto f = Collect(ctx, 500, 0, "", failing.Fn());
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Message(), "HTTP 500: boom");
}

TEST(JsonResultTest, MessageAndEnvelopeForms) {
  test::protojson::Sample s;
  s.set_id(7);
  s.set_color(test::protojson::RED);
  s.mutable_create_time()->set_seconds(1);
  auto one = JsonResult(s);
  EXPECT_FALSE(one.is_error);
  EXPECT_EQ(
      Text(one),
      "{\n  \"id\": \"7\",\n  \"color\": \"RED\",\n  \"create_time\": \"1970-01-01T00:00:01Z\"\n}");

  ASSERT_OK_AND_ASSIGN(OJ item, PlainItem(s));
  auto list = JsonResult(
      {{"items", OJ::array({item})}, {"count", 1}, {"note", "<&>"}, {"empty", OJ::array()}});
  EXPECT_EQ(Text(list), R"({
  "count": 1,
  "empty": [],
  "items": [
    {
      "Owner": null,
      "id": 7,
      "color": 1,
      "create_time": {
        "seconds": 1
      }
    }
  ],
  "note": "\u003c\u0026\u003e"
})");

  test::protojson::Sample bad;
  bad.mutable_create_time()->set_seconds(1LL << 40);
  auto r = JsonResult(bad);
  EXPECT_TRUE(r.is_error);
  EXPECT_THAT(Text(r),
              HasSubstr("failed to marshal proto response: invalid google.protobuf.Timestamp"));
  auto n = JsonResult({{"x", OJ(std::nan(""))}});
  EXPECT_TRUE(n.is_error);
  EXPECT_EQ(Text(n), "failed to marshal response: json: unsupported value: NaN");
}

struct FakeClients {
  FakeClients(std::string p, std::atomic<int>* l) : project(std::move(p)), live(l) { ++*live; }
  ~FakeClients() { --*live; }
  std::string project;
  std::atomic<int>* live;
};

class ProviderTest : public ::testing::Test {
 protected:
  std::shared_ptr<Provider<FakeClients>> Make(std::function<base::Status()> fail = nullptr) {
    return std::make_shared<Provider<FakeClients>>(
        Spec{.slug = "gcloud-test", .name = "Test", .instructions = "[USE ME]", .description = "d"},
        nullptr,
        [this, fail](const base::Context&,
                     const Connection& conn) -> base::Result<std::shared_ptr<const FakeClients>> {
          if (fail) RETURN_IF_ERROR(fail());
          return std::make_shared<const FakeClients>(conn.creds->ClientOptions().project_id,
                                                     &live_);
        });
  }
  void WriteKey() {
    WriteFile(
        dir_.Path() / "adc.json",
        R"({"type":"authorized_user","client_id":"c","client_secret":"s","refresh_token":"r","quota_project_id":"qp"})");
    env_.Set("GOOGLE_APPLICATION_CREDENTIALS", (dir_.Path() / "adc.json").string());
  }
  TempDir dir_;
  std::atomic<int> live_{0};
  ScopedEnv env_{{{"GOOGLE_APPLICATION_CREDENTIALS", std::nullopt},
                  {"CLOUDSDK_CONFIG", (dir_.Path() / "gcloud").string()},
                  {"GCE_METADATA_HOST", std::nullopt},
                  {"METADATA_SERVER_DETECTION", "none"}}};
  base::ScopedOverride<std::function<bool()>> not_gce_{lib::gcp::auth::MachineIsGoogleCloudSeam(),
                                                       [] { return false; }};
};

TEST_F(ProviderTest, StartWithoutCredentialsThenWithAKey) {
  auto p = Make();
  EXPECT_EQ(p->Status().State, "stopped");
  EXPECT_EQ(p->Clients().error().Message(), "gcloud-test is not started");
  auto ctx = base::Context::Background();
  auto st = p->Start(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(p->Status().State, "error");
  EXPECT_EQ(p->Status().Error, kAuthHint);
  EXPECT_THAT(st.error().Message(), HasSubstr(std::string(kAuthHint) + " ("));
  EXPECT_TRUE(st.error().Message().ends_with(")"));
  EXPECT_FALSE(p->Clients().has_value());

  WriteKey();
  ASSERT_OK(p->Start(ctx));
  EXPECT_EQ(p->Status().State, "running");
  ASSERT_OK_AND_ASSIGN(auto c, p->Clients());
  EXPECT_EQ(live_.load(), 1);
  ASSERT_OK(p->Stop(ctx));
  EXPECT_EQ(p->Status().State, "stopped");
  EXPECT_EQ(p->Clients().error().Message(), "gcloud-test is not started");
  // The call that held the clients keeps them until it is done.
  EXPECT_EQ(live_.load(), 1);
  c.reset();
  EXPECT_EQ(live_.load(), 0);
}

TEST_F(ProviderTest, ClientBuildFailureGivesTheHintAndCause) {
  WriteKey();
  auto p = Make([] { return base::Status(base::Fail("dial compute")); });
  auto st = p->Start(base::Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), std::string(kAuthHint) + " (dial compute)");
  EXPECT_EQ(p->Status().State, "error");
}

TEST_F(ProviderTest, ManifestWithoutStart) {
  auto p = Make();
  embedded::Manifest m = p->Manifest();
  EXPECT_EQ(m.Slug, "gcloud-test");
  EXPECT_EQ(m.Description, "d");
  EXPECT_EQ(m.Provider, "custom");
  EXPECT_TRUE(m.RequiresAuth);
  EXPECT_EQ(m.Deployment.Trial, (std::vector<std::string>{"local", "ci", "dev"}));
}

TEST_F(ProviderTest, OneClientForBuildsTheClient) {
  WriteKey();
  auto p = std::make_shared<Provider<OneClient>>(Spec{.slug = "gcloud-one"}, nullptr,
                                                 OneClientFor("iam"));
  ASSERT_OK(p->Start(base::Context::Background()));
  ASSERT_OK_AND_ASSIGN(std::shared_ptr<const OneClient> c, p->Clients());
  EXPECT_NE(c->client, nullptr);
}

TEST_F(ProviderTest, StopDuringCallsIsClean) {
  WriteKey();
  auto p = Make();
  auto ctx = base::Context::Background();
  ASSERT_OK(p->Start(ctx));
  std::atomic<bool> done{false};
  std::atomic<int> served{0}, refused{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      while (!done) {
        auto c = p->Clients();
        if (c) {
          EXPECT_EQ((*c)->project, "qp");
          ++served;
        } else {
          EXPECT_EQ(c.error().Message(), "gcloud-test is not started");
          ++refused;
        }
      }
    });
  }
  while (served.load() == 0) std::this_thread::yield();
  for (int i = 0; i < 50; ++i) {
    ASSERT_OK(p->Stop(ctx));
    ASSERT_OK(p->Start(ctx));
  }
  ASSERT_OK(p->Stop(ctx));
  done = true;
  for (auto& t : callers) t.join();
  EXPECT_GT(served.load() + refused.load(), 0);
  EXPECT_EQ(live_.load(), 0);
}

}  // namespace
}  // namespace kestrova::embedded::gcloud_frame
