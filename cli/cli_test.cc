// The command tree run in this process: help, the failure path, version,
// the configuration overrides, the pre-run upkeep, the governance notices
// and the sign-in health monitor.
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <thread>

#include <gmock/gmock.h>
#include <functional>

#include <gtest/gtest.h>

#include "cli/cli.h"
#include "cli/internal.h"
#include "internal/auth/credentials.h"
#include "internal/cache/runtime.h"
#include "internal/governance/scope.h"
#include "internal/secureenc/secureenc.h"
#include "lib/testing/testing.h"

namespace kestrova::cli {
namespace {

using lib::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Ran {
  bool ok = false;
  std::string out;
  std::string err;
};

Ran RunTree(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  auto root = NewRootCmd(BuildVersion());
  root->SetOut(&out);
  root->SetErr(&err);
  Ran r;
  r.ok = root->Execute(args).has_value();
  r.out = out.str();
  r.err = err.str();
  return r;
}

// Sets variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void Set(const std::string& name, const std::string& value) {
    Save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Save(name);
    ::unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  void Save(const std::string& name) {
    for (auto& [n, v] : saved_) {
      if (n == name) return;
    }
    const char* v = ::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("HOME", home_.Path().string());
    for (const char* v :
         {"KESTROVA_API_URL", "KESTROVA_POLICY_URL", "KESTROVA_ENVIRONMENT", "KESTROVA_PRODUCT",
          "KESTROVA_RUN_GATEWAY_SECRET", "KESTROVA_TEST_PLATFORM_PORT"}) {
      env_.Unset(v);
    }
    SetReleaseText("");
    SetBuildVersion("v1.2.3");
  }
  TempDir home_;
  ScopedEnv env_;
};

std::vector<std::string> ListedCommands(const std::string& help) {
  std::vector<std::string> names;
  size_t at = help.find("Available Commands:\n");
  if (at == std::string::npos) return names;
  std::istringstream in(help.substr(at + 20));
  std::string line;
  while (std::getline(in, line) && line.rfind("  ", 0) == 0) {
    names.push_back(line.substr(2, line.find(' ', 2) - 2));
  }
  return names;
}

TEST_F(CliTest, NoArgumentsPrintsSortedHelpWithoutHiddenCommands) {
  Ran r = RunTree({});
  ASSERT_TRUE(r.ok);
  EXPECT_THAT(r.out, StartsWith("Kestrova CLI \u2014 universal tool gateway for AI agents\n"));
  EXPECT_THAT(
      ListedCommands(r.out),
      ElementsAre("auth", "claude-policy", "codex-desktop-policy", "completion", "config",
                  "copilot-policy", "cursor-policy", "doctor", "help", "licenses", "list",
                  "local-mcp", "manifest", "mcp", "memory", "rekey", "run", "serve", "sessions",
                  "skills", "sync", "tools", "update", "update-gui", "version"));
  EXPECT_THAT(r.out, Not(HasSubstr("__complete")));
  EXPECT_THAT(r.out, HasSubstr("--llm-gateway-url string"));
  EXPECT_EQ(r.err, "");
}

TEST_F(CliTest, FailuresPrintErrorThenUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string err_prefix;
    bool usage;
  };
  const std::string alias101(101, 'a');
  const std::vector<Case> cases = {
      {{"bogus"},
       "Error: unknown command \"bogus\" for \"kestrova\"\nRun 'kestrova --help' for usage.\n",
       false},
      {{"licenses", "extra"}, "Error: unknown command \"extra\" for \"kestrova licenses\"\n", true},
      {{"rekey", "--force-file", "--force-keychain"},
       "Error: if any flags in the group [force-keychain force-file]",
       true},
      {{"config", "show", "--nope"}, "Error: unknown flag: --nope\n", true},
      {{"auth", "login", "--org=.acme"},
       "Error: --org \".acme\" is not an organization alias\n",
       true},
      {{"auth", "login", "--org=-acme"},
       "Error: --org \"-acme\" is not an organization alias\n",
       true},
      {{"auth", "login", "--org=" + alias101},
       "Error: --org \"" + alias101 + "\" is not an organization alias\n",
       true},
  };
  for (const Case& c : cases) {
    Ran r = RunTree(c.args);
    EXPECT_FALSE(r.ok) << c.args[0];
    EXPECT_THAT(r.err, StartsWith(c.err_prefix)) << c.args[0];
    // Usage goes to the output stream, which is standard error unless redirected.
    EXPECT_EQ(r.out.find("Usage:") != std::string::npos, c.usage) << r.out;
  }
  // Refused before anything was loaded or written.
  EXPECT_FALSE(fs::exists(home_.Path() / ".kestrova" / "credentials"));
}

// In this process the output stream is redirected; the program's own
// standard error is checked end to end.
TEST_F(CliTest, VersionGoesToTheOutputStream) {
  struct Case {
    std::string release;
    std::string line;
    std::string cli_version;
  };
  for (const Case& c :
       std::vector<Case>{{"", "v1.2.3\n", "v1.2.3"},
                         {"v0.1.343", "v1.2.3 (cli release v0.1.343)\n", "v0.1.343"}}) {
    SetReleaseText(c.release);
    Ran r = RunTree({"version"});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.out, c.line);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(CLIVersion(), c.cli_version);
  }
}

TEST_F(CliTest, ConfigShowAppliesProductAndEnvironmentOverOverrides) {
  struct Case {
    std::vector<std::string> args;
    std::string api_url_env;
    std::string want_api;
    std::string want_policy;
    std::string want_creds;
  };
  const std::string creds = (home_.Path() / ".kestrova" / "credentials").string();
  const std::vector<Case> cases = {
      {{"config", "show"},
       "",
       "https://app.kestrova.ai/api",
       "https://app.kestrova.ai/api",
       creds + "/kestrova-prod.json"},
      {{"config", "show"},
       "https://override.example/api",
       "https://override.example/api",
       "https://app.kestrova.ai/api",
       creds + "/kestrova-prod.json"},
      {{"config", "show", "--env", "dev"},
       "https://override.example/api",
       "https://app.dev.kestrova.ai/api",
       "https://app.dev.kestrova.ai/api",
       creds + "/kestrova-dev.json"},
      {{"--product", "qorl", "config", "show"},
       "https://override.example/api",
       "https://app.qorl.ai/api",
       "https://app.qorl.ai/api",
       creds + "/qorl-prod.json"},
  };
  for (const Case& c : cases) {
    if (c.api_url_env.empty()) {
      env_.Unset("KESTROVA_API_URL");
    } else {
      env_.Set("KESTROVA_API_URL", c.api_url_env);
    }
    Ran r = RunTree(c.args);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_THAT(r.out, HasSubstr("\nAPI URL:     " + c.want_api + "\n")) << r.out;
    EXPECT_THAT(r.out, HasSubstr("\nPolicy URL:  " + c.want_policy + "\n"));
    EXPECT_THAT(r.out, HasSubstr("\nCredentials: " + c.want_creds + "\n"));
  }
  Ran r = RunTree({"config", "show", "--env", "dev"});
  const std::string dir = (home_.Path() / ".kestrova").string();
  EXPECT_EQ(r.out, "Config file: " + dir +
                       "/config.toml\n"
                       "Product:     kestrova\n"
                       "Environment: dev\n"
                       "API URL:     https://app.dev.kestrova.ai/api\n"
                       "Policy URL:  https://app.dev.kestrova.ai/api\n"
                       "Keycloak:    https://auth.dev.kestrova.ai/realms/kestrova\n"
                       "Credentials: " +
                       dir +
                       "/credentials/kestrova-dev.json\n"
                       "Servers:     " +
                       dir + "/servers.json\n");
}

// Product and environment name the credential file and the cache folder, so
// a name that is not plain is refused before any of them is touched.
TEST_F(CliTest, CommandsRefuseAProductOrEnvironmentThatIsNotAPlainName) {
  const fs::path dir = home_.Path() / ".kestrova";
  lib::testing::WriteFile(dir / "config.toml", "product = \"../../etc\"\n");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"auth", "status"},
                                               {"auth", "logout"},
                                               {"sync"},
                                               {"config", "show"}}) {
    Ran r = RunTree(args);
    EXPECT_FALSE(r.ok) << args[0];
    EXPECT_THAT(r.err, HasSubstr("product \"../../etc\" is not a plain name")) << r.err;
  }
  fs::remove(dir / "config.toml");
  Ran r = RunTree({"--env", "x/y", "auth", "status"});
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.err, HasSubstr("environment \"x/y\" is not a plain name")) << r.err;
  EXPECT_FALSE(fs::exists(home_.Path() / "etc-local.json"));
  EXPECT_TRUE(RunTree({"auth", "status"}).ok);
}

TEST_F(CliTest, ShortTokenKeepsEightAndFour) {
  EXPECT_EQ(shortToken("abcdefghijkl"), "abcdefghijkl");
  EXPECT_EQ(shortToken("abcdefghijklm"), "abcdefgh...jklm");
  EXPECT_EQ(shortToken(""), "");
}

TEST_F(CliTest, PreRunRefreshesInstallLayoutExceptForLicenses) {
  const fs::path cfg = home_.Path() / ".kestrova";
  fs::create_directories(cfg / "cli" / "versions" / "kestrova" / "v0.1.0");
  lib::testing::WriteFile(cfg / "cli" / "versions" / "kestrova" / "v0.1.0" / "kestrova",
                          "#!/bin/sh\n");
  SetInvocationName("/somewhere/bin/kestrova");

  ASSERT_TRUE(RunTree({"licences"}).ok);
  EXPECT_FALSE(fs::exists(cfg / "scripts"));
  EXPECT_FALSE(fs::exists(cfg / "cli" / "versions" / "kestrova" / "latest"));

  ASSERT_TRUE(RunTree({"version"}).ok);
  EXPECT_EQ(fs::read_symlink(cfg / "cli" / "versions" / "kestrova" / "latest").filename(),
            "v0.1.0");
  ASSERT_TRUE(fs::is_directory(cfg / "scripts"));
  EXPECT_FALSE(fs::is_empty(cfg / "scripts"));
  SetInvocationName("kestrova");
}

TEST_F(CliTest, LicensesPrintsTheEmbeddedNotices) {
  Ran r = RunTree({"licenses"});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.out, noticesText());
  EXPECT_THAT(r.out, StartsWith("Third-party software notices for kestrova (the command line)\n"));
  EXPECT_THAT(r.out, HasSubstr("OpenSSL"));
  EXPECT_THAT(r.out, HasSubstr("Boost Software License - Version 1.0"));
}

TEST_F(CliTest, RekeyRefusesAMountedKeyFile) {
  // The test main mounts a key file for every test binary.
  ASSERT_NE(::getenv("KESTROVA_MASTER_KEY_FILE"), nullptr);
  Ran r = RunTree({"rekey"});
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.out, StartsWith("Current key source: env\nUsage:\n  kestrova rekey [flags]"));
  EXPECT_EQ(r.err,
            "Error: master key is provided via KESTROVA_MASTER_KEY_FILE \u2014 rekey is not "
            "supported for "
            "mounted key files\n");
  EXPECT_FALSE(fs::exists(home_.Path() / ".kestrova"));
}

// ---- governance scope ------------------------------------------------------

config::Config Unreachable() {
  config::Config cfg = config::Load("");
  cfg.Platform.APIURL = "http://127.0.0.1:1/api";  // never asked: no sign-in is stored
  return cfg;
}

TEST_F(CliTest, GovernanceScopeFallsBackToCacheThenDefaultWithNotices) {
  config::Config cfg = Unreachable();
  std::ostringstream out;
  EXPECT_EQ(launchGovernanceScope(lib::base::Context::Background(), &cfg, out).value, "both");
  EXPECT_THAT(
      out.str(),
      StartsWith("kestrova: could not read your organization's Tellan governance setting ("));
  EXPECT_THAT(out.str(), HasSubstr("); using the default value \"both\"\n"));

  const std::string cache = governance::CachePath(cache::CacheDir(cfg.Product, cfg.Environment));
  ASSERT_TRUE(
      governance::WriteCached(cache, governance::Scope{"mcp"}, lib::base::SystemClock().Now())
          .has_value());
  std::ostringstream out2;
  EXPECT_EQ(launchGovernanceScope(lib::base::Context::Background(), &cfg, out2).value, "mcp");
  EXPECT_THAT(
      out2.str(),
      HasSubstr("); using the cache value \"mcp\"\n"
                "kestrova: your organization's Tellan setting governs tool traffic only; the "
                "client uses its own model sign-in\n"));
}

TEST_F(CliTest, GovernanceScopeWithoutAsking) {
  std::ostringstream out;
  EXPECT_EQ(launchGovernanceScope(lib::base::Context::Background(), nullptr, out).value, "both");
  env_.Set("KESTROVA_RUN_GATEWAY_SECRET", "  llm-gw  ");
  EXPECT_EQ(runGatewaySecretName(), "llm-gw");
  config::Config cfg = Unreachable();
  EXPECT_EQ(launchGovernanceScope(lib::base::Context::Background(), &cfg, out).value, "both");
  EXPECT_EQ(supervisorGovernanceScope(lib::base::Context::Background(), "  Mcp ", out).value,
            "mcp");
  EXPECT_EQ(out.str(), "");
  env_.Set("KESTROVA_RUN_GATEWAY_SECRET", "   ");
  EXPECT_EQ(runGatewaySecretName(), "");
}

// ---- sign-in health monitor -------------------------------------------------

// A stream the monitor's threads write while the test reads.
class LockedBuf : public std::streambuf {
 public:
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool WaitFor(const std::string& part) {
    for (int i = 0; i < 500; ++i) {
      if (Text().find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 protected:
  int overflow(int c) override {
    if (c != EOF) {
      std::lock_guard lock(mu_);
      text_.push_back(static_cast<char>(c));
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    text_.append(s, n);
    return n;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST_F(CliTest, AuthMonitorReportsExpiryOnceAndRecovery) {
  lib::testing::WriteFile(home_.Path() / "master.key", std::string(32, 'k'));
  env_.Set("KESTROVA_MASTER_KEY_FILE", (home_.Path() / "master.key").string());
  secureenc::ResetCache();
  lib::testing::FakeClock clock;
  const std::string path = (home_.Path() / "creds.json").string();
  auth::CredentialStore store(path);
  const int64_t start =
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  auto saved = store.Save({.AccessToken = "tok-1", .ExpiresAt = start + 30});
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  // No identity service: the inline re-authentication cannot start.
  auth::AuthManager mgr({.CredPath = path, .TimeSource = &clock});
  LockedBuf buf;
  std::ostream out(&buf);
  auto [ctx, cancel] = lib::base::WithCancel(lib::base::Context::Background());
  std::thread monitor = startAuthHealthMonitor(ctx, mgr, out, clock);
  // Joined on every way out, also when an assertion ends the test early.
  struct Join {
    std::function<void()> cancel;
    std::thread& t;
    ~Join() {
      cancel();
      if (t.joinable()) t.join();
    }
  } join{cancel, monitor};

  // Each step advances time only once the monitor sleeps again, so no check
  // is skipped or doubled however slowly the monitor runs.
  ASSERT_TRUE(clock.WaitForSleepCount(1));
  clock.Advance(60s);  // expired
  const std::string could_not =
      "kestrova: could not start re-authentication \u2014 run 'kestrova auth login' in "
      "another terminal\n\n";
  ASSERT_TRUE(buf.WaitFor(could_not)) << buf.Text();
  ASSERT_TRUE(clock.WaitForSleepCount(2));
  clock.Advance(60s);  // still expired: nothing new
  ASSERT_TRUE(clock.WaitForSleepCount(3));
  ASSERT_TRUE(store.Save({.AccessToken = "tok-2", .ExpiresAt = start + 3600}).has_value());
  clock.Advance(60s);  // renewed elsewhere
  const std::string restored =
      "\nkestrova: \u2713 authentication restored \u2014 requests will resume automatically\n\n";
  ASSERT_TRUE(buf.WaitFor(restored)) << buf.Text();
  ASSERT_TRUE(clock.WaitForSleepCount(4));
  EXPECT_EQ(buf.Text(),
            "\nkestrova: \u26a0 Kestrova authentication has expired\n" + could_not + restored);
}

// The value of a secret option is overwritten in the argument memory
// itself; its name and every other argument stay as they were.
TEST(BlankSecretArguments, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> want;
  } cases[] = {
      {"separate value",
       {"kestrova", "serve", "--client-secret", "s3cr3t", "--client-id", "id"},
       {"kestrova", "serve", "--client-secret", "xxxxxx", "--client-id", "id"}},
      {"joined value",
       {"kestrova", "--client-secret=s3cr3t", "serve"},
       {"kestrova", "--client-secret=xxxxxx", "serve"}},
      {"value that looks like an option",
       {"kestrova", "--client-secret", "--debug"},
       {"kestrova", "--client-secret", "xxxxxxx"}},
      {"after the end of options",
       {"kestrova", "run", "--", "--client-secret", "kept"},
       {"kestrova", "run", "--", "--client-secret", "kept"}},
      {"last argument without a value",
       {"kestrova", "--client-secret"},
       {"kestrova", "--client-secret"}},
      {"other options with the same start",
       {"kestrova", "--client-secrets", "kept", "--client-secret-file=kept"},
       {"kestrova", "--client-secrets", "kept", "--client-secret-file=kept"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char*> argv;
    for (std::string& a : c.args) argv.push_back(a.data());
    BlankSecretArguments(static_cast<int>(argv.size()), argv.data());
    std::vector<std::string> got(argv.begin(), argv.end());
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace kestrova::cli
