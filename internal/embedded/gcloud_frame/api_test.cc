/*
 * Checks how requests are turned into REST calls, using the real IAM and Secret Manager descriptor
 * sets and no network. Each table row gives a method and a request as JSON; the test builds the
 * request message, transcodes it and compares the verb, path, query and body, or the error text.
 * The rows cover the choice among several bindings, the three forms of body and resource names
 * that must be refused. A separate test covers an unknown method and a descriptor set that cannot
 * be read.
 */
#include "internal/embedded/gcloud_frame/api.h"

#include <gmock/gmock.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gen/googleapis/descriptors.h"
#include "lib/gcp/protojson/protojson.h"
#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"

namespace kestrova::embedded::gcloud_frame {

namespace json = ::kestrova::lib::json;
namespace {

using json::Value;

// Loaded on first use and shared by the rows that name it; the object is deliberately never freed,
// so it has no destruction order to worry about at exit.
const Api& Iam() {
  static auto* api =
      Api::Load(gen::googleapis::kIAMDescriptorSet, gen::googleapis::kIAMDescriptorSetSize)
          .release();
  return *api;
}
const Api& Secrets() {
  static auto* api = Api::Load(gen::googleapis::kSecretManagerDescriptorSet,
                               gen::googleapis::kSecretManagerDescriptorSetSize)
                         .release();
  return *api;
}

struct Case {
  const char* name;
  // A function and not a reference, so the descriptors are loaded when a test runs and not while
  // the table is being set up.
  const Api& (*api)();
  std::string method;
  std::string request;  // the request message as JSON
  std::string want;     // "VERB path?query" or the error text
  std::string body;     // "" for none
};

class TranscodeTest : public ::testing::TestWithParam<Case> {};

// One body serves both outcomes: a row that expects a refusal puts the error text in want, and the
// test returns before touching the result.
TEST_P(TranscodeTest, Request) {
  const Case& c = GetParam();
  ASSERT_OK_AND_ASSIGN(auto req, c.api().NewRequest(c.method));
  ASSERT_OK(lib::gcp::protojson::ParseStrict(c.request, req.get()));
  auto got = c.api().Transcode(c.method, *req);
  if (!got) {
    EXPECT_EQ(got.error().Message(), c.want);
    return;
  }
  std::string line = std::string(lib::gcp::rest::MethodName(got->method)) + " " + got->path;
  // Pairs are joined as Transcode returns them, without encoding, so a filter of "a=b" shows up as
  // "filter=a=b". Their order matters to the comparison and follows the field numbers.
  for (size_t i = 0; i < got->query.size(); ++i)
    line += (i == 0 ? "?" : "&") + got->query[i].first + "=" + got->query[i].second;
  EXPECT_EQ(line, c.want);
  if (c.body.empty()) {
    // An empty body in the row means that none was set at all; a body holding an empty string
    // would fail here.
    EXPECT_FALSE(got->body.has_value());
  } else {
    ASSERT_TRUE(got->body.has_value());
    // Both sides are parsed so that spacing and key order in the JSON text do not matter.
    EXPECT_EQ(Value::parse(*got->body), Value::parse(c.body));
  }
}

// The prefixes end in a dot, so appending a short method name gives the full name that the lookups
// expect.
constexpr const char* kSM = "google.cloud.secretmanager.v1.SecretManagerService.";
constexpr const char* kIAM = "google.iam.admin.v1.IAM.";

// The last argument names each test after its row. GoogleTest requires those names to be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, TranscodeTest,
    ::testing::Values(
        // No body: the other set fields go in the query, by JSON name.
        Case{"list_query", Secrets, std::string(kSM) + "ListSecrets",
             R"({"parent":"projects/p","page_size":5,"filter":"a=b"})",
             "GET /v1/projects/p/secrets?pageSize=5&filter=a=b", ""},
        // A named body field: it alone is the body, the rest is the query.
        Case{"body_field", Secrets, std::string(kSM) + "CreateSecret",
             R"({"parent":"projects/p","secret_id":"s","secret":{"labels":{"a":"b"}}})",
             "POST /v1/projects/p/secrets?secretId=s", R"({"labels":{"a":"b"}})"},
        // "*": everything but the path fields.
        Case{"body_star", Secrets, std::string(kSM) + "DisableSecretVersion",
             R"({"name":"projects/p/secrets/s/versions/1","etag":"e"})",
             "POST /v1/projects/p/secrets/s/versions/1:disable", R"({"etag":"e"})"},
        // The additional binding that fits the value.
        Case{"additional_binding", Secrets, std::string(kSM) + "GetSecret",
             R"({"name":"projects/p/locations/l/secrets/s"})",
             "GET /v1/projects/p/locations/l/secrets/s", ""},
        // Of the fitting bindings, the one taking the most fields.
        Case{"most_fields", Iam, std::string(kIAM) + "ListRoles", R"({"parent":"projects/p"})",
             "GET /v1/projects/p/roles", ""},
        Case{"no_fields", Iam, std::string(kIAM) + "ListRoles", R"({"show_deleted":true})",
             "GET /v1/roles?showDeleted=true", ""},
        // A parent fitting no binding with it stays a query value.
        Case{"unfit_parent_in_query", Iam, std::string(kIAM) + "ListRoles",
             R"({"parent":"folders/1"})", "GET /v1/roles?parent=folders/1", ""},
        // Segments are encoded, so "@" and "?" stay inside the name.
        Case{"encoded", Iam, std::string(kIAM) + "GetServiceAccount",
             R"({"name":"projects/-/serviceAccounts/a@b?c"})",
             "GET /v1/projects/-/serviceAccounts/a%40b%3Fc", ""},
        Case{"dot_dot", Secrets, std::string(kSM) + "GetSecret",
             R"({"name":"projects/p/secrets/.."})",
             "invalid resource name \"projects/p/secrets/..\"", ""},
        Case{"extra_segment", Secrets, std::string(kSM) + "GetSecret",
             R"({"name":"projects/p/secrets/a/b"})",
             "invalid resource name \"projects/p/secrets/a/b\"", ""},
        Case{"empty_segment", Secrets, std::string(kSM) + "GetSecret",
             R"({"name":"projects//secrets/a"})", "invalid resource name \"projects//secrets/a\"",
             ""},
        Case{"missing", Secrets, std::string(kSM) + "GetSecret", R"({})",
             "invalid resource name \"\"", ""}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(ApiTest, UnknownMethodAndBrokenSet) {
  EXPECT_EQ(Secrets()
                .NewRequest("google.cloud.secretmanager.v1.SecretManagerService.Nope")
                .error()
                .Message(),
            "no method google.cloud.secretmanager.v1.SecretManagerService.Nope");
  const unsigned char junk[] = {0xff, 0xff, 0xff};
  // Load still returns an object for unreadable input. The stored load error is tested before the
  // method lookup, so asking for "x" reports the descriptors and not a missing method.
  auto broken = Api::Load(junk, sizeof junk);
  EXPECT_EQ(broken->NewRequest("x").error().Message(), "API descriptors unreadable");
}

}  // namespace
}  // namespace kestrova::embedded::gcloud_frame
