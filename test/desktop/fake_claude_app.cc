#include "test/desktop/fake_claude_app.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "lib/proc/process.h"
#include "lib/proc/run.h"
#include "lib/testing/testing.h"
#include "test/desktop/bundle.h"

namespace kestrova::test::desktop {

namespace fs = std::filesystem;
using lib::base::Fail;
using lib::base::Ok;
using lib::base::Result;
using lib::base::Status;

Result<fs::path> MakeFakeClaudeApp(const fs::path& root, const ClaudeAppSpec& spec) {
  const fs::path contents = root / "Applications/Claude.app/Contents";
  std::error_code ec;
  fs::create_directories(contents / "MacOS", ec);
  fs::create_directories(contents / "Resources", ec);
  if (ec) return Fail("create fake Claude.app: " + ec.message());
  WriteInfoPlist(contents, "com.anthropic.claudefordesktop", spec.version, spec.build);
  RETURN_IF_ERROR(InstallStandIn(KESTROVA_CLAUDE_STANDIN, contents, "Claude", "Claude"));
  return contents;
}

void WriteStandInOrders(const fs::path& contents, const std::string& orders) {
  lib::testing::WriteFile(contents / "Resources/standin-orders", orders);
}

std::string StandInClientOrder() {
  return "client " KESTROVA_STANDIN_CLIENT " " KESTROVA_PEERS_NODE_MODULES "\n";
}

Status PackAsar(const fs::path& folder, const fs::path& archive, const std::string& unpack) {
  ASSIGN_OR_RETURN(std::string node, lib::proc::LookPath("node"));
  lib::proc::Command cmd{.path = node,
                         .args = {"node", KESTROVA_PACK_ASAR, folder.string(), archive.string()},
                         .env = lib::proc::Environ()};
  if (!unpack.empty()) cmd.args.push_back(unpack);
  // Puts this tree's modules ahead of an inherited NODE_PATH and leaves a single entry: an
  // inherited NODE_PATH=/a gives NODE_PATH=<modules>:/a. The 10 is the length of "NODE_PATH=", so
  // an empty inherited value adds no trailing colon.
  std::string node_path = "NODE_PATH=" KESTROVA_PEERS_NODE_MODULES;
  std::erase_if(cmd.env, [&](const std::string& e) {
    if (!e.starts_with("NODE_PATH=")) return false;
    if (e.size() > 10) node_path += ":" + e.substr(10);
    return true;
  });
  cmd.env.push_back(node_path);
  ASSIGN_OR_RETURN(lib::proc::RunResult r, lib::proc::Run(lib::base::Context::Background(), cmd));
  if (!r.state.Success())
    return Fail(fmt::format("pack {}: {}: {}", archive.string(), r.state.String(), r.err.data));
  return Ok();
}

Result<std::vector<std::string>> WaitForStandInRecord(const fs::path& dir, pid_t pid) {
  const fs::path file = dir / fmt::format("{}.txt", pid);
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(file);
    if (in) {
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      return lines;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Fail(fmt::format("no record of stand-in {} in {}", pid, dir.string()));
}

}  // namespace kestrova::test::desktop
