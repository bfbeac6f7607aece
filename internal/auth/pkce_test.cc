/*
 * Drives the browser sign-in end to end against a fake identity service, with an HTTP client
 * playing the browser. A test prepares a flow, runs WaitForCode on a second thread, sends
 * callbacks to the flow's redirect_uri and compares the answers, the pages and the waiter's
 * result. The waits come from one process-wide timings object that the fixture saves and restores,
 * and a test must change it before it prepares the flow it is meant for. Scope selection and the
 * generated PKCE values are tested without a callback.
 */
#include "internal/auth/pkce.h"

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/auth/auth.h"
#include "internal/auth/internal.h"
#include "internal/auth/test_util.h"
#include "lib/net/http_client.h"
#include "lib/net/test_hostile.h"
#include "lib/platform/open_url.h"
#include "lib/testing/testing.h"

namespace kestrova::auth {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testutil::FakeIdentity;
using testutil::FormValue;
using testutil::ScopedMasterKey;
using namespace std::chrono_literals;

// Gives each test its own directory, master key and identity service, so that stored credentials
// and recorded requests do not leak from one test to the next.
class PKCETest : public ::testing::Test {
 protected:
  PKCETest() {
    // The timings are shared by the whole process. They are saved before the first change, and the
    // destructor puts them back for the next test.
    saved_ = internal::TestPKCETimings();
    internal::TestPKCETimings().follow_up = 3s;
  }
  ~PKCETest() override { internal::TestPKCETimings() = saved_; }

  std::string CredPath() const {
    return (dir_.Path() / "credentials" / "kestrova-prod.json").string();
  }
  // The realm and client ID are overwritten whatever the test passes, while a CredPath set by the
  // test is kept.
  std::unique_ptr<AuthManager> Manager(AuthManagerConfig cfg = {}) {
    cfg.RealmURL = idp_.Realm();
    cfg.ClientID = "kestrova-cli";
    if (cfg.CredPath.empty()) cfg.CredPath = CredPath();
    return NewAuthManager(std::move(cfg));
  }
  struct Flow {
    PKCEAuthFlowResult result;
    lib::base::FormPairs query;
    std::string Param(std::string_view k) const { return FormValue(query, k); }
  };
  // Calling rfind with position 0 tests for a prefix, so the link must start with the discovered
  // authorization endpoint. The query is decoded here so that tests can look up parameters by
  // name.
  Flow Prepare(AuthManager& mgr) {
    auto r = mgr.PreparePKCEFlow();
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    Flow f{*r, {}};
    EXPECT_EQ(f.result.AuthURL.rfind(idp_.Realm() + "/auth?", 0), 0u) << f.result.AuthURL;
    f.query = lib::base::FormDecodeLenient(f.result.AuthURL.substr(f.result.AuthURL.find('?') + 1));
    return f;
  }
  // Redirects are handed back rather than followed, which is why tests can check a 303 and its
  // Location. A request that fails is reported and gives an empty Response, so the test runs on
  // and can still collect its waiter.
  lib::net::Response Get(const std::string& url) {
    auto r = browser_.Do(Context::Background(), {.method = "GET", .url = url});
    EXPECT_TRUE(r.has_value()) << url << ": " << r.error().Message();
    return r.value_or(lib::net::Response{});
  }
  static std::string Base(const Flow& f) {
    std::string cb = f.Param("redirect_uri");
    return cb.substr(0, cb.size() - std::string("/callback").size());
  }

  lib::testing::TempDir dir_;
  // Must stay below dir_, whose path its initializer reads. Members are destroyed in reverse
  // order, so the key variable is restored while dir_ still exists.
  ScopedMasterKey key_{dir_.Path()};
  FakeIdentity idp_;
  lib::net::Client browser_{lib::net::ClientOptions{.timeout = 20s}};
  internal::PKCETimings saved_;
};

TEST_F(PKCETest, CompletesTheFlowAndRefusesASecondCallback) {
  idp_.SetHandler([](const lib::base::FormPairs&) {
    return FakeIdentity::Token("h.pkce-access.s", 300, "pkce-refresh");
  });
  auto mgr = Manager({.Organization = "acme"});
  Flow f = Prepare(*mgr);
  EXPECT_EQ(f.Param("response_type"), "code");
  EXPECT_EQ(f.Param("client_id"), "kestrova-cli");
  EXPECT_EQ(f.Param("code_challenge_method"), "S256");
  // A SHA-256 digest is 32 bytes, which unpadded base64url writes in 43 characters.
  EXPECT_EQ(f.Param("code_challenge").size(), 43u);
  EXPECT_EQ(f.Param("state").size(), 43u);
  EXPECT_EQ(f.Param("scope"), "openid offline_access email profile organization:acme");
  EXPECT_THAT(f.Param("redirect_uri"),
              ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/callback"));
  // Keys in sorted order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : f.query) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  // WaitForCode blocks until a callback arrives, and this thread is the one that sends it, so the
  // wait needs a thread of its own.
  auto waiter =
      std::async(std::launch::async, [&] { return f.result.WaitForCode(Context::Background()); });
  // The Location depends on how the token exchange ended, so this answer comes only after the
  // waiter has finished the exchange.
  auto first = Get(f.Param("redirect_uri") + "?code=the-code&state=" + f.Param("state"));
  EXPECT_EQ(first.status, 303);
  EXPECT_EQ(first.GetHeader("Location").value_or(""), "/callback/done");
  EXPECT_EQ(first.GetHeader("Cache-Control").value_or(""), "no-store");
  EXPECT_EQ(first.GetHeader("Content-Security-Policy").value_or(""),
            "default-src 'none'; style-src 'unsafe-inline'");

  // The state is right this time, so the refusal comes from the flow having had its callback and
  // not from the state check.
  auto second = Get(f.Param("redirect_uri") + "?code=other&state=" + f.Param("state"));
  EXPECT_EQ(second.status, 409);
  EXPECT_THAT(second.body, HasSubstr("This sign-in link has already been used or has expired."));

  // The page of the other outcome is not there; the follow-up is served once.
  EXPECT_EQ(Get(Base(f) + "/callback/failed").status, 404);
  auto done = Get(Base(f) + "/callback/done");
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.GetHeader("Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_THAT(done.body, HasSubstr("You&#39;re signed in to Kestrova"));

  auto token = waiter.get();
  ASSERT_OK(token);
  EXPECT_EQ(*token, "h.pkce-access.s");
  // One request proves that the second callback's code was not sent to the token endpoint.
  ASSERT_EQ(idp_.Requests().size(), 1u);
  auto form = idp_.Requests()[0];
  EXPECT_EQ(FormValue(form, "grant_type"), "authorization_code");
  EXPECT_EQ(FormValue(form, "code"), "the-code");
  EXPECT_EQ(FormValue(form, "redirect_uri"), f.Param("redirect_uri"));
  // RFC 7636 allows a verifier of 43 to 128 characters.
  EXPECT_EQ(FormValue(form, "code_verifier").size(), 86u);
  // Hashing the verifier that was sent must give the challenge from the link; otherwise a real
  // identity service would refuse the exchange.
  EXPECT_EQ(CodeChallenge(FormValue(form, "code_verifier")), f.Param("code_challenge"));
  auto stored = CredentialStore(CredPath()).Load();
  ASSERT_OK(stored);
  EXPECT_EQ(stored->RefreshToken, "pkce-refresh");
  // The manager reads the saved file at its next call.
  auto again = mgr->GetAccessToken();
  ASSERT_OK(again);
  EXPECT_EQ(*again, "h.pkce-access.s");
}

// A callback with a header longer than the HTTP parser holds is answered
// 431 before it is read, and the real callback still completes the sign-in.
TEST_F(PKCETest, AHeaderOver64KiBIs431AndTheCallbackGoesOn) {
  idp_.SetHandler([](const lib::base::FormPairs&) {
    return FakeIdentity::Token("h.pkce-access.s", 300, "pkce-refresh");
  });
  auto mgr = Manager();
  Flow f = Prepare(*mgr);
  auto waiter =
      std::async(std::launch::async, [&] { return f.result.WaitForCode(Context::Background()); });
  const std::string callback = f.Param("redirect_uri") + "?code=the-code&state=" + f.Param("state");
  // 70000 bytes in one header value is over the 65536 that make 64 KiB. State and code are valid,
  // so only the size can be the reason for a refusal.
  auto big = browser_.Do(Context::Background(),
                         {.url = callback, .headers = {{"Cookie", std::string(70000, 'a')}}});
  // A transport error counts as status 0, so the check fails with the client's message instead of
  // reading an empty result.
  EXPECT_EQ(big.has_value() ? big->status : 0, 431)
      << (big.has_value() ? "" : big.error().Message());
  // Made whatever the first answer was, so the waiter ends.
  EXPECT_EQ(Get(callback).status, 303);
  auto token = waiter.get();
  ASSERT_OK(token);
  EXPECT_EQ(*token, "h.pkce-access.s");
}

// Local clients that ask the listener for answers and never read them
// hold none of its handlers: the browser's redirect is still answered and
// the sign-in completes while they stay.
TEST_F(PKCETest, NonReadingClientsLeaveTheCallbackAnswering) {
  idp_.SetHandler([](const lib::base::FormPairs&) {
    return FakeIdentity::Token("h.pkce-access.s", 300, "pkce-refresh");
  });
  auto mgr = Manager();
  Flow f = Prepare(*mgr);
  auto waiter =
      std::async(std::launch::async, [&] { return f.result.WaitForCode(Context::Background()); });
  const std::string base = Base(f);
  const int port = std::stoi(base.substr(base.rfind(':') + 1));
  std::string pipeline;
  // Answers that outgrow what the kernel buffers for a connection (4 MiB),
  // so that a write of them waits on the client.
  for (int i = 0; i < 20000; ++i) pipeline += "GET /callback/failed HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<int> held;
  std::vector<std::thread> senders;
  // Declared after held and senders, so it is destroyed before them, also when an assertion leaves
  // the test early. Destroying a thread that is still joinable would end the process.
  struct Ender {
    std::vector<int>& fds;
    std::vector<std::thread>& threads;
    ~Ender() {
      // A sender still blocked on answers never read ends with its socket.
      for (int fd : fds) shutdown(fd, SHUT_RDWR);
      // Joined before the descriptors are closed: a closed number can be given out again while a
      // sender is still writing to it.
      for (std::thread& t : threads) t.join();
      for (int fd : fds) close(fd);
    }
  } ender{held, senders};
  for (int i = 0; i < 16; ++i) {
    int fd = lib::net::HostileConnect(port, 4096);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    // One request is 42 bytes, so each connection sends 20000 * 42 = 840,000 bytes without reading
    // an answer. The descriptor is captured by value because the loop variable goes away; pipeline
    // outlives the threads, since ender joins them first.
    senders.emplace_back([fd, &pipeline] { (void)lib::net::SendAll(fd, pipeline); });
  }
  // Time for the answers to fill those buffers: a write that held its
  // handler would hold every handler by now.
  std::this_thread::sleep_for(2s);
  auto first = Get(f.Param("redirect_uri") + "?code=the-code&state=" + f.Param("state"));
  EXPECT_EQ(first.status, 303);
  auto token = waiter.get();
  ASSERT_OK(token);
  EXPECT_EQ(*token, "h.pkce-access.s");
}

TEST_F(PKCETest, RefusedCallbacks) {
  // The waiter gets the decoded text and the page the HTML-escaped one: "User+said+%3Cno%3E" is
  // returned as "User said <no>" and shown as "User said &lt;no&gt;".
  struct Case {
    std::string name;
    std::string query;  // {state} is the flow's state
    std::string waiter_error;
    std::string page_reason;
  } cases[] = {
      {"error without description", "state={state}&error=access_denied",
       "authorization error: access_denied", "access_denied"},
      {"error with description",
       "state={state}&error=access_denied&error_description=User+said+%3Cno%3E",
       "authorization error: User said <no>", "User said &lt;no&gt;"},
      {"no code", "state={state}", "no authorization code in callback",
       "No authorization code was received."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mgr = Manager();
    Flow f = Prepare(*mgr);
    // Asking for a result page before there is a result must not use anything up: the same flow
    // goes on to serve its callback.
    EXPECT_EQ(Get(Base(f) + "/callback/done").status, 404) << "no result yet";
    auto waiter =
        std::async(std::launch::async, [&] { return f.result.WaitForCode(Context::Background()); });
    std::string q = c.query;
    // Seven is the length of "{state}". The value exists only once the flow is prepared, so it
    // cannot be written into the table.
    if (auto at = q.find("{state}"); at != std::string::npos) q.replace(at, 7, f.Param("state"));
    auto res = Get(f.Param("redirect_uri") + "?" + q);
    EXPECT_EQ(res.status, 303);
    EXPECT_EQ(res.GetHeader("Location").value_or(""), "/callback/failed");
    // The page of the wrong outcome is asked for first. Its 404 must leave the right page
    // available, which the next request checks.
    auto done = Get(Base(f) + "/callback/done");
    EXPECT_EQ(done.status, 404);
    EXPECT_THAT(done.body, HasSubstr("There&#39;s no sign-in result to show here."));
    auto page = Get(Base(f) + "/callback/failed");
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("Sign-in didn&#39;t complete"));
    EXPECT_THAT(page.body, HasSubstr(c.page_reason));
    EXPECT_THAT(page.body, Not(HasSubstr("EVIL")));
    auto got = waiter.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.waiter_error);
  }
  // The identity service is shared by the cases, so one look after the loop covers them all.
  EXPECT_TRUE(idp_.Requests().empty()) << "no code was exchanged";
}

// A forged callback is refused on its state before anything else is read,
// and the sign-in goes on: the real callback still completes it.
TEST_F(PKCETest, ForgedCallbacksAreRefusedAndTheSignInGoesOn) {
  idp_.SetHandler([](const lib::base::FormPairs&) { return FakeIdentity::Token("h.real.s", 300); });
  auto mgr = Manager();
  Flow f = Prepare(*mgr);
  auto waiter =
      std::async(std::launch::async, [&] { return f.result.WaitForCode(Context::Background()); });
  // Three ways to miss the state: a wrong value, none at all and an empty one. The last two also
  // carry a code, which must not be taken.
  for (std::string q : {"state=forged&error=access_denied&error_description=Call+0800+EVIL",
                        "code=abc", "state=&code=abc"}) {
    auto res = Get(f.Param("redirect_uri") + "?" + q);
    EXPECT_EQ(res.status, 400) << q;
    EXPECT_THAT(res.body, HasSubstr("The sign-in response didn&#39;t match this sign-in request."))
        << q;
    EXPECT_THAT(res.body, Not(HasSubstr("EVIL")));
  }
  // A timeout is the wanted result here: the future is still pending, so none of the refused
  // requests ended the wait.
  EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout)
      << "a forged request must not end the sign-in";
  auto real = Get(f.Param("redirect_uri") + "?code=the-code&state=" + f.Param("state"));
  EXPECT_EQ(real.status, 303);
  EXPECT_EQ(Get(Base(f) + "/callback/done").status, 200);
  auto got = waiter.get();
  ASSERT_OK(got);
  // Only the genuine callback led to an exchange; "abc" from the refused ones did not get that
  // far.
  ASSERT_EQ(idp_.Requests().size(), 1u);
  EXPECT_EQ(FormValue(idp_.Requests()[0], "code"), "the-code");
}

TEST_F(PKCETest, FailedExchangeIsShownAndReturned) {
  idp_.SetHandler([](const lib::base::FormPairs&) {
    return lib::net::Response{
        .status = 400, .body = R"({"error":"invalid_grant","error_description":"code expired"})"};
  });
  auto mgr = Manager();
  Flow f = Prepare(*mgr);
  auto waiter =
      std::async(std::launch::async, [&] { return f.result.WaitForCode(Context::Background()); });
  // The callback itself is in order and carries a code. It is sent to the failure page because the
  // exchange behind it was refused.
  auto res = Get(f.Param("redirect_uri") + "?code=c&state=" + f.Param("state"));
  EXPECT_EQ(res.GetHeader("Location").value_or(""), "/callback/failed");
  EXPECT_THAT(Get(Base(f) + "/callback/failed").body,
              HasSubstr("token exchange failed: code expired"));
  auto got = waiter.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "token exchange failed: code expired");
  // ExchangeCode returns on the 400 before it reaches the save, so no credentials file appears.
  EXPECT_FALSE(std::filesystem::exists(CredPath()));
}

TEST_F(PKCETest, SuccessURLRedirectsAndEndsWithoutWaitingForAFollowUp) {
  // Longer than the 20 seconds allowed below, so a waiter that did hold on for a follow-up page
  // would fail the test. It is set before Prepare, which takes its copy of the timings.
  internal::TestPKCETimings().follow_up = 60s;
  idp_.SetHandler([](const lib::base::FormPairs&) { return FakeIdentity::Token("h.a.s", 300); });
  auto mgr = Manager({.LoginSuccessURL = "https://app.example/signed-in"});
  Flow f = Prepare(*mgr);
  auto waiter =
      std::async(std::launch::async, [&] { return f.result.WaitForCode(Context::Background()); });
  auto res = Get(f.Param("redirect_uri") + "?code=c&state=" + f.Param("state"));
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(res.GetHeader("Location").value_or(""), "https://app.example/signed-in");
  ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready)
      << "the waiter must not wait for a follow-up page";
  ASSERT_OK(waiter.get());
}

TEST_F(PKCETest, WaitEndsOnTimeoutOrCancel) {
  // No callback is sent in this half, so the 100 ms limit is the only thing that can end the wait.
  internal::TestPKCETimings().login = 100ms;
  auto mgr = Manager();
  Flow f = Prepare(*mgr);
  auto got = f.result.WaitForCode(Context::Background());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "login timed out waiting for browser callback");

  // Raised again so that the second flow cannot end by timeout within the test and must end
  // through the cancel. The first flow keeps its own copy of the limit.
  internal::TestPKCETimings().login = 300s;
  Flow g = Prepare(*mgr);
  auto [ctx, cancel] = lib::base::WithCancel(Context::Background());
  auto waiter = std::async(std::launch::async, [&, c = ctx] { return g.result.WaitForCode(c); });
  // This may run before or after the other thread enters WaitForCode; both orders must return the
  // cancelled error.
  cancel();
  auto cancelled = waiter.get();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().Is(lib::base::kCanceled));
}

TEST_F(PKCETest, ScopeTakesTheConfiguredOrRememberedAlias) {
  std::filesystem::create_directories(dir_.Path() / "credentials");
  // The last two names fail the alias check, one for its 101 characters and one for its space, and
  // give the plain scopes. With "acme" configured, the remembered "globex" is ignored.
  struct Case {
    std::string configured, remembered, scope;
  } cases[] = {
      {"", "", "openid offline_access email profile"},
      {"", "  globex \n", "openid offline_access email profile organization:globex"},
      {"acme", "globex", "openid offline_access email profile organization:acme"},
      {std::string(101, 'a'), "", "openid offline_access email profile"},
      {"ac me", "", "openid offline_access email profile"},
  };
  for (const Case& c : cases) {
    // Clears what the previous case wrote, so that a case with nothing remembered really runs
    // without the file.
    std::filesystem::remove(CredPath() + ".organization");
    if (!c.remembered.empty()) lib::testing::WriteFile(CredPath() + ".organization", c.remembered);
    AuthManagerConfig cfg{.CredPath = CredPath(), .Organization = c.configured};
    EXPECT_EQ(internal::LoginScopes(cfg), c.scope) << c.configured << "/" << c.remembered;
  }
}

TEST_F(PKCETest, TerminalSignInPrintsTheLinkWhenNoBrowserOpens) {
  idp_.SetHandler([](const lib::base::FormPairs&) { return FakeIdentity::Token("h.term.s", 300); });
  auto mgr = Manager();
  std::string opened;
  std::thread browser;
  // Stands in for the system's way to open a link. It runs inside PKCELogin, before that calls
  // WaitForCode.
  lib::platform::ScopedOverride seam(
      lib::platform::OpenURLSeam(), [&](std::string_view url) -> lib::base::Status {
        opened = std::string(url);
        auto q = lib::base::FormDecodeLenient(opened.substr(opened.find('?') + 1));
        std::string callback =
            FormValue(q, "redirect_uri") + "?code=c1&state=" + FormValue(q, "state");
        std::string done = FormValue(q, "redirect_uri") + "/done";
        // The requests need their own thread: the callback is answered after the exchange, which
        // starts only when this function has returned and WaitForCode runs. The strings are
        // captured by copy because they end with this call.
        browser = std::thread([this, callback, done] {
          Get(callback);
          Get(done);
        });
        // Reporting failure sends PKCELogin down the branch that prints the link, while the thread
        // above acts as the user who opens it.
        return lib::base::Fail("exec: \"xdg-open\": executable file not found in $PATH");
      });
  ::testing::internal::CaptureStdout();
  auto tok = mgr->PKCELogin();
  std::string out = ::testing::internal::GetCapturedStdout();
  // Joined before the assertion, since ASSERT_OK can leave the test and destroy a thread that is
  // still joinable.
  if (browser.joinable()) browser.join();
  ASSERT_OK(tok);
  EXPECT_EQ(*tok, "h.term.s");
  EXPECT_EQ(out,
            "Opening browser to log in...\nCould not open browser automatically.\nPlease open this "
            "URL:\n\n  " +
                opened + "\n\nWaiting for authentication...\n");
}

TEST(PKCEValuesTest, LengthsAndChallenge) {
  auto v = GenerateCodeVerifier();
  ASSERT_OK(v);
  EXPECT_EQ(v->size(), 86u);
  // This is the base64url alphabet without "=", so the verifier can stand in a form or URL without
  // escaping.
  EXPECT_EQ(
      v->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  auto v2 = GenerateCodeVerifier();
  ASSERT_OK(v2);
  // Two equal verifiers would mean that the value is fixed and not drawn anew for each flow.
  EXPECT_NE(*v, *v2);
  auto s = GenerateState();
  ASSERT_OK(s);
  EXPECT_EQ(s->size(), 43u);
  // RFC 7636, appendix B.
  EXPECT_EQ(CodeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

}  // namespace
}  // namespace kestrova::auth
