// The policy clients against the fake platform, and a bundle made outside
// this program (Python's protobuf, signed by openssl).
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/policy/audit_reporter.h"
#include "internal/policy/circuitbreaker.h"
#include "internal/policy/client.h"
#include "internal/policy/factory.h"
#include "internal/policy/test_util.h"
#include "lib/base/base64.h"
#include "lib/json/json.h"
#include "lib/platform/system.h"
#include "lib/testing/testing.h"
#include "test/platform/cc/platform_suite.h"

namespace kestrova::policy {
namespace {

namespace json = ::kestrova::lib::json;
namespace v1 = ::kestrova::internal::policy::v1;
using namespace std::chrono_literals;

// Waits (real time, up to 10 s) for `cond`.
bool Eventually(const std::function<bool()>& cond) {
  // The condition is tested before the first sleep, so one that already holds returns at once. The
  // limit is 1000 sleeps of 10 ms, and the time spent in `cond` comes on top.
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Shares one platform and one machine token across the suite, while the context and the temporary
// cache directory belong to each test.
class PolicyE2ETest : public test::platform::PlatformSuite {
 protected:
  static void SetUpTestSuite() {
    PlatformSuite::SetUpTestSuite();
    // The clients made here leave ca_file empty, so they take their trusted roots from this
    // variable.
    setenv("SSL_CERT_FILE", Platform().CAFile().c_str(), 1);
    setenv("KESTROVA_TEST_PLATFORM_POLICY_PUBLIC_KEY", Platform().PolicyPublicKeyRaw().c_str(), 1);
    auto t = MachineToken();
    // A failed token request leaves token_ empty, and the check in SetUp then fails each test
    // before its body runs.
    if (t) token_ = *t;
  }
  void SetUp() override {
    PlatformSuite::SetUp();
    ASSERT_FALSE(token_.empty());
  }

  static std::string BaseURL() { return Platform().OrgURL("acme") + "/api/policy/v1"; }
  static TokenFunc Token() {
    return [](const Context&) -> Result<std::string> { return token_; };
  }
  static std::shared_ptr<Client> NewAcmeClient() {
    auto c = NewClient(BaseURL(), Token());
    c->SetRegisteredIDs(
        RegisteredIDs{{"github", "acme-srv-github"}, {"linear", "acme-srv-linear"}});
    return c;
  }
  // The assertion returns only from this helper. A fault that could not be set marks the test as
  // failed, but the test body goes on.
  static void AddFault(const std::string& json) { ASSERT_TRUE(Fault(json).has_value()); }
  static json::Value Records() { return json::Value::parse(*Platform().Admin("GET", "/records")); }

  static inline std::string token_;
  Context ctx_ = Context::Background();
  lib::testing::TempDir cache_;
};

TEST_F(PolicyE2ETest, DecisionsForEachOutcome) {
  auto c = NewAcmeClient();
  struct Case {
    const char* tool;
    const char* decision;
    const char* reason;
  };
  for (const Case& k : {Case{"list_issues", "ALWAYS_ALLOW", "POLICY_ALLOW"},
                        Case{"delete_repo", "NEEDS_APPROVAL", "POLICY_APPROVAL"},
                        Case{"force_push", "BLOCKED", "POLICY_DENY"}}) {
    json::OrderedValue args = {{"repo", "acme/app"}};
    auto a = c->AuthorizeToolCall(ctx_, "github", k.tool, &args);
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    EXPECT_EQ(ToolDecisionName(a->Decision), k.decision);
    EXPECT_EQ(a->ReasonCode, k.reason);
    EXPECT_EQ(a->MCPServerID, "acme-srv-github");
    EXPECT_EQ(a->PolicyRevision, "rev-1");
    EXPECT_FALSE(a->DecisionID.empty());
  }
  // A tool that needs approval counts as allowed here; only the blocked one gives false. Callers
  // that must tell approval apart need AuthorizeToolCall.
  EXPECT_TRUE(*c->IsToolAllowed(ctx_, "github", "delete_repo", {}));
  EXPECT_FALSE(*c->IsToolAllowed(ctx_, "github", "force_push", {}));
  // Blocked tools are left out of the map instead of being listed as false, so force_push is
  // missing from the result.
  EXPECT_EQ(*c->AllowedTools(ctx_, "github", {"list_issues", "force_push", "delete_repo"}),
            (std::map<std::string, bool>{{"delete_repo", true}, {"list_issues", true}}));
  EXPECT_TRUE(c->Probe(ctx_).has_value());
  // The probe asks /api/policy/health, which lies beside the /v1 of the base URL, so extra slashes
  // at the end must not upset how that address is derived.
  EXPECT_TRUE(NewClient(BaseURL() + "//", Token())->Probe(ctx_).has_value());
}

TEST_F(PolicyE2ETest, ServiceRefusalsAndStatuses) {
  auto c = NewAcmeClient();
  ASSERT_TRUE(Platform()
                  .Admin("PATCH", "/state", R"({"orgs":{"acme":{"disabled_servers":["github"]}}})")
                  .has_value());
  auto disabled = c->AuthorizeToolCall(ctx_, "github", "list_issues", nullptr);
  ASSERT_FALSE(disabled.has_value());
  EXPECT_TRUE(disabled.error().Is(ErrServerDisabled));
  EXPECT_TRUE(disabled.error().Is(ErrServerNotRegistered));
  // Brings github back into service, so that the cases below see only the status their own fault
  // sets.
  ASSERT_TRUE(Platform().Reset().has_value());

  struct Case {
    int status;
    bool rejected;
  };
  // Not every 4xx is a rejection: 408 and 429 are kept apart from it, like 503. A 204 is a success
  // status, yet the call still fails because no decision came with it.
  for (const Case& k : {Case{401, true}, Case{403, true}, Case{422, true}, Case{408, false},
                        Case{429, false}, Case{503, false}, Case{204, false}}) {
    SCOPED_TRACE(k.status);
    // With times set to 1 the fault is used up by one request, so each round meets its own status.
    // The doubled braces are how fmt writes a single one.
    AddFault(fmt::format(
        R"({{"path":"/api/policy/v1/authorize/tool-calls","status":{},"body":"nope","times":1}})",
        k.status));
    auto r = c->AuthorizeToolCall(ctx_, "github", "list_issues", nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Is(ErrPolicyRejected), k.rejected) << r.error().Message();
  }
  // Error bodies are copied into the text only up to a cap.
  AddFault(fmt::format(
      R"({{"path":"/api/policy/v1/authorize/tool-calls","status":500,"body":"{}","times":1}})",
      std::string(200000, 'x')));
  auto big = c->AuthorizeToolCall(ctx_, "github", "list_issues", nullptr);
  ASSERT_FALSE(big.has_value());
  // The body has 200000 bytes and the cap is 65536, so the text must end up a little over 65536.
  // The two bounds leave room for the words around the body.
  EXPECT_LT(big.error().Message().size(), 70000u);
  EXPECT_GT(big.error().Message().size(), 65000u);

  // This fault has no times limit and stays in force, which is harmless only because the probe is
  // the last request of the test.
  AddFault(R"({"path":"/api/policy/health","status":503})");
  EXPECT_EQ(c->Probe(ctx_).error().Message(), "policy service health probe returned HTTP 503");
}

// "Not found" means the synced installation is gone only when the request
// named the installation's id; without one it is an unregistered server.
TEST_F(PolicyE2ETest, NotFoundIsARemovedInstallationOnlyWithAnID) {
  // This client gets no table, so its request cannot name an installation id.
  auto without_id = NewClient(BaseURL(), Token());
  AddFault(
      R"({"path":"/api/policy/v1/authorize/tool-calls","status":404,"body":{"detail":"MCP server not found"}})");
  auto r = without_id->AuthorizeToolCall(ctx_, "github", "list_issues", nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrServerNotRegistered)) << r.error().Message();
  EXPECT_FALSE(r.error().Is(ErrInstallationRemoved)) << r.error().Message();
  EXPECT_EQ(
      r.error().Message(),
      "policy: server has no MCP server registration: github (policy service returned HTTP 404: "
      "{\"detail\":\"MCP server not found\"})");

  auto with_id = NewAcmeClient();
  // The 404 fault is still in force for this client. The reload returns the id that was just
  // refused, so nothing has changed that would justify a second request, and the error becomes the
  // removed installation.
  with_id->SetRegisteredIDsReloader([]() -> Result<RegisteredIDs> {
    return RegisteredIDs{{"github", "acme-srv-github"}};
  });
  r = with_id->AuthorizeToolCall(ctx_, "github", "list_issues", nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrInstallationRemoved)) << r.error().Message();
}

// What the service said about a server is remembered for later refusals
// made from the table alone, until the service answers for it again.
TEST_F(PolicyE2ETest, RemembersWhatTheServiceSaidAboutAServer) {
  auto c = NewAcmeClient();
  ASSERT_TRUE(Platform()
                  .Admin("PATCH", "/state", R"({"orgs":{"acme":{"disabled_servers":["github"]}}})")
                  .has_value());
  // This refusal is what the client remembers for github; the checks below depend on it having
  // come first.
  ASSERT_TRUE(
      c->AuthorizeToolCall(ctx_, "github", "list_issues", nullptr).error().Is(ErrServerDisabled));

  // The server is then gone from the table: refused before any request,
  // with what the service said.
  c->SetRegisteredIDs(RegisteredIDs{{"linear", "acme-srv-linear"}});
  auto later = c->IsToolAllowed(ctx_, "github", "list_issues", {});
  ASSERT_FALSE(later.has_value());
  EXPECT_TRUE(later.error().Is(ErrServerDisabled)) << later.error().Message();
  // The remembered error leads and decides what the error Is, while the present reason from the
  // table follows in the brackets.
  EXPECT_EQ(later.error().Message(),
            "policy: server is disabled by an administrator: github (policy service said so "
            "earlier; now: policy: "
            "server has no MCP server registration: github)");
  // AllowedTools must give the same remembered reason. The list is not empty, as an empty one
  // would succeed without looking at the server.
  auto tools = c->AllowedTools(ctx_, "github", {"list_issues"});
  ASSERT_FALSE(tools.has_value());
  EXPECT_TRUE(tools.error().Is(ErrServerDisabled)) << tools.error().Message();

  // An answer for the server clears the memory.
  ASSERT_TRUE(Platform().Reset().has_value());
  // The slug has to be back in the table, or the call would be refused locally and no answer could
  // clear the memory.
  c->SetRegisteredIDs(RegisteredIDs{{"github", "acme-srv-github"}});
  ASSERT_TRUE(c->AuthorizeToolCall(ctx_, "github", "list_issues", nullptr).has_value());
  // Taking the slug out once more shows that the memory is gone: the refusal now has only the
  // plain text.
  c->SetRegisteredIDs(RegisteredIDs{});
  auto plain = c->IsToolAllowed(ctx_, "github", "list_issues", {});
  ASSERT_FALSE(plain.has_value());
  EXPECT_FALSE(plain.error().Is(ErrServerDisabled)) << plain.error().Message();
  EXPECT_EQ(plain.error().Message(), "policy: server has no MCP server registration: github");
}

TEST_F(PolicyE2ETest, StaleServerIDAfter404) {
  // Counts the authorize requests in the platform's log, which may come as a bare array or under a
  // \"requests\" member.
  auto authorize_posts = [] {
    auto log = json::Value::parse(*Platform().Admin("GET", "/requests?since=0"));
    int n = 0;
    for (const auto& e : log.is_array() ? log : log.at("requests")) {
      if (e.value("path", "") == "/api/policy/v1/authorize/tool-calls") ++n;
    }
    return n;
  };
  struct Case {
    const char* name;
    RegisteredIDs reloaded;
    int posts;
    bool ok;
  };
  // Each case starts with stale-id, which the platform answers with 404. If the reload drops the
  // slug or brings another id, a second post follows and succeeds; if it brings stale-id again, a
  // repeat would name the same missing installation, so the first error stands.
  for (const Case& k : {Case{"slug vanished: once more without an id", {}, 2, true},
                        Case{"new id: once more with it", {{"github", "acme-srv-github"}}, 2, true},
                        Case{"same id: no second post", {{"github", "stale-id"}}, 1, false}}) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(Platform().Reset().has_value());
    // A new client for each case starts with the stale table and with no reload or remembered
    // refusal left from the case before.
    auto c = NewClient(BaseURL(), Token());
    c->SetRegisteredIDs(RegisteredIDs{{"github", "stale-id"}});
    int reloads = 0;
    c->SetRegisteredIDsReloader([&]() -> Result<RegisteredIDs> {
      ++reloads;
      return k.reloaded;
    });
    const int before = authorize_posts();  // the log outlives resets
    auto a = c->AuthorizeToolCall(ctx_, "github", "list_issues", nullptr);
    // The 404 causes exactly one reload in each case, also when a second post follows.
    EXPECT_EQ(reloads, 1);
    EXPECT_EQ(authorize_posts() - before, k.posts);
    ASSERT_EQ(a.has_value(), k.ok);
    if (!k.ok) {
      EXPECT_TRUE(a.error().Is(ErrInstallationRemoved)) << a.error().Message();
    }
  }
}

TEST_F(PolicyE2ETest, BulkBundleVerifiesAndDecidesOffline) {
  auto c = NewAcmeClient();
  auto signed_bundle = c->FetchBundle(ctx_, "github", {"list_issues", "delete_repo", "force_push"});
  ASSERT_TRUE(signed_bundle.has_value()) << signed_bundle.error().Message();
  EXPECT_EQ(signed_bundle->key_id(), "local-dev");

  // The \"local\" environment is what makes this store accept the local-dev key; the stores for
  // prod and dev below refuse the same bundle.
  BundleStore store(cache_.Path().string(), "local");
  // A bundle is bound to an identity, so the store has to derive it from the same token the bundle
  // was fetched with.
  store.BindIdentityFunc([](const Context& ctx) { return ActivePolicyIdentity(ctx, Token()); });
  ASSERT_TRUE(store.Save("github", *signed_bundle).has_value());
  auto b = store.Load("github");
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ(b->tool_decisions().at("list_issues"), v1::CACHED_TOOL_DECISION_ALWAYS_ALLOW);
  EXPECT_EQ(b->tool_decisions().at("delete_repo"), v1::CACHED_TOOL_DECISION_NEEDS_APPROVAL);
  EXPECT_EQ(b->tool_decisions().at("force_push"), v1::CACHED_TOOL_DECISION_BLOCKED);

  // One changed byte of what the platform signed.
  SignedPolicyBundle changed = *signed_bundle;
  std::string bytes = changed.bundle();
  // Flips a single bit of the last byte and keeps the length, so the content is all that differs
  // from the signed bytes.
  bytes[bytes.size() - 1] ^= 0x20;
  changed.set_bundle(bytes);
  // Save accepts the altered bundle without complaint. The signature is judged at Load, so a
  // successful Save says nothing about trust.
  ASSERT_TRUE(store.Save("github", changed).has_value());
  EXPECT_TRUE(store.Load("github").error().Is(ErrBundleSignatureInvalid));

  // The local signer is not trusted by any other deployment.
  for (const char* env : {"prod", "dev"}) {
    BundleStore other(cache_.Path().string(), env);
    ASSERT_TRUE(other.Save("github", *signed_bundle).has_value());
    auto refused = other.Load("github");
    ASSERT_FALSE(refused.has_value());
    // The refusal names the unknown key, not a bad signature, since these environments have no key
    // under that id to check it with.
    EXPECT_TRUE(refused.error().Is(ErrBundleUnknownKey)) << refused.error().Message();
    EXPECT_NE(refused.error().Message().find("\"local-dev\""), std::string::npos);
  }

  // A platform whose signature covers other bytes.
  ASSERT_TRUE(
      Platform()
          .Admin("PATCH", "/state", R"({"orgs":{"acme":{"policy":{"tamper_signature":true}}}})")
          .has_value());
  ASSERT_TRUE(store.Save("github", *c->FetchBundle(ctx_, "github", {"list_issues"})).has_value());
  EXPECT_TRUE(store.Load("github").error().Is(ErrBundleSignatureInvalid));
}

TEST_F(PolicyE2ETest, OutageOpensBreakerFallbackDecidesRecoveryCloses) {
  PolicyConfig cfg{.PolicyURL = BaseURL(),
                   .TokenFunc = Token(),
                   .RegisteredIDs = RegisteredIDs{{"github", "acme-srv-github"}},
                   .Environment = "local"};
  // Points the home directory at the temporary one, so that the cache made by the factory lands
  // there. The override must stay alive for the whole test, as the expected file path below is
  // worked out through it too.
  lib::platform::ScopedOverride home(lib::platform::HomeSeam(), [dir = cache_.Path().string()] {
    return Result<std::string>(dir);
  });
  // The checkers' background tasks run under this context, apart from ctx_ of the single calls, so
  // cancel() at the end stops them.
  auto [root, cancel] = lib::base::WithCancel(Context::Background());
  auto checker = *NewPolicyChecker(root, cfg);
  ToolAuthorizer* authorizer = checker->AsToolAuthorizer();
  ASSERT_NE(authorizer, nullptr);
  // NewPolicyChecker puts the client behind a breaker, whose state is read here.
  auto cb = std::static_pointer_cast<CircuitBreakerChecker>(checker);

  // The reason code tells the source of a decision: POLICY_ALLOW comes from the live service,
  // CACHED_POLICY_ALLOWED from the stored bundle.
  ASSERT_EQ(authorizer->AuthorizeToolCall(ctx_, "github", "list_issues", nullptr)->ReasonCode,
            "POLICY_ALLOW");
  // The live decision named a tool not seen before: its bundle is fetched.
  const std::string file = BundleCacheDir("", "local") + "/policy-bundle-github.bin";
  // The fetch runs in the background, so the file must exist before the outage starts. Otherwise
  // the fallback would have no bundle to decide from.
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(file); }));

  auto off = *NewPolicyChecker(root, PolicyConfig{.PolicyURL = BaseURL(),
                                                  .TokenFunc = Token(),
                                                  .DisablePolicyCache = true,
                                                  .Environment = "local"});
  // The pattern also covers the health path, so probes fail as well and the breaker cannot close
  // until the fault is deleted.
  AddFault(R"({"path":"/api/policy/*","drop":true})");
  auto cached = authorizer->AuthorizeToolCall(ctx_, "github", "list_issues", nullptr);
  // The outage does not surface as an error: the call succeeds with the decision and the revision
  // of the bundle fetched earlier.
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->Decision, ToolDecision::kAlwaysAllow);
  EXPECT_EQ(cached->ReasonCode, "CACHED_POLICY_ALLOWED");
  EXPECT_EQ(cached->PolicyRevision, "rev-1");
  EXPECT_TRUE(cb->IsOpen());

  ASSERT_NE(off->AsToolAuthorizer(), nullptr);
  auto blocked = off->AsToolAuthorizer()->AuthorizeToolCall(ctx_, "github", "list_issues", nullptr);
  // Without a cache the outage still gives a decision, not an error, and that decision is to
  // block. A caller that looks only at has_value() would miss it.
  ASSERT_TRUE(blocked.has_value());
  EXPECT_EQ(blocked->Decision, ToolDecision::kBlocked);
  EXPECT_EQ(blocked->ReasonCode, "EVALUATION_UNAVAILABLE");

  ASSERT_TRUE(Platform().Admin("DELETE", "/faults").has_value());
  // No tool call is made while waiting, so it is the background probe that has to notice the
  // recovery and close the breaker.
  ASSERT_TRUE(Eventually([&] { return !cb->IsOpen(); }));
  EXPECT_EQ(authorizer->AuthorizeToolCall(ctx_, "github", "list_issues", nullptr)->ReasonCode,
            "POLICY_ALLOW");
  cancel();
}

// The reporter's end waits for its background reports: none is lost when
// the program exits right after a call.
TEST_F(PolicyE2ETest, BackgroundReportsAreSentBeforeTheReporterGoes) {
  // Slow enough that an unfinished report would still be on its way below.
  ASSERT_TRUE(Fault(R"({"path":"/api/policy/v1/audit/tool-call","delay_ms":400})").has_value());
  {
    // The inner block ends the reporter's life before the records are read, so its destructor must
    // wait for the three delayed reports.
    AuditReporter audit(BaseURL(), Token());
    for (int i = 0; i < 3; ++i) {
      audit.ReportToolCall(ctx_, {.MCPServerID = "acme-srv-kubernetes",
                                  .ToolName = "k8s_get_" + std::to_string(i),
                                  .Status = "success"});
    }
  }
  // Read once, without Eventually, because waiting here would hide a report that was still under
  // way when the reporter was destroyed.
  EXPECT_EQ(Records().at("audit").size(), 3u);
}

TEST_F(PolicyE2ETest, AuditReportsReachThePlatform) {
  AuditReporter audit(BaseURL(), Token());
  ASSERT_TRUE(audit
                  .SendToolCall(ctx_, {.MCPServerID = "acme-srv-kubernetes",
                                       .ToolName = "k8s_get",
                                       .Status = "success",
                                       .ExecutionTime = 0.25})
                  .has_value());
  auto [done, cancel] = lib::base::WithCancel(Context::Background());
  // The context is already cancelled when the report is handed over, and the report must arrive
  // all the same: background sending may not depend on the caller's context.
  cancel();
  audit.ReportToolCall(done, {.MCPServerID = "acme-srv-kubernetes",
                              .MCPServerName = "Kubernetes",
                              .ToolName = "k8s_get",
                              .Status = "error",
                              .ExecutionTime = 1.5,
                              .ErrorMessage = "boom",
                              .SessionID = "s-1",
                              .DecisionID = "dec-1",
                              .PolicyRevision = "rev-1"});
  // ReportToolCall returns before its report is sent, hence the wait. SendToolCall had finished by
  // then, so its report is the first of the two records.
  ASSERT_TRUE(Eventually([&] { return Records().at("audit").size() == 2; }));
  auto audits = Records().at("audit");
  auto keys = [](const json::Value& o) {
    std::vector<std::string> k;
    for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
    std::sort(k.begin(), k.end());
    return k;
  };
  EXPECT_EQ(audits[0].at("sub"), "acme-m2m");
  // Fields left unset are omitted from the report and not sent as empty values, so four fields set
  // give four members.
  EXPECT_EQ(keys(audits[0].at("report")),
            (std::vector<std::string>{"execution_time", "mcp_server_id", "status", "tool_name"}));
  EXPECT_EQ(audits[1].at("report").at("error_message"), "boom");
  EXPECT_EQ(keys(audits[1].at("report")).size(), 9u);  // all but mcp_server_source

  AddFault(R"({"path":"/api/policy/v1/audit/tool-call","status":204,"times":1})");
  // A 204 counts as a failed report although it is a success status, and the error carries the
  // code as its payload.
  auto no_content = audit.SendToolCall(ctx_, {.ToolName = "t", .Status = "success"});
  ASSERT_FALSE(no_content.has_value());
  EXPECT_EQ(no_content.error().Message(), "audit report HTTP No Content");
  EXPECT_EQ(no_content.error().As<AuditReportError>()->StatusCode, 204);

  // A failing token still sends the report, without a bearer.
  AuditReporter anonymous(
      BaseURL(), [](const Context&) -> Result<std::string> { return lib::base::Fail("expired"); });
  // The 401 is the platform's own answer, which proves that the request went out even though the
  // token function failed.
  EXPECT_EQ(anonymous.SendToolCall(ctx_, {.ToolName = "t", .Status = "success"}).error().Message(),
            "audit report HTTP Unauthorized");
}

TEST_F(PolicyE2ETest, AuditTimeOutRunsOnTheClock) {
  testing::RecordingClock clock;
  AuditReporter audit(BaseURL(), Token(), &clock);
  AddFault(R"({"path":"/api/policy/v1/audit/tool-call","delay_ms":60000})");
  // SendToolCall blocks until the fake clock is moved, so it runs on another thread while this one
  // drives the clock.
  auto f = std::async(std::launch::async,
                      [&] { return audit.SendToolCall(ctx_, {.ToolName = "t", .Status = "s"}); });
  // The clock may be advanced only once the reporter is waiting on it; moved earlier, the 5 s
  // would pass before the wait began and the time-out would not fire.
  ASSERT_TRUE(clock.WaitForSleepCalls(1));
  EXPECT_EQ(clock.Sleeps()[0], 5s);
  // The call is still pending after 50 ms of real time; it ends once the fake clock has moved 5 s,
  // long before the platform's 60 s delay is over.
  EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
  clock.Advance(5s);
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(f.get().has_value());
}

TEST(ExternalBundleTest, PythonEncodedOpensslSignedIsTrusted) {
  lib::testing::TempDir dir;
  const auto d = dir.Path();
  const std::string src = lib::testing::SourceDir().string();
  // One hour ahead, in seconds since the epoch. The script writes this value into the bundle, and
  // the expiry check at the end of the test reuses it.
  const auto expires = std::chrono::duration_cast<std::chrono::seconds>(
                           (std::chrono::system_clock::now() + 1h).time_since_epoch())
                           .count();
  // Debian's python3 is the one python3-protobuf is installed for.
  const std::string script = fmt::format(
      "set -e; cd '{0}'; protoc --python_out=. -I '{1}' "
      "'{1}/gen/platform/policy/v1/policy_bundle.proto'; "
      "/usr/bin/python3 '{1}/internal/policy/testdata/encode_bundle.py' . bundle.bin {2}; "
      "openssl genpkey -algorithm ed25519 -out key.pem 2>/dev/null; "
      "openssl pkeyutl -sign -rawin -inkey key.pem -in bundle.bin -out sig.bin; "
      "openssl pkey -in key.pem -pubout -outform DER | tail -c 32 > pub.bin",
      d.string(), src, expires);
  // The script is wrapped in double quotes here, so it may use only single quotes itself. Its last
  // step keeps the final 32 bytes of the DER public key, which for Ed25519 are the raw key that
  // the store's key map takes.
  ASSERT_EQ(std::system(("bash -c \"" + script + "\"").c_str()), 0) << script;

  SignedPolicyBundle s;
  // The bytes go in exactly as Python encoded them. The signature covers these bytes, so parsing
  // and encoding them again could break it.
  s.set_bundle(lib::testing::ReadFile(d / "bundle.bin"));
  s.set_signature(lib::testing::ReadFile(d / "sig.bin"));
  s.set_key_id("local-dev");
  // This constructor takes the trusted keys directly instead of an environment name, so a key
  // generated a moment ago can be trusted.
  BundleStore store((d / "cache").string(),
                    TrustedKeys{{"local-dev", lib::testing::ReadFile(d / "pub.bin")}});
  // These three values must equal the identity written into the bundle, or loading it ends in a
  // binding mismatch.
  store.BindIdentity("user-py", "client-py", "org-py");
  ASSERT_TRUE(store.Save("github", s).has_value());
  // Inspect reports the trust and the reason against it side by side, so a failure here can print
  // why the bundle was refused.
  auto in = store.Inspect("github");
  EXPECT_TRUE(in.Trusted) << (in.VerifyErr ? in.VerifyErr->Message() : "");
  EXPECT_EQ(in.PolicyRevision, "rev-py");

  struct Case {
    const char* name;
    std::function<void()> change;
    const Error* want;
  };
  const Case cases[] = {
      {"flipped byte",
       [&] {
         std::string b = s.bundle();
         b[3] ^= 0x01;
         SignedPolicyBundle c = s;
         c.set_bundle(b);
         ASSERT_TRUE(store.Save("github", c).has_value());
       },
       &ErrBundleSignatureInvalid},
      {"other identity", [&] { store.BindIdentity("user-other", "client-py", "org-py"); },
       &ErrBundleBindingMismatch},
  };
  // Saves the good bundle and binds the right identity again before each change, since both the
  // file and the binding would otherwise carry over from the case before.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(store.Save("github", s).has_value());
    store.BindIdentity("user-py", "client-py", "org-py");
    k.change();
    auto got = store.Load("github");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(*k.want)) << got.error().Message();
  }
  // Another server's slug.
  store.BindIdentity("user-py", "client-py", "org-py");
  // The signature and the identity are still right; only the slug differs from the one in the
  // bundle, and that alone must be refused.
  ASSERT_TRUE(store.Save("linear", s).has_value());
  EXPECT_TRUE(store.Load("linear").error().Is(ErrBundleBindingMismatch));
  // Expired: the same bytes an hour and a second later.
  testing::RecordingClock later;
  // Moves the fake clock, wherever it starts, to one second past the expiry. The github file still
  // holds the unchanged bundle that the last case saved, so time is what makes it unusable.
  later.Advance(std::chrono::seconds(expires + 1) - later.Now().time_since_epoch());
  BundleStore late((d / "cache").string(),
                   TrustedKeys{{"local-dev", lib::testing::ReadFile(d / "pub.bin")}}, &later);
  EXPECT_TRUE(late.Load("github").error().Is(ErrBundleExpired));
}

}  // namespace
}  // namespace kestrova::policy
