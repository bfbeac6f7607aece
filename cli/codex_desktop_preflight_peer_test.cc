// The preflight against the real Codex CLI's app-server. The CLI reads
// /etc/codex/requirements.toml, so it runs through a wrapper that gives it a
// private mount namespace with /etc under an overlay and our folder bound on
// /etc/codex. Needs root.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/codex_desktop_policy.h"
#include "cli/codex_desktop_preflight.h"
#include "lib/base/context.h"
#include "lib/base/seam.h"
#include "lib/proc/run.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::cli {
namespace {

namespace fs = std::filesystem;
using lib::base::Result;
using lib::base::ScopedOverride;
using lib::base::Status;
using lib::testing::TempDir;
using lib::testing::WriteFile;

// Checks the preflight's policy validation end to end: a test puts a requirements document into a
// scratch folder, and a shell wrapper shows that folder to the Codex CLI as /etc/codex. SetUp
// builds the wrapper and tries it once, Install writes the document through an overridden
// location, and Preflight gives the validator the wrapper in place of the CLI. Both sides meet in
// scratch_/codex, so Install has to come before the Preflight that is to see its document.
constexpr char kSelf[] = "/opt/kestrova/bin/kestrova";
// The same executable and arguments stand in kConfig under [mcp_servers.kestrova]. Change them
// together: the policy is rendered from these two, while the CLI reads kConfig.
const std::vector<std::string> kServe = {"--product", "kestrova", "--env", "prod", "serve"};

// The launch's config.toml as far as the requirements look at it.
constexpr char kConfig[] = R"(model_provider = "kestrova_codex"
default_permissions = "kestrova-active"

[model_providers.kestrova_codex]
name = "OpenAI"
wire_api = "responses"
requires_openai_auth = true

[permissions.kestrova-active]
description = "Kestrova"
extends = ":workspace"

[mcp_servers.kestrova]
command = "/opt/kestrova/bin/kestrova"
args = ["--product", "kestrova", "--env", "prod", "serve"]
)";

class PreflightPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string codex =
        std::string(KESTROVA_SOURCE_DIR) + "/test/peers/node_modules/codex-0169/bin/codex.js";
    if (!fs::exists(codex)) GTEST_SKIP() << "no Codex CLI at " << codex;
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    for (const char* d : {"up", "work", "codex"}) fs::create_directories(scratch_.Path() / d);
    // Codex keeps helper binaries in its home and refuses to do so under
    // the temporary folder.
    std::string home = std::string(KESTROVA_BINARY_DIR) + "/codex-preflight-XXXXXX";
    // mkdtemp replaces the X's in place, so home holds the real name only after the call. home_
    // stays empty when SetUp skips earlier, which TearDown relies on.
    ASSERT_NE(::mkdtemp(home.data()), nullptr);
    home_ = home;
    fs::create_directories(home_ / "codex-home");
    WriteFile(home_ / "codex-home/config.toml", kConfig);
    fs::create_directories(home_ / "workspace");
    wrapper_ = scratch_.Path() / "codex-cli";
    // The inner shell takes the scratch path as $0 and the rest as "$@", so `codex-cli --version`
    // ends as `codex.js --version`. The overlay goes on first: mkdir then lands in scratch_/up and
    // not in the host's /etc.
    WriteFile(wrapper_,
              "#!/bin/sh\nexec /usr/bin/unshare --mount --propagation private /bin/sh -c '\n"
              "set -e\n"
              "mount -t overlay overlay -o \"lowerdir=/etc,upperdir=$0/up,workdir=$0/work\" /etc\n"
              "mkdir -p /etc/codex\n"
              "mount --bind \"$0/codex\" /etc/codex\n"
              "exec \"$@\"' " +
                  scratch_.Path().string() + " " + codex + " \"$@\"\n");
    fs::permissions(wrapper_, fs::perms::owner_all);
    // The probe runs the whole mount sequence. With set -e a refused mount ends the script with a
    // failure, and the tests are then skipped instead of failing.
    lib::proc::Command probe{.path = wrapper_.string(),
                             .args = {wrapper_.string(), "--version"},
                             .env = lib::proc::Environ()};
    auto [ctx, cancel] =
        lib::base::WithTimeout(lib::base::Context::Background(), std::chrono::seconds(60));
    auto r = lib::proc::Run(ctx, probe);
    if (!r || !r->ExitStatus().has_value()) {
      GTEST_SKIP() << "no private mount namespace here: "
                   << (r ? r->err.data : r.error().Message());
    }
  }
  void TearDown() override {
    std::error_code ec;
    if (!home_.empty()) fs::remove_all(home_, ec);
  }
  // The override ends with this scope, so it redirects the installer alone. The CLI finds the same
  // file through the bind mount.
  void Install(const std::string& doc) {
    ScopedOverride<std::function<Result<std::string>()>> location{
        CodexRequirementsLocationSeam(), [this]() -> Result<std::string> {
          return (scratch_.Path() / "codex/requirements.toml").string();
        }};
    ASSERT_OK(InstallCodexDesktopPolicy(doc, /*force=*/true));
  }
  Status Preflight() {
    return ValidateEffectiveCodexDesktopPolicy(lib::base::Context::Background(), wrapper_.string(),
                                               "1", /*pins=*/true, (home_ / "codex-home").string(),
                                               (home_ / "workspace").string());
  }

  TempDir scratch_;
  fs::path home_;
  fs::path wrapper_;
};

TEST_F(PreflightPeerTest, TheRenderedRequirementsPass) {
  Install(CodexDesktopRequirementsWith(kSelf, kServe, /*include_identity=*/true));
  EXPECT_OK(Preflight());
}

TEST_F(PreflightPeerTest, AStaleOrMissingPolicyFails) {
  std::string stale = CodexDesktopRequirementsWith(kSelf, kServe, /*include_identity=*/true);
  const std::string allowed = R"(allowed_approval_policies = ["never", "on-request"])";
  const size_t at = stale.find(allowed);
  // Without a match there would be nothing to make stale, and replace would throw at npos. A
  // changed rendering fails here instead, with the document printed.
  ASSERT_NE(at, std::string::npos) << stale;
  stale.replace(at, allowed.size(), R"(allowed_approval_policies = ["never"])");
  Install(stale);
  Status st = Preflight();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "effective Codex requirements do not allow exactly the never and on-request approval "
            "policies (a stale device policy allows only never; reinstall it with `kestrova "
            "codex-desktop-policy install --force`)");

  // The file goes but the codex folder stays, because the wrapper still has to bind it.
  fs::remove(scratch_.Path() / "codex/requirements.toml");
  st = Preflight();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "effective Codex requirements do not disable appshots, remote control, and unmanaged "
            "hooks");
}

}  // namespace
}  // namespace kestrova::cli
