// The catalogue steps against the real Codex builds of test/peers
// (codex-0169, reviewed, and codex-0177, newer than every reviewed build),
// offline: their own `codex debug models --bundled` is the input, and what
// is written goes back to `codex --strict-config app-server`, whose
// model/list shows what Codex made of it.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/codexrun/codexrun.h"
#include "lib/base/context.h"
#include "lib/proc/lookpath.h"
#include "lib/proc/process.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::codexrun {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Built from the source tree's path, so the peers are found whatever folder the test is started
// in.
const fs::path kPeers = fs::path(KESTROVA_SOURCE_DIR) / "test" / "peers" / "node_modules";
// A reply that never comes fails the test instead of hanging it.
constexpr int kReplyWaitMs = 120'000;

// One row of expected numbers for a build. The rows at the end of the file fill it by position, so
// the field order matters: {"codex-0169", 14, 13, 11} means 14 bundled models, 13 of them in code
// mode and 11 shown.
struct Peer {
  std::string name;
  size_t models;   // in the bundled catalogue
  int tool_modes;  // of them in code mode
  size_t listed;   // shown by model/list
};

class CatalogPeer : public ::testing::TestWithParam<Peer> {
 protected:
  // A failed assertion here keeps the test body from running, so the tests can rely on codex_,
  // node_ and an existing home_ with an empty configuration.
  void SetUp() override {
    codex_ = (kPeers / GetParam().name / "bin" / "codex.js").string();
    ASSERT_TRUE(fs::exists(codex_)) << codex_ << ": run npm install in test/peers";
    auto node = lib::proc::LookPath("node");
    ASSERT_TRUE(node.has_value()) << "node is needed to run the codex peers";
    node_ = *node;
    home_ = tmp_.Path() / "home";
    fs::create_directories(home_);
    lib::testing::WriteFile(home_ / "config.toml", "");
  }

  // A helper that returns a value cannot use ASSERT, so a failed read is recorded here and gives
  // "". Callers must stop on an empty text before they parse it.
  std::string Installed() {
    auto text = ReadInstalledCodexCatalog(lib::base::Context::Background(), codex_, home_.string());
    EXPECT_TRUE(text.has_value()) << text.error().Message();
    return text.value_or("");
  }

  // model/list of an app-server pointed at `catalog`.
  Json ModelList(const std::string& catalog) {
    // The environment is spelled out so that HOME and CODEX_HOME both point into the temporary
    // folder. The catalogue path goes through TomlQuote because Codex reads the value after -c as
    // TOML.
    lib::proc::Command cmd{
        .path = node_,
        .args = {"node", codex_, "--strict-config", "-c",
                 "model_catalog_json=" + TomlQuote(catalog), "app-server"},
        .env = {"PATH=" + fs::path(node_).parent_path().string() + ":/usr/bin:/bin",
                "HOME=" + tmp_.Path().string(), "CODEX_HOME=" + home_.string()},
        .dir = tmp_.Path().string(),
        .std_in = lib::proc::Stdio::Pipe(),
        .std_out = lib::proc::Stdio::Pipe(),
        .std_err = lib::proc::Stdio::Null()};
    auto server = lib::proc::Process::Start(cmd);
    if (!server.has_value()) {
      ADD_FAILURE() << server.error().Message();
      return Json();
    }
    // Kept in the fixture so that TearDown ends the process even when a later assertion leaves the
    // test early.
    server_ = std::move(*server);
    // The protocol's order: the initialize request, its answer, the initialized notification,
    // which has no id and gets no answer, and then the real request. The ids 1 and 2 are what
    // Answer matches on.
    Send({{"id", 1},
          {"method", "initialize"},
          {"params", {{"clientInfo", {{"name", "t"}, {"title", "t"}, {"version", "1"}}}}}});
    Json init = Answer(1);
    EXPECT_TRUE(init.contains("result")) << init.dump();
    Send({{"method", "initialized"}});
    Send({{"id", 2}, {"method", "model/list"}, {"params", Json::object()}});
    return Answer(2);
  }

  void TearDown() override {
    // Null when the test ended before ModelList had started a server.
    if (server_) {
      server_->Stdin().Reset();
      (void)server_->Terminate(std::chrono::seconds(2), std::chrono::seconds(5));
    }
  }

  void Send(const Json& msg) {
    // dump() without an indent gives one line and escapes newlines inside texts, so the added
    // newline is the only one and marks the end of the message.
    std::string line = msg.dump() + "\n";
    ASSERT_EQ(::write(server_->Stdin().Get(), line.data(), line.size()),
              static_cast<ssize_t>(line.size()));
  }
  // Returns the reply to request `id`, or a null value after recording a failure. On null,
  // contains("result") is false, so the callers' own checks fail too instead of throwing.
  Json Answer(int id) {
    while (true) {
      size_t nl;
      while ((nl = buf_.find('\n')) == std::string::npos) {
        pollfd p{.fd = server_->Stdout().Get(), .events = POLLIN, .revents = 0};
        char chunk[65536];
        // A timeout or a poll error becomes -1 and a closed output reads as 0; both end the wait
        // as a failure.
        ssize_t n = ::poll(&p, 1, kReplyWaitMs) > 0 ? ::read(p.fd, chunk, sizeof chunk) : -1;
        if (n <= 0) {
          ADD_FAILURE() << "no answer to " << id;
          return Json();
        }
        buf_.append(chunk, static_cast<size_t>(n));
      }
      // With exceptions off, a line that is not JSON gives a discarded value, which is not an
      // object and is skipped below.
      Json msg = Json::parse(buf_.substr(0, nl), nullptr, false);
      // Takes off just the line handled. Bytes after it, perhaps the start of the next message,
      // stay for the next round or the next call.
      buf_.erase(0, nl + 1);
      // A message with a method is the server's own request or notification, and its id may equal
      // ours. A missing id compares as null, which equals no number.
      if (msg.is_object() && msg.value("id", Json()) == id && !msg.contains("method")) return msg;
    }
  }

  std::string codex_, node_;
  lib::testing::TempDir tmp_;
  fs::path home_;
  // Declared after tmp_, so it is destroyed before the folder the server runs in is removed.
  std::unique_ptr<lib::proc::Process> server_;
  std::string buf_;
};

// Takes the slug of every entry unfiltered, so comparing it with CodexLaunchCatalogModels shows
// that none was left out. The document must have "models": the const lookup does not allow for a
// missing key.
std::vector<std::string> Slugs(const Json& doc) {
  std::vector<std::string> out;
  for (const Json& m : doc["models"]) out.push_back(m.value("slug", ""));
  return out;
}

TEST_P(CatalogPeer, DirectToolCatalogIsAcceptedUnderStrictConfig) {
  const std::string installed = Installed();
  ASSERT_FALSE(installed.empty());
  ASSERT_OK_AND_ASSIGN(std::vector<std::string> slugs, CodexLaunchCatalogModels(installed));
  EXPECT_EQ(slugs, Slugs(Json::parse(installed)));  // every one supported, in order
  EXPECT_EQ(slugs.size(), GetParam().models);

  ASSERT_OK_AND_ASSIGN(WrittenCatalog written,
                       WriteDirectToolCodexCatalog(installed, tmp_.Path().string()));
  EXPECT_EQ(written.switched, GetParam().tool_modes);
  EXPECT_EQ(fs::path(written.path).filename(),
            "codex-model-catalog-" + std::to_string(::getpid()) + ".json");
  struct stat st;
  ASSERT_EQ(::stat(written.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = lib::testing::ReadFile(written.path);
  // Searches the whole file, so a mention left in any member of any model fails, not just one in
  // the instructions.
  EXPECT_EQ(text.find("functions.exec"), std::string::npos);
  const Json catalog = Json::parse(text);
  for (const Json& m : catalog["models"]) EXPECT_FALSE(m.contains("tool_mode"));

  Json list = ModelList(written.path);
  ASSERT_TRUE(list.contains("result")) << list.dump();
  std::vector<std::string> shown;
  for (const Json& m : list["result"]["data"]) shown.push_back(m["model"]);
  EXPECT_EQ(shown.size(), GetParam().listed) << list.dump();
}

TEST_P(CatalogPeer, RouteModelsAreListedByCodex) {
  const std::string installed = Installed();
  ASSERT_FALSE(installed.empty());
  // Without routes the text must come back byte for byte, not merely as equal JSON.
  ASSERT_OK_AND_ASSIGN(std::string same, AddCodexRouteModels(installed, {}));
  EXPECT_EQ(same, installed);
  ASSERT_OK_AND_ASSIGN(
      std::string routed,
      AddCodexRouteModels(
          installed,
          {{.alias = "team", .upstream_model = "gpt-5.5"},
           {.alias = "acme-large", .upstream_model = "acme-large-2", .context_window = 200000}}));
  Json doc = Json::parse(routed);
  // Entries are appended in route order, so the second route is the last model.
  const Json& acme = doc["models"].back();
  EXPECT_EQ(acme["context_window"], 200000);
  EXPECT_EQ(acme["max_context_window"], 200000);
  EXPECT_EQ(acme["base_instructions"].get<std::string>().find(" based on GPT-5"),
            std::string::npos);
  // Shows that the phrase does occur in the input; without this the check above could pass for a
  // catalogue that never had it.
  EXPECT_NE(installed.find(" based on GPT-5"), std::string::npos);
  ASSERT_OK_AND_ASSIGN(WrittenCatalog written,
                       WriteDirectToolCodexCatalog(routed, tmp_.Path().string()));

  Json list = ModelList(written.path);
  ASSERT_TRUE(list.contains("result")) << list.dump();
  std::optional<Json> team, large, upstream;
  for (const Json& m : list["result"]["data"]) {
    if (m["model"] == "team") team = m;
    if (m["model"] == "acme-large") large = m;
    if (m["model"] == "gpt-5.5") upstream = m;
  }
  ASSERT_TRUE(team && large && upstream) << list.dump();
  EXPECT_EQ((*team)["description"], "Kestrova model route to GPT-5.5");
  EXPECT_EQ((*team)["displayName"], "team");
  // Compared with what Codex itself lists for gpt-5.5, since the team entry is a copy of that
  // model's. The acme-large route has an upstream the catalogue lacks, so its efforts below come
  // from the generic entry.
  EXPECT_EQ((*team)["supportedReasoningEfforts"], (*upstream)["supportedReasoningEfforts"]);
  EXPECT_EQ((*team)["supportedReasoningEfforts"].size(), 4u);
  std::vector<std::string> efforts;
  for (const Json& e : (*large)["supportedReasoningEfforts"])
    efforts.push_back(e["reasoningEffort"]);
  EXPECT_EQ(efforts, (std::vector<std::string>{"low", "medium", "high"}));
  EXPECT_EQ((*large)["defaultReasoningEffort"], "medium");
  EXPECT_EQ((*large)["description"], "Kestrova model route");
}

INSTANTIATE_TEST_SUITE_P(Builds, CatalogPeer,
                         ::testing::Values(Peer{"codex-0169", 14, 13, 11},
                                           Peer{"codex-0177", 15, 14, 12}),
                         [](const ::testing::TestParamInfo<Peer>& p) {
                           // GoogleTest allows letters, digits and underscores in these names, so
                           // codex-0169 becomes codex_0169.
                           std::string n = p.param.name;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

}  // namespace
}  // namespace kestrova::codexrun
