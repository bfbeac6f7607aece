// Codex's own reading of the gateway entry that the README gives for its
// config.toml.
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/base/context.h"
#include "lib/json/json.h"
#include "lib/proc/run.h"
#include "lib/testing/testing.h"

namespace kestrova::cli {

namespace json = ::kestrova::lib::json;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = json::Value;

const fs::path kBinary = fs::path(KESTROVA_BINARY_DIR) / "cmd" / "kestrova" / "kestrova";
const fs::path kPeers = fs::path(KESTROVA_SOURCE_DIR) / "test" / "peers" / "node_modules";

// Where the test's Codex home goes: Codex warns on standard error about a
// home under the system temporary folder, where the build tree and the HOME
// the test main gives each binary may both lie. So the user's own home folder
// (from the password database, not HOME) comes first, then the build tree.
fs::path CodexHomeParent() {
  std::vector<fs::path> candidates;
  if (const passwd* pw = ::getpwuid(::getuid());
      pw != nullptr && pw->pw_dir != nullptr && fs::path(pw->pw_dir).is_absolute()) {
    candidates.push_back(fs::path(pw->pw_dir) / ".cache" / "kestrova-test");
  }
  candidates.push_back(fs::path(KESTROVA_BINARY_DIR) / "cli");
  for (const fs::path& dir : candidates) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!ec && ::access(dir.c_str(), W_OK) == 0) return dir;
  }
  return candidates.back();
}

// Codex reads the entry the README gives, and says nothing on standard error.
TEST(CodexConfig, CodexListsTheGatewayEntry) {
  const fs::path parent = CodexHomeParent();
  std::error_code ec;
  std::string templ = (parent / "codex-home-XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr) << templ;
  const fs::path home = templ;
  lib::testing::WriteFile(home / "config.toml",
                          fmt::format("[mcp_servers.kestrova]\ncommand = \"{}\"\nargs = "
                                      "[\"serve\"]\nenv = {{ KESTROVA_ENVIRONMENT = \"local\" }}\n",
                                      kBinary.string()));
  lib::proc::Command cmd{.path = (kPeers / ".bin" / "codex").string(),
                         .args = {"codex", "mcp", "list", "--json"},
                         .env = {"HOME=" + home.string(), "CODEX_HOME=" + home.string(),
                                 "PATH=" + std::string(getenv("PATH"))}};
  auto [ctx, cancel] = lib::base::WithTimeout(lib::base::Context::Background(), 60s);
  auto r = lib::proc::Run(ctx, cmd);
  cancel();
  fs::remove_all(home);
  fs::remove(parent, ec);  // only when no other run's home is left in it
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->state.ExitCode(), 0) << r->err.data;
  EXPECT_EQ(r->err.data, "");
  Json list = Json::parse(r->out.data, nullptr, false);
  ASSERT_TRUE(list.is_array() && list.size() == 1) << r->out.data;
  EXPECT_EQ(list[0]["name"], "kestrova");
  EXPECT_EQ(list[0]["enabled"], true);
  EXPECT_EQ(list[0]["transport"]["type"], "stdio");
  EXPECT_EQ(list[0]["transport"]["command"], kBinary.string());
  EXPECT_EQ(list[0]["transport"]["args"], Json::array({"serve"}));
  EXPECT_EQ(list[0]["transport"]["env"]["KESTROVA_ENVIRONMENT"], "local");
}

}  // namespace
}  // namespace kestrova::cli
