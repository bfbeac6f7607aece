// The built `kestrova` program run against the fake platform, with its own
// home folder, a PATH that finds the test's fake programs first, and a fake
// browser that follows the sign-in link.
#ifndef KESTROVA_CLI_TESTKIT_E2E_FIXTURE_H_
#define KESTROVA_CLI_TESTKIT_E2E_FIXTURE_H_

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/proc/run.h"
#include "lib/testing/testing.h"
#include "test/platform/cc/platform_suite.h"

namespace kestrova::cli::testkit {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const fs::path kBinary = fs::path(KESTROVA_BINARY_DIR) / "cmd" / "kestrova" / "kestrova";

struct ProgramRun {
  int code = -1;
  std::string out;
  std::string err;
};

class KestrovaE2E : public test::platform::PlatformSuite {
 protected:
  void SetUp() override {
    PlatformSuite::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(bin_);
    env_ = Platform().Environment();
    env_["KESTROVA_ENVIRONMENT"] = "local";
    env_["HOME"] = home().string();
    env_["PATH"] = bin_.string() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    // What the program leaves in a temporary folder (a failed supervisor's
    // log, a launch's runtime folder) goes with the test.
    fs::create_directories(tmp_.Path() / "tmp");
    env_["TMPDIR"] = (tmp_.Path() / "tmp").string();
  }

  fs::path home() const { return tmp_.Path() / "home"; }
  fs::path cfgDir() const { return home() / ".kestrova"; }
  fs::path credFile() const { return cfgDir() / "credentials" / "kestrova-local.json"; }
  fs::path cacheDir() const { return cfgDir() / "cache" / "kestrova-local"; }

  ProgramRun Run(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
    lib::proc::Command cmd;
    cmd.path = kBinary.string();
    cmd.args = {"kestrova"};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    auto env = env_;
    for (auto& [k, v] : extra) env[k] = v;
    for (auto& [k, v] : env) cmd.env.push_back(k + "=" + v);
    auto [ctx, cancel] = lib::base::WithTimeout(lib::base::Context::Background(), 90s);
    auto r = lib::proc::Run(ctx, cmd);
    cancel();
    ProgramRun ran;
    if (!r.has_value()) {
      ran.err = r.error().Message();
      return ran;
    }
    ran.code = r->state.ExitCode();
    ran.out = r->out.data;
    ran.err = r->err.data;
    return ran;
  }

  // A fake `xdg-open` that follows the sign-in link as a browser would, up
  // to the loopback callback.
  void InstallFakeBrowser() {
    const fs::path out = tmp_.Path() / "browser";
    fs::create_directories(out);
    std::string script =
        fmt::format(R"SH(#!/bin/bash
ca='{ca}'
c() {{ curl -sS --max-time 20 --cacert "$ca" -b '{out}/jar' -c '{out}/jar' "$@"; }}
url="$1"
echo "$url" > '{out}/opened'
for i in $(seq 1 10); do
  case "$url" in http://127.0.0.1:*) break;; esac
  url=$(c -o /dev/null -w '%{{redirect_url}}' "$url")
  [ -n "$url" ] || exit 1
done
c -o /dev/null "$url"
)SH",
                    fmt::arg("ca", Platform().CAFile()), fmt::arg("out", out.string()));
    lib::testing::WriteFile(bin_ / "xdg-open", script);
    ::chmod((bin_ / "xdg-open").c_str(), 0755);
  }

  lib::base::Status PatchOrg(const std::string& json) { return PatchState(json); }

  lib::testing::TempDir tmp_;
  fs::path bin_ = tmp_.Path() / "bin";
  std::map<std::string, std::string> env_;
};

}  // namespace kestrova::cli::testkit

#endif  // KESTROVA_CLI_TESTKIT_E2E_FIXTURE_H_
