// The rejected-token file, the answer that replaces a rejected request, and
// the sign-in monitor's schedule on a fake clock.
#include "cli/desktopcommon/claude_signin.h"

#include <sys/stat.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/base/context.h"
#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::cli::desktopcommon {
namespace {

using namespace std::chrono_literals;

// Two known digests pin both the hash and its lower-case spelling. Fingerprints are compared as
// text, so a change in either would stop existing files from matching.
TEST(TokenFingerprint, PlainSha256InLowerHex) {
  EXPECT_EQ(TokenFingerprint(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(TokenFingerprint("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(RejectedTokenFile, RecordAndMatch) {
  lib::testing::TempDir dir;
  // Two folder levels are absent, so recording has to create both.
  const std::string path = (dir.Path() / "missing" / "config" / "claude-rejected-token").string();
  ASSERT_OK(RecordRejectedToken(path, "tok-1"));
  EXPECT_EQ(lib::testing::ReadFile(path), TokenFingerprint("tok-1") + "\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The outer folder is checked because the 0700 mode must apply to every level created, not just
  // the innermost.
  ASSERT_EQ(stat((dir.Path() / "missing").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(TokenRejected(path, "tok-1"));
  EXPECT_FALSE(TokenRejected(path, "tok-2"));
  ASSERT_OK(RecordRejectedToken(path, "tok-2"));  // a new record replaces the old
  EXPECT_FALSE(TokenRejected(path, "tok-1"));

  struct Case {
    std::string content;
    bool rejected;
  };
  std::string fp = TokenFingerprint("tok");
  std::string upper = fp;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Blanks around the fingerprint are trimmed and the line feed is optional, but letter case
  // counts and an empty file matches nothing.
  const Case cases[] = {{"  " + fp + " \n", true}, {fp, true}, {upper + "\n", false}, {"", false}};
  for (const Case& c : cases) {
    lib::testing::WriteFile(path, c.content);
    EXPECT_EQ(TokenRejected(path, "tok"), c.rejected) << c.content;
  }
  // A file that does not exist reads as "not rejected" rather than as an error.
  EXPECT_FALSE(TokenRejected((dir.Path() / "none").string(), "tok"));
}

// The steps run in order on one file and one list of warnings, so the counts below build on the
// earlier steps.
TEST(ObserveClaudeLoginRejected, WhatEachAnswerGets) {
  lib::testing::TempDir dir;
  const std::string path = (dir.Path() / "claude-rejected-token").string();
  // The path function is process-wide and its replacement refers to locals of this test, so the
  // saved one must be put back before they go away.
  auto saved = claudeRejectedTokenPath;
  claudeRejectedTokenPath = [&] { return path; };
  std::vector<std::string> warned;
  WarnFunc warn = [&](std::string_view s) { warned.emplace_back(s); };
  // The encoding and content type are there to be dropped from a replaced answer. The mark's
  // header name is in mixed case, so the lookup must ignore case in names.
  auto head = [](int status, std::string mark) {
    return lib::net::Response{.status = status,
                              .headers = {{"Content-Encoding", "gzip"},
                                          {"Content-Type", "text/plain"},
                                          {"X-Kv-Login-Credential-Rejected", mark}}};
  };

  // Not the exact mark, or no bearer: nothing at all.
  for (const char* mark : {"Claude_OAuth", "claude_oauth ", "codex_oauth"}) {
    // Different case, a trailing blank and another value each fail the match, even with status
    // 401.
    EXPECT_FALSE(ObserveClaudeLoginRejected(head(401, mark), "tok-a", {}, warn)) << mark;
  }
  EXPECT_FALSE(ObserveClaudeLoginRejected(head(401, "claude_oauth"), "", {}, warn));
  // Both refusals above come before the recording step, so no file may exist yet.
  EXPECT_FALSE(std::filesystem::exists(path));

  // 429 and 500 only record.
  EXPECT_FALSE(ObserveClaudeLoginRejected(head(429, "claude_oauth"), "tok-a", {}, warn));
  EXPECT_TRUE(ClaudeTokenRejected("tok-a"));
  // A new token is used here because the file keeps one record; tok-a's could not show that the
  // 500 was recorded.
  EXPECT_FALSE(ObserveClaudeLoginRejected(head(500, "claude_oauth"), "tok-b", {}, warn));
  EXPECT_TRUE(ClaudeTokenRejected("tok-b"));
  EXPECT_TRUE(warned.empty());

  // 401: the authentication error, with the link when there is one.
  std::optional<lib::net::Response> r = ObserveClaudeLoginRejected(
      head(401, "claude_oauth"), "tok-c", [] { return std::string("http://l/x"); }, warn);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->GetHeader("Content-Encoding"), std::nullopt);
  EXPECT_EQ(r->GetHeader("Content-Type"), "application/json");
  // The length must be that of the new body, not of the upstream one.
  EXPECT_EQ(r->GetHeader("Content-Length"), std::to_string(r->body.size()));
  lib::json::Value body = lib::json::Value::parse(r->body);
  EXPECT_EQ(body["type"], "error");
  EXPECT_EQ(body["error"]["type"], "authentication_error");
  // With a link, the sentence naming the command gives way to the one with the address.
  EXPECT_EQ(body["error"]["message"],
            "kestrova: Anthropic rejected your Claude sign-in. Open http://l/x to sign in, then "
            "send your message again.");
  // The same token again: a 401 is answered each time, unlike the warning, which comes once per
  // token.
  std::optional<lib::net::Response> plain =
      ObserveClaudeLoginRejected(head(401, "claude_oauth"), "tok-c", {}, warn);
  ASSERT_TRUE(plain.has_value());
  EXPECT_NE(plain->body.find("Run 'claude auth login' in another terminal"), std::string::npos);

  // Served another way: one warning per token, however often.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(ObserveClaudeLoginRejected(head(200, "claude_oauth"), "tok-d", {}, warn));
  }
  EXPECT_FALSE(ObserveClaudeLoginRejected(head(200, "claude_oauth"), "tok-e", {}, warn));
  // Three answers for tok-d give one warning and tok-e gives the second. The 401 answers above
  // added none.
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_NE(warned[0].find("a fallback route served this request"), std::string::npos);

  // A file that cannot be written warns and still answers.
  claudeRejectedTokenPath = [&] { return (dir.Path() / "claude-rejected-token" / "x").string(); };
  // The record's parent is now the regular file written earlier. Creating the folder reports that
  // it exists and is accepted, then the write beneath it fails.
  EXPECT_TRUE(ObserveClaudeLoginRejected(head(401, "claude_oauth"), "tok-f", {}, warn));
  // One more than before: the 401 brings the failed-write warning but no fallback warning.
  ASSERT_EQ(warned.size(), 3u);
  EXPECT_TRUE(warned[2].starts_with("kestrova: could not record the rejected Claude sign-in: "))
      << warned[2];
  claudeRejectedTokenPath = saved;
}

TEST(ClaudeOAuthMonitor, BacksOffWhileBrokenAndSaysWhenRestored) {
  lib::testing::FakeClock clock;
  const auto start = clock.Now();
  // Guards the check times, the output and the health flag, which the monitor thread and the test
  // both touch.
  std::mutex mu;
  std::vector<std::chrono::seconds> checks;
  std::string out;
  bool healthy = false;
  auto [ctx, cancel] = lib::base::WithCancel(lib::base::Context::Background());
  std::thread t([&, ctx = ctx] {
    RunClaudeOAuthMonitor(
        ctx,
        [&](const lib::base::Context&) -> lib::base::Status {
          std::lock_guard l(mu);
          // Times are fake seconds since the start, so the expected schedule is exact however
          // slowly the test runs.
          checks.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.Now() - start));
          if (healthy) return lib::base::Ok();
          return lib::base::Fail("claude sign-in expired");
        },
        [&](std::string_view s) {
          std::lock_guard l(mu);
          out += s;
        },
        clock);
  });
  // 31 minutes of ticks: checks at 60 s, then 60, 120, 240, 480 and 900 s apart.
  int ticks = 0;
  auto tick = [&] {
    // The clock moves only once the monitor has entered its next sleep; moving it earlier could
    // let a tick pass before the monitor waits for it.
    ASSERT_TRUE(clock.WaitForSleepCount(++ticks));
    clock.Advance(60s);
  };
  // 31 ticks reach 1860 s, the time of the sixth check.
  for (int i = 0; i < 31; ++i) tick();
  // One sleep more than the ticks given shows that the work of the last tick is finished, so the
  // lists can be compared.
  ASSERT_TRUE(clock.WaitForSleepCount(ticks + 1));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(checks, (std::vector<std::chrono::seconds>{60s, 120s, 240s, 480s, 960s, 1860s}));
    EXPECT_EQ(out.find("\nkestrova: ⚠ "), 0u) << out;
    // The first and last occurrence being the same place proves that six failures printed one
    // warning.
    EXPECT_EQ(out.find("kestrova: ⚠"), out.rfind("kestrova: ⚠")) << "one warning: " << out;
    // The gap is already at its 900 s limit, so the recovery is not noticed before 1860 + 900 =
    // 2760 s.
    healthy = true;
  }
  // The next check comes 900 s later; once it succeeds, every minute again.
  for (int i = 0; i < 16; ++i) tick();
  ASSERT_TRUE(clock.WaitForSleepCount(ticks + 1));
  cancel();
  // After the join the monitor thread is gone, so the reads below need no lock.
  t.join();
  EXPECT_EQ(checks,
            (std::vector<std::chrono::seconds>{60s, 120s, 240s, 480s, 960s, 1860s, 2760s, 2820s}));
  // The blank line before the text ends the earlier warning, so this also checks that the two
  // messages stay apart.
  EXPECT_NE(out.find("\n\nkestrova: ✓ Claude sign-in restored — requests will resume "
                     "automatically\n\n"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace kestrova::cli::desktopcommon
