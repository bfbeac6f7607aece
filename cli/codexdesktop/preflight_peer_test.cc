// The preflight against the real Codex CLI's app-server. The CLI reads
// /etc/codex/requirements.toml, so it runs through a wrapper that gives it a
// private mount namespace with /etc under an overlay and our folder bound on
// /etc/codex. Needs root.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cli/codexdesktop/builds.h"
#include "cli/codexdesktop/requirements.h"
#include "cli/codexdesktop/preflight.h"
#include "lib/base/context.h"
#include "lib/base/seam.h"
#include "lib/proc/run.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::cli::codexdesktop {
namespace {

namespace fs = std::filesystem;
using lib::base::Result;
using lib::base::ScopedOverride;
using lib::base::Status;
using lib::testing::TempDir;
using lib::testing::WriteFile;

// CodexDesktopRequirementsWith gets this path and kServe; kConfig repeats both under
// mcp_servers.kestrova, so the three have to change together.
constexpr char kSelf[] = "/opt/kestrova/bin/kestrova";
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
  // The order decides what fails and what skips. A peer that is not installed fails the test even
  // without root, while a missing privilege or a kernel that refuses the namespace only skips it.
  void SetUp() override {
    for (const char* peer : {"codex-0169", "codex-0153"}) {
      const fs::path js =
          fs::path(KESTROVA_SOURCE_DIR) / "test/peers/node_modules" / peer / "bin/codex.js";
      ASSERT_TRUE(fs::exists(js)) << "no Codex CLI at " << js;
    }
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    // The wrapper script mounts these three: up and work are the overlay's upper and work folders,
    // which must lie on one filesystem, and codex is bound on /etc/codex. They have to exist
    // before the probe below runs.
    for (const char* d : {"up", "work", "codex"}) fs::create_directories(scratch_.Path() / d);
    // Codex keeps helper binaries in its home and refuses to do so under
    // the temporary folder.
    std::string home = std::string(KESTROVA_BINARY_DIR) + "/codex-preflight-XXXXXX";
    // mkdtemp replaces the X's in place, so `home` holds the real name only after this call. home_
    // is set only on success, and TearDown relies on that.
    ASSERT_NE(::mkdtemp(home.data()), nullptr);
    home_ = home;
    fs::create_directories(home_ / "codex-home");
    WriteFile(home_ / "codex-home/config.toml", kConfig);
    fs::create_directories(home_ / "workspace");
    // The probe goes through the whole mount sequence. The script runs under set -e, so the CLI is
    // reached only if each mount worked.
    lib::proc::Command probe{.path = Wrapper("codex-0169").string(),
                             .args = {Wrapper("codex-0169").string(), "--version"},
                             .env = lib::proc::Environ()};
    auto [ctx, cancel] =
        lib::base::WithTimeout(lib::base::Context::Background(), std::chrono::seconds(60));
    auto r = lib::proc::Run(ctx, probe);
    if (!r || !r->ExitStatus().has_value()) {
      GTEST_SKIP() << "no private mount namespace here: "
                   << (r ? r->err.data : r.error().Message());
    }
  }
  // GoogleTest calls this even when SetUp failed or skipped, so home_ may still be empty here. The
  // error_code overload keeps a failed removal from throwing.
  void TearDown() override {
    std::error_code ec;
    if (!home_.empty()) fs::remove_all(home_, ec);
  }
  // Writes the policy into the scratch folder that the wrapper binds on /etc/codex, not into the
  // machine's own /etc. The location is overridden only while the install runs.
  void Install(const std::string& doc) {
    ScopedOverride<std::function<Result<std::string>()>> location{
        CodexRequirementsLocationSeam(), [this]() -> Result<std::string> {
          return (scratch_.Path() / "codex/requirements.toml").string();
        }};
    ASSERT_OK(InstallCodexDesktopPolicy(doc, /*force=*/true));
  }
  // The bundled CLI's stand-in: the peer `peer` in the private namespace.
  fs::path Wrapper(const std::string& peer) {
    const fs::path wrapper = scratch_.Path() / (peer + "-cli");
    // One script per peer and test: SetUp's probe has already written the one for codex-0169.
    if (fs::exists(wrapper)) return wrapper;
    const fs::path js =
        fs::path(KESTROVA_SOURCE_DIR) / "test/peers/node_modules" / peer / "bin/codex.js";
    // In `sh -c script a b c`, a becomes $0 and the rest "$@". So `wrapper --version` runs the
    // inner script with $0 as the scratch folder and "$@" as `codex.js --version`. The overlay
    // must come before mkdir, so that /etc/codex is created in the upper layer and not in the real
    // /etc. Private propagation keeps the mounts out of the host's namespace. Each stage uses
    // exec, so the process the preflight started becomes codex.js itself, and a kill does not stop
    // at a waiting shell.
    WriteFile(wrapper,
              "#!/bin/sh\nexec /usr/bin/unshare --mount --propagation private /bin/sh -c '\n"
              "set -e\n"
              "mount -t overlay overlay -o \"lowerdir=/etc,upperdir=$0/up,workdir=$0/work\" /etc\n"
              "mkdir -p /etc/codex\n"
              "mount --bind \"$0/codex\" /etc/codex\n"
              "exec \"$@\"' " +
                  scratch_.Path().string() + " " + js.string() + " \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    return wrapper;
  }
  Status Preflight(const std::string& peer = "codex-0169", std::string_view rules = "1",
                   bool pins = true) {
    return ValidateEffectiveCodexDesktopPolicy(
        lib::base::Context::Background(), Wrapper(peer).string(), rules, pins,
        (home_ / "codex-home").string(), (home_ / "workspace").string());
  }

  TempDir scratch_;
  fs::path home_;
};

// Each build under the rules of the entry it resolves to: 0.169.1's pin the
// model provider; 0.153.4's do not, and its answer names none, so its own
// entry is what lets it pass.
TEST_F(PreflightPeerTest, TheRenderedRequirementsPassUnderEachBuildsEntry) {
  // One installed document serves both builds; only the arguments taken from each resolved entry
  // differ.
  Install(CodexDesktopRequirementsWith(kSelf, kServe, /*include_identity=*/true));
  struct Case {
    const char* peer;
    const char* version;
    bool pins;
  } cases[] = {
      {"codex-0169", "codex-cli 0.169.1", true},
      {"codex-0153", "codex-cli 0.153.4", false},
  };
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(ResolvedCodexDesktopCLI cli,
                         ResolveCodexDesktopCLIAt({Wrapper(c.peer).string()}, "ChatGPT.app"));
    EXPECT_EQ(cli.version, c.version);
    EXPECT_FALSE(cli.unreviewed) << c.peer;
    EXPECT_EQ(cli.entry.pins_model_provider, c.pins) << c.peer;
    Status st = Preflight(c.peer, cli.entry.version, cli.entry.pins_model_provider);
    // GoogleTest evaluates the streamed text only when the expectation fails, so st.error() is not
    // touched on a pass.
    EXPECT_TRUE(st.has_value()) << c.peer << ": " << st.error().Message();
  }
  // The same build and policy as the loop's second case, now with the pin demanded: the pass above
  // hangs on that flag.
  Status pinned = Preflight("codex-0153", "codex-cli 0.153.4", /*pins=*/true);
  ASSERT_FALSE(pinned.has_value()) << "0.153.4 reports no model provider";
  EXPECT_EQ(pinned.error().Message(),
            "effective Codex requirements do not pin the model provider to the Kestrova gateway");
}

TEST_F(PreflightPeerTest, AStaleOrMissingPolicyFails) {
  std::string stale = CodexDesktopRequirementsWith(kSelf, kServe, /*include_identity=*/true);
  const std::string allowed = R"(allowed_approval_policies = ["never", "on-request"])";
  const size_t at = stale.find(allowed);
  // If the rendered text ever changes, the test stops here and does not go on to a replace at
  // npos, which would throw.
  ASSERT_NE(at, std::string::npos) << stale;
  // Nothing but the approval policies changes, so the checks ahead of them still pass and the
  // message below is theirs.
  stale.replace(at, allowed.size(), R"(allowed_approval_policies = ["never"])");
  Install(stale);
  Status st = Preflight();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "effective Codex requirements do not allow exactly the never and on-request approval "
            "policies (a stale device policy allows only never; reinstall it with `kestrova "
            "codex-desktop-policy install --force`)");

  // With the file gone the CLI has no device policy to report, so the comparison already stops at
  // its first check and gives another message than the stale policy did.
  fs::remove(scratch_.Path() / "codex/requirements.toml");
  st = Preflight();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "effective Codex requirements do not disable appshots, remote control, and unmanaged "
            "hooks");
}

}  // namespace
}  // namespace kestrova::cli::codexdesktop
