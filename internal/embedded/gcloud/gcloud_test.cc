// The gcloud provider against the real gcloud of the machine image, with a
// throwaway configuration. A wrapper first on PATH logs every start, so a
// refused command is seen to start nothing.
#include "internal/embedded/gcloud/gcloud.h"

#include <signal.h>

#include <filesystem>
#include <chrono>
#include <thread>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/gcpauth/sakey.h"
#include "lib/base/env.h"
#include "lib/json/json.h"
#include "lib/proc/lookpath.h"
#include "lib/proc/run.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::embedded::gcloud {

namespace json = ::kestrova::lib::json;
namespace {

using json::Value;
using lib::testing::ReadFile;
using lib::testing::ScopedEnv;
using lib::testing::TempDir;
using lib::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
namespace proc = lib::proc;

const std::string kDebugHint =
    "\n\nTo see the access control list details, invoke this tool again with args "
    "[\"gcloud-mcp\", \"debug\", \"config\"]";

std::string RealGcloud() {
  auto found = proc::LookPath("gcloud");
  return found ? *found : "";
}

class GcloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    real_ = RealGcloud();
    ASSERT_FALSE(real_.empty())
        << "gcloud not found: the Debian package google-cloud-cli (with "
           "google-cloud-cli-pubsub-emulator) from the machine image is needed";
    fs::create_directories(dir_.Path() / "bin");
    log_ = dir_.Path() / "starts.log";
    WriteFile(dir_.Path() / "bin/gcloud",
              "#!/bin/sh\necho \"$*\" >> '" + log_.string() + "'\nexec '" + real_ + "' \"$@\"\n");
    fs::permissions(dir_.Path() / "bin/gcloud", fs::perms::owner_all);
    env_.Set("PATH", (dir_.Path() / "bin").string() + ":" + lib::base::Getenv("PATH"));
    env_.Set("CLOUDSDK_CONFIG", (dir_.Path() / "config").string());
  }

  std::shared_ptr<GcloudProvider> Started() {
    auto p = New(nullptr);
    EXPECT_OK(p->Start(base::Context::Background()));
    EXPECT_EQ(p->Binary(), (dir_.Path() / "bin/gcloud").string());
    return p;
  }
  struct Answer {
    bool is_error;
    std::string text;
    Value record;  // when the text is JSON
  };
  Answer Call(GcloudProvider& p, Value args) {
    auto r =
        p.CallTool(base::Context::Background(), {.name = "run_gcloud_command", .arguments = args});
    EXPECT_TRUE(r.has_value());
    Answer a{.is_error = r->is_error, .text = r->content.at(0).text};
    a.record = Value::parse(a.text, nullptr, false);
    return a;
  }
  std::string Starts() { return fs::exists(log_) ? ReadFile(log_) : ""; }

  std::string real_;
  TempDir dir_;
  fs::path log_;
  ScopedEnv env_{{{"CLOUDSDK_CORE_CHECK_GCE_METADATA", "false"},
                  {"CLOUDSDK_CORE_DISABLE_USAGE_REPORTING", "true"},
                  {"CLOUDSDK_COMPONENT_MANAGER_DISABLE_UPDATE_CHECK", "true"},
                  {"CLOUDSDK_CORE_DISABLE_PROMPTS", "1"},
                  {"GOOGLE_APPLICATION_CREDENTIALS", std::nullopt},
                  {"CLOUDSDK_AUTH_CREDENTIAL_FILE_OVERRIDE", std::nullopt},
                  {"KESTROVA_GCLOUD_ALLOW", std::nullopt},
                  {"KESTROVA_GCLOUD_DENY", "sql connect"}}};
};

// Each is refused with the deny message and the hint, and gcloud is never
// started; the flag-between forms are what plain prefix matching missed.
TEST_F(GcloudTest, DeniedArgumentListsStartNothing) {
  auto p = Started();
  const std::vector<std::vector<std::string>> denied = {
      {"compute", "--project", "p", "ssh", "vm"},
      {"auth", "--verbosity=error", "print-access-token"},
      {"beta", "compute", "--zone", "z", "ssh", "vm"},
      {"Compute", "SSH", "vm-1"},
      {"auth", "print-access-token"},
      {"auth", "print-identity-token"},
      {"auth", "application-default", "print-access-token"},
      {"config", "config-helper"},
      {"sql", "generate-login-token"},
      {"sql", "connect", "db"},
  };
  for (const auto& args : denied) {
    Answer a = Call(*p, {{"args", args}});
    EXPECT_TRUE(a.is_error) << Value(args).dump();
    EXPECT_EQ(a.text, std::string(kDenyMessage) + kDebugHint) << Value(args).dump();
  }
  EXPECT_EQ(Starts(), "");
}

// What the deny list has to stop: run directly, gcloud reads the flag and
// goes on to the credential command.
TEST_F(GcloudTest, FlagBeforeTheWordsReachesTheCommandWhenRunDirectly) {
  ASSERT_OK_AND_ASSIGN(
      proc::RunResult r,
      proc::Run(base::Context::Background(),
                {.path = real_,
                 .args = {real_, "auth", "--verbosity=error", "print-access-token"},
                 .env = proc::Environ()}));
  EXPECT_FALSE(r.state.Success());
  EXPECT_THAT(r.err.data, HasSubstr("(gcloud.auth.print-access-token)"));
}

TEST_F(GcloudTest, WholeWordAndFlagValueListsRun) {
  auto p = Started();
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"compute", "ssh-keys", "list"},
                                             {"metadata", "list"},
                                             {"compute", "instances", "list", "--filter", "ssh"}}) {
    Answer a = Call(*p, {{"args", args}});
    ASSERT_TRUE(a.record.is_object()) << a.text;
    EXPECT_EQ(a.record["args"], Value(args));
    EXPECT_TRUE(a.record.contains("exit_code"));
  }
  EXPECT_EQ(Starts(),
            "compute ssh-keys list\nmetadata list\ncompute instances list --filter ssh\n");
}

TEST_F(GcloudTest, ConfigListInAThrowawayConfiguration) {
  auto p = Started();
  Answer a = Call(*p, {{"args", {"config", "list", "--format=json"}}});
  EXPECT_FALSE(a.is_error) << a.text;
  EXPECT_EQ(a.record["exit_code"], 0);
  ASSERT_TRUE(a.record.contains("stdout")) << a.text;
  EXPECT_TRUE(Value::parse(a.record["stdout"].get<std::string>()).is_object());
  EXPECT_FALSE(a.record.contains("error"));
  // Keys in the record's order.
  EXPECT_EQ(a.record.begin().key(), "args");
  EXPECT_THAT(a.text, HasSubstr("\"duration\": \""));
}

TEST_F(GcloudTest, FailingCommandGivesExitCodeAndStderrOnly) {
  auto p = Started();
  Answer a = Call(*p, {{"args", {"compute", "instances", "list"}}});
  EXPECT_TRUE(a.is_error);
  EXPECT_EQ(a.record["exit_code"], 1) << a.text;
  EXPECT_TRUE(a.record.contains("stderr"));
  EXPECT_FALSE(a.record.contains("stdout"));
  EXPECT_FALSE(a.record.contains("error"));
}

TEST_F(GcloudTest, ServiceAccountOverridePointsGcloudAtItsFolder) {
  fs::path pem = dir_.Path() / "k.pem";
  ASSERT_OK_AND_ASSIGN(proc::RunResult gen,
                       proc::Run(base::Context::Background(),
                                 {.path = *proc::LookPath("openssl"),
                                  .args = {"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                                           "rsa_keygen_bits:2048", "-out", pem.string()},
                                  .env = proc::Environ()}));
  ASSERT_TRUE(gen.state.Success());
  Value key = {{"type", "service_account"},
               {"project_id", "sa-project"},
               {"private_key_id", "kid"},
               {"private_key", ReadFile(pem)},
               {"client_email", "sa@sa-project.iam.gserviceaccount.com"},
               {"client_id", "1"},
               {"token_uri", "http://127.0.0.1:9/token"}};
  ASSERT_OK_AND_ASSIGN(auto sa, gcpauth::UseServiceAccountKey(key.dump()));
  std::vector<std::string> env = gcpauth::GcloudEnv();
  ASSERT_EQ(env.size(), 2u);
  std::string folder = env[0].substr(std::string("CLOUDSDK_CONFIG=").size());
  auto p = Started();
  Answer a = Call(*p, {{"args", {"info", "--format=value(config.paths.global_config_dir)"}}});
  EXPECT_OK(sa->Close());
  EXPECT_FALSE(a.is_error) << a.text;
  EXPECT_EQ(a.record["stdout"], folder);
}

TEST_F(GcloudTest, ZeroTimeLimitStartsNothing) {
  auto p = Started();
  Answer a = Call(*p, {{"args", {"config", "list"}}, {"timeout_seconds", 0.5}});
  EXPECT_TRUE(a.is_error);
  EXPECT_EQ(a.record["exit_code"], -1);
  EXPECT_EQ(a.record["error"], "gcloud timed out after 0s");
  EXPECT_EQ(Starts(), "");
}

// The emulator's java grandchild holds the pipes: the whole group must go,
// and the call must return once gcloud itself is reaped.
TEST_F(GcloudTest, TimeLimitEndsTheWholeGroup) {
  auto p = Started();
  Answer a =
      Call(*p, {{"args", {"beta", "emulators", "pubsub", "start", "--host-port=127.0.0.1:0"}},
                {"timeout_seconds", 10}});
  EXPECT_TRUE(a.is_error);
  EXPECT_EQ(a.record["exit_code"], -1) << a.text;
  EXPECT_EQ(a.record["error"], "gcloud timed out after 10s");
  // The emulator ran long enough to say so.
  EXPECT_THAT(a.record.value("stderr", ""), HasSubstr("pubsub")) << a.text;
  // Nothing of this call's emulator is left: no emulator java runs with
  // this test's configuration folder in its environment (other tests may
  // run emulators of their own meanwhile).
  auto read = [](const fs::path& file) {
    std::ifstream f(file);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  };
  const std::string ours = "CLOUDSDK_CONFIG=" + (dir_.Path() / "config").string() + '\0';
  auto emulatorLeft = [&] {
    for (const fs::directory_entry& e : fs::directory_iterator("/proc")) {
      std::string cmdline = read(e.path() / "cmdline");
      if (cmdline.find("pubsub-emulator") == std::string::npos ||
          cmdline.find("java") == std::string::npos)
        continue;
      if (read(e.path() / "environ").find(ours) != std::string::npos) return true;
    }
    return false;
  };
  // A killed java may still be tearing down when the call returns on a busy
  // machine; one that lives on for 20 s was not killed.
  bool left = emulatorLeft();
  for (int i = 0; left && i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left = emulatorLeft();
  }
  EXPECT_FALSE(left);
}

TEST_F(GcloudTest, DebugInvocationAndRefusalsBeforeRunning) {
  auto p = Started();
  Answer d = Call(*p, {{"args", {"gcloud-mcp", "debug", "config"}}});
  EXPECT_FALSE(d.is_error);
  EXPECT_EQ(d.text, p->ACL().Print());
  EXPECT_THAT(d.text, HasSubstr("- sql connect\n"));
  EXPECT_EQ(Call(*p, {{"args", {"--project", "p", "compute", "instances", "list"}}}).text,
            "no gcloud subcommand provided");
  EXPECT_EQ(Call(*p, {{"args", Value::array()}}).text, "no gcloud subcommand provided");
  EXPECT_EQ(Call(*p, {{"args", {"compute", 1}}}).text, "args must be an array of strings");
  EXPECT_EQ(Call(*p, Value::object()).text, "args parameter is required");
  EXPECT_EQ(Starts(), "");
}

TEST_F(GcloudTest, StartWithoutGcloudOnPath) {
  env_.Set("PATH", (dir_.Path() / "empty").string());
  auto p = New(nullptr);
  auto st = p->Start(base::Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), HasSubstr("gcloud not found on PATH: "));
  EXPECT_EQ(p->Status().State, "error");
  EXPECT_EQ(p->Status().Error,
            "gcloud CLI not found on PATH: install the Google Cloud SDK from "
            "https://cloud.google.com/sdk/docs/install");
  // A call that still arrives reports the failed start in the record.
  Answer a = Call(*p, {{"args", {"config", "list"}}});
  EXPECT_TRUE(a.is_error);
  EXPECT_EQ(a.record["exit_code"], -1);
  EXPECT_THAT(a.record.value("error", ""), HasSubstr("gcloud"));
  EXPECT_OK(p->Stop(base::Context::Background()));
  EXPECT_EQ(p->Status().State, "stopped");
}

// A program standing in for gcloud that floods stdout: the stream is cut at
// the cap and says so; stderr is untouched.
TEST_F(GcloudTest, EachStreamIsCapped) {
  WriteFile(dir_.Path() / "bin/gcloud", "#!/bin/sh\nhead -c " + std::to_string(kOutputCap + 10) +
                                            " /dev/zero | tr '\\0' a\necho done >&2\n");
  auto p = Started();
  Answer a = Call(*p, {{"args", {"config", "list"}}});
  ASSERT_TRUE(a.record.is_object());
  EXPECT_EQ(a.record["stdout"].get<std::string>().size(), kOutputCap);
  EXPECT_EQ(a.record["stdout_truncated"], true);
  EXPECT_EQ(a.record["stderr"], "done");
  EXPECT_FALSE(a.record.contains("stderr_truncated"));
}

TEST_F(GcloudTest, ManifestAndTool) {
  auto p = New(nullptr);
  Manifest m = p->Manifest();
  EXPECT_EQ(m.Slug, "gcloud");
  EXPECT_EQ(m.Name, "gcloud CLI");
  EXPECT_FALSE(m.RequiresAuth);
  EXPECT_EQ(m.URL, "http://127.0.0.1:0/embedded/gcloud");
  ASSERT_EQ(m.Meta.CLIConfig.Tools.size(), 1u);
  EXPECT_TRUE(p->IsDestructive("run_gcloud_command"));
  EXPECT_EQ(p->PreviewTool(base::Context::Background(), "run_gcloud_command",
                           {{"args", {"config", "list"}}}),
            "Will run: gcloud config list");
}

}  // namespace
}  // namespace kestrova::embedded::gcloud
