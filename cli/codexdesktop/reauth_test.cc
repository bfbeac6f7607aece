// The ChatGPT sign-in repair with fake Codex programs (shell scripts that
// record what they were given and write a sign-in), the guidance text and
// the rejected-token files.
#include "cli/codexdesktop/reauth.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/desktopcommon/claude_signin.h"
#include "lib/base/seam.h"
#include "lib/platform/open_url.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::cli::codexdesktop {

using desktopcommon::ClaudeTokenRejected;
using desktopcommon::DesktopReauthController;
using desktopcommon::DesktopReauthPage;
using desktopcommon::RecordRejectedToken;
using desktopcommon::TokenFingerprint;
using desktopcommon::TokenRejected;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lib::base::Context;
using lib::base::ScopedOverride;
using lib::base::Status;
using lib::testing::TempDir;
using lib::testing::WriteFile;
using ::testing::HasSubstr;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(CodexDesktopReauthGuidance, Table) {
  const std::string link = "http://127.0.0.1:5/kestrova/reauth?t=kvds_1";
  const std::string sentence =
      "Open " + link + " to sign in to ChatGPT again, then send your message again.";
  struct Case {
    std::string message, link, want;
  } cases[] = {
      {"OpenAI rejected it. Run codex login.", "", "OpenAI rejected it. Run codex login."},
      {"OpenAI rejected it. Sign in. Run codex login.", link,
       "OpenAI rejected it. Sign in. " + sentence},
      {"kestrova: OpenAI rejected your sign-in; run 'codex login'; then retry", link,
       "kestrova: OpenAI rejected your sign-in. " + sentence},
      {"rejected", link, sentence},
      {"a.b;c", link, sentence},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodexDesktopReauthGuidance(c.message, c.link), c.want) << c.message;
  }
}

TEST(RejectedTokenFile, FingerprintsAndMatching) {
  EXPECT_EQ(TokenFingerprint(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(TokenFingerprint("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  TempDir dir;
  const fs::path file = dir.Path() / "a/b/codex-rejected-token";
  ASSERT_OK(RecordRejectedToken(file.string(), "tok-1"));
  EXPECT_EQ(Read(file), TokenFingerprint("tok-1") + "\n");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir.Path() / "a").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir.Path() / "a/b").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(TokenRejected(file.string(), "tok-1"));
  ASSERT_OK(RecordRejectedToken(file.string(), "tok-2"));
  EXPECT_FALSE(TokenRejected(file.string(), "tok-1")) << "only the last token is remembered";
  EXPECT_TRUE(TokenRejected(file.string(), "tok-2"));

  const std::string fp = TokenFingerprint("tok");
  std::string upper = fp;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string content;
    bool rejected;
  } cases[] = {
      {fp, true},
      {fp + "\n", true},
      {" \t" + fp + " \n\n", true},
      {upper + "\n", false},
      {fp.substr(1) + "\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    WriteFile(file, c.content);
    EXPECT_EQ(TokenRejected(file.string(), "tok"), c.rejected) << c.content;
  }
  EXPECT_FALSE(TokenRejected((dir.Path() / "missing").string(), "tok"));
  EXPECT_FALSE(TokenRejected(dir.Path().string(), "tok")) << "a folder is unreadable";
}

TEST(RejectedTokenFile, CodexFileInTheConfigurationFolder) {
  TempDir home;
  lib::testing::ScopedEnv env({{"HOME", home.Path().string()}});
  ASSERT_OK(RecordRejectedCodexToken("chatgpt-token"));
  EXPECT_EQ(Read(home.Path() / ".kestrova/codex-rejected-token"),
            TokenFingerprint("chatgpt-token") + "\n");
  EXPECT_TRUE(CodexTokenRejected("chatgpt-token"));
  EXPECT_FALSE(CodexTokenRejected("another-token"));
  EXPECT_FALSE(ClaudeTokenRejected("chatgpt-token")) << "the Claude file is another file";
}

// A fake `codex`: records its arguments and environment, then does `body`.
class CodexSignInTest : public ::testing::Test {
 protected:
  fs::path Program() const { return home_.Path() / "bin/codex"; }
  void Fake(const std::string& body) {
    fs::create_directories(Program().parent_path());
    WriteFile(Program(),
              "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/args\"\nenv > \"$HOME/env\"\n"
              "echo $$ > \"$HOME/pid\"\n" +
                  body + "\n");
    fs::permissions(Program(), fs::perms::owner_all);
  }
  // The body of a fake that signs in with the token in $HOME/next-token.
  static std::string SignsIn() {
    return "mkdir -p \"$HOME/.codex\"\nprintf '{\"tokens\":{\"access_token\":\"%s\","
           "\"account_id\":\"acct-1\"}}' \"$(cat \"$HOME/next-token\")\" > "
           "\"$HOME/.codex/auth.json\"\necho 'Successfully logged in'";
  }
  std::vector<std::string> Env() const {
    return {"HOME=" + home_.Path().string(), "PATH=/usr/bin:/bin"};
  }
  void NextToken(const std::string& token) { WriteFile(home_.Path() / "next-token", token); }

  TempDir home_;
  lib::testing::ScopedEnv env_{{{"HOME", home_.Path().string()},
                                {"CODEX_HOME", std::nullopt},
                                {"LC_CTYPE", "C.UTF-8"},
                                {"KESTROVA_TEST_SECRET", "must-not-pass"}}};
};

TEST_F(CodexSignInTest, RunsLoginWithTheOverrides) {
  Fake("echo to-stdout; echo to-stderr >&2");
  std::string output;
  ASSERT_OK(CodexDesktopSignIn(Context::Background(), Program().string(), Env(),
                               [&](std::string_view s) { output += s; }));
  EXPECT_EQ(Lines(home_.Path() / "args"),
            (std::vector<std::string>{
                "login", "-c", "cli_auth_credentials_store=\"file\"", "-c",
                "permissions.kestrova-active.extends=\":read-only\"", "-c",
                "model_providers.kestrova_codex.name=\"Kestrova (sign-in only)\"", "-c",
                "model_providers.kestrova_codex.base_url=\"http://127.0.0.1:9/v1\""}));
  EXPECT_THAT(output, HasSubstr("to-stdout\n"));
  EXPECT_THAT(output, HasSubstr("to-stderr\n"));
}

TEST_F(CodexSignInTest, Failures) {
  Fake("exit 3");
  Status failed = CodexDesktopSignIn(Context::Background(), Program().string(), Env(), nullptr);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "ChatGPT sign-in failed: exit status 3");

  Status missing = CodexDesktopSignIn(Context::Background(), (home_.Path() / "nothing").string(),
                                      Env(), nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Message(), HasSubstr("ChatGPT sign-in failed: "));

  // A login that neither finishes nor fails is killed at the deadline.
  Fake("exec sleep 600");
  {
    ScopedOverride<std::chrono::nanoseconds> deadline(CodexDesktopSignInDeadlineSeam(), 300ms);
    Status hung = CodexDesktopSignIn(Context::Background(), Program().string(), Env(), nullptr);
    ASSERT_FALSE(hung.has_value());
    EXPECT_EQ(hung.error().Message(), "the ChatGPT sign-in did not finish within 300ms");
    const pid_t pid = std::stoi(Read(home_.Path() / "pid"));
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
  // The caller's own end is not the sign-in's deadline.
  auto [ctx, cancel] = lib::base::WithTimeout(Context::Background(), 300ms);
  Status ended = CodexDesktopSignIn(ctx, Program().string(), Env(), nullptr);
  cancel();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().Message(), "ChatGPT sign-in failed: context deadline exceeded");
}

TEST_F(CodexSignInTest, DeadlineIsFiveMinutes) {
  EXPECT_EQ(CodexDesktopSignInDeadlineSeam().Get(), std::chrono::nanoseconds(300s));
}

class CodexReauthControllerTest : public CodexSignInTest {
 protected:
  std::unique_ptr<DesktopReauthController> Controller() {
    return NewCodexDesktopReauthController(
        "http://127.0.0.1:7", [this](std::string_view s) { errors_ += s; }, Program().string());
  }
  std::string errors_;
  std::vector<std::string> opened_;
  ScopedOverride<lib::platform::OpenURLFunc> open_{lib::platform::OpenURLSeam(),
                                                   [this](std::string_view url) {
                                                     opened_.emplace_back(url);
                                                     return lib::base::Ok();
                                                   }};
};

TEST_F(CodexReauthControllerTest, NoLinkWithoutAnExecutableProgram) {
  EXPECT_EQ(Controller()->IssueLink(), "") << "missing";
  fs::create_directories(Program());
  EXPECT_EQ(Controller()->IssueLink(), "") << "a folder";
  fs::remove(Program());
  Fake("exit 0");
  fs::permissions(Program(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Controller()->IssueLink(), "") << "no execute bit";
  EXPECT_TRUE(opened_.empty());

  fs::permissions(Program(), fs::perms::owner_all);
  auto reauth = Controller();
  const std::string link = reauth->IssueLink();
  EXPECT_THAT(link, HasSubstr("http://127.0.0.1:7/kestrova/reauth?t=kvds_"));
  EXPECT_EQ(opened_, std::vector<std::string>{link});
}

TEST_F(CodexReauthControllerTest, ProgramGoneAfterTheLinkRunsNothing) {
  Fake(SignsIn());
  NextToken("fresh");
  auto reauth = Controller();
  ASSERT_NE(reauth->IssueLink(), "");
  fs::remove(Program());
  DesktopReauthPage page = reauth->RunRepair();
  EXPECT_EQ(page.Heading, "The ChatGPT sign-in is not available");
  EXPECT_EQ(page.Body,
            "Kestrova could not run the sign-in for you. Quit Codex Desktop, then launch it again "
            "from Kestrova Tellan, which signs you in before it starts.");
  EXPECT_THAT(page.Detail, HasSubstr(Program().string()));
  EXPECT_TRUE(page.FormURL.empty());
  EXPECT_FALSE(fs::exists(home_.Path() / "args")) << "nothing was run";
}

TEST_F(CodexReauthControllerTest, SignInOutcomes) {
  const std::string failed_body =
      "Kestrova waited for the ChatGPT sign-in and it did not finish. Send your message again in "
      "Codex Desktop to get a fresh link, or quit it and launch it again from Kestrova Tellan.";
  ASSERT_OK(RecordRejectedCodexToken("rejected-token"));
  struct Case {
    const char* name;
    std::string body;
    std::string token;
    std::string detail;  // "" means signed in
  } cases[] = {
      {"fresh sign-in", SignsIn(), "fresh-token", ""},
      {"still the rejected token", SignsIn(), "rejected-token",
       "the ChatGPT sign-in is still the one OpenAI rejected"},
      {"expired token", SignsIn(), "x.eyJleHAiOjEwMDB9.y",
       "Codex OAuth credential has expired; run 'codex login'"},
      {"login fails", "exit 1", "", "ChatGPT sign-in failed: exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.Path() / ".codex");
    errors_.clear();
    Fake(c.body);
    NextToken(c.token);
    DesktopReauthPage page = Controller()->RunRepair();
    EXPECT_TRUE(page.FormURL.empty());
    // The sign-in saw only the variables it needs.
    const std::string env = Read(home_.Path() / "env");
    EXPECT_THAT(env, HasSubstr("LC_CTYPE=C.UTF-8"));
    EXPECT_THAT(env, ::testing::Not(HasSubstr("KESTROVA_TEST_SECRET")));
    if (c.detail.empty()) {
      EXPECT_EQ(page.Heading, "You are signed in");
      EXPECT_EQ(page.Body,
                "Your ChatGPT sign-in has been renewed. Go back to Codex Desktop and send your "
                "message again.");
      EXPECT_THAT(errors_, HasSubstr("Successfully logged in"));
      continue;
    }
    EXPECT_EQ(page.Heading, "The sign-in did not complete");
    EXPECT_EQ(page.Body, failed_body);
    EXPECT_EQ(page.Detail, c.detail);
    EXPECT_THAT(errors_, HasSubstr("kestrova: ChatGPT re-auth from the Codex Desktop broker "
                                   "failed: " +
                                   c.detail + "\n"));
  }
}

}  // namespace
}  // namespace kestrova::cli::codexdesktop
