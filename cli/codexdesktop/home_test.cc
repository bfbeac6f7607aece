/*
 * Runs the Codex home functions against real folders, links, locks and processes. Functions that
 * only work on text are checked with tables of input and expected result. ClaimTest claims a
 * history folder inside a temporary one and watches launch.json, the release step and leftover
 * processes, while PrepareTest overrides the history root so that a whole PrepareCodexDesktopHome
 * call stays in temporary folders. Tests about leftovers need a real folder in /tmp, because a
 * record naming any other place is ignored.
 */
#include "cli/codexdesktop/home.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/base/base64.h"
#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

// Declared by hand because POSIX leaves this to the program. posix_spawn gets it so that the child
// has the test's own environment.
extern char** environ;

namespace kestrova::cli::codexdesktop {
namespace {

namespace fs = std::filesystem;
using lib::base::Result;
using lib::base::ScopedOverride;
using lib::testing::ReadFile;
using lib::testing::TempDir;
using lib::testing::WriteFile;

// An unsigned token with the claims the history folder is named from.
std::string tokenWith(const std::string& claims) {
  // Shaped like a JWT, with the claims as base64url in the middle part. The last part is plain
  // text, which is enough because the signature is not checked.
  return "e30." + lib::base::Base64Encode(claims, lib::base::kBase64RawURL) + ".sig";
}

// The claims are chosen to need work: "user/42" holds a slash that must not add a folder level,
// and "Org-1" holds a capital letter.
const std::string kToken = tokenWith(R"({"internal_organization_id":"Org-1","sub":"user/42"})");

// symlink_status reports on the path itself, so a link would show its own mode and not that of its
// target.
fs::perms modeOf(const fs::path& p) {
  return fs::symlink_status(p).permissions() & fs::perms::mask;
}

TEST(CodexDesktopHistorySegment, KeepsOnlySafeCharacters) {
  // Trimming comes before the test for dots, so " . " ends up empty just as ".." does. "...x"
  // stays because one other character is enough.
  const std::pair<const char*, const char*> cases[] = {
      {"Org-1", "Org-1"},
      {"  a.b_c-d\t", "a.b_c-d"},
      {"user/42", "user_42"},
      {"a b:c", "a_b_c"},
      {"caf\xc3\xa9", "caf_"},  // one "_" for a two-byte character
      {"..", ""},
      {" . ", ""},
      {"", ""},
      {"...x", "...x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CodexDesktopHistorySegment(in), want) << in;
}

TEST(CodexDesktopHistoryDir, NamesTheIdentity) {
  // Both hosts end up in lower case with ":" as "_". In the second, the user info is dropped and
  // "[::1]:9" becomes "___1__9": three marks for "[::", the 1, two for "]:", then the 9. The claim
  // "Org-1" appears as "org-1" although segments keep their case, so the lowering comes from
  // reading the token.
  const std::pair<const char*, const char*> named[] = {
      {"https://Example.COM:8443/api", "/root/example.com_8443/org-1/user_42/gateway"},
      {"http://u:p@[::1]:9/", "/root/___1__9/org-1/user_42/gateway"},
  };
  for (const auto& [url, want] : named) {
    ASSERT_OK_AND_ASSIGN(std::string dir, CodexDesktopHistoryDir("/root", url, kToken));
    EXPECT_EQ(dir, want);
  }

  // One failure each for no "://", an empty authority, a port that is not a number, and empty
  // text. The message quotes the URL as it was given.
  const std::pair<std::string, std::string> failures[] = {
      {"example.com", "the Kestrova API URL \"example.com\" has no host"},
      {"https:///api", "the Kestrova API URL \"https:///api\" has no host"},
      {"https://host:x/", "the Kestrova API URL \"https://host:x/\" has no host"},
      {"", "the Kestrova API URL \"\" has no host"},
  };
  for (const auto& [url, want] : failures) {
    auto dir = CodexDesktopHistoryDir("/root", url, kToken);
    ASSERT_FALSE(dir.has_value()) << url;
    EXPECT_EQ(dir.error().Message(), want);
  }
  // Parts are checked in path order, so the first missing one is named. A subject of "..." counts
  // as missing because a segment of dots alone becomes empty.
  const std::pair<std::string, std::string> claims[] = {
      {R"({"sub":"u"})", "the sign-in names no organization"},
      {R"({"internal_organization_id":"o"})", "the sign-in names no user"},
      {R"({"internal_organization_id":"o","sub":"..."})", "the sign-in names no user"},
  };
  for (const auto& [c, want] : claims) {
    auto dir = CodexDesktopHistoryDir("/root", "https://a.test", tokenWith(c));
    ASSERT_FALSE(dir.has_value()) << c;
    EXPECT_EQ(dir.error().Message(), want);
  }
  // Text without the parts of a token must fail as well; the wording is left open here.
  EXPECT_FALSE(CodexDesktopHistoryDir("/root", "https://a.test", "not-a-token").has_value());
}

TEST(IsCodexDesktopRuntimeDir, OnlyCleanFoldersDirectlyInTmp) {
  EXPECT_TRUE(IsCodexDesktopRuntimeDir("/tmp/kvcd-a1"));
  // Near misses, each refused for its own reason: nothing after the prefix, a deeper folder, a
  // trailing slash, a relative path, three spellings that are not in normal form, another parent,
  // another prefix, /tmp itself and empty text. "/private/tmp" is refused although macOS links
  // /tmp there, since only the text is compared.
  for (const char* p : {"/tmp/kvcd-", "/tmp/x/kvcd-a1", "/tmp/kvcd-a1/", "tmp/kvcd-a1",
                        "/tmp/./kvcd-a1", "/tmp//kvcd-a1", "/private/tmp/kvcd-a1", "/tmp/kvkd-a1",
                        "/tmp/../tmp/kvcd-a1", "/tmp", ""}) {
    EXPECT_FALSE(IsCodexDesktopRuntimeDir(p)) << p;
  }
}

TEST(RemoveCodexDesktopHistoryTransients, RemovesLinksNotWhatTheyNameAndKeepsTheRest) {
  TempDir tmp;
  const fs::path home = tmp.Path() / "home";
  // Nested content shows that the removal goes all the way down and does not stop at a folder that
  // is not empty.
  fs::create_directories(home / "ipc" / "deep");
  WriteFile(home / "ipc" / "deep" / "sock", "x");
  fs::create_directories(home / "shell_snapshots");
  WriteFile(tmp.Path() / "own-auth.json", "the user's sign-in");
  // Stands for a link to the user's own sign-in. The link has to go while the file it names keeps
  // its text.
  fs::create_symlink(tmp.Path() / "own-auth.json", home / "auth.json");
  WriteFile(home / "config.toml", "kept");
  fs::create_directories(home / "sessions");

  ASSERT_OK(RemoveCodexDesktopHistoryTransients(home.string()));
  for (const char* gone : {"ipc", "auth.json", "shell_snapshots"}) {
    // Asks about the name itself without following a link, so a link left dangling would still
    // count as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(home / gone))) << gone;
  }
  EXPECT_EQ(ReadFile(tmp.Path() / "own-auth.json"), "the user's sign-in");
  EXPECT_TRUE(fs::exists(home / "config.toml"));
  EXPECT_TRUE(fs::exists(home / "sessions"));
  // Nothing left to remove is no failure.
  EXPECT_OK(RemoveCodexDesktopHistoryTransients(home.string()));
}

// A real /tmp/kvcd-* folder, as a crashed launch leaves it.
class RuntimeFolder {
 public:
  // The folder sits directly in /tmp because IsCodexDesktopRuntimeDir accepts no other parent. The
  // template is a writable array since mkdtemp fills in its last six characters in place.
  RuntimeFolder() {
    char tmpl[] = "/tmp/kvcd-testXXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  // The claim under test may have removed the folder already. The error_code form keeps the
  // destructor from throwing in any case.
  ~RuntimeFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A process started from the runtime folder, as the application is.
pid_t spawnSleeper(const std::string& runtime) {
  // The link gives /bin/sleep a path inside the runtime folder, and that path is both what is
  // started and the first argument.
  const std::string exe = runtime + "/Codex";
  std::error_code ec;
  fs::create_symlink("/bin/sleep", exe, ec);
  if (ec) return -1;
  // 300 seconds is far longer than the test should take, so an earlier end comes from a signal and
  // not from the sleeper finishing.
  std::vector<std::string> args = {exe, "300"};
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must therefore stay unchanged until
  // posix_spawn returns. The list has to end with a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

class ClaimTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  // Built from tmp_, which is declared first and so exists by then. The folder itself is not
  // created here, which lets a claim show that it makes the missing levels.
  const std::string history_ = (tmp_.Path() / "hist" / "gateway").string();
  const fs::path record_ = fs::path(history_) / "launch.json";
};

TEST_F(ClaimTest, OneLaunchAtATimeAndReleaseLeavesTheFolderFree) {
  std::ostringstream out;
  ASSERT_OK_AND_ASSIGN(CodexDesktopRelease first,
                       ClaimCodexDesktopHistory(history_, "/tmp/kvcd-first", out));
  EXPECT_EQ(modeOf(fs::path(history_) / "codex-home"), fs::perms::owner_all);
  EXPECT_EQ(modeOf(record_), fs::perms::owner_read | fs::perms::owner_write);
  const std::string recorded = ReadFile(record_);
  // Compares the whole text, so the order of the members matters as well as their values.
  EXPECT_EQ(recorded, "{\"supervisorPid\":" + std::to_string(::getpid()) +
                          ",\"runtimeDir\":\"/tmp/kvcd-first\"}");

  // The lock refuses a second claim even from the same process, so the test needs no other process
  // to play the rival launch.
  auto second = ClaimCodexDesktopHistory(history_, "/tmp/kvcd-second", out);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(),
            "Codex Desktop is already open from Kestrova with this history. Quit it (Cmd-Q) and "
            "launch again");
  // The refused claim stopped at the lock, before the step that writes a record, so the holder's
  // record is unchanged.
  EXPECT_EQ(ReadFile(record_), recorded);

  // Stands for what the application leaves in its home, so that the release has a transient to
  // remove.
  fs::create_directories(fs::path(history_) / "codex-home" / "ipc");
  first();
  EXPECT_FALSE(fs::exists(record_));
  EXPECT_FALSE(fs::exists(fs::path(history_) / "codex-home" / "ipc"));

  ASSERT_OK_AND_ASSIGN(CodexDesktopRelease again,
                       ClaimCodexDesktopHistory(history_, "/tmp/kvcd-second", out));
  first();  // a second call does nothing, even to the next holder
  // The stale release left the new holder's record in place, and the refused third claim shows
  // that the lock is still held too.
  EXPECT_TRUE(fs::exists(record_));
  EXPECT_FALSE(ClaimCodexDesktopHistory(history_, "/tmp/kvcd-third", out).has_value());
  again();
  // Each holder released properly, so no claim found an old record and none had a leftover to
  // announce.
  EXPECT_EQ(out.str(), "");
}

TEST_F(ClaimTest, ClosesWhatACrashedLaunchLeft) {
  RuntimeFolder old;
  ASSERT_FALSE(old.Path().empty());
  WriteFile(fs::path(old.Path()) / "codex-home" / "x", "x");
  const pid_t app = spawnSleeper(old.Path());
  ASSERT_GT(app, 0);
  fs::create_directories(history_);
  // Written by hand with no lock held, which is the state a crash leaves: the record is there and
  // the folder can be claimed.
  WriteFile(record_, R"({"supervisorPid":999999,"runtimeDir":")" + old.Path() + "\"}");
  fs::create_directories(fs::path(history_) / "codex-home" / "shell_snapshots");

  std::ostringstream out;
  ASSERT_OK_AND_ASSIGN(CodexDesktopRelease release,
                       ClaimCodexDesktopHistory(history_, "/tmp/kvcd-new", out));
  EXPECT_EQ(out.str(),
            "Kestrova: closing Codex Desktop left behind by an earlier Kestrova session (" +
                old.Path() + ")\n");
  int status = 0;
  // Waits for the sleeper and reads how it ended. The signal in the status tells a forced end from
  // a normal exit.
  ASSERT_EQ(::waitpid(app, &status, 0), app);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_FALSE(fs::exists(old.Path()));
  // The record now names the new runtime folder, so a later launch would act on this one and not
  // on the old.
  EXPECT_NE(ReadFile(record_).find("/tmp/kvcd-new"), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::path(history_) / "codex-home" / "shell_snapshots"));
  release();
}

TEST_F(ClaimTest, IgnoresRecordsThatNameNoRuntimeFolder) {
  RuntimeFolder old;
  const pid_t app = spawnSleeper(old.Path());
  ASSERT_GT(app, 0);
  // The first four name the real folder with a live process, but in a form that must not be acted
  // on: a trailing slash, a "/./", a "/private" prefix, and a pid given as text, which rejects the
  // whole record although its path is good. The last two are not a JSON object at all.
  const std::string records[] = {
      R"({"supervisorPid":1,"runtimeDir":")" + old.Path() + "/\"}",
      R"({"supervisorPid":1,"runtimeDir":"/tmp/./)" + fs::path(old.Path()).filename().string() +
          "\"}",
      R"({"supervisorPid":1,"runtimeDir":"/private)" + old.Path() + "\"}",
      R"({"supervisorPid":"1","runtimeDir":")" + old.Path() + "\"}",
      "not json",
      "[]",
  };
  fs::create_directories(history_);
  for (const std::string& r : records) {
    // Each round can write its own record because the release of the round before deleted the one
    // its claim had put there.
    WriteFile(record_, r);
    std::ostringstream out;
    ASSERT_OK_AND_ASSIGN(CodexDesktopRelease release,
                         ClaimCodexDesktopHistory(history_, "/tmp/kvcd-new", out));
    // The notice is written before any process is closed, so empty output shows that the claim did
    // not take the record as naming a leftover.
    EXPECT_EQ(out.str(), "") << r;
    release();
  }
  EXPECT_TRUE(fs::exists(old.Path()));
  EXPECT_EQ(::kill(app, 0), 0);
  ::kill(app, SIGKILL);
  ::waitpid(app, nullptr, 0);
}

TEST_F(ClaimTest, AFailedRecordGivesTheFolderBack) {
  // A folder in the record's place cannot be replaced by the record.
  fs::create_directories(record_ / "x");
  std::ostringstream out;
  // The folder in the record's place cannot be read as a record, so the claim goes on as if there
  // were none and fails only when it writes its own. The folder is not empty, so the release
  // cannot delete it either, but it still gives up the lock.
  auto claim = ClaimCodexDesktopHistory(history_, "/tmp/kvcd-new", out);
  ASSERT_FALSE(claim.has_value());
  EXPECT_TRUE(claim.error().Message().starts_with("record Codex Desktop history owner: "))
      << claim.error().Message();
  fs::remove_all(record_);
  // Succeeds only if the failed claim let go of the lock.
  ASSERT_OK_AND_ASSIGN(CodexDesktopRelease release,
                       ClaimCodexDesktopHistory(history_, "/tmp/kvcd-new", out));
  release();
}

class PrepareTest : public ::testing::Test {
 protected:
  // Fills a request that would keep history as long as the token names an identity. Tests change
  // single fields from there.
  CodexDesktopHomeRequest request(std::function<Result<std::string>()> token) {
    return CodexDesktopHomeRequest{.codexHome = (runtime_ / "codex-home").string(),
                                   .runtimeDir = "/tmp/kvcd-this",
                                   .apiURL = "https://App.Example.test:8443/api",
                                   .token = std::move(token),
                                   .notices = &out_,
                                   .capabilities = runtimecaps::GuardedDevelopment()};
  }
  TempDir tmp_;
  const fs::path root_ = tmp_.Path() / "data" / "codex-desktop";
  const fs::path runtime_ = tmp_.Path() / "run";
  // The expected folder for kToken and the request's URL: the host in lower case with its port
  // joined by "_", then organization, user and tier.
  const fs::path history_ = root_ / "app.example.test_8443" / "org-1" / "user_42" / "gateway";
  // Points the history root at the temporary folder, so that the test never touches the user's own
  // data folder. The function reads root_ through the fixture, which is why root_ is declared
  // before it.
  ScopedOverride<std::function<Result<std::string>()>> root_seam_{
      CodexDesktopHistoryRootSeam(), [this]() -> Result<std::string> { return root_.string(); }};
  std::ostringstream out_;
  // The link or plain home is made inside this folder, and symlink does not create missing
  // parents.
  void SetUp() override { fs::create_directories(runtime_); }
};

TEST_F(PrepareTest, SignedInIdentityLinksItsHistory) {
  CodexDesktopHomeRequest req = request([] { return Result<std::string>(kToken); });
  ASSERT_OK_AND_ASSIGN(CodexDesktopRelease release, PrepareCodexDesktopHome(req));
  EXPECT_TRUE(fs::is_symlink(req.codexHome));
  EXPECT_EQ(fs::read_symlink(req.codexHome), history_ / "codex-home");
  EXPECT_TRUE(fs::exists(history_ / "launch.json"));
  EXPECT_EQ(out_.str(), "");

  // The same identity again while this launch holds the folder.
  CodexDesktopHomeRequest other = req;
  // A different home path with the same token and URL leads to the same history folder, so the
  // lock refuses it.
  other.codexHome = (runtime_ / "other").string();
  auto busy = PrepareCodexDesktopHome(other);
  ASSERT_FALSE(busy.has_value());
  // The claim comes before the link, so a refused launch leaves nothing at its home path.
  EXPECT_FALSE(fs::exists(fs::symlink_status(other.codexHome)));

  release();
  EXPECT_FALSE(fs::exists(history_ / "launch.json"));
  // Release removes the record and the transients only; the home with its history stays for the
  // next launch.
  EXPECT_TRUE(fs::is_directory(history_ / "codex-home"));
}

TEST_F(PrepareTest, WithoutHistoryTheHomeIsAPlainFolder) {
  struct Case {
    const char* name;
    runtimecaps::RuntimeCapabilities caps;
    std::function<Result<std::string>()> token;
    std::string notice;
  };
  // The first case has a good token but no notice: without native tools the function returns
  // before it asks for a token. The other two get as far as the sign-in and report why it gives no
  // history folder.
  const Case cases[] = {
      {"no native tools", runtimecaps::LockedDown(), [] { return Result<std::string>(kToken); },
       ""},
      {"no sign-in", runtimecaps::GuardedDevelopment(),
       [] { return Result<std::string>(lib::base::Fail("the session has no Kestrova sign-in")); },
       "Kestrova: Codex Desktop history is not kept for this launch: the session has no Kestrova "
       "sign-in\n"},
      {"no organisation", runtimecaps::GuardedDevelopment(),
       [] { return Result<std::string>(tokenWith(R"({"sub":"u"})")); },
       "Kestrova: Codex Desktop history is not kept for this launch: the sign-in names no "
       "organization\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_.str("");
    // The home of the previous case is removed, so that each case has to create its own folder
    // with its own mode.
    fs::remove_all(runtime_ / "codex-home");
    CodexDesktopHomeRequest req = request(c.token);
    req.capabilities = c.caps;
    ASSERT_OK_AND_ASSIGN(CodexDesktopRelease release, PrepareCodexDesktopHome(req));
    EXPECT_FALSE(fs::is_symlink(req.codexHome));
    EXPECT_TRUE(fs::is_directory(req.codexHome));
    EXPECT_EQ(modeOf(req.codexHome), fs::perms::owner_all);
    // No case reaches the claim, and working out a history path creates nothing, so even the root
    // is absent.
    EXPECT_FALSE(fs::exists(root_));
    EXPECT_EQ(out_.str(), c.notice);
    // The step does nothing here but must still be callable, as callers run it on every path.
    release();
  }
}

TEST_F(PrepareTest, AFailedLinkGivesTheFolderBack) {
  CodexDesktopHomeRequest req = request([] { return Result<std::string>(kToken); });
  // A folder already at the home path makes symlink fail after the history was claimed, which is
  // the one step that has to undo a claim.
  fs::create_directories(req.codexHome);
  auto failed = PrepareCodexDesktopHome(req);
  ASSERT_FALSE(failed.has_value());
  // Names the link's target first and its own path second. The system's reason is still correct
  // although the release ran before the message was built.
  EXPECT_EQ(failed.error().Message(), "link Codex Desktop history: symlink " +
                                          (history_ / "codex-home").string() + " " + req.codexHome +
                                          ": file exists");
  EXPECT_FALSE(fs::exists(history_ / "launch.json"));
  fs::remove_all(req.codexHome);
  // The same request works once the obstacle is gone, which shows that the failed attempt did not
  // keep the lock.
  ASSERT_OK_AND_ASSIGN(CodexDesktopRelease release, PrepareCodexDesktopHome(req));
  release();
}

// Gives a null value when the file does not parse, so a comparison with the expected settings then
// fails instead of throwing.
lib::json::Value settingsOf(const fs::path& home) {
  auto v = lib::json::Parse(ReadFile(home / ".codex-global-state.json"));
  return v.has_value() ? (*v)["electron-persisted-atom-state"] : lib::json::Value();
}

TEST(WriteCodexDesktopGlobalState, MarksOnboardingDoneAndKeepsTheRest) {
  TempDir tmp;
  const fs::path file = tmp.Path() / ".codex-global-state.json";
  // The extra 900 milliseconds must vanish: the file is to hold whole seconds, 1700000000 and not
  // 1700000001.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
                   std::chrono::milliseconds(900);
  ASSERT_OK(WriteCodexDesktopGlobalState(tmp.Path().string(), "acct-1", now));
  // The JSON value sorts its members by name, so the whole text can be compared, whatever order
  // the code set them in.
  EXPECT_EQ(ReadFile(file),
            R"({"electron-persisted-atom-state":{)"
            R"("electron:onboarding-conversational-completed-by-account-id":{"acct-1":true},)"
            R"("electron:onboarding-projectless-completed":true,)"
            R"("electron:onboarding-welcome-pending":false,)"
            R"("electron:onboarding-welcome-v2-role-state":{)"
            R"("completedConversationalOnboarding":true,)"
            R"("completedConversationalOnboardingTaskId":null,)"
            R"("completedConversationalOnboardingTaskSnapshot":null,)"
            R"("personalizedSuggestionsEnabled":false,"roles":[],"workMode":null},)"
            R"("last_completed_onboarding":1700000000}})");
  EXPECT_EQ(modeOf(file), fs::perms::owner_read | fs::perms::owner_write);

  // The same account again keeps one entry; another is added beside it.
  ASSERT_OK(WriteCodexDesktopGlobalState(tmp.Path().string(), "acct-1", now));
  ASSERT_OK(WriteCodexDesktopGlobalState(tmp.Path().string(), "acct-2", now));
  EXPECT_EQ(settingsOf(tmp.Path())["electron:onboarding-conversational-completed-by-account-id"],
            lib::json::Value::parse(R"({"acct-1":true,"acct-2":true})"));
}

TEST(WriteCodexDesktopGlobalState, StartsFromWhatTheFileHolds) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(5));
  struct Case {
    const char* before;
    const char* account;
    const char* kept;           // members of the result other than the settings, as JSON
    const char* settings_kept;  // settings other than the ones written, as JSON
  };
  // With no account, the map with "x":false stays as it is; with "y" the new entry joins it and
  // "x" keeps its false. Settings held as an array are dropped while "b" stays. Of two members
  // named "a" the last one counts. Text that is no object, or is broken, starts from nothing.
  const Case cases[] = {
      {R"({"a":1,"electron-persisted-atom-state":{"theme":"dark","electron:onboarding-welcome-pending":true}})",
       "", R"({"a":1})", R"({"theme":"dark"})"},
      {R"({"electron-persisted-atom-state":{"electron:onboarding-conversational-completed-by-account-id":{"x":false}}})",
       "", "{}", R"({"electron:onboarding-conversational-completed-by-account-id":{"x":false}})"},
      {R"({"electron-persisted-atom-state":{"electron:onboarding-conversational-completed-by-account-id":{"x":false}}})",
       "y", "{}",
       R"({"electron:onboarding-conversational-completed-by-account-id":{"x":false,"y":true}})"},
      {R"({"electron-persisted-atom-state":[1],"b":[2]})", "", R"({"b":[2]})", "{}"},
      {R"({"a":1,"a":2})", "", R"({"a":2})", "{}"},
      {"[1,2]", "", "{}", "{}"},
      {"null", "", "{}", "{}"},
      {"{broken", "", "{}", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    TempDir tmp;
    WriteFile(tmp.Path() / ".codex-global-state.json", c.before);
    ASSERT_OK(WriteCodexDesktopGlobalState(tmp.Path().string(), c.account, now));
    ASSERT_OK_AND_ASSIGN(lib::json::Value got,
                         lib::json::Parse(ReadFile(tmp.Path() / ".codex-global-state.json")));
    lib::json::Value settings = got["electron-persisted-atom-state"];
    // Taken out so that the rest of the file can be compared with the members it should have kept.
    got.erase("electron-persisted-atom-state");
    EXPECT_EQ(got, lib::json::Value::parse(c.kept));
    EXPECT_EQ(settings["last_completed_onboarding"], 5);
    EXPECT_EQ(settings["electron:onboarding-welcome-pending"], false);
    // Removes the settings that are written on each call, leaving those that were merely kept. The
    // account map is not among them, so cases that have one list it in settings_kept.
    for (const char* written :
         {"electron:onboarding-projectless-completed", "electron:onboarding-welcome-pending",
          "electron:onboarding-welcome-v2-role-state", "last_completed_onboarding"}) {
      settings.erase(written);
    }
    EXPECT_EQ(settings, lib::json::Value::parse(c.settings_kept));
  }
}

TEST(WriteCodexDesktopGlobalState, LeavesAFileTooLargeToReadAlone) {
  TempDir tmp;
  const fs::path file = tmp.Path() / ".codex-global-state.json";
  fs::create_directories(tmp.Path());
  {
    // 33 MiB of text is over the 32 MiB read limit. The block frees the string before the function
    // is called.
    std::string big = R"({"a":")" + std::string(33 << 20, 'x') + "\"}";
    WriteFile(file, big);
  }
  const auto size = fs::file_size(file);
  auto st = WriteCodexDesktopGlobalState(tmp.Path().string(), "", std::chrono::system_clock::now());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("write managed Codex Desktop app state: "));
  // The size is compared in place of the content: a rewritten file would hold only the onboarding
  // settings and be far smaller.
  EXPECT_EQ(fs::file_size(file), size);
}

}  // namespace
}  // namespace kestrova::cli::codexdesktop
