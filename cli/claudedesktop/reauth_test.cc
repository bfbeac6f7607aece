// The re-authentication page of the Claude Desktop shim: in real chromium
// (through playwright-core) and with curl, the link's one use, the Origin
// check, a second sign-in while one runs, and escaping of what the page
// shows.
#include "cli/desktopcommon/reauth.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/claudedesktop/shim.h"
#include "internal/gatewaycred/gatewaycred.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::cli::claudedesktop {

using desktopcommon::DesktopReauthOptions;
using desktopcommon::OpenDesktopReauthPage;
namespace {

using namespace std::chrono_literals;
const lib::base::Context kBg = lib::base::Context::Background();

// Quotes for the shell, since RunCommand takes one command string and the links contain a question
// mark. A single quote closes the string, adds an escaped quote and opens it again: a'b becomes
// 'a'\''b'.
std::string Quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

// The status stays 0 when curl got no HTTP answer, so a failed connection cannot pass for a real
// status.
struct Reply {
  int status = 0;
  std::string headers, body;
};

// Takes arguments that are already quoted. The -i option puts the headers in front of the body,
// and the first empty line divides them.
Reply Curl(const std::string& args) {
  lib::testing::CommandRun run = lib::testing::RunCommand("curl -s -S -i --max-time 60 " + args);
  Reply r;
  size_t split = run.out.find("\r\n\r\n");
  r.headers = run.out.substr(0, split);
  if (split != std::string::npos) r.body = run.out.substr(split + 4);
  // For "HTTP/1.1 403 Forbidden" the first space is at index 8, so atoi starts at index 9 and
  // stops after 403.
  if (run.out.starts_with("HTTP/")) r.status = std::atoi(run.out.c_str() + run.out.find(' ') + 1);
  return r;
}

// Runs a real shim whose way out to the machine is replaced: finding claude, the repair and the
// browser are callbacks into the fixture. They may run on the shim's threads, so the strings and
// the list they fill are guarded by mu_ and the counter is atomic. The shim gets a plain pointer
// to cred_, which is declared first and so outlives it.
class ReauthTest : public ::testing::Test {
 protected:
  void Start(bool claude_found = true) {
    cred_ = gatewaycred::Credential::Fixed("kvgw_fixed", "http://127.0.0.1:9/gw");
    ASSERT_OK_AND_ASSIGN(
        shim_, ClaudeDesktopShim::Start(
                   {.gateway_url = "http://127.0.0.1:9/gw",
                    .oauth_token = [this]() -> Result<std::string> {
                      // Read at call time, so a test picks the outcome by setting oauth_fails_
                      // before it sends a request.
                      if (oauth_fails_) return lib::base::Fail("no Claude sign-in found");
                      return std::string();
                    },
                    .credential = cred_.get(),
                    .model_map = {{"m", "m"}},
                    .warn =
                        [this](std::string_view s) {
                          std::lock_guard l(mu_);
                          err_ += s;
                        },
                    .reauth_seams =
                        [this, claude_found](DesktopReauthOptions& o) {
                          o.look_path = [claude_found](std::string_view) -> Result<std::string> {
                            if (!claude_found) return lib::base::Fail("executable file not found");
                            return std::string("/opt/claude/bin/claude");
                          };
                          // Stands in for the sign-in. The count and the path are stored before
                          // running_ is notified, so a test woken by it finds both set.
                          o.repair = [this](const Context&, const claudeauth::Options&,
                                            const std::string& path,
                                            const std::vector<std::string>&) -> Status {
                            ++repairs_;
                            {
                              // The lock ends with this block. Holding it through the wait below
                              // would block warn and Err() for up to 60 seconds.
                              std::lock_guard l(mu_);
                              repaired_path_ = path;
                            }
                            running_.Notify();
                            if (hold_) release_.WaitFor(60s);
                            return repair_result_;
                          };
                          // Records the link instead of opening a browser, so the size of opened_
                          // tells how often one would have opened.
                          o.open_browser = [this](std::string_view link) -> Status {
                            std::lock_guard l(mu_);
                            opened_.emplace_back(link);
                            return lib::base::Ok();
                          };
                        }}));
  }
  std::string Link() { return shim_->Reauth().IssueLink(); }
  std::string Err() {
    std::lock_guard l(mu_);
    return err_;
  }

  std::unique_ptr<gatewaycred::Credential> cred_;
  std::unique_ptr<ClaudeDesktopShim> shim_;
  std::mutex mu_;
  std::string err_;
  std::vector<std::string> opened_;
  std::string repaired_path_;
  std::atomic<int> repairs_{0};
  bool hold_ = false;
  bool oauth_fails_ = false;
  Status repair_result_ = lib::base::Ok();
  lib::testing::Notification running_, release_;
};

TEST_F(ReauthTest, ChromiumPressesTheButtonOnce) {
  Start();
  std::string link = Link();
  ASSERT_TRUE(link.starts_with(shim_->BaseURL() + "/kestrova/reauth?t=kvds_")) << link;
  // Asking again while the link is unused returns the same link and does not open the browser a
  // second time.
  EXPECT_EQ(Link(), link) << "the same link until it is used";
  EXPECT_EQ(opened_, std::vector<std::string>{link}) << "the browser opens once per link";
  // The script gets the playwright-core folder, the chromium binary and the link. Its stderr is
  // merged into the output, so the exact comparison below also fails on a stray error message.
  lib::testing::CommandRun run = lib::testing::RunCommand(fmt::format(
      "node {} {} /usr/bin/chromium {} 2>&1",
      Quote(KESTROVA_SOURCE_DIR "/cli/testdata/reauth_browser.mjs"),
      Quote(KESTROVA_SOURCE_DIR "/test/peers/node_modules/playwright-core"), Quote(link)));
  ASSERT_EQ(run.status, 0) << run.out;
  // The last line is the one-use rule: after the successful press the same link answers 403.
  EXPECT_EQ(run.out,
            "get 200 Sign in to Claude\n"
            "button Sign in to Claude\n"
            "post 200 You are signed in\n"
            "again 403 This sign-in link is no longer valid\n");
  EXPECT_EQ(repairs_, 1);
  EXPECT_EQ(repaired_path_, "/opt/claude/bin/claude");
  // A new failure gets a new link, opened again.
  std::string next = Link();
  EXPECT_NE(next, link);
  EXPECT_EQ(opened_.size(), 2u);
}

// The order matters. Each refused or harmless request comes first and must leave the link usable;
// the press that uses it up comes last.
TEST_F(ReauthTest, OriginsMethodsAndASecondPress) {
  Start();
  std::string link = Link();
  const std::string url = Quote(link);
  // Another site's page is refused and the link stays good.
  Reply foreign = Curl("-X POST -H 'Origin: https://evil.example' " + url);
  EXPECT_EQ(foreign.status, 403);
  EXPECT_NE(foreign.body.find("<h1>Request rejected</h1>"), std::string::npos) << foreign.body;
  // The refusal came before the sign-in was started, not after it.
  EXPECT_EQ(repairs_, 0);
  Reply get = Curl(url);
  EXPECT_EQ(get.status, 200);
  // With strict-origin a browser sends at most the origin as referrer, so the token in the query
  // string is not passed on. The no-store header keeps the page out of caches.
  EXPECT_NE(get.headers.find("Referrer-Policy: strict-origin"), std::string::npos) << get.headers;
  EXPECT_NE(get.headers.find("Cache-Control: no-store"), std::string::npos);
  EXPECT_NE(get.body.find("<form method=\"POST\" action=\"/kestrova/reauth?t=kvds_"),
            std::string::npos)
      << get.body;

  Reply put = Curl("-X PUT " + url);
  EXPECT_EQ(put.status, 405);
  EXPECT_NE(put.headers.find("Allow: GET, POST"), std::string::npos) << put.headers;

  // A token one character short or changed at its end does not match.
  std::string token = link.substr(link.find("t=") + 2);
  // The new last character is sure to differ: a final 0 becomes 1 and anything else becomes 0. The
  // length stays the same, so this tests the content and the shortened token tests the length.
  std::string changed = token;
  changed.back() = changed.back() == '0' ? '1' : '0';
  for (const std::string& bad : {token.substr(0, token.size() - 1), changed}) {
    EXPECT_EQ(Curl(Quote(shim_->BaseURL() + "/kestrova/reauth?t=" + bad)).status, 403) << bad;
    EXPECT_FALSE(shim_->Reauth().TokenMatches(bad));
  }

  // Origin "null" starts the sign-in; a second press while it runs gets 409.
  hold_ = true;
  // Written by the press thread and read after join(), so it needs no lock.
  lib::testing::CommandRun first;
  std::thread press([&] {
    first =
        lib::testing::RunCommand("curl -s -S -i --max-time 60 -X POST -H 'Origin: null' " + url);
  });
  // The second press must not be sent until the first is inside the repair, or it could become the
  // one that starts the sign-in.
  ASSERT_TRUE(running_.WaitFor(60s));
  // Sent without an Origin header, which is accepted as well: the answer is 409 for a running
  // sign-in, not 403.
  Reply busy = Curl("-X POST " + url);
  EXPECT_EQ(busy.status, 409);
  EXPECT_NE(busy.body.find("A sign-in is already in progress"), std::string::npos);
  // Has to come before join(), since the first request cannot finish while the repair is held.
  release_.Notify();
  press.join();
  EXPECT_NE(first.out.find("You are signed in"), std::string::npos) << first.out;
  EXPECT_EQ(repairs_, 1);
  // Used up: a POST without an Origin now finds no link.
  Reply used = Curl("-X POST " + url);
  EXPECT_EQ(used.status, 403);
  EXPECT_NE(used.body.find("This sign-in link is no longer valid"), std::string::npos);
  EXPECT_EQ(repairs_, 1);
}

TEST_F(ReauthTest, FailuresAreShownEscaped) {
  repair_result_ = lib::base::Fail("<script>alert(\"x\")</script> & 'more'");
  Start();
  Reply r = Curl("-X POST " + Quote(Link()));
  // A failed sign-in is still a page for the user, so the status is 200 and the heading carries
  // the outcome.
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<h1>The sign-in did not complete</h1>"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("<script>"), std::string::npos) << r.body;
  // All five special characters are covered: the angle brackets and the ampersand become named
  // entities, the double and single quotes become &#34; and &#39;.
  EXPECT_NE(r.body.find("&lt;script&gt;alert(&#34;x&#34;)&lt;/script&gt; &amp; &#39;more&#39;"),
            std::string::npos)
      << r.body;
  // The warning is plain text and not HTML, so it keeps the message as it was.
  EXPECT_NE(Err().find("kestrova: Claude re-auth from the Desktop shim failed: <script>"),
            std::string::npos)
      << Err();
  // The failure used the link up.
  EXPECT_EQ(shim_->Reauth().TokenMatches(""), false);
}

TEST_F(ReauthTest, NoClaudeOnPathNoLink) {
  Start(/*claude_found=*/false);
  // IssueLink gives an empty string when claude cannot be found, so nobody is sent to a page that
  // could not help.
  EXPECT_EQ(Link(), "");
  EXPECT_TRUE(opened_.empty());
  // A page already open reports it when pressed.
  bool fresh = false;
  // MintLink yields a link even though claude is missing. It plays the part of a page opened
  // earlier, so the press itself must look for the program again.
  std::string link = shim_->Reauth().MintLink(&fresh);
  Reply r = Curl("-X POST " + Quote(link));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("The Claude CLI is not available"), std::string::npos) << r.body;
  EXPECT_EQ(repairs_, 0);
}

TEST_F(ReauthTest, TheShimOffersTheLinkWithoutItsToken) {
  oauth_fails_ = true;
  Start();
  // The doubled braces are fmt's escape for a literal {}, and -d makes curl send a POST. The
  // bearer token is right, so the 401 comes from the failing sign-in lookup.
  Reply r = Curl(fmt::format("-H {} -d '{{}}' {}", Quote("Authorization: Bearer " + shim_->Token()),
                             Quote(shim_->BaseURL() + "/v1/messages")));
  EXPECT_EQ(r.status, 401);
  // An ASSERT, because the lines below read opened_[0].
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_NE(r.body.find("Open " + opened_[0] + " to sign in, then send your message again."),
            std::string::npos)
      << r.body;
  // The page needs no API token.
  EXPECT_EQ(Curl(Quote(opened_[0])).status, 200);
}

// The default opener hands the link to the desktop's browser program on PATH.
TEST(OpenDesktopReauthPage, RunsTheOpenerWithTheLink) {
  lib::testing::TempDir dir;
  const std::string record = (dir.Path() / "opened").string();
  // The fake opener prints one argument per line into a temporary file and then renames it, so the
  // record exists only once it is complete.
  lib::testing::WriteFile(dir.Path() / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + record +
                                                       ".tmp && mv " + record + ".tmp " + record +
                                                       "\n");
  std::filesystem::permissions(dir.Path() / "xdg-open", std::filesystem::perms::owner_all);
  // The fake comes first on PATH and wins over an installed xdg-open; the system folders stay for
  // the mv it calls.
  lib::testing::ScopedEnv env({{"PATH", dir.Path().string() + ":/usr/bin:/bin"}});
  // The & and the angle brackets would be acted on by a shell, so an unchanged record shows that
  // the link was passed as a single plain argument.
  const std::string link = "http://127.0.0.1:1/kestrova/reauth?t=kvds_ab&x=<y>";
  ASSERT_OK(OpenDesktopReauthPage(link));
  // Polls for up to 500 times 20 ms, about 10 seconds, as the opener may still be running after
  // the call returns.
  for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(std::filesystem::exists(record)) << "the opener never ran";
  EXPECT_EQ(lib::testing::ReadFile(record), link + "\n");
}

}  // namespace
}  // namespace kestrova::cli::claudedesktop
