// `local-mcp exec` run as the built program: a tenant server signed by the
// program's own keygen and sign under a key pinned in the test root's
// managed preferences, synced from the fake platform, whose binary is a
// script that prints its arguments, working folder and environment.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/testkit/e2e_fixture.h"
#include "lib/base/base64.h"
#include "lib/base/hex.h"
#include "lib/crypto/crypto.h"
#include "lib/platform/system.h"
#include "lib/proc/process.h"
#include "lib/testing/status_matchers.h"

namespace kestrova::cli::localmcp {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testkit::kBinary;
using testkit::KestrovaE2E;
using testkit::ProgramRun;
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// This id is part of the key id ("tenant:<id>:ci") and of the ref in both the manifest and the
// server's runtime, so those places share the one constant.
constexpr char kAcme[] = "5b0f7a52-3c1e-4d7a-9f2b-8e6c1a4d2f90";

// "wait" prints "ready" and then ends with 7 on SIGINT, 9 on SIGTERM.
constexpr char kFixture[] = R"SH(#!/bin/sh
echo "args: $*"
echo "pwd: $(pwd)"
env | sort | sed 's/^/env: /'
if [ -e .env ]; then echo "dotenv: present"; fi
if [ "$1" = wait ]; then
  trap 'echo got-int; exit 7' INT
  trap 'echo got-term; exit 9' TERM
  echo ready
  while :; do sleep 0.05; done
fi
exit "${FIXTURE_STATUS:-0}"
)SH";

// Returns the command's standard output as raw bytes; append takes a length, so a zero byte in DER
// output does not cut it short. The exit status is dropped and a failed start gives an empty
// string, which is why the caller tests the size of what it gets.
std::string Capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// SetUp lays a chain in which each link depends on the one before: login, tenant key, pinned key
// file, signed manifest, platform state, then sync. The tests run the program through Exec or
// Command and compare its output with what the fake platform recorded.
class LocalMcpExecE2E : public KestrovaE2E {
 protected:
  void SetUp() override {
    KestrovaE2E::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this test the
    // steps below would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    const fs::path d = tmp_.Path();
    // The managed preferences file is written under this same folder further down, so the two
    // paths must stay in step.
    env_["KESTROVA_TEST_ROOT"] = (d / "root").string();
    InstallFakeBrowser();
    ProgramRun login = Run({"auth", "login"});
    ASSERT_EQ(login.code, 0) << login.err;

    // A tenant key of the organisation, pinned by the managed preferences.
    const std::string key = (d / "key.pem").string();
    ASSERT_EQ(std::system(("openssl genpkey -algorithm ed25519 -out " + key).c_str()), 0);
    // The DER form of an Ed25519 public key is a short fixed header followed by the 32 raw key
    // bytes, so the last 32 bytes are what the preferences file pins.
    const std::string der = Capture("openssl pkey -in " + key + " -pubout -outform DER");
    // Guards the substr below: with an empty capture, size() - 32 would wrap round to a huge
    // offset and throw.
    ASSERT_GE(der.size(), 32u);
    const std::string key_id = std::string("tenant:") + kAcme + ":ci";
    // The key entry ties the key id to one allowed host, which has to be the host that the
    // manifest's download_url names.
    const fs::path plist = d / "root" / "Library" / "Managed Preferences" / "ai.kestrova.cli.plist";
    fs::create_directories(plist.parent_path());
    lib::testing::WriteFile(
        plist,
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>publisher_keys</key><array><dict><key>key_id</key><string>" +
            key_id + "</string><key>public_key</key><string>" +
            lib::base::Base64Encode(der.substr(der.size() - 32)) +
            "</string><key>allowed_hosts</key><array><string>releases.kestrova.localhost"
            "</string></array></dict></array></dict></plist>\n");
    // The manifest as `local-mcp sign` writes it, with a minimum version this
    // test build meets.
    nlohmann::ordered_json m = {
        {"schema", 1},
        {"ref", std::string("com.kestrova.tenant.") + kAcme + ".fixture"},
        {"version", "2.1.0"},
        {"transport", {{"type", "stdio"}}},
        {"platforms",
         {{"darwin/" + lib::platform::ArchName(),
           {{"download_url", "https://releases." + Platform().MCPDomain() + "/artifacts/fixture"},
            {"sha256", lib::base::HexEncode(lib::crypto::Sha256(kFixture))},
            {"size_bytes", std::string(kFixture).size()},
            {"executable", "fixture"}}}}},
        {"args_template", nlohmann::ordered_json::array()},
        {"env_allowlist", {"PATH", "HOME", "FIXTURE_STATUS", "KESTROVA_CLIENT_SECRET"}},
        {"minimum_cli_version", "0.1.0"},
        {"credential_schema",
         {{"fields",
           {{{"name", "api_token"}, {"location", "env"}, {"env_var", "FIXTURE_TOKEN"}}}}}},
        {"setup_commands", {"init", "wait"}}};
    // The signature covers exact bytes. This file, which openssl signs, and the envelope's
    // manifest field both come from m.dump(), and the ordered JSON type keeps the members in the
    // order written, so a change to one side alone would make the signature fail.
    lib::testing::WriteFile(d / "manifest.json", m.dump());
    // Ed25519 signs the message itself and not a digest of it, which is what -rawin asks of
    // openssl.
    ASSERT_EQ(
        std::system(("openssl pkeyutl -sign -rawin -inkey " + key + " -in " +
                     (d / "manifest.json").string() + " -out " + (d / "manifest.sig").string())
                        .c_str()),
        0);
    // The signature is raw bytes and the manifest is signed text, so both travel in base64 and
    // reach the program unchanged by JSON escaping.
    nlohmann::json envelope = {
        {"key_id", key_id},
        {"manifest", lib::base::Base64Encode(m.dump())},
        {"signature", lib::base::Base64Encode(lib::testing::ReadFile(d / "manifest.sig"))}};
    // The runtime repeats the manifest's ref and minimum version outside the signed envelope; both
    // copies hold the same values here.
    nlohmann::json managed = {
        {"runtime",
         {{"kind", "managed_local_mcp"},
          {"ref", std::string("com.kestrova.tenant.") + kAcme + ".fixture"},
          {"minimum_cli_version", "0.1.0"},
          {"artifact", envelope}}},
        {"configuration", nlohmann::json::object()},
        {"configuration_schema", {{"type", "object"}, {"additionalProperties", false}}},
        {"binding_digest", std::string(64, 'b')},
        {"id", "acme-srv-fixture"},
        {"slug", "fixture"},
        {"name", "Fixture"}};
    // A second synced server with no artifact, which gives Refusals a slug that exists but is not
    // a local one.
    nlohmann::json remote = {{"runtime", {{"kind", "remote"}}},
                             {"configuration", nullptr},
                             {"configuration_schema", nlohmann::json::object()},
                             {"binding_digest", std::string(64, 'c')},
                             {"id", "acme-srv-github"},
                             {"slug", "github"},
                             {"name", "GitHub"}};
    // The artifact is served under the name that ends the download_url, with the same bytes whose
    // hash and size the manifest states. The api_token value is the one the credential_schema maps
    // to FIXTURE_TOKEN in the child.
    ASSERT_OK(PatchState(nlohmann::json{
        {"releases",
         {{"artifacts", {{"fixture", lib::base::Base64Encode(std::string(kFixture))}}}}},
        {"orgs",
         {{"acme",
           {{"servers", {managed, remote}},
            {"managed_credentials",
             {{"acme-srv-fixture", {{"additional_fields", {{"api_token", "tok-123"}}}}}}}}}}}}
                             .dump()));
    // Has to follow PatchState: exec looks the slug up among the synced installations, so a sync
    // before the patch would not know "fixture".
    ProgramRun sync = Run({"sync"});
    ASSERT_EQ(sync.code, 0) << sync.err;
    // What a working folder might hold; the child never runs there.
    work_ = d / "work";
    fs::create_directories(work_);
    // The script prints "dotenv: present" when its own working folder holds a .env file, so this
    // file would give away a child started in the caller's folder.
    lib::testing::WriteFile(work_ / ".env", "SECRET=from-dotenv\n");
    MarkRequests();
  }

  // Takes what follows `local-mcp exec`; entries in extra are added to the environment for this
  // run alone.
  ProgramRun Exec(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
    args.insert(args.begin(), {"local-mcp", "exec"});
    return RunIn(args, extra);
  }

  // Run with the working folder set to work_.
  ProgramRun RunIn(const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& extra) {
    // If the run gives no result, for instance when the 90 seconds are up, only err is filled in,
    // so a test that prints err on a failed code check still shows the reason.
    lib::proc::Command cmd = Command(args, extra);
    auto [ctx, cancel] = lib::base::WithTimeout(lib::base::Context::Background(), 90s);
    auto r = lib::proc::Run(ctx, cmd);
    cancel();
    ProgramRun ran;
    if (!r) {
      ran.err = r.error().Message();
      return ran;
    }
    ran.code = r->state.ExitCode();
    ran.out = r->out.data;
    ran.err = r->err.data;
    return ran;
  }

  // Also used without RunIn by the signal test, which needs a live process and sets up its own
  // pipes.
  lib::proc::Command Command(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& extra) {
    lib::proc::Command cmd;
    cmd.path = kBinary.string();
    // args starts with the program name, as argv does; the caller's arguments come after it.
    cmd.args = {"kestrova"};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.dir = work_.string();
    auto env = env_;
    // The manifest's env_allowlist names this variable too, so its absence from the child shows
    // that the program holds it back even when a publisher lists it.
    env["KESTROVA_CLIENT_SECRET"] = "must-not-reach-the-child";
    // Applied last, so a test can override both the fixture's environment and the secret above.
    for (auto& [k, v] : extra) env[k] = v;
    for (auto& [k, v] : env) cmd.env.push_back(k + "=" + v);
    return cmd;
  }

  // Returns the report part of each audit record, in the order the platform lists them. The "{}"
  // fallback keeps the parser from throwing on empty text once the expectation above has failed,
  // and a missing audit list gives an empty vector.
  std::vector<nlohmann::json> Audits() {
    auto text = Platform().Admin("GET", "/records");
    EXPECT_TRUE(text.has_value());
    std::vector<nlohmann::json> out;
    for (auto& a :
         nlohmann::json::parse(text.value_or("{}")).value("audit", nlohmann::json::array())) {
      out.push_back(a["report"]);
    }
    return out;
  }

  // The child's environment lines, as "NAME=value".
  static std::vector<std::string> ChildEnv(const std::string& out) {
    std::vector<std::string> env;
    size_t at = 0;
    // The script puts "env: " before each line of its environment. For "env: HOME=/x\n" found at
    // 0, end is 12 and substr(5, 7) gives "HOME=/x"; the search then goes on from the newline.
    while ((at = out.find("env: ", at)) != std::string::npos) {
      const size_t end = out.find('\n', at);
      env.push_back(out.substr(at + 5, end - at - 5));
      at = end;
    }
    return env;
  }

  // The folder every command is started from, set near the end of SetUp.
  fs::path work_;
};

TEST_F(LocalMcpExecE2E, RunsTheVerifiedBinaryWithTheClosedEnvironment) {
  // UNLISTED is on no allow-list and must vanish, while FIXTURE_STATUS is listed and must come
  // through; both are set here so that the name list below tests each direction.
  ProgramRun r = Exec({"fixture", "--", "init", "--help", "--", "-pS3cret"},
                      {{"FIXTURE_STATUS", "0"}, {"UNLISTED", "x"}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Running fixture 2.1.0 (signature verified): init --help -- "
                               "-pS3cret\n"));
  // One "--" after the slug is dropped; --help and a later "--" reach it.
  EXPECT_THAT(r.out, HasSubstr("args: init --help -- -pS3cret\n"));
  // Only the start of the path is compared, so the folder names below "artifacts" are left open.
  const std::string exe_dir = (cacheDir() / "artifacts").string();
  EXPECT_THAT(r.out, HasSubstr("pwd: " + exe_dir));
  EXPECT_THAT(r.out, Not(HasSubstr("dotenv")));
  std::vector<std::string> env = ChildEnv(r.out);
  std::vector<std::string> names;
  for (const std::string& e : env) names.push_back(e.substr(0, e.find('=')));
  // Only the allow-list (less what the program keeps for itself) and the
  // bound credential; the shell adds PWD (and may add OLDPWD, SHLVL).
  std::erase_if(names, [](const std::string& n) {
    return n == "PWD" || n == "OLDPWD" || n == "SHLVL" || n == "_";
  });
  // ElementsAre is strict about order and count. The order holds because the script sorts its
  // environment, and a variable that leaked through would make the list one too long.
  EXPECT_THAT(names, ::testing::ElementsAre("FIXTURE_STATUS", "FIXTURE_TOKEN", "HOME", "PATH"));
  EXPECT_THAT(env, ::testing::Contains("FIXTURE_TOKEN=tok-123"));
  EXPECT_THAT(r.out, Not(HasSubstr("must-not-reach-the-child")));

  auto audits = Audits();
  ASSERT_EQ(audits.size(), 1u);
  // In the summary "-pS3cret" shrinks to "-p" and counts as one omitted value, while the inner
  // "--" stays. The terminal line above, by contrast, shows the arguments in full.
  EXPECT_EQ(audits[0]["tool_name"], "local-mcp exec 2.1.0: init --help -- -p (1 value omitted)");
  EXPECT_EQ(audits[0]["status"], "success");
  EXPECT_EQ(audits[0]["mcp_server_id"], "acme-srv-fixture");
  EXPECT_EQ(audits[0]["mcp_server_name"], "Fixture");
  EXPECT_THAT(audits[0].dump(), Not(HasSubstr("S3cret")));

  // Without the "--" the same run.
  ProgramRun bare = Exec({"fixture", "init", "--help"});
  ASSERT_EQ(bare.code, 0) << bare.err;
  EXPECT_THAT(bare.out, HasSubstr("args: init --help\n"));
}

TEST_F(LocalMcpExecE2E, AFailingSetupCommandAndAnUnreachableAuditService) {
  // The script ends with FIXTURE_STATUS, here 3. The program reports that number in its message
  // and in the audit record but itself ends with 1.
  ProgramRun r =
      Exec({"fixture", "init", "--token=abc", "--profile", "work", "-"}, {{"FIXTURE_STATUS", "3"}});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("fixture init exited with status 3; its output is above"));
  auto audits = Audits();
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0]["status"], "error");
  EXPECT_EQ(audits[0]["error_message"], "exit status 3");
  // The three omitted values are "abc", "work" and the lone "-".
  EXPECT_EQ(audits[0]["tool_name"],
            "local-mcp exec 2.1.0: init --token --profile (3 values omitted)");

  // The run itself succeeds while its audit call is dropped: the exit code must stay 0 and the
  // failure may appear only as a warning.
  ASSERT_OK(Fault(R"({"path":"/api/policy/v1/audit/tool-call","drop":true})"));
  ProgramRun ok = Exec({"fixture", "init"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_THAT(ok.err, HasSubstr("warning: could not record this run in the audit log: "));
  EXPECT_THAT(ok.err, Not(HasSubstr("Error")));
}

TEST_F(LocalMcpExecE2E, Refusals) {
  // Each case must end with 1 and its own message, without the usage text. The first also points
  // HOME at a folder that does not exist, so the governed-session refusal has to come without help
  // from anything stored there. The allowed commands quoted for "serve" are the manifest's
  // setup_commands.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{"fixture", "init"},
       {{"KESTROVA_GOVERNED_RUN", "1"}, {"HOME", "/nonexistent"}},
       "'kestrova local-mcp exec' runs in your own terminal, not inside a governed session"},
      {{"nope", "init"},
       {},
       "no synced installation with slug \"nope\" — run 'kestrova sync' after it's installed and "
       "connected"},
      {{"github", "init"}, {}, "\"github\" is not a tenant-published local MCP server"},
      {{"fixture", "serve"},
       {},
       "fixture: \"serve\" is not an allowed setup command (allowed: init, wait)"},
      {{"fixture"},
       {},
       "name the setup command to run, e.g. 'kestrova local-mcp exec fixture -- <command>'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ProgramRun r = Exec(c.args, c.env);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr(c.want));
    EXPECT_THAT(r.err, Not(HasSubstr("Usage:")));
  }
  // The value "true" is no governed session.
  ProgramRun t = Exec({"fixture", "init"}, {{"KESTROVA_GOVERNED_RUN", "true"}});
  EXPECT_EQ(t.code, 0) << t.err;
}

// Reads the child's output until `text` shows, or fails after the context.
bool ReadUntil(int fd, const std::string& text, std::string& seen) {
  // Text gathered by an earlier call stays in seen and counts, so a match may need no read at all.
  // The result is false at the 60-second deadline, at end of file and on a read error.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (seen.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    // Waiting in slices of one second brings the loop back to the deadline test even when the
    // child is silent; a timeout or an interrupted poll just tries again.
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// The two cases differ in who gets the signal. SIGINT goes to the whole group, so the child has it
// directly; SIGTERM goes to the program alone, so "got-term" can only appear if the program passed
// it on.
TEST_F(LocalMcpExecE2E, AnInterruptReachesTheChildOnlyATerminationIsForwarded) {
  struct Case {
    bool whole_group;  // the terminal's interrupt reaches the whole foreground group
    int sig;
    std::string child_line;
    int child_status;
  } cases[] = {
      {true, SIGINT, "got-int", 7},
      {false, SIGTERM, "got-term", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.child_line);
    lib::proc::Command cmd = Command({"local-mcp", "exec", "fixture", "wait"}, {});
    cmd.std_out = lib::proc::Stdio::Pipe();
    cmd.std_err = lib::proc::Stdio::Pipe();
    ASSERT_OK_AND_ASSIGN(auto p, lib::proc::Process::Start(cmd));
    std::string out;
    // The script prints "ready" after it has set its traps. A signal sent sooner could end the
    // shell by default action, with neither the line nor the status the case expects.
    ASSERT_TRUE(ReadUntil(p->Stdout().Get(), "ready\n", out)) << out;
    if (c.whole_group) {
      ASSERT_OK(lib::proc::KillGroup(p->Pgid(), c.sig));
    } else {
      ASSERT_OK(p->Signal(c.sig));
    }
    auto [ctx, cancel] = lib::base::WithTimeout(lib::base::Context::Background(), 60s);
    auto st = p->Wait(ctx);
    cancel();
    // Ends a process that outlasted the wait before ASSERT_OK leaves the test, so that it is not
    // left running.
    if (!st) (void)p->Terminate(1s, 5s);
    ASSERT_OK(st);
    // What the child wrote before it ended can still be read from the pipe. The result is ignored
    // because the next line compares the text and shows it on failure.
    ReadUntil(p->Stdout().Get(), c.child_line, out);
    EXPECT_THAT(out, HasSubstr(c.child_line));
    // kestrova itself lived on to report the child's outcome.
    EXPECT_FALSE(st->Signaled()) << st->String();
    EXPECT_EQ(st->ExitCode(), 1);
    std::string err;
    // These words close the expected message, so once they are seen the part with the status has
    // been read as well.
    ReadUntil(p->Stderr().Get(), "its output is above", err);
    EXPECT_THAT(err, HasSubstr("fixture wait exited with status " + std::to_string(c.child_status) +
                               "; its output is above"));
  }
  // One record for each case, in the order they ran: 7 from the interrupt, then 9 from the
  // termination.
  auto audits = Audits();
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(audits[0]["error_message"], "exit status 7");
  EXPECT_EQ(audits[1]["error_message"], "exit status 9");
}

}  // namespace
}  // namespace kestrova::cli::localmcp
