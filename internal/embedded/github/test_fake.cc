/*
 * Runs one fake GitHub server for the test program and gives the provider's tests their shared
 * fixtures and checks. The first call to Fake() starts the server, later calls return the same
 * one, and a global test environment stops it after the last test. Each fixture's SetUp resets it,
 * so a test reads only its own requests. Providers are built from options that point at the fake,
 * tools are called through Call, and the request log is then compared with what the test expects.
 */
#include "internal/embedded/github/test_fake.h"

#include <cstdio>
#include <cstdlib>

#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"

namespace kestrova::embedded::github {

namespace json = ::kestrova::lib::json;

namespace {

lib::testing::TempDir* dir = nullptr;
test::github::FakeGitHub* fake = nullptr;

// Stops the fake when the test program ends, so no server outlives it.
class StopFake final : public ::testing::Environment {
 public:
  // The fake was started in a directory under dir, so it is deleted first. Both pointers may still
  // be null if no test used the fake, and deleting null does nothing.
  void TearDown() override {
    delete fake;
    fake = nullptr;
    delete dir;
    dir = nullptr;
  }
};
// Registered during static initialisation, before the tests run. GoogleTest owns the object, so it
// must not be deleted here.
[[maybe_unused]] ::testing::Environment* const kStopFake =
    ::testing::AddGlobalTestEnvironment(new StopFake);

}  // namespace

// Must return a reference, so a failed start has nothing to give back and ends the program. There
// is no lock around the first use.
test::github::FakeGitHub& Fake() {
  if (fake == nullptr) {
    dir = new lib::testing::TempDir();
    auto f = test::github::FakeGitHub::Start(dir->Path() / "github");
    if (!f) {
      std::fprintf(stderr, "fake GitHub: %s\n", f.error().Message().c_str());
      std::abort();
    }
    fake = f->release();
  }
  return *fake;
}

void FakeGitHubTest::SetUp() { ASSERT_OK(Fake().Reset()); }

void TokenProviderTest::SetUp() {
  FakeGitHubTest::SetUp();
  p_ = TokenProvider();
}

// An entry without "problems" is passed over, so an empty log passes too.
void TokenProviderTest::ExpectSchemaClean() {
  for (const auto& r : Requests()) {
    if (r.contains("problems")) {
      EXPECT_EQ(r["problems"], json::Value::array()) << r.dump();
    }
  }
}

void ExpectPreviews(const GitHubProvider& p, const std::vector<ToolCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(p.PreviewTool(base::Context::Background(), c.tool, c.args), c.want) << c.tool;
  }
}

size_t ToolIndex(const std::vector<ToolDef>& tools, std::string_view name) {
  size_t at = 0;
  while (at < tools.size() && tools[at].Name != name) ++at;
  return at;
}

// Members of extra win over the defaults: {"owner": "x"} gives owner "x" and repo "r".
Json RepoWith(Json extra) {
  Json a = {{"owner", "o"}, {"repo", "r"}};
  for (auto& [k, v] : extra.items()) a[k] = v;
  return a;
}

// Both lookups come up empty, so no environment variable or installed gh on the machine can supply
// a value through them.
Options FakeGitHubTest::FakeOptions() const {
  return Options{.lookup_env = [](std::string_view) { return std::optional<std::string>(); },
                 .look_path = [](std::string_view) -> base::Result<std::string> {
                   return base::Fail("exec: \"gh\": executable file not found in $PATH");
                 },
                 .public_api_base = Fake().PublicBase(),
                 .public_archive_host = Fake().ArchiveHost(),
                 .ca_file = Fake().CAFile()};
}

json::Value FakeGitHubTest::Requests() const {
  auto r = Fake().Requests();
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : json::Value::array();
}

std::shared_ptr<GitHubProvider> FakeGitHubTest::TokenProvider(std::string token) {
  auto p = NewWithOptions(nullptr, Credentials{{"token", token}}, FakeOptions());
  EXPECT_OK(p->Start(base::Context::Background()));
  return p;
}

// A call that returns no result is a test failure, unlike a tool's error result, which comes back
// in is_error for the caller to judge. Only the first content item's text is kept.
FakeGitHubTest::Outcome FakeGitHubTest::Call(GitHubProvider& p, const std::string& tool,
                                             const Json& args) {
  auto r = p.CallTool(base::Context::Background(), {.name = tool, .arguments = args});
  if (!r) {
    ADD_FAILURE() << "call error: " << r.error().Message();
    return {};
  }
  Outcome o{.is_error = r->is_error};
  if (!r->content.empty()) o.text = r->content.front().text;
  return o;
}

void FakeGitHubTest::ExpectErrors(GitHubProvider& p, const std::vector<ToolCase>& cases) {
  for (const auto& c : cases) {
    auto r = Call(p, c.tool, c.args);
    EXPECT_TRUE(r.is_error) << c.tool << " " << c.args.dump();
    EXPECT_EQ(r.text, c.want) << c.tool << " " << c.args.dump();
  }
}

std::shared_ptr<GitHubProvider> FakeGitHubTest::EnterpriseProvider() {
  auto p = NewWithOptions(
      nullptr, Credentials{{"token", "t"}, {"base_url", Fake().EnterpriseURL()}}, FakeOptions());
  EXPECT_OK(p->Start(base::Context::Background()));
  return p;
}

// The size is asserted first, which keeps log[i] in range. Unlike ExpectSchemaClean, an entry with
// no "problems" member fails here, because null is not equal to an empty array.
void FakeGitHubTest::ExpectEnterpriseRequests(const std::vector<std::string>& raw_urls) {
  auto log = Requests();
  ASSERT_EQ(log.size(), raw_urls.size()) << log.dump();
  for (size_t i = 0; i < raw_urls.size(); ++i) {
    EXPECT_EQ(log[i]["raw_url"], raw_urls[i]);
    EXPECT_EQ(log[i]["headers"]["authorization"], "Bearer t");
    EXPECT_EQ(log[i]["problems"], json::Value::array()) << log[i].dump();
  }
}

}  // namespace kestrova::embedded::github
