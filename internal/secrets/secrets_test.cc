/*
 * Checks the secret readers at two levels. The SecretManagerTest cases send real client requests
 * to a local fake Google server and judge them by its replies and request log. The others put a
 * scripted accessor behind RefreshingSecretAccessor or FetchLLMGatewayConfig, so that the order of
 * reads, failures and clock steps is fixed by the test. The concurrent cases share one pattern:
 * hold the first read, wait until Waiting() reports one waiter, then release the read or cancel
 * the waiter.
 */
#include "internal/secrets/secrets.h"

#include <atomic>
#include <deque>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/base64.h"
#include "lib/gcp/auth/fake_google.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::secrets {
namespace {

using lib::base::Fail;
using lib::gcp::auth::FakeGoogle;
using lib::testing::FakeClock;
using lib::testing::Notification;
using lib::testing::ScopedEnv;
using lib::testing::TempDir;
using ::testing::HasSubstr;

// Waits (real time, up to 10 s) until `cond` holds.
template <typename F>
bool Eventually(F cond) {
  // 2000 rounds of 5 ms make up the 10 s limit; cond is tested before each sleep, so a condition
  // that already holds costs no delay.
  for (int i = 0; i < 2000 && !cond(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Tested once more, so a condition that came true during the last sleep still counts.
  return cond();
}

// An accessor that answers from a script and may hold each read until told.
class ScriptedAccessor final : public SecretAccessor {
 public:
  // The call number picks the behaviour: call 1 may be held, and once the scripted replies run out
  // call n answers "value-n", so two separate reads can be told apart by their values.
  Result<std::string> AccessSecret(const Context&, std::string_view reference) override {
    int n = ++calls;
    // entered tells the test that the read is under way, and release lets it go on. The 10 s limit
    // keeps a failed test from hanging. The wait comes before mu is taken, so a held call does not
    // block the others.
    if (hold_first && n == 1) {
      entered.Notify();
      release.WaitFor(std::chrono::seconds(10));
    }
    refs.push_back(std::string(reference));
    std::lock_guard lock(mu);
    if (replies.empty()) return std::string("value-") + std::to_string(n);
    auto r = replies.front();
    replies.pop_front();
    // "error:" is 6 characters long, so "error:deadline" fails with the message "deadline".
    if (r.rfind("error:", 0) == 0) return Fail(r.substr(6));
    return r;
  }
  void Close() override { closed = true; }

  std::atomic<int> calls = 0;
  bool hold_first = false;
  Notification entered, release;
  std::mutex mu;
  std::deque<std::string> replies;
  std::vector<std::string> refs;
  bool closed = false;
};

class SecretManagerTest : public ::testing::Test {
 protected:
  // One server serves the whole suite, so its request log carries over from test to test; tests
  // compare counts before and after, or look at the last entry.
  static void SetUpTestSuite() { google_ = new FakeGoogle(); }
  static void TearDownTestSuite() { delete google_; }
  // Runs before each test and puts the server's secrets, hold flag and checksums back to a known
  // state, since tests change them through Control.
  void SetUp() override {
    ASSERT_TRUE(google_->Ready()) << "node or openssl missing";
    lib::testing::WriteFile(dir_.Path() / "sa.json", google_->ServiceAccountKeyJSON("sm@p.iam"));
    env_.Set("GOOGLE_APPLICATION_CREDENTIALS", (dir_.Path() / "sa.json").string());
    std::string kc = lib::base::Base64Encode("apiVersion: v1\nkind: Config\n");
    // The explicit length is needed because the text begins with a NUL byte, which would otherwise
    // end it at once.
    std::string bin = lib::base::Base64Encode(std::string("\x00\xff\x01", 3));
    ASSERT_TRUE(google_->Control(
        R"({"holdSecrets":false,"secrets":{"projects/infra/secrets/kc/versions/latest":")" + kc +
        R"(","projects/infra/secrets/bin/versions/3":")" + bin + R"("},"secretCrc":{}})"));
  }
  // Returns null on failure, so callers must check the result before using it.
  std::unique_ptr<GCPSecretAccessor> Accessor() {
    auto a = NewGCPSecretAccessor(lib::base::Context::Background(), {.endpoint = google_->Base()});
    return a ? std::move(*a) : nullptr;
  }
  size_t AccessRequests(const std::string& name) const {
    return google_->LogOf("/v1/" + name + ":access").size();
  }

  static FakeGoogle* google_;
  TempDir dir_;
  ScopedEnv env_{{{"GOOGLE_APPLICATION_CREDENTIALS", std::nullopt},
                  {"CLOUDSDK_CONFIG", std::nullopt},
                  {"GCE_METADATA_HOST", std::nullopt}}};
};
FakeGoogle* SecretManagerTest::google_ = nullptr;

TEST_F(SecretManagerTest, ReadsPayloadBytesWithTheServiceAccountsToken) {
  auto sm = Accessor();
  ASSERT_NE(sm, nullptr);
  auto ctx = lib::base::Context::Background();
  ASSERT_OK_AND_ASSIGN(std::string kc, FetchSecretString(ctx, *sm, "infra", "kc"));
  EXPECT_EQ(kc, "apiVersion: v1\nkind: Config\n");
  // A payload with a NUL and bytes that are not UTF-8 must come back unchanged, which shows that
  // secrets are handled as bytes and not as C strings.
  ASSERT_OK_AND_ASSIGN(std::string bin,
                       sm->AccessSecret(ctx, "projects/infra/secrets/bin/versions/3"));
  EXPECT_EQ(bin, std::string("\x00\xff\x01", 3));
  // Close drops the client, so the same reference that was just read now fails.
  sm->Close();
  auto closed = sm->AccessSecret(ctx, "projects/infra/secrets/bin/versions/3");
  ASSERT_FALSE(closed.has_value());
  EXPECT_THAT(closed.error().Message(), HasSubstr("secret manager client is closed"));
  auto seen = google_->LogOf("/v1/projects/infra/secrets/kc/versions/latest:access");
  ASSERT_FALSE(seen.empty());
  // The last log entry is this test's own read, even if earlier tests asked for the same path.
  EXPECT_THAT(seen.back()["authorization"].get<std::string>(), HasSubstr("Bearer sa-token-"));
}

TEST_F(SecretManagerTest, FailuresNameTheReference) {
  auto sm = Accessor();
  ASSERT_NE(sm, nullptr);
  auto ctx = lib::base::Context::Background();
  auto missing = FetchSecretString(ctx, *sm, "infra", "nope");
  ASSERT_FALSE(missing.has_value());
  // The message stacks three layers: the prefix of FetchSecretString, that of GCPSecretAccessor,
  // and the service's NotFound error.
  EXPECT_EQ(missing.error().Message(),
            "fetch secret nope: access secret projects/infra/secrets/nope/versions/latest: rpc "
            "error: code = NotFound desc = Secret [projects/infra/secrets/nope/versions/latest] "
            "not found or has no versions.");

  // A name that is not one version's is refused before anything is sent.
  size_t before = google_->Log().size();
  // In turn: no version part, a ".." segment, a query string, and a path that climbs out after a
  // valid name.
  for (std::string bad : {"projects/infra/secrets/kc", "projects/../secrets/kc/versions/1",
                          "projects/infra/secrets/kc/versions/1?alt=x",
                          "projects/infra/secrets/kc/versions/1/../../x"}) {
    auto r = sm->AccessSecret(ctx, bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_THAT(r.error().Message(), HasSubstr("invalid secret version name"));
  }
  EXPECT_EQ(google_->Log().size(), before);
}

TEST_F(SecretManagerTest, PayloadChecksumIsVerified) {
  // The well-known check value of CRC-32C, which pins the polynomial before the function is used
  // to build expectations below.
  EXPECT_EQ(lib::gcp::secretmanager::Crc32c("123456789"), 0xE3069283u);
  std::string name = "projects/infra/secrets/kc/versions/latest";
  uint32_t good = lib::gcp::secretmanager::Crc32c("apiVersion: v1\nkind: Config\n");
  auto sm = Accessor();
  ASSERT_NE(sm, nullptr);
  auto ctx = lib::base::Context::Background();
  ASSERT_TRUE(
      google_->Control(R"({"secretCrc":{")" + name + R"(":")" + std::to_string(good) + R"("}})"));
  EXPECT_OK(sm->AccessSecret(ctx, name));
  // Flipping the lowest bit gives a checksum that is wrong by a single bit while the payload stays
  // the same.
  ASSERT_TRUE(google_->Control(R"({"secretCrc":{")" + name + R"(":")" + std::to_string(good ^ 1) +
                               R"("}})"));
  auto bad = sm->AccessSecret(ctx, name);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), HasSubstr("payload checksum mismatch"));
}

TEST_F(SecretManagerTest, TwoConcurrentReadsOfOneSecretMakeOneAccessRequest) {
  auto sm = Accessor();
  ASSERT_NE(sm, nullptr);
  RefreshingSecretAccessor cached(std::move(sm), std::chrono::minutes(10));
  std::string name = "projects/infra/secrets/kc/versions/latest";
  // The log may already hold reads of this secret from other tests, so only the difference counts.
  size_t before = AccessRequests(name);
  ASSERT_TRUE(google_->Control(R"({"holdSecrets":true})"));
  std::string got[2];
  {
    // The block's end joins both threads, so got is complete when it is read below.
    std::jthread a([&] {
      auto v = cached.AccessSecret(lib::base::Context::Background(), name);
      got[0] = v ? *v : v.error().Message();
    });
    std::jthread b([&] {
      auto v = cached.AccessSecret(lib::base::Context::Background(), name);
      got[1] = v ? *v : v.error().Message();
    });
    // One caller reads (held at the service), the other waits for it.
    EXPECT_TRUE(Eventually([&] { return cached.Waiting() == 1; }));
    // Released only after a waiter was seen; otherwise the second caller could arrive late and be
    // served from the cache, which would not test sharing.
    ASSERT_TRUE(google_->Control(R"({"holdSecrets":false})"));
  }
  EXPECT_EQ(got[0], "apiVersion: v1\nkind: Config\n");
  EXPECT_EQ(got[1], got[0]);
  EXPECT_EQ(AccessRequests(name), before + 1);
}

// The first read fails with "deadline" and only its own caller gets that error. The waiter wakes,
// finds nothing cached, and makes the second read, which answers "second".
TEST(RefreshingSecretAccessorTest, AFailedSharedReadIsNotCachedAndTheWaiterReadsItself) {
  auto inner = std::make_unique<ScriptedAccessor>();
  ScriptedAccessor& script = *inner;
  script.hold_first = true;
  script.replies = {"error:deadline", "second"};
  RefreshingSecretAccessor cached(std::move(inner), std::chrono::minutes(1));
  std::string got[2];
  {
    std::jthread a([&] {
      auto v = cached.AccessSecret(lib::base::Context::Background(), "r");
      got[0] = v ? *v : "err: " + v.error().Message();
    });
    // Makes sure a is inside the read before b starts, so a is the reader and b the waiter.
    ASSERT_TRUE(script.entered.WaitFor(std::chrono::seconds(10)));
    std::jthread b([&] {
      auto v = cached.AccessSecret(lib::base::Context::Background(), "r");
      got[1] = v ? *v : "err: " + v.error().Message();
    });
    // Without this b might start after the failure and simply read for itself, which would pass
    // without testing the wait.
    EXPECT_TRUE(Eventually([&] { return cached.Waiting() == 1; }));
    script.release.Notify();
  }
  EXPECT_EQ(got[0], "err: deadline");
  EXPECT_EQ(got[1], "second");
  EXPECT_EQ(script.calls, 2);
}

TEST(RefreshingSecretAccessorTest, AValueExactlyTtlOldIsReadAgain) {
  FakeClock clock;
  auto inner = std::make_unique<ScriptedAccessor>();
  ScriptedAccessor& script = *inner;
  RefreshingSecretAccessor cached(std::move(inner), std::chrono::minutes(10), clock);
  auto ctx = lib::base::Context::Background();
  ASSERT_OK_AND_ASSIGN(std::string first, cached.AccessSecret(ctx, "r"));
  // The value is now 1000 ns short of 10 minutes old and still served without a read.
  clock.Advance(std::chrono::minutes(10) - std::chrono::nanoseconds(1000));
  ASSERT_OK_AND_ASSIGN(std::string still, cached.AccessSecret(ctx, "r"));
  EXPECT_EQ(still, first);
  EXPECT_EQ(script.calls, 1);
  // The age is now exactly 10 minutes, which no longer counts as fresh.
  clock.Advance(std::chrono::nanoseconds(1000));
  ASSERT_OK_AND_ASSIGN(std::string fresh, cached.AccessSecret(ctx, "r"));
  // The script is empty, so the reads answer "value-1" and "value-2".
  EXPECT_NE(fresh, first);
  EXPECT_EQ(script.calls, 2);

  // The value from the second read has not aged at all, so the third read is due to Invalidate
  // alone.
  cached.Invalidate("r");
  ASSERT_OK(cached.AccessSecret(ctx, "r"));
  EXPECT_EQ(script.calls, 3);
  // Other references have values of their own.
  ASSERT_OK(cached.AccessSecret(ctx, "other"));
  EXPECT_EQ(script.calls, 4);
  // script is owned by cached, so the reference stays valid while cached lives.
  cached.Close();
  EXPECT_TRUE(script.closed);
}

TEST(RefreshingSecretAccessorTest, AWaiterWhoseContextEndsReturnsAtOnce) {
  auto inner = std::make_unique<ScriptedAccessor>();
  ScriptedAccessor& script = *inner;
  script.hold_first = true;
  RefreshingSecretAccessor cached(std::move(inner), std::chrono::minutes(1));
  auto [ctx, cancel] = lib::base::WithCancel(lib::base::Context::Background());
  std::string waiter;
  {
    // The reader has a context of its own that is not cancelled, so cancel() below ends just the
    // waiter.
    std::jthread reader([&] { (void)cached.AccessSecret(lib::base::Context::Background(), "r"); });
    ASSERT_TRUE(script.entered.WaitFor(std::chrono::seconds(10)));
    std::jthread b([&, c = ctx] {
      auto v = cached.AccessSecret(c, "r");
      waiter = v ? *v : v.error().Message();
    });
    EXPECT_TRUE(Eventually([&] { return cached.Waiting() == 1; }));
    cancel();
    // Joined before the release, so b can have returned only because its context ended.
    b.join();
    // The waiter left while the read still runs.
    EXPECT_FALSE(script.release.HasBeenNotified());
    script.release.Notify();
  }
  EXPECT_EQ(waiter, "context canceled");
  // The waiter left with its context's error and did not start a read of its own.
  EXPECT_EQ(script.calls, 1);
}

// Each case feeds one reply to a new accessor. The cases cover an ignored extra member, the order
// of the missing-member checks, a wrong type, text that is not JSON, and a failed read, each with
// its exact message.
TEST(FetchLLMGatewayConfigTest, ChecksTheConfigInOrder) {
  struct Case {
    std::string secret;
    std::string want;  // empty: success
  } cases[] = {
      {R"({"api_key":"k","model":"m","extra":1})", ""},
      {R"({"api_key":"k"})", R"(llm gateway config secret "gw" is missing model)"},
      {R"({})", R"(llm gateway config secret "gw" is missing api_key)"},
      {R"({"model":"m"})", R"(llm gateway config secret "gw" is missing api_key)"},
      {R"({"api_key":5,"model":"m"})",
       "parse llm gateway config: json: cannot unmarshal number into Go struct field "
       "LLMGatewayConfig.api_key of type string"},
      {"not json",
       "parse llm gateway config: invalid character 'o' in literal null (expecting 'u')"},
      {"error:boom", "fetch llm gateway config: boom"},
  };
  for (const auto& c : cases) {
    ScriptedAccessor script;
    script.replies = {c.secret};
    auto cfg = FetchLLMGatewayConfig(lib::base::Context::Background(), script, "proj", "gw");
    // Checked for failing cases too: the latest version is asked for exactly once, whatever comes
    // back.
    EXPECT_EQ(script.refs, std::vector<std::string>{"projects/proj/secrets/gw/versions/latest"});
    if (c.want.empty()) {
      ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
      EXPECT_EQ(cfg->api_key, "k");
      EXPECT_EQ(cfg->model, "m");
    } else {
      ASSERT_FALSE(cfg.has_value()) << c.secret;
      EXPECT_EQ(cfg.error().Message(), c.want);
    }
  }
}

}  // namespace
}  // namespace kestrova::secrets
