/*
 * Drives HarnessTokenSource against a local mint server and a clock that the tests advance, so
 * expiry, back-off and verdict times are checked to the second without waiting. A test sets the
 * next answer, calls Token, then compares the token, the number of requests or the notices. The
 * request count is what shows whether a result came from cached state or from the platform, as
 * both may give the same string.
 */
#include "internal/auth/harness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/auth/test_util.h"
#include "lib/json/json.h"
#include "lib/testing/testing.h"

namespace kestrova::auth {

namespace json = ::kestrova::lib::json;

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The mint endpoint under <URL>/api, answering what the test sets.
class FakeMint {
 public:
  // Answers 500 until a test sets a reply, and records each body and Authorization header for
  // later checks.
  FakeMint() {
    server_.Handle("POST", "/api/identity/token/harness",
                   lib::net::Reply([this](const lib::net::ServerRequest& req) {
                     std::lock_guard lock(mu_);
                     bodies_.push_back(req.body);
                     auths_.push_back(req.GetHeader("Authorization").value_or(""));
                     return reply_;
                   }));
    EXPECT_TRUE(server_.Start().has_value());
  }
  std::string API() const { return server_.URL() + "/api/"; }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    reply_ = {.status = status, .body = std::move(body)};
  }
  // A nullopt leaves expires_in out of the answer altogether, which the source takes as no expiry.
  void Mint(const std::string& token, std::optional<int> expires_in = 900) {
    json::Value j = {{"access_token", token},       {"token_type", "Bearer"},
                     {"agent_name", "Claude Code"}, {"agent_id", "ag-1"},
                     {"harness", "claude-code"},    {"azp", "kestrova-agent-claude"}};
    if (expires_in) j["expires_in"] = *expires_in;
    Answer(200, j.dump());
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return bodies_.size();
  }
  std::vector<std::string> Bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  std::vector<std::string> Auths() const {
    std::lock_guard lock(mu_);
    return auths_;
  }

 private:
  mutable std::mutex mu_;
  lib::net::Server server_;
  lib::net::Response reply_{.status = 500};
  std::vector<std::string> bodies_, auths_;
};

// Sources made here log into notices_, take their time from clock_ and fetch the user token from a
// function that fails while user_err_ is set. They point into the fixture, so they must not
// outlive it.
class HarnessTest : public ::testing::Test {
 protected:
  std::unique_ptr<HarnessTokenSource> Source(std::string harness, bool await_client = false,
                                             bool degrade = false) {
    return NewHarnessTokenSource(
        mint_.API(), harness, await_client,
        [this](const Context&) -> Result<std::string> {
          ++user_calls_;
          if (user_err_) return lib::base::Fail(*user_err_);
          return std::string("user-token");
        },
        nullptr, [this](const std::string& n) { notices_.push_back(n); }, degrade, &clock_);
  }
  // Expects success; on failure it still returns a placeholder, so the caller's comparison fails
  // as well instead of reading a missing value.
  std::string Tok(HarnessTokenSource& s) {
    auto t = s.Token(Context::Background());
    EXPECT_TRUE(t.has_value()) << t.error().Message();
    return t.value_or("<error>");
  }

  FakeMint mint_;
  lib::testing::FakeClock clock_;
  std::vector<std::string> notices_;
  int user_calls_ = 0;
  std::optional<Error> user_err_;
};

// Each null result breaks one precondition: blank harness without await_client, blank URL, missing
// user function. The fourth source has an empty harness but awaits a client, which is enough.
TEST_F(HarnessTest, ConstructionAndMissingSource) {
  auto user = [](const Context&) { return Result<std::string>("u"); };
  EXPECT_EQ(NewHarnessTokenSource("https://x/api", "  ", false, user, nullptr, nullptr, false),
            nullptr);
  EXPECT_EQ(NewHarnessTokenSource(" ", "codex", false, user, nullptr, nullptr, false), nullptr);
  EXPECT_EQ(
      NewHarnessTokenSource("https://x/api", "codex", false, nullptr, nullptr, nullptr, false),
      nullptr);
  EXPECT_NE(NewHarnessTokenSource("https://x/api", "", true, user, nullptr, nullptr, false),
            nullptr);
  auto none = HarnessTokenFunc(nullptr)(Context::Background());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "no harness token source configured");
  EXPECT_EQ(HarnessMintURL("https://app/api//"), "https://app/api/identity/token/harness");
}

TEST_F(HarnessTest, MintsCachesAndRenewsThreeMinutesBeforeExpiry) {
  mint_.Mint("h-1", 900);
  auto src = Source(" claude-code ");
  EXPECT_EQ(Tok(*src), "h-1");
  EXPECT_THAT(mint_.Bodies(), ElementsAre(R"({"harness":"claude-code"})"));
  EXPECT_THAT(mint_.Auths(), ElementsAre("Bearer user-token"));
  // 719 seconds in, 181 are left, one more than the margin, so the cached token is still fresh.
  clock_.Advance(900s - 181s);
  EXPECT_EQ(Tok(*src), "h-1");
  EXPECT_EQ(mint_.Count(), 1u);
  clock_.Advance(1s);  // 180 s left: renewed
  mint_.Mint("h-2", 900);
  EXPECT_EQ(Tok(*src), "h-2");
  EXPECT_EQ(mint_.Count(), 2u);
  // Announced once, however often it is re-minted.
  EXPECT_THAT(notices_,
              ElementsAre("kestrova: MCP tool calls attributed to agent \"Claude Code\""));
}

// The answer without expires_in leaves a zero expiry, so thirty days later the count is still 1.
TEST_F(HarnessTest, TokenWithoutExpiryIsNeverRenewed) {
  mint_.Mint("forever", std::nullopt);
  auto src = Source("codex");
  EXPECT_EQ(Tok(*src), "forever");
  clock_.Advance(24h * 30);
  EXPECT_EQ(Tok(*src), "forever");
  EXPECT_EQ(mint_.Count(), 1u);
}

// Runs each verdict status through three moments: the first call, just before ten minutes, and
// just after. Every case has its own server, clock and source, so no verdict carries over;
// notices_ is shared and therefore cleared.
TEST_F(HarnessTest, VerdictsFallBackToTheUserToken) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::chrono::minutes> retry_after;  // nullopt: never in this process
    std::string notice;
  } cases[] = {
      {409, "no agent registered for claude-code", 10min,
       "kestrova: no \"claude-code\" agent registered for your organization — tool calls will not "
       "be attributed to "
       "an agent (organization has no registered agent for this harness: no agent registered for "
       "claude-code)"},
      {404, "", 10min,
       "kestrova: harness attribution unavailable — continuing without it (platform does not "
       "support harness token "
       "minting (HTTP 404))"},
      {405, "", 10min,
       "kestrova: harness attribution unavailable — continuing without it (platform does not "
       "support harness token "
       "minting (HTTP 405))"},
      {403, "forbidden", std::nullopt,
       "kestrova: harness attribution unavailable — continuing without it (caller is not permitted "
       "to mint a harness "
       "token: forbidden)"},
      {400, "harness claude-code is not supported", std::nullopt,
       "kestrova: harness attribution unavailable — continuing without it (harness is not "
       "supported: harness "
       "claude-code is not supported)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    lib::testing::FakeClock clock;
    notices_.clear();
    FakeMint mint;
    auto src = NewHarnessTokenSource(
        mint.API(), "claude-code", false,
        [](const Context&) { return Result<std::string>("user-token"); }, nullptr,
        [this](const std::string& n) { notices_.push_back(n); }, false, &clock);
    mint.Answer(c.status, c.body);
    EXPECT_EQ(src->Token(Context::Background()).value_or(""), "user-token");
    EXPECT_THAT(notices_, ElementsAre(c.notice));
    // At 9:59 the verdict still holds for all five statuses, with no second request.
    clock.Advance(9min + 59s);
    EXPECT_EQ(src->Token(Context::Background()).value_or(""), "user-token");
    EXPECT_EQ(mint.Count(), 1u);
    // At 10:01 the 409, 404 and 405 verdicts have lapsed and the mint, now successful, is used;
    // 403 and 400 still give the user's token, even a day later.
    clock.Advance(2s);
    mint.Mint("h-after");
    std::string after = src->Token(Context::Background()).value_or("");
    if (c.retry_after) {
      EXPECT_EQ(after, "h-after");
      EXPECT_EQ(mint.Count(), 2u);
      EXPECT_EQ(notices_.back(), "kestrova: MCP tool calls attributed to agent \"Claude Code\"");
    } else {
      EXPECT_EQ(after, "user-token");
      clock.Advance(24h);
      EXPECT_EQ(src->Token(Context::Background()).value_or(""), "user-token");
      EXPECT_EQ(mint.Count(), 1u);
    }
  }
}

// Follows a 600-second token past its end: at 500 seconds the renewal fails and starts a 2-second
// back-off, at 501 no request is made, and at 601 the token has expired.
TEST_F(HarnessTest, RenewalFailureKeepsAnAliveTokenUntilItExpires) {
  mint_.Mint("h-1", 600);
  auto src = Source("claude-code", false, /*degrade=*/true);
  EXPECT_EQ(Tok(*src), "h-1");
  // Due for renewal (under 3 minutes left) but still alive: reused.
  clock_.Advance(500s);
  mint_.Answer(502, "bad gateway");
  EXPECT_EQ(Tok(*src), "h-1");
  EXPECT_EQ(notices_.back(),
            "kestrova: harness token renewal failed, reusing current token (mint harness token: "
            "HTTP 502: bad "
            "gateway)");
  clock_.Advance(1s);  // within the back-off: the alive token, no request
  EXPECT_EQ(Tok(*src), "h-1");
  EXPECT_EQ(mint_.Count(), 2u);
  // Expired: the user's token, degraded.
  clock_.Advance(100s);
  // The back-off is over too, so this call makes a third request, gets 502 again and has no live
  // token to fall back on.
  EXPECT_EQ(Tok(*src), "user-token");
  EXPECT_THAT(notices_.back(),
              StartsWith("kestrova: tool calls are NOT attributed to an agent, continuing on your "
                         "own token because attribution is set to degrade (mint harness token: "
                         "HTTP 502"));
}

TEST_F(HarnessTest, TransientFailuresSpaceMintsTwoToThirtySeconds) {
  mint_.Answer(500, "");
  auto src = Source("claude-code", false, /*degrade=*/true);
  EXPECT_EQ(Tok(*src), "user-token");
  size_t count = 1;
  // The first failure set the 2-second wait. Each round checks one second before the end of its
  // wait, then exactly at it, where now is no longer below next_retry_. The second 30 shows that
  // the cap holds: 30 doubled is cut to 30 again.
  for (int wait : {2, 4, 8, 16, 30, 30}) {
    clock_.Advance(std::chrono::seconds(wait - 1));
    EXPECT_EQ(Tok(*src), "user-token");
    EXPECT_EQ(mint_.Count(), count) << "within the " << wait << " s back-off";
    clock_.Advance(1s);
    EXPECT_EQ(Tok(*src), "user-token");
    EXPECT_EQ(mint_.Count(), ++count) << "after the " << wait << " s back-off";
  }
}

TEST_F(HarnessTest, WithoutDegradeATransientFailureIsAnError) {
  mint_.Answer(500, "boom");
  auto src = Source("claude-code");
  auto t = src->Token(Context::Background());
  ASSERT_FALSE(t.has_value());
  // Is finds the general kind, while the text puts its message first and the mint error after it.
  EXPECT_TRUE(t.error().Is(ErrHarnessAttributionUnavailable));
  EXPECT_EQ(t.error().Message(),
            "harness agent attribution unavailable: mint harness token: HTTP 500: boom");
  // During the back-off the same error comes back without a request.
  auto again = src->Token(Context::Background());
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrHarnessAttributionUnavailable));
  EXPECT_EQ(mint_.Count(), 1u);
}

// Degrade is off here, yet the 503 does not surface, because an earlier verdict had already put
// callers on the user's token.
TEST_F(HarnessTest, AfterAVerdictATransientFailureStaysAgentLess) {
  mint_.Answer(409, "no agent");
  auto src = Source("claude-code");
  EXPECT_EQ(Tok(*src), "user-token");
  clock_.Advance(11min);
  mint_.Answer(503, "down");
  EXPECT_EQ(Tok(*src), "user-token");
  EXPECT_EQ(notices_.back(),
            "kestrova: could not re-check harness attribution, continuing agent-less as before "
            "(mint harness token: "
            "HTTP 503: down)");
  // The failed re-check at 11 minutes renewed the verdict until minute 21, so at minute 20 no
  // third request goes out.
  clock_.Advance(9min);
  EXPECT_EQ(Tok(*src), "user-token");
  EXPECT_EQ(mint_.Count(), 2u);
}

// The three 200 answers fail at different steps: parsing, the blank-token check and the conversion
// to a string. A new source per body keeps one back-off from holding up the next request.
TEST_F(HarnessTest, BadAnswersAreTransient) {
  for (std::string body : {"{", R"({"access_token":"  "})", R"({"access_token":5})"}) {
    SCOPED_TRACE(body);
    mint_.Answer(200, body);
    auto src = Source("codex");
    auto t = src->Token(Context::Background());
    ASSERT_FALSE(t.has_value());
    EXPECT_TRUE(t.error().Is(ErrHarnessAttributionUnavailable));
  }
}

// The user token is fetched before minting, so its error reaches the caller as it is and no mint
// request is sent.
TEST_F(HarnessTest, UserTokenErrorsAreReturnedUnchanged) {
  user_err_ = Error("no stored credentials: read credentials: missing");
  auto src = Source("codex");
  auto t = src->Token(Context::Background());
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(t.error().SameAs(*user_err_));
  EXPECT_EQ(mint_.Count(), 0u);
  user_err_.reset();
  mint_.Mint("h");
  EXPECT_EQ(Tok(*src), "h") << "no back-off was recorded";
}

// Covers a fixed harness, which ignores reported names, and then one awaiting source as it goes
// from no name to a blank one, a rejected one and an accepted one.
TEST_F(HarnessTest, ClientNames) {
  mint_.Mint("h-codex");
  auto fixed = Source("claude-code");
  fixed->SetClientName("codex-mcp-client");
  EXPECT_EQ(Tok(*fixed), "h-codex");
  EXPECT_THAT(mint_.Bodies(), ElementsAre(R"({"harness":"claude-code"})"));

  auto waiting = Source("", /*await_client=*/true);
  // No name yet: the user's token, and the count stays at the one request made by the fixed
  // source.
  EXPECT_EQ(Tok(*waiting), "user-token");
  EXPECT_EQ(mint_.Count(), 1u);
  waiting->SetClientName("  ");
  EXPECT_EQ(Tok(*waiting), "user-token");
  // A client that resolves to no agent: both notices, then the user's token.
  mint_.Answer(409, "no agent registered for cursor");
  waiting->SetClientName(" cursor ");
  EXPECT_EQ(Tok(*waiting), "user-token");
  // Second to last, since the client notice is logged before the unavailable state is announced.
  EXPECT_THAT(notices_[notices_.size() - 2],
              StartsWith("kestrova: MCP client \"cursor\" did not resolve to an agent"));
  // A new name starts over at once, despite the verdict.
  mint_.Mint("h-codex");
  waiting->SetClientName("codex-mcp-client");
  EXPECT_EQ(Tok(*waiting), "h-codex");
  EXPECT_EQ(mint_.Bodies().back(), R"({"client_name":"codex-mcp-client"})");
}

}  // namespace
}  // namespace kestrova::auth
