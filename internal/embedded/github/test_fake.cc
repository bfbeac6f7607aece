#include "internal/embedded/github/test_fake.h"

#include <cstdio>
#include <cstdlib>

#include "lib/testing/status_matchers.h"

namespace kestrova::embedded::github {

namespace {

lib::testing::TempDir* dir = nullptr;
test::github::FakeGitHub* fake = nullptr;

// Stops the fake when the test program ends, so no server outlives it.
class StopFake final : public ::testing::Environment {
 public:
  void TearDown() override {
    delete fake;
    fake = nullptr;
    delete dir;
    dir = nullptr;
  }
};
[[maybe_unused]] ::testing::Environment* const kStopFake =
    ::testing::AddGlobalTestEnvironment(new StopFake);

}  // namespace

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

void TokenProviderTest::ExpectSchemaClean() {
  for (const auto& r : Requests()) {
    if (r.contains("problems")) {
      EXPECT_EQ(r["problems"], nlohmann::json::array()) << r.dump();
    }
  }
}

Json RepoWith(Json extra) {
  Json a = {{"owner", "o"}, {"repo", "r"}};
  for (auto& [k, v] : extra.items()) a[k] = v;
  return a;
}

Options FakeGitHubTest::FakeOptions() const {
  return Options{.lookup_env = [](std::string_view) { return std::optional<std::string>(); },
                 .look_path = [](std::string_view) -> base::Result<std::string> {
                   return base::Fail("exec: \"gh\": executable file not found in $PATH");
                 },
                 .public_api_base = Fake().PublicBase(),
                 .public_archive_host = Fake().ArchiveHost(),
                 .ca_file = Fake().CAFile()};
}

nlohmann::json FakeGitHubTest::Requests() const {
  auto r = Fake().Requests();
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : nlohmann::json::array();
}

std::shared_ptr<GitHubProvider> FakeGitHubTest::TokenProvider(std::string token) {
  auto p = NewWithOptions(nullptr, Credentials{{"token", token}}, FakeOptions());
  EXPECT_OK(p->Start(base::Context::Background()));
  return p;
}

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

}  // namespace kestrova::embedded::github
