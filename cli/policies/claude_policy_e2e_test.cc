// The Claude Code policy as an administrator installs it on Linux, against
// the real Claude Code from npm and the fake platform's scripted model: in a
// private mount namespace with an empty /usr/local and /etc/claude-code of
// its own, `scripts/install` lays out the system-wide install
// (PREFIX=/usr/local), root runs `claude-policy install`, and then only a
// Claude Code under `kestrova run claude` from /usr/local/bin/kestrova is
// answered. No test root is set: every path is the one the Linux build uses.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/testkit/e2e_fixture.h"
#include "lib/json/json.h"
#include "lib/testing/testing.h"

namespace kestrova::cli::policies {
namespace {

namespace fs = std::filesystem;
using testkit::kBinary;
using testkit::KestrovaE2E;
using testkit::ProgramRun;
using Value = ::kestrova::lib::json::Value;
using ::testing::HasSubstr;
using ::testing::Not;

const fs::path kPeerBin =
    fs::path(KESTROVA_SOURCE_DIR) / "test" / "peers" / "node_modules" / ".bin";
const fs::path kInstall = fs::path(KESTROVA_SOURCE_DIR) / "scripts" / "install";

// Run by unshare as root: $1 the test's folder, $2 the program to install,
// then the steps (each a shell command), whose outputs go to $1/out/N and
// exit statuses to $1/out/N.code.
constexpr char kNamespace[] = R"SH(set -e
t="$1"; program="$2"; shift 2
mount -t tmpfs -o mode=0755 tmpfs /usr/local
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$t/ov/u,workdir=$t/ov/w" /etc
rm -rf /etc/claude-code
mkdir -m 0755 /etc/claude-code
PREFIX=/usr/local "$KESTROVA_INSTALL" "$program" v1.2.3 >"$t/out/install" 2>&1
set +e
n=0
for step in "$@"; do
  n=$((n + 1))
  sh -c "$step" >"$t/out/$n" 2>&1 </dev/null
  echo $? >"$t/out/$n.code"
done
)SH";

class ClaudePolicyLinuxE2E : public KestrovaE2E {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    KestrovaE2E::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(fs::exists(kPeerBin / "claude"));
    fs::create_directories(ws_);
    for (const char* d : {"ov/u", "ov/w", "out"}) fs::create_directories(tmp_.Path() / d);
    ProgramRun login =
        Run({"auth", "login", "--client-id", "acme-m2m", "--client-secret", "acme-m2m-secret"});
    ASSERT_EQ(login.code, 0) << login.err;
    env_.erase("KESTROVA_TEST_ROOT");
    env_["PATH"] = bin_.string() + ":" + kPeerBin.string() + ":" + env_["PATH"];
    env_["KESTROVA_INSTALL"] = kInstall.string();
    env_["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
    env_["DISABLE_AUTOUPDATER"] = "1";
    env_["DISABLE_TELEMETRY"] = "1";
    env_["CLAUDE_CODE_MAX_RETRIES"] = "0";
  }

  // Runs `steps` one after another in one private mount namespace.
  struct Step {
    int code = -1;
    std::string out;
  };
  std::vector<Step> InNamespace(const std::vector<std::string>& steps, std::string& err) {
    lib::proc::Command cmd{.path = "/usr/bin/unshare",
                           .args = {"unshare", "-m", "--propagation", "private", "sh", "-c",
                                    kNamespace, "sh", tmp_.Path().string(), kBinary.string()}};
    cmd.args.insert(cmd.args.end(), steps.begin(), steps.end());
    for (auto& [k, v] : env_) cmd.env.push_back(k + "=" + v);
    auto [ctx, cancel] =
        lib::base::WithTimeout(lib::base::Context::Background(), std::chrono::seconds(240));
    auto r = lib::proc::Run(ctx, cmd);
    cancel();
    err = r ? r->err.data + r->out.data : r.error().Message();
    std::vector<Step> out;
    for (size_t i = 1; i <= steps.size(); ++i) {
      const fs::path base = tmp_.Path() / "out" / std::to_string(i);
      Step s;
      if (fs::exists(base.string() + ".code"))
        s.code = std::stoi(lib::testing::ReadFile(base.string() + ".code"));
      if (fs::exists(base)) s.out = lib::testing::ReadFile(base);
      out.push_back(std::move(s));
    }
    return out;
  }

  fs::path ws_ = tmp_.Path() / "ws";
};

TEST_F(ClaudePolicyLinuxE2E, OnlyTheSystemWideLauncherStartsClaudeCode) {
  ASSERT_TRUE(Platform()
                  .Admin("POST", "/llm/script",
                         Value{{"answers", Value::array({{{"model", "claude-sonnet-4-5"},
                                                          {"text", "answered under the policy"}}})}}
                             .dump())
                  .has_value());
  const std::string claude = (kPeerBin / "claude").string();
  const std::string ws = ws_.string();
  std::string err;
  std::vector<Step> steps = InNamespace(
      {
          "readlink /usr/local/bin/kestrova && /usr/local/bin/kestrova claude-policy install",
          "cat /etc/claude-code/managed-settings.json",
          "/usr/local/bin/kestrova claude-policy verify",
          fmt::format("cd '{}' && /usr/local/bin/kestrova run -C '{}' claude -- -p "
                      "--output-format stream-json --verbose --max-turns 1 hello",
                      ws, ws),
          fmt::format("cd '{}' && ANTHROPIC_API_KEY=sk-ant-placeholder '{}' -p hello", ws, claude),
      },
      err);
  if (err.find("mount:") != std::string::npos) GTEST_SKIP() << err;
  ASSERT_EQ(steps.size(), 5u);
  ASSERT_EQ(steps[0].code, 0) << steps[0].out << err;
  EXPECT_THAT(steps[0].out,
              HasSubstr("/usr/local/lib/kestrova/versions/kestrova/v1.2.3/kestrova\n"));
  EXPECT_THAT(steps[1].out,
              HasSubstr(R"("command": "'/usr/local/bin/kestrova' claude-policy hook || exit 2")"));
  EXPECT_EQ(steps[2].code, 0) << steps[2].out;

  const Step& governed = steps[3];
  EXPECT_EQ(governed.code, 0) << governed.out;
  EXPECT_THAT(governed.out, HasSubstr("answered under the policy"));
  EXPECT_THAT(governed.out, Not(HasSubstr("blocked by hook")));

  // A bare Claude Code hears the hook's own refusal, not a shell's "not found".
  const Step& direct = steps[4];
  EXPECT_THAT(direct.out, HasSubstr("UserPromptSubmit operation blocked by hook:"));
  EXPECT_THAT(direct.out, HasSubstr("Kestrova: this Mac runs Claude only through Kestrova."));
  EXPECT_THAT(direct.out, HasSubstr(" This prompt was not sent."));
  EXPECT_THAT(direct.out, Not(HasSubstr("not found")));
  EXPECT_THAT(direct.out, Not(HasSubstr("answered under the policy")));
}

// A per-user install is no governed launcher: once the policy is in place,
// `kestrova run claude` from ~/.local/bin is refused like a bare Claude Code.
TEST_F(ClaudePolicyLinuxE2E, APerUserInstallIsRefused) {
  const std::string home = env_["HOME"];
  const std::string ws = ws_.string();
  std::string err;
  std::vector<Step> steps = InNamespace(
      {
          "/usr/local/bin/kestrova claude-policy install",
          fmt::format("'{}' '{}' v1.2.3 && chown -R 4242 '{}/.kestrova/cli'", kInstall.string(),
                      kBinary.string(), home),
          fmt::format("cd '{0}' && '{1}/.local/bin/kestrova' run -C '{0}' claude -- -p "
                      "--max-turns 1 hello",
                      ws, home),
      },
      err);
  if (err.find("mount:") != std::string::npos) GTEST_SKIP() << err;
  ASSERT_EQ(steps.size(), 3u);
  ASSERT_EQ(steps[0].code, 0) << steps[0].out << err;
  ASSERT_EQ(steps[1].code, 0) << steps[1].out;
  EXPECT_THAT(steps[2].out, HasSubstr("UserPromptSubmit operation blocked by hook:"));
  EXPECT_THAT(steps[2].out, HasSubstr(" This prompt was not sent."));
}

}  // namespace
}  // namespace kestrova::cli::policies
