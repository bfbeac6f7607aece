// The audit summary of a `local-mcp exec` run: the setup command and option
// names stay, every value is counted and left out.
#include "cli/localmcp/exec.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/cache/config.h"
#include "lib/base/base64.h"
#include "lib/testing/status_matchers.h"

namespace kestrova::cli::localmcp {
namespace {

// A value counts whether it is joined with "=", stuck to a short option, a separate word or a lone
// "-". So "-pS3cret" keeps two characters, and "--x=1" keeps its name even after "--". The first
// argument is the setup command and stays whole, even with an "=" in it.
TEST(ExecAuditTest, ValuesNeverReachTheToolName) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"init"}, "init"},
      {{"init", "--token=abc", "--profile", "work", "-"},
       "init --token --profile (3 values omitted)"},
      {{"init", "-pS3cret"}, "init -p (1 value omitted)"},
      {{"init", "-p=S3cret"}, "init -p (1 value omitted)"},
      {{"init", "-p", "S3cret"}, "init -p (1 value omitted)"},
      {{"init", "--", "--x=1", "pos"}, "init -- --x (2 values omitted)"},
      {{"init", "--read-only", "--no-interaction"}, "init --read-only --no-interaction"},
      {{"session=secret"}, "session=secret"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(execAuditArgs(c.args), c.want);
  }
  EXPECT_EQ(execAuditToolName("1.2.0", {"init", "--token=abc", "--profile", "work", "-"}),
            "local-mcp exec 1.2.0: init --token --profile (3 values omitted)");
}

// The runner's own checks, before anything is verified or started.
TEST(ExecRunnerTest, ASyncedInventoryOfAnotherSignInIsRefused) {
  // The middle part holds the claims, in the unpadded URL-safe base64 of a JWT; the scope is
  // derived from this token so that the cases can match it exactly or miss it by one letter.
  const std::string token =
      "e30." +
      lib::base::Base64Encode(
          nlohmann::json{
              {"iss", "i"}, {"sub", "alice"}, {"azp", "cli"}, {"internal_organization_id", "o"}}
              .dump(),
          lib::base::kBase64RawURL) +
      ".sig";
  ASSERT_OK_AND_ASSIGN(std::string scope, cache::ScopeFromToken(token));
  std::ostringstream err;
  LocalMcpExecRunner r{.Token = token, .Stderr = &err};
  r.Bundle.Servers.push_back(
      {.Runtime = {.Kind = "managed_local_mcp"}, .ID = "i1", .Slug = "notes"});
  r.Bundle.Servers.push_back({.Runtime = {.Kind = "remote"}, .ID = "i2", .Slug = "docs"});
  // Set by the callback below, so that a refusal which still sent a report would show.
  bool audited = false;
  r.Audit = [&](const lib::base::Context&, const policy::ToolCallReport&) {
    audited = true;
    return lib::base::Status();
  };
  // "notes" exists and is a managed server, so with a wrong or empty scope only the sign-in check
  // can refuse it. "Notes" shows that slugs are compared with their case.
  struct Case {
    std::string bundle_scope, slug, want;
  } cases[] = {
      {scope + "x", "notes",
       "your synced config is for a different sign-in — run 'kestrova sync' first"},
      {"", "notes", "your synced config is for a different sign-in — run 'kestrova sync' first"},
      {scope, "docs", "\"docs\" is not a tenant-published local MCP server"},
      {scope, "Notes",
       "no synced installation with slug \"Notes\" — run 'kestrova sync' after it's installed "
       "and connected"},
  };
  for (const Case& c : cases) {
    r.Bundle.PrincipalScope = c.bundle_scope;
    auto st = r.Run(lib::base::Context::Background(), c.slug, {"init"});
    ASSERT_FALSE(st.has_value()) << c.want;
    EXPECT_EQ(st.error().Message(), c.want);
  }
  // Looked at after all the cases: a refusal is returned as an error, with no audit report and
  // nothing written to Stderr.
  EXPECT_FALSE(audited);
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace kestrova::cli::localmcp
