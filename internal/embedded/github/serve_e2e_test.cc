// The built `kestrova serve` with the github-local provider installed for
// the organisation and signed in to the fake GitHub (an Enterprise host),
// driven by the MCP SDK's own client: the provider's tools as the gateway
// lists them, a read, and a destructive call held for approval with the
// provider's preview, then run once approved.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/base/context.h"
#include "lib/json/json.h"
#include "lib/proc/run.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"
#include "test/github/cc/fake_github.h"
#include "test/platform/cc/platform_suite.h"

namespace kestrova::embedded::github {

namespace json = ::kestrova::lib::json;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = json::Value;

const fs::path kBinary = fs::path(KESTROVA_BINARY_DIR) / "cmd" / "kestrova" / "kestrova";
const fs::path kPeers = fs::path(KESTROVA_SOURCE_DIR) / "test" / "peers";

// Opened in binary so the bytes come through unchanged. A file that cannot be opened gives an
// empty string rather than a failure here.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class GitHubServeE2E : public test::platform::PlatformSuite {
 protected:
  void SetUp() override {
    PlatformSuite::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so this check keeps the
    // steps below from using a platform that did not come up.
    if (HasFatalFailure()) return;
    auto gh = test::github::FakeGitHub::Start(tmp_.Path() / "github");
    ASSERT_TRUE(gh) << gh.error().Message();
    gh_ = std::move(*gh);
    env_ = Platform().Environment();
    // A home under the temporary directory keeps the commands away from the real home of whoever
    // runs the test. Login and serve both get this same value.
    env_["HOME"] = (tmp_.Path() / "home").string();
    env_["PATH"] = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    fs::create_directories(tmp_.Path() / "home");
    // Both fakes' roots, for the gateway and for the provider's client.
    const fs::path bundle = tmp_.Path() / "roots.pem";
    // Each variable below names a single file, so the two PEM files are joined into one bundle.
    lib::testing::WriteFile(bundle, slurp(Platform().CAFile()) + slurp(gh_->CAFile()));
    env_["SSL_CERT_FILE"] = bundle.string();
    env_["CURL_CA_BUNDLE"] = bundle.string();
  }

  // Takes the command by value, so adding env_ leaves the caller's copy alone. A command that
  // cannot be run, or a context error, is recorded as a test failure and yields a default
  // RunResult; callers still assert the exit code before they use the output.
  lib::proc::RunResult run(lib::proc::Command cmd) {
    for (auto& [k, v] : env_) cmd.env.push_back(k + "=" + v);
    auto [ctx, cancel] = lib::base::WithTimeout(lib::base::Context::Background(), 90s);
    auto r = lib::proc::Run(ctx, cmd);
    cancel();
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return r.has_value() ? *r : lib::proc::RunResult{};
  }

  // Members are destroyed in reverse order, so gh_ goes before tmp_ and the fake's directory
  // outlasts it.
  lib::testing::TempDir tmp_;
  std::unique_ptr<test::github::FakeGitHub> gh_;
  std::map<std::string, std::string> env_;
};

TEST_F(GitHubServeE2E, SdkClientListsReadsAndConfirmsADestructiveCall) {
  // The provider's registry record, its tools as the binary reports them.
  auto record =
      run({.path = "/usr/bin/python3",
           .args = {"python3",
                    (fs::path(KESTROVA_SOURCE_DIR) / "test/platform/embedded_server.py").string(),
                    kBinary.string(), "github-local"}});
  ASSERT_EQ(record.state.ExitCode(), 0) << record.err.data;
  // Starts from the servers already in the state and appends the new record, so the patch carries
  // the whole list.
  Json servers = State()["orgs"]["acme"]["servers"];
  servers.push_back(Json::parse(record.out.data));
  // Nested brace lists of string-and-value pairs become JSON objects. The policy entry is what
  // makes the first delete below come back as a preview, and base_url is why the logged paths
  // begin with /api/v3.
  Json patch = {
      {"orgs",
       {{"acme",
         {{"servers", servers},
          {"registry",
           {{"credentials_by_slug",
             {{"github-local",
               {{"additional_fields",
                 {{"token", "tok-e2e"}, {"base_url", gh_->EnterpriseURL()}}}}}}}}},
          {"policy", {{"decisions", {{"github-local/github_delete_gist", "NEEDS_APPROVAL"}}}}}}}}}};
  ASSERT_OK(PatchState(patch.dump()));
  // The first argument is the program's own name, argv[0], as in the other commands here.
  auto login = run({.path = kBinary.string(),
                    .args = {"kestrova", "auth", "login", "--client-id", "acme-m2m",
                             "--client-secret", "acme-m2m-secret"}});
  ASSERT_EQ(login.state.ExitCode(), 0) << login.err.data;

  // Under node -e, process.argv[1] is the first argument after the script, here the gateway
  // binary. The whole environment is handed on so that HOME and the certificate paths reach serve.
  // The delete runs in three steps: the first call returns a confirmation_id, confirm_action
  // trades it for a confirmation_token, and the second call repeats the same arguments with that
  // token. Only the final JSON goes to standard output, while the gateway's stderr is inherited,
  // so the output can be parsed whole.
  const std::string script = R"JS(
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
const transport = new StdioClientTransport({ command: process.argv[1], args: ['serve'],
                                             env: process.env, stderr: 'inherit' });
const client = new Client({ name: 'sdk-github-e2e', version: '1.0.0' });
await client.connect(transport);
const call = async (name, args) => {
  const r = await client.callTool({ name, arguments: args });
  return { isError: r.isError === true, text: r.content.map((c) => c.text ?? '').join('') };
};
const exec = (tool, args, extra = {}) => call('execute_tool', { slug: 'github-local', tool, args, ...extra });
const out = {};
out.list = await call('list_tools', { server: 'github-local' });
out.read = await exec('github_get_org', { org: 'octokit-fixture-org' });
out.preview = await exec('github_delete_gist', { gist_id: 'aa5a315d61ae9438b18d' });
const id = JSON.parse(out.preview.text).audit.confirmation_id;
const token = JSON.parse((await call('confirm_action',
  { slug: 'github-local', tool: 'github_delete_gist', confirmation_id: id })).text).confirmation_token;
out.confirmed = await exec('github_delete_gist', { gist_id: 'aa5a315d61ae9438b18d' },
                           { confirmed: true, confirmation_token: token });
console.log(JSON.stringify(out));
await client.close();
)JS";
  // Cleared just before the script, so the log checked at the end holds only what the script
  // caused.
  ASSERT_OK(gh_->Reset());
  lib::proc::Command node{
      .path = "/usr/bin/env",
      .args = {"env", "node", "--input-type=module", "-e", script, kBinary.string()}};
  // Code given with -e resolves its imports from the working directory, so node must start where
  // the MCP SDK can be found.
  node.dir = kPeers.string();
  auto r = run(node);
  ASSERT_EQ(r.state.ExitCode(), 0) << r.err.data;
  // With exceptions off, bad output parses to a discarded value, which is not an object; the next
  // assertion then fails and prints the output.
  Json got = Json::parse(r.out.data, nullptr, false);
  ASSERT_TRUE(got.is_object()) << r.out.data << r.err.data;

  // Every one of the provider's tools, in its order.
  std::ifstream golden(std::string(KESTROVA_TESTDATA_DIR) + "/list_tools.json");
  std::vector<std::string> want;
  for (const auto& t : Json::parse(golden)) want.push_back(t["name"]);
  // Pins the count as well, since an empty golden list would let the loop below pass without
  // checking anything.
  ASSERT_EQ(want.size(), 64u);
  ASSERT_FALSE(got["list"]["isError"]) << got["list"];
  const std::string listed = got["list"]["text"];
  // Each search starts where the last name was found, which is what checks the order: if the
  // golden list has A then B but the listing has B first, the search for B starts at A and finds
  // nothing. The quotes stop a name from matching inside a longer one.
  size_t at = 0;
  for (const auto& name : want) {
    size_t found = listed.find("\"" + name + "\"", at);
    ASSERT_NE(found, std::string::npos)
        << name << " missing or out of order in " << listed.substr(0, 400);
    at = found;
  }

  EXPECT_FALSE(got["read"]["isError"]) << got["read"];
  EXPECT_THAT(got["read"]["text"].get<std::string>(),
              ::testing::HasSubstr("\"login\": \"octokit-fixture-org\""));

  // Held for the user with the provider's own preview, and nothing sent yet.
  EXPECT_THAT(got["preview"]["text"].get<std::string>(),
              ::testing::HasSubstr(R"(Approval needed: Will delete gist \"aa5a315d61ae9438b18d\")"))
      << got["preview"];
  // This is the second delete, with the same gist_id plus the token, so its text is the provider's
  // result and no longer a preview.
  EXPECT_FALSE(got["confirmed"]["isError"]) << got["confirmed"];
  EXPECT_THAT(got["confirmed"]["text"].get<std::string>(),
              ::testing::HasSubstr("Gist aa5a315d61ae9438b18d deleted successfully"));

  ASSERT_OK_AND_ASSIGN(Json log, gh_->Requests());
  std::vector<std::string> seen;
  for (const auto& e : log) {
    seen.push_back(e["method"].get<std::string>() + " " + e["raw_url"].get<std::string>());
    // The token set under additional_fields in the patch must arrive as the bearer token on each
    // request.
    EXPECT_EQ(e["headers"]["authorization"], "Bearer tok-e2e") << e.dump();
  }
  // Exact equality shows that the held call sent nothing: had the preview reached the fake, DELETE
  // would appear twice and the list would have three entries. Listing the tools and confirming
  // must leave no request either.
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /api/v3/orgs/octokit-fixture-org",
                                            "DELETE /api/v3/gists/aa5a315d61ae9438b18d"}));
}

}  // namespace
}  // namespace kestrova::embedded::github
