// Runs every program of testdata/differential through this interpreter and
// through the reference one (go.starlark.net from Debian's
// golang-starlark-dev, built here from testdata/oracle in GOPATH mode,
// offline) and compares what each printed and how each failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/proc/lookpath.h"
#include "lib/proc/run.h"
#include "lib/starlark/starlark.h"

namespace kestrova::lib::starlark {
namespace {

namespace fs = std::filesystem;

const char* kGoPath = "/usr/share/gocode";

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Spelling hints ("undefined: lenn (did you mean len?)") are ours alone.
std::string DropHints(std::string s) {
  for (size_t i; (i = s.find(" (did you mean ")) != std::string::npos;) {
    size_t end = s.find("?)", i);
    if (end == std::string::npos) break;
    s.erase(i, end + 2 - i);
  }
  return s;
}

// What the oracle prints: the program's print lines, then "error: " and the
// backtrace (run-time) or "file:line:col: msg" (compile time).
std::string RunOurs(const fs::path& file) {
  Thread t("oracle");
  std::string out;
  t.SetPrint([&](Thread&, std::string_view line) { out += std::string(line) + "\n"; });
  auto r = ExecFile(t, file.filename().string(), ReadAll(file), {});
  if (!r) {
    const EvalError* ev = r.error().As<EvalError>();
    out += "error: " + (ev ? ev->Backtrace() : r.error().Message()) + "\n";
  }
  return out;
}

class DifferentialTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto go = proc::LookPath("go");
    ASSERT_TRUE(go.has_value()) << "go is not installed (scripts/install-deps installs golang-go)";
    ASSERT_TRUE(fs::exists(std::string(kGoPath) + "/src/go.starlark.net/starlark"))
        << "golang-starlark-dev is not installed (scripts/install-deps installs it)";
    fs::path dir = fs::path(KESTROVA_BINARY_DIR) / "lib/starlark";
    oracle_ = (dir / "starlark-oracle").string();
    const char* home = std::getenv("HOME");
    proc::Command cmd{
        .path = *go,
        .args = {"go", "build", "-o", oracle_,
                 std::string(KESTROVA_TESTDATA_DIR) + "/oracle/main.go"},
        .env = {"PATH=/usr/bin:/bin", std::string("GOPATH=") + kGoPath, "GO111MODULE=off",
                "GOFLAGS=", "GOPROXY=off", "GOTOOLCHAIN=local",
                "GOCACHE=" + (dir / "gocache").string(),
                std::string("HOME=") + (home ? home : "/nonexistent")},
    };
    auto r = proc::Run(base::Context::Background(), cmd);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_TRUE(r->state.Success()) << "go build: " << r->state.String() << "\n" << r->err.data;
  }

  static std::string RunOracle(const fs::path& file) {
    proc::Command cmd{
        .path = oracle_, .args = {"oracle", file.string()}, .env = {"PATH=/usr/bin:/bin"}};
    auto r = proc::Run(base::Context::Background(), cmd);
    if (!r.has_value()) return "oracle did not start: " + r.error().Message();
    if (!r->state.Success()) return "oracle " + r->state.String() + ": " + r->err.data;
    return r->out.data;
  }

  static std::string oracle_;
};
std::string DifferentialTest::oracle_;

TEST_F(DifferentialTest, CorpusMatchesReference) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(fs::path(KESTROVA_TESTDATA_DIR) / "differential")) {
    if (e.path().extension() == ".star") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  // Guards against a corpus folder that silently reads as empty.
  ASSERT_GE(files.size(), 10u);
  for (const fs::path& f : files) {
    std::string want = RunOracle(f);
    std::string got = DropHints(RunOurs(f));
    EXPECT_TRUE(got == want) << f.filename().string() << "\n--- ours:\n"
                             << got << "--- reference:\n"
                             << want;
  }
}

}  // namespace
}  // namespace kestrova::lib::starlark
