// The catalogue client against a loopback registry that answers what each
// case sets: statuses, refusal bodies, oversize replies and the lookups.
#include "cli/localmcp/catalog.h"

#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/net/http_server.h"
#include "lib/testing/status_matchers.h"

namespace kestrova::cli::localmcp {
namespace {

using lib::base::Context;
using ::testing::HasSubstr;

// A loopback HTTP server that gives the same prepared reply to whatever it is asked and keeps a
// record of the requests. A case calls Answer, runs the client, then reads Requests to see what
// was really sent. mu_ guards both the reply and the record, since the handler and the test case
// can touch them at the same time.
class FakeRegistry {
 public:
  FakeRegistry() {
    // The prefix "/" covers every path, so a client that builds a wrong path still gets its reply
    // and the mistake shows up in the recorded request.
    server_.HandlePrefix("", "/",
                         [this](const lib::net::ServerRequest& req, lib::net::ResponseWriter& w) {
                           // The reply is copied while the lock is held and sent after it is
                           // released, so a slow send doesn't block Answer or Requests.
                           lib::net::Response res;
                           {
                             std::lock_guard<std::mutex> lock(mu_);
                             requests_.push_back(req);
                             res = {.status = status_, .headers = headers_, .body = body_};
                           }
                           (void)w.Send(res);
                         });
    EXPECT_OK(server_.Start());
  }
  // The reply stays in force for all later requests until the next call. Leaving out the headers
  // clears those of the call before, so a Location set earlier can't leak into a later answer.
  void Answer(int status, std::string body, std::vector<lib::net::Header> headers = {}) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    body_ = std::move(body);
    headers_ = std::move(headers);
  }
  // Returns a copy taken under the lock, so the caller can index it freely while the server keeps
  // recording.
  std::vector<lib::net::ServerRequest> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // Both arguments may be left empty to test the client's defaults: the cases below then expect
  // the word "publish" in refusals and the catalog path in requests.
  CatalogClient Client(std::string action = "", std::string base_path = "") const {
    return {.BaseURL = server_.URL(),
            .Token = "tok",
            .Action = std::move(action),
            .BasePath = std::move(base_path)};
  }

 private:
  lib::net::Server server_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::vector<lib::net::Header> headers_;
  std::vector<lib::net::ServerRequest> requests_;
};

TEST(CatalogClientTest, StatusesAndTheirTexts) {
  FakeRegistry reg;
  // The 404 text contains the full URL, and the base URL comes from the running server, so the
  // expected string has to be built at run time.
  const std::string url = reg.Client().BaseURL + std::string(kCatalogPath);
  struct Case {
    int status;
    std::string action;
    std::string body;
    std::string want;  // empty: success
  } cases[] = {
      {200, "", "[]", ""},
      {204, "", "", ""},
      {299, "", "x", ""},
      {300, "", R"({"detail":"moved"})", "registry rejected the publish (300): moved"},
      {401, "install", R"({"detail":"expired"})",
       "registry refused the credential (401 expired): sign in again, or check the Terraform "
       "provider credential has not been rotated or revoked"},
      {403, "install", R"({"detail":"no"})",
       "registry refused the install (403 no): the credential must be an admin of the "
       "organization (a Terraform provider credential is)"},
      {403, "", R"({"detail":"no"})", "registry refused the publish (403 no)"},
      {404, "", R"({"detail":"gone"})", "GET " + url + ": 404 gone"},
      {409, "", R"({"detail":"slug taken"})", "registry rejected the publish (409): slug taken"},
      {500, "install", "  <html>oops</html>\n",
       "registry rejected the install (500): <html>oops</html>"},
  };
  // One server serves the whole table, with Answer replacing the reply before each request.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    reg.Answer(c.status, c.body);
    auto r = reg.Client(c.action).Do(Context::Background(), "GET", "", std::nullopt);
    // The table pins both edges of success: 200 and 299 pass, while 300 is already a refusal.
    if (c.want.empty()) {
      ASSERT_OK(r);
      // Do hands back the body unparsed: the 299 row returns "x", which isn't JSON, and 204
      // returns an empty string.
      EXPECT_EQ(*r, c.body);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message(), HasSubstr(c.want));
    // Callers can also get the status as a number from the typed error inside, without reading the
    // message.
    const auto* api = r.error().As<CatalogAPIError>();
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->Status, c.status);
  }
}

// If the client followed the Location, it would fail on a host under the reserved .invalid domain
// with a transport error. The 302 text together with exactly one recorded request shows that it
// stopped at the first reply.
TEST(CatalogClientTest, RedirectIsARefusalAndNotFollowed) {
  FakeRegistry reg;
  reg.Answer(302, "", {{"Location", "https://elsewhere.invalid/x"}});
  auto r = reg.Client().Do(Context::Background(), "GET", "", std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("registry rejected the publish (302)"));
  EXPECT_EQ(reg.Requests().size(), 1u);
}

TEST(CatalogClientTest, RequestHeadersAndPath) {
  FakeRegistry reg;
  reg.Answer(200, "{}");
  // The path is made of the base path plus the suffix given to Do, here "/installations/i1". This
  // request has a body and the next one has none, which is what the Content-Type checks below
  // compare.
  ASSERT_OK(reg.Client("install", std::string(kLocalProvidersPath))
                .Do(Context::Background(), "PUT", "/installations/i1", std::string("{}")));
  ASSERT_OK(reg.Client().Do(Context::Background(), "GET", "", std::nullopt));
  auto reqs = reg.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].path, "/api/registry/v1/local-providers/installations/i1");
  EXPECT_EQ(reqs[0].GetHeader("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].GetHeader("Accept"), "application/json");
  EXPECT_EQ(reqs[0].GetHeader("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].path, "/api/registry/v1/local-providers/catalog");
  // Without a body no Content-Type is sent at all, rather than an empty one.
  EXPECT_EQ(reqs[1].GetHeader("Content-Type"), std::nullopt);
}

// A string detail is used as it is. A list of loc and msg pairs becomes "path: message" parts
// joined by "; ", with the path parts joined by dots, numbers included. Other shapes keep their
// source text, so {"b":1, "a":2} retains its order and spacing. A body without a detail, or one
// that isn't JSON, is returned whole with the outer white space trimmed.
TEST(CatalogClientTest, ErrorDetailShapes) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"detail":"slug taken"})", "slug taken"},
      {R"({"detail":[{"loc":["body","tools",0,"name"],"msg":"field required"}]})",
       "body.tools.0.name: field required"},
      {R"({"detail":[{"loc":["body","a"],"msg":"x"},{"loc":["query",1.5],"msg":"y"}]})",
       "body.a: x; query.1.5: y"},
      {R"({"detail": {"b":1, "a":2}})", R"({"b":1, "a":2})"},
      {R"({"detail":[]})", "[]"},
      {R"({"detail":[{"loc":"body","msg":"x"}]})", R"([{"loc":"body","msg":"x"}])"},
      {"  bad gateway \n", "bad gateway"},
      {R"({"error":"x"})", R"({"error":"x"})"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(catalogErrorDetail(c.body), c.want) << c.body;
  }
}

// The same 422 reply is worded in two ways. The last argument of WriteInstallation tells whether
// the body carried an availability; only then does the hint about --availability come before the
// registry's own text.
TEST(CatalogClientTest, AvailabilityRefusalIsWordedOnlyWhenOneWasSent) {
  FakeRegistry reg;
  reg.Answer(422,
             R"({"detail":[{"loc":["body","availability"],"msg":"extra fields not permitted"}]})");
  CatalogClient c = reg.Client("install", std::string(kLocalProvidersPath));
  auto sent = c.WriteInstallation(Context::Background(), "POST", "", "{}", true);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Message(),
            "this platform version does not support --availability (it needs v2.53 or newer); "
            "re-run without it: registry rejected the install (422): body.availability: extra "
            "fields not permitted");
  auto unsent = c.WriteInstallation(Context::Background(), "POST", "", "{}", false);
  ASSERT_FALSE(unsent.has_value());
  EXPECT_EQ(unsent.error().Message(),
            "registry rejected the install (422): body.availability: extra fields not permitted");
}

TEST(CatalogClientTest, OversizeReplyIsCutAndFailsToParse) {
  FakeRegistry reg;
  // A valid list just over the cap.
  std::string big = "[{\"id\":\"" + std::string(kCatalogMaxReplyBytes, 'a') + "\"}]";
  // The wrapping adds 8 bytes before the id and 3 after it, so the reply is 11 bytes longer than
  // the cap.
  reg.Answer(200, big);
  auto r = reg.Client().FindByRef(Context::Background(), "com.x");
  ASSERT_FALSE(r.has_value());
  // The cut removes the closing quote and brackets, so an oversize list ends as a parse error
  // instead of passing for a shorter list.
  EXPECT_THAT(r.error().Message(), HasSubstr("parse catalog list: "));
  // At the cap it is read whole.
  reg.Answer(200, "[" + std::string(kCatalogMaxReplyBytes - 2, ' ') + "]");
  // Two brackets and cap minus 2 spaces make exactly the cap. The list is empty, so the lookup
  // succeeds without finding an entry.
  EXPECT_OK(reg.Client().FindByRef(Context::Background(), "com.x"));
}

TEST(CatalogClientTest, ADeeplyNestedReplyIsRefused) {
  FakeRegistry reg;
  // The brackets balance and the entry would match "com.x", so the 300 levels of nesting under a
  // field the lookup has no use for are the only reason to refuse this reply.
  reg.Answer(200, R"([{"id":"a","runtime":{"kind":"managed_local_mcp","ref":"com.x"},"x":)" +
                      std::string(300, '[') + std::string(300, ']') + "}]");
  auto r = reg.Client().FindByRef(Context::Background(), "com.x");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("parse catalog list: "));
}

// The entries overlap on purpose: "aaaa-1" is the id of N1 and the slug of N2, and "com.r" is the
// ref of both. The expected names therefore fix the order of the passes and, within the ref pass,
// that the first entry in the list wins.
TEST(CatalogClientTest, Lookups) {
  FakeRegistry reg;
  reg.Answer(200, R"([
    {"id":"AAAA-1","slug":"notes","name":"N1","runtime":{"kind":"remote","ref":"com.r"}},
    {"id":"bbbb-2","slug":"aaaa-1","name":"N2","runtime":{"kind":"managed_local_mcp","ref":"com.r"}},
    {"id":"cccc-3","slug":"other","name":"N3","runtime":{"kind":"managed_local_mcp","ref":""}},
    {"id":"dddd-4","slug":"Notes2","name":"N4","runtime":{"kind":"x","ref":"com.only-x"}}
  ])");
  CatalogClient c = reg.Client("install", std::string(kLocalProvidersPath));
  struct Case {
    std::string text, want_name;
  } cases[] = {
      {"aaaa-1", "N1"},  // the id pass, ignoring case, runs before the slug pass
      {"BBBB-2", "N2"},
      {"other", "N3"},
      {"com.r", "N1"},  // the ref pass ignores the runtime kind
      {"com.only-x", "N4"},
      {"notes2", ""},  // slugs match exactly
      {"", ""},        // an empty ref never matches
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    auto e = c.FindCatalog(Context::Background(), k.text);
    if (k.want_name.empty()) {
      ASSERT_FALSE(e.has_value());
      EXPECT_EQ(e.error().Message(),
                "no catalog entry matches \"" + k.text +
                    "\" by id, slug or ref; publish it first ('kestrova local-mcp publish') or "
                    "check the spelling");
      continue;
    }
    ASSERT_OK(e);
    EXPECT_EQ(e->Name, k.want_name);
  }
  // FindCatalog adds "/catalog" to the shorter base path, which gives the same path that a client
  // with the default base path uses.
  EXPECT_EQ(reg.Requests().back().path, "/api/registry/v1/local-providers/catalog");

  CatalogClient p = reg.Client();
  ASSERT_OK_AND_ASSIGN(auto by_ref, p.FindByRef(Context::Background(), "com.r"));
  ASSERT_TRUE(by_ref.has_value());
  EXPECT_EQ(by_ref->Name, "N2");  // the remote entry of that ref is skipped
  // An entry of another runtime kind counts as not found, and that is a success holding an empty
  // optional, whereas FindCatalog reports a miss as an error.
  ASSERT_OK_AND_ASSIGN(auto none, p.FindByRef(Context::Background(), "com.only-x"));
  EXPECT_FALSE(none.has_value());
}

// The registry's reply holds installations of several entries and the client filters them by
// catalog_id, ignoring case: "cat-1" keeps i1, stored under "CAT-1", and i3, in the order of the
// reply.
TEST(CatalogClientTest, InstallationListKeepsTheEntrysOnes) {
  FakeRegistry reg;
  reg.Answer(200, R"([
    {"id":"i1","catalog_id":"CAT-1","slug":"a","enabled":true,"configuration":{"k":1}},
    {"id":"i2","catalog_id":"cat-2","slug":"b"},
    {"id":"i3","catalog_id":"cat-1","slug":"c","availability":"opt_in","configuration":null}
  ])");
  CatalogClient c = reg.Client("install", std::string(kLocalProvidersPath));
  ASSERT_OK_AND_ASSIGN(auto list, c.ListInstallations(Context::Background(), "cat-1"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, "i1");
  EXPECT_TRUE(list[0].Enabled);
  // The configuration is kept as JSON text, so a null in the reply comes out as the word "null"
  // for i3 below.
  EXPECT_EQ(list[0].Configuration, R"({"k":1})");
  EXPECT_EQ(list[0].Availability, std::nullopt);
  EXPECT_EQ(list[1].ID, "i3");
  EXPECT_EQ(list[1].Availability, "opt_in");
  EXPECT_EQ(list[1].Configuration, "null");
  EXPECT_EQ(reg.Requests().back().path, "/api/registry/v1/local-providers/installations");

  // One record with a numeric id fails the whole list, so a caller doesn't get a partial one.
  reg.Answer(200, R"([{"id":5}])");
  auto bad = c.ListInstallations(Context::Background(), "cat-1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), HasSubstr("parse installation list: "));
}

// The bodies are compared byte for byte. Fields follow a fixed order, while the keys of parsed
// JSON values come out sorted, as nlohmann's default object stores them: the input schema goes in
// as type, b, a and comes out as a, b, type. Description is unset and is written as null.
TEST(CatalogClientTest, WriteBodies) {
  CatalogWrite w{.Slug = "my-notes",
                 .Name = "my_notes",
                 .RequiresAuth = false,
                 .CredentialSchema = "null",
                 .Ref = "com.kestrova.tenant.o.my_notes",
                 .MinimumCLIVersion = "0.1.0",
                 .Artifact = {.KeyID = "tenant:o", .Manifest = "bWFu", .Signature = "c2ln"}};
  w.Tools.push_back({.Name = "t",
                     .Description = "d",
                     .InputSchema = nlohmann::json::parse(R"({"type":"object","b":1,"a":2})")});
  ASSERT_OK_AND_ASSIGN(std::string body, EncodeCatalogWrite(w));
  EXPECT_EQ(body,
            R"({"slug":"my-notes","name":"my_notes","description":null,"requires_auth":false,)"
            R"("credential_schema":null,"runtime":{"kind":"managed_local_mcp","ref":)"
            R"("com.kestrova.tenant.o.my_notes","minimum_cli_version":"0.1.0","artifact":)"
            R"({"key_id":"tenant:o","manifest":"bWFu","signature":"c2ln"}},"tools":[{"name":"t",)"
            R"("description":"d","input_schema":{"a":2,"b":1,"type":"object"}}]})");

  // An unset availability is left out of the body altogether, unlike the unset description above,
  // which is sent as null.
  ASSERT_OK_AND_ASSIGN(
      std::string create,
      EncodeInstallationCreate({.CatalogID = "c",
                                .Slug = "s",
                                .Name = "n",
                                .Enabled = true,
                                .Configuration = nlohmann::json::parse(R"({"b":1,"a":"x"})")}));
  EXPECT_EQ(
      create,
      R"({"catalog_id":"c","slug":"s","name":"n","enabled":true,"configuration":{"a":"x","b":1}})");
  // Here the configuration is given as JSON text and must appear as a nested object, not as a
  // quoted string.
  ASSERT_OK_AND_ASSIGN(std::string update, EncodeInstallationUpdate({.Enabled = false,
                                                                     .Configuration = R"({"z":1})",
                                                                     .Availability = "opt_in"}));
  EXPECT_EQ(update, R"({"enabled":false,"configuration":{"z":1},"availability":"opt_in"})");
}

// Port 1 on loopback is expected to have no listener, so the connection fails before any reply.
// Only the start of the message is checked, because the rest depends on the system's error text.
TEST(CatalogClientTest, TransportFailureNamesTheRequest) {
  CatalogClient c{.BaseURL = "http://127.0.0.1:1", .Token = "t"};
  auto r = c.Do(Context::Background(), "GET", "", std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(),
              HasSubstr("GET http://127.0.0.1:1/api/registry/v1/local-providers/catalog: "));
}

}  // namespace
}  // namespace kestrova::cli::localmcp
