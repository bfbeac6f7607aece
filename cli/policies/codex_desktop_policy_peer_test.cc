// Codex itself reading the requirements file we install: the CLI reads
// /etc/codex/requirements.toml, so each run gets a private mount namespace
// with /etc under an overlay and our folder bound on /etc/codex. Needs root.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/policies/codex_desktop_policy.h"
#include "lib/base/context.h"
#include "lib/base/seam.h"
#include "lib/proc/run.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::cli::policies {
namespace {

namespace fs = std::filesystem;
using codexdesktop::CodexDesktopRequirementsWith;
using codexdesktop::CodexRequirementsLocationSeam;
using codexdesktop::InstallCodexDesktopPolicy;
using codexdesktop::kCodexRequirementsDisabledFeatures;
using lib::base::Result;
using lib::base::ScopedOverride;
using lib::testing::TempDir;
using lib::testing::WriteFile;
using ::testing::HasSubstr;

// This path must stay equal to the command written by UserConfig, and kServe to the arguments of
// the matching case, or the gateway would no longer be identified.
constexpr char kSelf[] = "/opt/kestrova/bin/kestrova";
const std::vector<std::string> kServe = {"--product", "kestrova", "--env", "prod", "serve"};

// $1 is the scratch folder. The overlay sends writes under /etc to $1/up, so the mkdir leaves the
// host's /etc untouched. After the shift, "$@" is the Codex path and its arguments. With set -e a
// failed mount ends the script before Codex can run against the real /etc.
constexpr char kMountScript[] = R"(set -e
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/up,workdir=$1/work" /etc
mkdir -p /etc/codex
mount --bind "$1/codex" /etc/codex
shift
exec "$@"
)";

// A user configuration that turns hooks and plugins on and names the
// gateway with `kestrova_args`, plus one other server.
std::string UserConfig(const std::string& kestrova_args) {
  // The argument text is spliced in unquoted, so callers must pass a complete TOML array such as
  // ["--env", "dev"].
  return "model_provider = \"kestrova_codex\"\n"
         "default_permissions = \"kestrova-active\"\n\n"
         "[model_providers.kestrova_codex]\nname = \"OpenAI\"\nwire_api = \"responses\"\n"
         "requires_openai_auth = true\n\n"
         "[features]\nhooks = true\nplugins = true\n\n"
         "[permissions.kestrova-active]\ndescription = \"test\"\nextends = \":workspace\"\n\n"
         "[mcp_servers.kestrova]\ncommand = \"/opt/kestrova/bin/kestrova\"\nargs = " +
         kestrova_args + "\n\n[mcp_servers.other]\ncommand = \"/bin/true\"\n";
}

// Install writes the system file into the scratch folder, Configure writes the user file into the
// private home, and Codex runs the CLI where it sees both. Every run mounts afresh, so changes
// made between runs take effect on the next one.
class CodexRequirementsPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    codex_ = std::string(KESTROVA_SOURCE_DIR) + "/test/peers/node_modules/.bin/codex";
    if (!fs::exists(codex_)) GTEST_SKIP() << "no Codex CLI at " << codex_;
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    // The overlay needs its upper and work folders on one filesystem, which sharing the scratch
    // folder provides.
    for (const char* d : {"up", "work", "codex"}) fs::create_directories(scratch_.Path() / d);
    // Codex keeps helper binaries in its home and refuses to do so under
    // the temporary folder.
    std::string home = std::string(KESTROVA_BINARY_DIR) + "/codex-peer-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so home_ is set only afterwards. If it fails, home_
    // stays empty and TearDown deletes nothing.
    ASSERT_NE(::mkdtemp(home.data()), nullptr);
    home_ = home;
    fs::create_directories(home_ / ".codex");
    // This goes through the same mounts as the real tests, so a host that forbids them skips here
    // instead of failing later.
    auto probe = Codex({"--version"});
    if (!probe) GTEST_SKIP() << "no private mount namespace here: " << probe.error().Message();
  }
  void TearDown() override {
    std::error_code ec;
    // TearDown also runs after a skip, when home_ may still be empty. The error_code overload
    // keeps a failed cleanup from throwing.
    if (!home_.empty()) fs::remove_all(home_, ec);
  }
  fs::path Requirements() const { return scratch_.Path() / "codex/requirements.toml"; }
  void Install(bool identity) {
    // The override lasts only for this call. The file lands in the scratch folder, and the bind
    // mount shows it to Codex as /etc/codex/requirements.toml.
    ScopedOverride<std::function<Result<std::string>()>> location{
        CodexRequirementsLocationSeam(),
        [this]() -> Result<std::string> { return Requirements().string(); }};
    ASSERT_OK(InstallCodexDesktopPolicy(CodexDesktopRequirementsWith(kSelf, kServe, identity),
                                        /*force=*/true));
  }
  void Configure(const std::string& kestrova_args) {
    WriteFile(home_ / ".codex/config.toml", UserConfig(kestrova_args));
  }
  // Codex's standard output; a failing run is an error with its output.
  Result<std::string> Codex(const std::vector<std::string>& args) {
    // After -c and the script, "sh" becomes $0, which makes the scratch path $1. Private
    // propagation keeps the mounts from reaching the host's namespace.
    lib::proc::Command cmd{
        .path = "/usr/bin/unshare",
        .args = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                 kMountScript, "sh", scratch_.Path().string(), codex_},
        .env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home_.string(),
                "CODEX_HOME=" + (home_ / ".codex").string()}};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    auto [ctx, cancel] =
        lib::base::WithTimeout(lib::base::Context::Background(), std::chrono::seconds(60));
    ASSIGN_OR_RETURN(lib::proc::RunResult r, lib::proc::Run(ctx, cmd));
    // A process that ran but ended badly is also turned into an error. Both streams are included
    // because mount failures are reported on standard error.
    if (!r.ExitStatus().has_value())
      return lib::base::Fail(r.ExitStatus().error().Message() + ": " + r.out.data + r.err.data);
    return r.out.data;
  }
  // First column -> last column of each line of a table.
  static std::map<std::string, std::string> LastColumn(const std::string& table) {
    // A line "hooks stable true" gives out["hooks"] = "true", however many words lie between. A
    // one-word line maps to an empty string, and blank lines are dropped.
    std::map<std::string, std::string> out;
    std::istringstream in(table);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string first, word, last;
      words >> first;
      while (words >> word) last = word;
      if (!first.empty()) out[first] = last;
    }
    return out;
  }
  // Server name -> its whole line of `codex mcp list`.
  static std::map<std::string, std::string> ServerLines(const std::string& table) {
    // The key is the text before the first space, so a heading line gets an entry too, and a line
    // without spaces is ignored.
    std::map<std::string, std::string> out;
    std::istringstream in(table);
    for (std::string line; std::getline(in, line);)
      if (size_t sp = line.find(' '); sp != std::string::npos) out[line.substr(0, sp)] = line;
    return out;
  }

  TempDir scratch_;
  fs::path home_;
  std::string codex_;
};

TEST_F(CodexRequirementsPeerTest, FeaturesStayOffWhateverTheUserTurnsOn) {
  Configure(R"(["--product", "kestrova", "--env", "prod", "serve"])");
  // This baseline must run before Install, while the bound folder is still empty. Otherwise a
  // feature that was never on would look as if the policy had disabled it.
  ASSERT_OK_AND_ASSIGN(std::string before, Codex({"features", "list"}));
  EXPECT_EQ(LastColumn(before)["hooks"], "true");  // the user configuration holds alone
  EXPECT_EQ(LastColumn(before)["plugins"], "true");
  Install(/*identity=*/true);
  ASSERT_OK_AND_ASSIGN(std::string after, Codex({"features", "list"}));
  const std::map<std::string, std::string> features = LastColumn(after);
  for (std::string_view name : kCodexRequirementsDisabledFeatures) {
    auto it = features.find(std::string(name));
    // A missing name is fatal, so a feature this Codex does not list cannot pass as switched off.
    ASSERT_NE(it, features.end()) << name << " not listed by this Codex";
    EXPECT_EQ(it->second, "false") << name;
  }
}

TEST_F(CodexRequirementsPeerTest, OnlyTheIdentifiedGatewayIsEnabled) {
  // The message carries the path as seen inside the namespace, not the scratch path.
  const std::string refused = "disabled: requirements (/etc/codex/requirements.toml)";
  struct Case {
    std::string name;
    bool identity;
    std::string kestrova_args;
    bool kestrova_enabled;
    bool other_enabled;
  };
  // With identity the whole argument list has to match: "dev" in place of "prod", or one extra
  // "--x", disables the gateway. Without identity, even ["--env", "dev"] stays enabled, and so
  // does the other server.
  const std::vector<Case> cases = {
      {"identity, equal", true, R"(["--product", "kestrova", "--env", "prod", "serve"])", true,
       false},
      {"identity, other env", true, R"(["--product", "kestrova", "--env", "dev", "serve"])", false,
       false},
      {"identity, extra argument", true,
       R"(["--product", "kestrova", "--env", "prod", "serve", "--x"])", false, false},
      {"llm document", false, R"(["--env", "dev"])", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The scratch folder is shared by all cases, so each one relies on the forced install to
    // replace the previous document.
    Install(c.identity);
    Configure(c.kestrova_args);
    ASSERT_OK_AND_ASSIGN(std::string table, Codex({"mcp", "list"}));
    std::map<std::string, std::string> lines = ServerLines(table);
    // The lookups below use operator[], which would insert an empty line for a missing server.
    // Checking first gives a failure that shows the table instead.
    ASSERT_TRUE(lines.contains("kestrova") && lines.contains("other")) << table;
    for (const auto& [server, enabled] :
         {std::pair{"kestrova", c.kestrova_enabled}, std::pair{"other", c.other_enabled}}) {
      if (enabled) {
        // The surrounding spaces match the word as a separate cell. The second check rejects a
        // line that also carries a disabled status.
        EXPECT_THAT(lines[server], HasSubstr(" enabled ")) << server;
        EXPECT_THAT(lines[server], Not(HasSubstr("disabled"))) << server;
      } else {
        EXPECT_THAT(lines[server], HasSubstr(refused)) << server;
      }
    }
  }
}

}  // namespace
}  // namespace kestrova::cli::policies
