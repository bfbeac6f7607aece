// Codex's own reading of the gateway entry that the README gives for its
// config.toml.
#include <signal.h>
#include <stdlib.h>

#include <filesystem>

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

// Codex reads the entry the README gives; its home lies outside the system
// temporary folder, where Codex would warn.
TEST(CodexConfig, CodexListsTheGatewayEntry) {
  std::string templ = (fs::path(KESTROVA_BINARY_DIR) / "cli" / "codex-home-XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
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
