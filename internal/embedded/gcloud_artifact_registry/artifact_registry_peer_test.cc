// The Artifact Registry tools against the Node fake (test/gcp), which the
// real client libraries are checked against too.
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/gcloud_artifact_registry/artifact_registry.h"
#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"
#include "test/gcp/cc/artifact_registry_fake.h"

namespace kestrova::embedded::gcloud_artifact_registry {

namespace json = ::kestrova::lib::json;
namespace {

using json::Value;

// Parent of the operation names that the deletions below return, as well as of the repository in
// kRepo.
constexpr char kLoc[] = "projects/proj-a/locations/us-central1";
constexpr char kRepo[] = "projects/proj-a/locations/us-central1/repositories/docker-repo";

// One fake, run by a node process, serves the whole suite; each test sets its state back to "{}"
// and starts a provider of its own.
class ArtifactRegistryPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new test::gcp::ArtifactRegistryFake(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(fake_->Ready()) << "node test/gcp/artifact_registry_server.mjs did not start";
    ASSERT_TRUE(fake_->State("{}"));
    // The environment is in place before New and Start run, so the provider starts under it. p_ is
    // declared after env_ and is therefore destroyed first.
    env_ = std::make_unique<test::gcp::ArtifactRegistryFakeEnvironment>(*fake_);
    p_ = New(nullptr);
    ASSERT_OK(p_->Start(base::Context::Background()));
  }

  // Gives the reply parsed as JSON or, for an expected error, the bare text as a JSON string, so
  // that a test can compare it with a plain literal. Text that is not JSON becomes a discarded
  // value here, not an exception.
  Value Call(const std::string& tool, Value args, bool want_error = false) {
    auto r = p_->CallTool(base::Context::Background(), {.name = tool, .arguments = args});
    EXPECT_TRUE(r.has_value());
    // A null Value stands for a missing or empty reply, so at(0) below is not reached without
    // content.
    if (!r || r->content.empty()) return nullptr;
    last_ = r->content.at(0).text;
    EXPECT_EQ(r->is_error, want_error) << last_.substr(0, 300);
    return want_error ? Value(last_) : Value::parse(last_, nullptr, false);
  }
  // No request of ours failed the fake's checks against the protos.
  void ExpectNoProblems() {
    for (const Value& r : fake_->Requests()) EXPECT_EQ(r["problem"], "") << r.dump();
  }

  static inline test::gcp::ArtifactRegistryFake* fake_ = nullptr;
  std::unique_ptr<test::gcp::ArtifactRegistryFakeEnvironment> env_;
  std::shared_ptr<EmbeddedProvider> p_;
  std::string last_;
};

TEST_F(ArtifactRegistryPeerTest, RepositoriesCapTokenAndRecords) {
  // 520 repositories at 150 a page reach the cap as 150 + 150 + 150 + 50. The fourth page must ask
  // for just 50, or the token would lie beyond items that were never returned.
  ASSERT_TRUE(fake_->State(R"({"repos": 520, "serve": 150})"));
  Value first = Call("list_repositories", {{"project_id", "proj-a"}, {"location", "us-central1"}});
  EXPECT_EQ(first["count"], 500);
  EXPECT_EQ(first["next_page_token"], "500");
  Value rest = Call("list_repositories", {{"project_id", "proj-a"},
                                          {"location", "us-central1"},
                                          {"page_token", first["next_page_token"]}});
  EXPECT_EQ(rest["count"], 20);
  EXPECT_EQ(rest["next_page_token"], "");
  std::set<std::string> names;
  for (const Value& r : first["repositories"]) names.insert(r["name"]);
  for (const Value& r : rest["repositories"]) names.insert(r["name"]);
  // 500 and 20 names add up to 520 distinct ones only if the second call neither repeats nor skips
  // an item.
  EXPECT_EQ(names.size(), 520u);
  // A list item is plain: enums by number, times as seconds and nanos.
  Value item = first["repositories"][1];
  EXPECT_EQ(item["format"], 1);
  // 1767323045 is 2026-01-02T03:04:05Z and 500000000 nanos the half second: the instant that
  // get_repository gives as text further down.
  EXPECT_EQ(item["create_time"], Value({{"seconds", 1767323045}, {"nanos", 500000000}}));
  // This lookup yields null both for a key that is absent and for one written as null.
  EXPECT_EQ(item["FormatConfig"], nullptr);
  EXPECT_EQ(item["ModeConfig"], nullptr);

  Value repo = Call("get_repository", {{"name", kRepo}});
  // A single get names its enums and writes times as text, unlike the numbers of the list item
  // above.
  EXPECT_EQ(repo["format"], "DOCKER");
  EXPECT_EQ(repo["mode"], "STANDARD_REPOSITORY");
  EXPECT_EQ(repo["create_time"], "2026-01-02T03:04:05.500Z");
  EXPECT_EQ(Call("get_repository", {{"name", std::string(kLoc) + "/repositories/none"}}, true),
            "failed to get repository: HTTP 404 NOT_FOUND: Requested entity was not found.");
  // Deletion returns the name of a long-running operation, not its outcome. The id after "op-" is
  // left open, so only the prefix is compared.
  Value op = Call("delete_repository", {{"name", kRepo}});
  EXPECT_THAT(op["operation"].get<std::string>(),
              ::testing::StartsWith(std::string(kLoc) + "/operations/op-"));
  ExpectNoProblems();
}

TEST_F(ArtifactRegistryPeerTest, ImagesPackagesAndVersions) {
  ASSERT_TRUE(fake_->State(R"({"images": 800, "serve": 300, "versions": 3})"));
  // 700 is above the cap, so 300 + 200 images are read and the token is 500. The later call finds
  // the other 300 of the 800.
  Value images = Call("list_docker_images", {{"parent", kRepo}, {"page_size", 700}});
  EXPECT_EQ(images["count"], 500);
  EXPECT_EQ(images["next_page_token"], "500");
  EXPECT_EQ(images["images"][0]["tags"], Value({"latest", "v1"}));
  EXPECT_EQ(images["images"][0]["image_size_bytes"], 5000);
  Value later =
      Call("list_docker_images", {{"parent", kRepo}, {"page_size", 700}, {"page_token", "500"}});
  EXPECT_EQ(later["count"], 300);
  EXPECT_EQ(Call("list_packages", {{"parent", kRepo}})["count"], 2);
  EXPECT_EQ(Call("get_package", {{"name", std::string(kRepo) + "/packages/web"}})["display_name"],
            "web");
  EXPECT_EQ(Call("list_versions", {{"parent", std::string(kRepo) + "/packages/web"}})["count"], 3);
  EXPECT_THAT(Call("delete_version",
                   {{"name", std::string(kRepo) + "/packages/web/versions/sha256:1"}})["operation"]
                  .get<std::string>(),
              ::testing::StartsWith(std::string(kLoc) + "/operations/op-"));
  ExpectNoProblems();
}

TEST_F(ArtifactRegistryPeerTest, VulnerabilityOccurrences) {
  ASSERT_TRUE(fake_->State(R"({"occurrences": 5})"));
  Value page = Call("list_vulnerability_occurrences", {{"project_id", "proj-a"}, {"page_size", 2}});
  EXPECT_EQ(page["count"], 2);
  EXPECT_EQ(page["next_page_token"], "2");
  EXPECT_EQ(fake_->Requests().size(), 1u);  // one page per call
  Value occ = page["occurrences"][1];
  EXPECT_EQ(occ["effective_severity"], "CRITICAL");
  EXPECT_EQ(occ["cvss_score"], 7.5);
  EXPECT_EQ(occ["create_time"], "2026-03-04T05:06:07.123456Z");
  // The version becomes one string: epoch 1, a colon, 3.0.11, a dash and the revision. The fixed
  // version below has no epoch, hence no prefix.
  EXPECT_EQ(occ["packages"][0]["affected_version"], "1:3.0.11-1~deb12u2");
  EXPECT_EQ(occ["packages"][0]["fixed_version"], "3.0.13-1~deb12u1");
  EXPECT_EQ(page["occurrences"][0]["packages"][0]["fixed_version"], "");  // a MAXIMUM bound

  const std::string image =
      "https://us-central1-docker.pkg.dev/proj-a/docker-repo/web@sha256:" + std::string(64, '1');
  Value one =
      Call("list_vulnerability_occurrences", {{"project_id", "proj-a"}, {"resource_url", image}});
  // Fatal on purpose, as both records are indexed afterwards: the URL must pick two of the five
  // occurrences.
  ASSERT_EQ(one["count"], 2);
  EXPECT_EQ(one["occurrences"][0]["resource_uri"], image);
  EXPECT_EQ(one["next_page_token"], "");

  Value got = Call("get_vulnerability_occurrence", {{"name", "projects/proj-a/occurrences/occ-3"}});
  // List and get must flatten the same occurrence to the same record.
  EXPECT_EQ(got, one["occurrences"][1]);
  EXPECT_EQ(
      Call("get_vulnerability_occurrence", {{"name", "projects/proj-a/occurrences/occ-9"}}, true),
      "failed to get vulnerability occurrence: HTTP 404 NOT_FOUND: occurrence not found");

  // One record of another kind fails the whole list; it is not skipped.
  ASSERT_TRUE(fake_->State(R"({"occurrences": 3, "otherKindAt": 1})"));
  EXPECT_EQ(Call("list_vulnerability_occurrences", {{"project_id", "proj-a"}}, true),
            "failed to list vulnerability occurrences: occurrence "
            "projects/proj-a/occurrences/occ-1 has kind "
            "\"PACKAGE\", not VULNERABILITY");
  ExpectNoProblems();
}

}  // namespace
}  // namespace kestrova::embedded::gcloud_artifact_registry
