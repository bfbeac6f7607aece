// The fixture of the Kilo desktop launches' end-to-end tests: the built
// program against the fake platform, signed in, with a test root for the
// fake application bundles, a workspace and a folder the stand-ins record
// into; helpers that read the started line, the stand-in's records and
// wait for processes to end.
#ifndef KESTROVA_CLI_KILO_DESKTOP_E2E_FIXTURE_H_
#define KESTROVA_CLI_KILO_DESKTOP_E2E_FIXTURE_H_

#include <filesystem>
#include <signal.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/testkit/e2e_fixture.h"
#include "internal/broker/broker.h"
#include "lib/json/json.h"
#include "lib/net/http_client.h"
#include "test/desktop/fake_claude_app.h"
#include "test/desktop/processes.h"

namespace kestrova::cli::kilo {

namespace fs = std::filesystem;

inline const fs::path kKiloPeerBin =
    fs::path(KESTROVA_SOURCE_DIR) / "test" / "peers" / "node_modules" / ".bin";

using test::desktop::AwaitExit;
using test::desktop::ProcessGone;

// Waits up to 90 s for `path` to exist.
inline bool AwaitFile(const fs::path& path) {
  for (int i = 0; i < 900; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

#ifdef KESTROVA_TEST_SEAMS
// Stops the serving of the launch's broker at `base`, as a failing server
// would, with `why` as its failure; the secret is read from `token_file`.
inline bool StopBrokerServing(const std::string& base, const fs::path& token_file,
                              const std::string& why) {
  lib::net::Client client;
  auto r =
      client.Do(lib::base::Context::Background(),
                {.method = "POST",
                 .url = base + broker::kStopServingTestPath,
                 .headers = {{"Authorization", "Bearer " + lib::testing::ReadFile(token_file)}},
                 .body = why});
  return r && r->status == 202;
}
#endif

struct StartedSession {
  pid_t supervisor = 0;
  fs::path log;
};

class KiloDesktopE2E : public testkit::KestrovaE2E {
 protected:
  void SetUp() override {
    testkit::KestrovaE2E::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(fs::exists(kKiloPeerBin / "kilo"));
    env_["KESTROVA_TEST_ROOT"] = root_.string();
    fs::create_directories(ws_);
    fs::create_directories(rec_);
    testkit::ProgramRun login =
        Run({"auth", "login", "--client-id", "acme-m2m", "--client-secret", "acme-m2m-secret"});
    ASSERT_EQ(login.code, 0) << login.err;
  }
  void TearDown() override {
    for (pid_t p : kill_) {
      if (!ProcessGone(p)) ::kill(p, SIGKILL);
    }
    // A failed session keeps its log folder for the user; the test has
    // looked at it by now.
    for (const fs::path& log : logs_) {
      std::error_code ec;
      fs::remove_all(log, ec);
    }
    testkit::KestrovaE2E::TearDown();
  }

  // Run, noting the folder of the supervisor log the output names.
  testkit::ProgramRun Launch(std::vector<std::string> args,
                             std::map<std::string, std::string> extra = {}) {
    testkit::ProgramRun r = Run(std::move(args), std::move(extra));
    std::smatch m;
    static const std::regex log("(log=|\\(log: )(/tmp/kestrova-[^ )\n]+)");
    for (auto it = std::sregex_iterator(r.err.begin(), r.err.end(), log);
         it != std::sregex_iterator(); ++it) {
      logs_.push_back(fs::path((*it)[2].str()).parent_path());
    }
    return r;
  }

  // The started line of `label` ("Kilo", "Kilo-VSCode").
  static StartedSession Started(const std::string& err, const std::string& label) {
    std::smatch m;
    const std::regex started("Kestrova " + label +
                             " Desktop session started \\(supervisor pid=([0-9]+)\\); "
                             "log=([^\\n]+)\\n");
    if (!std::regex_search(err, m, started)) return {};
    return {.supervisor = std::stoi(m[1]), .log = m[2].str()};
  }

  // `run` of `client` in ws_, which returns once the supervisor named in the
  // started line of `label` runs; the supervisor is killed at the end if it
  // still runs.
  void StartSession(StartedSession* s, const std::string& client, const std::string& label,
                    std::map<std::string, std::string> extra) {
    testkit::ProgramRun r = Launch({"run", "-C", ws_.string(), client}, std::move(extra));
    ASSERT_EQ(r.code, 0) << r.err;
    *s = Started(r.err, label);
    ASSERT_GT(s->supervisor, 0) << r.err;
    kill_.push_back(s->supervisor);
  }

  // The stand-in's orders, after the one that has it record into rec_.
  void Orders(const std::string& orders) {
    test::desktop::WriteStandInOrders(contents_, "record " + rec_.string() + "\n" + orders);
  }

  // Empties the stand-ins' record folder for the next launch.
  void ClearRecord() {
    fs::remove_all(rec_);
    fs::create_directories(rec_);
  }

  // The record of the first stand-in that wrote one, waiting up to 30 s.
  std::vector<std::string> Record() {
    for (int i = 0; i < 300; ++i) {
      for (const auto& e : fs::directory_iterator(rec_)) {
        const std::string name = e.path().filename().string();
        if (e.path().extension() != ".txt" || name.starts_with("run-")) continue;
        std::vector<std::string> lines;
        std::istringstream in(lib::testing::ReadFile(e.path()));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
  }
  static std::string Value(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const std::string& l : lines) {
      if (l.starts_with(prefix)) return l.substr(prefix.size());
    }
    return "";
  }
  static std::vector<std::string> Values(const std::vector<std::string>& lines,
                                         const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
      if (l.starts_with(prefix)) out.push_back(l.substr(prefix.size()));
    }
    return out;
  }

  lib::json::Value Records() {
    return lib::json::Value::parse(Platform().Admin("GET", "/records").value_or("{}"));
  }
  // The chat completions the platform's gateway saw, each under the one
  // session's key.
  std::vector<lib::json::Value> ChatRequests() {
    std::vector<lib::json::Value> out;
    lib::json::Value rec = Records();
    for (const lib::json::Value& q : rec["llm_requests"]) {
      if (q["path"] == "/v1/chat/completions") out.push_back(q);
    }
    return out;
  }
  // The history folders of `kind` ("kilo-desktop", "kilo-vscode").
  fs::path Histories(const std::string& kind) const {
    return home() / "Library" / "Application Support" / "Kestrova" / kind;
  }
  // Owner records ("launch.json") left in the histories of `kind`.
  std::vector<fs::path> OwnerRecords(const std::string& kind) {
    std::vector<fs::path> out;
    const fs::path base = Histories(kind);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename() == "launch.json") out.push_back(it->path());
    }
    return out;
  }

  fs::path root_ = tmp_.Path() / "root";
  fs::path ws_ = tmp_.Path() / "ws";
  fs::path rec_ = tmp_.Path() / "rec";
  fs::path contents_;        // of the application bundle the test made
  std::vector<pid_t> kill_;  // killed at the end if still running
  std::vector<fs::path> logs_;
};

}  // namespace kestrova::cli::kilo

#endif  // KESTROVA_CLI_KILO_DESKTOP_E2E_FIXTURE_H_
