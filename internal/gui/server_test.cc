/*
 * Drives a running LocalServer from outside, with curl, raw sockets and a headless browser, and
 * checks who may reach which route and what comes back. The fixture gives each test its own home
 * directory, state and server; curl arguments go in through Do and come back as a Reply. Some
 * tests also reach into the state, posting prompts or messages directly and then reading them over
 * HTTP. Others hold connections or a listing open and require the status route to answer
 * meanwhile. Work a test blocks on purpose has to be released and joined before its locals go
 * away.
 */
#include "internal/gui/server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/cache/runtime.h"
#include "internal/gui/server_list.h"

#include "lib/net/test_hostile.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::gui {
namespace {

namespace fs = std::filesystem;
using lib::testing::RunCommand;
using lib::testing::ScopedEnv;
using lib::testing::TempDir;

// A status of 0 means that no status line was received.
struct Reply {
  int status = 0;
  std::string headers;  // lower-cased names, as sent
  std::string body;
};

// Wraps text in single quotes for the shell. An inner quote closes the string, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// One request with the real curl; headers and body kept apart.
Reply Curl(const std::string& args, const fs::path& dir) {
  // Each call overwrites this file, so calls that run at the same time need different directories.
  fs::path head = dir / "head.txt";
  auto run = RunCommand("curl -sS --max-time 10 -D " + Quote(head.string()) + " " + args);
  Reply r;
  r.body = run.out;
  r.headers = lib::testing::ReadFile(head);
  // In "HTTP/1.1 200 OK" the code starts after nine characters. Shorter text, such as the empty
  // file of a failed connection, leaves the status at 0 instead of making stoi throw.
  if (r.headers.size() > 12) r.status = std::stoi(r.headers.substr(9, 3));
  // The values are lowered together with the names, which is why the tests look for "httponly" and
  // "samesite=strict". The page secret is searched for in this text unchanged, so that works only
  // while it has no capitals.
  for (char& c : r.headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

class ServerTest : public ::testing::Test {
 protected:
  // The temporary home and the cleared variables keep the developer's own settings and sign-in out
  // of the results. They have to be in place before the state is created.
  void SetUp() override {
    env_.Set("HOME", home_.Path().string());
    for (const char* v : {"KESTROVA_PRODUCT", "KESTROVA_ENVIRONMENT", "KESTROVA_API_URL",
                          "KESTROVA_POLICY_URL", "XDG_CONFIG_HOME"}) {
      env_.Set(v, std::nullopt);
    }
    state_ = State::New("v9.9.9");
    // No platform here: the scope comes from nowhere and nothing syncs.
    state_->SetScopeResolverForTesting([](const Context&) {
      return ResolvedScope{"both", "default", std::nullopt};
    });
    ASSERT_OK_AND_ASSIGN(server_, LocalServer::New(state_));
    token_ = server_->TokenForTesting();
  }
  void TearDown() override {
    // Null when SetUp failed to create the server; TearDown still runs then.
    if (server_) server_->Shutdown();
  }

  // Shares one header file in the home directory, so only one thread at a time may use it.
  // Parallel requests call Curl with directories of their own.
  Reply Do(const std::string& args) { return Curl(args, home_.Path()); }
  // The result is already quoted for the shell, since the "?" of a query would otherwise be open
  // to expansion. Callers join it to other arguments as it is.
  std::string URL(const std::string& path) { return Quote(server_->URL() + path); }
  std::string Bearer(const std::string& token) {
    return "-H " + Quote("Authorization: Bearer " + token);
  }

  TempDir home_;
  ScopedEnv env_{{}};
  std::shared_ptr<State> state_;
  std::unique_ptr<LocalServer> server_;
  std::string token_;
};

TEST_F(ServerTest, TokenAndAddress) {
  // 64 lower-case hex digits, which is 32 bytes written out.
  EXPECT_EQ(token_.size(), 64u);
  EXPECT_EQ(token_.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(server_->URL().starts_with("http://127.0.0.1:"));
  EXPECT_EQ(server_->OpenURL(), server_->URL() + "/?t=" + token_);
  ASSERT_OK_AND_ASSIGN(std::string other, RandomToken());
  EXPECT_NE(other, token_);
}

TEST_F(ServerTest, AuthenticationTable) {
  // Replaces the last digit with another valid one, "0" with "1" and anything else with "0".
  // Length and alphabet stay right, so only a comparison that reaches the end refuses it. The
  // longer variant does the same for a comparison that stops at the token's length.
  const std::string off_last = token_.substr(0, 63) + (token_[63] == '0' ? "1" : "0");
  const std::string longer = token_ + "0";
  // The page cookie carries a secret of its own. The rows below try each of the two values in the
  // other's place and expect both to be refused.
  const std::string page_secret = server_->PageSecretForTesting();
  const std::string cookie = "-b " + Quote("kv_gui=" + page_secret);
  const std::string token_cookie = "-b " + Quote("kv_gui=" + token_);
  struct Case {
    std::string name;
    std::string args;
    int status;
    std::string body;  // expected at the start of the body; empty: not checked
  };
  // A request without an accepted credential gets 401; one with a good credential but the wrong
  // Sec-Fetch-Site gets 403. Cookie requests for files pass with "same-origin", "none" or no
  // header. A bearer POST is stricter and refuses "none" as well, while a bearer GET passes even
  // as "same-site". Authentication precedes routing: /nope.js is 404 with the token but 401
  // without, so a stranger does not learn which files exist.
  const Case cases[] = {
      {"page with t", URL("/?t=" + token_), 200, "<!doctype html>"},
      {"script with cookie", cookie + " " + URL("/app.js"), 200, ""},
      {"style with cookie", cookie + " " + URL("/style.css"), 200, ""},
      {"style with nothing", URL("/style.css"), 401, "unauthorized\n"},
      {"cookie get same-origin",
       "-H 'Sec-Fetch-Site: same-origin' " + cookie + " " + URL("/app.js"), 200, ""},
      {"cookie get opened by the user", "-H 'Sec-Fetch-Site: none' " + cookie + " " + URL("/"), 200,
       "<!doctype html>"},
      {"cookie get same-site", "-H 'Sec-Fetch-Site: same-site' " + cookie + " " + URL("/app.js"),
       403, "forbidden\n"},
      {"cookie get cross-site",
       "-H 'Sec-Fetch-Site: cross-site' " + cookie + " " + URL("/style.css"), 403, "forbidden\n"},
      // The cookie opens the page's files only: no API route, not as a
      // Bearer token, and the token itself is no cookie.
      {"cookie on the status", cookie + " " + URL("/api/status"), 401, "unauthorized\n"},
      {"cookie on the logs", "-H 'Sec-Fetch-Site: same-origin' " + cookie + " " + URL("/api/logs"),
       401, "unauthorized\n"},
      {"cookie secret as bearer", Bearer(page_secret) + " " + URL("/api/logs"), 401,
       "unauthorized\n"},
      {"cookie secret as bearer post",
       "-X POST " + Bearer(page_secret) + " " + URL("/api/auth/logout"), 401, "unauthorized\n"},
      {"cookie secret as t", URL("/api/logs?t=" + page_secret), 401, "unauthorized\n"},
      {"token as cookie", token_cookie + " " + URL("/"), 401, "unauthorized\n"},
      {"token as cookie on the logs", token_cookie + " " + URL("/api/logs"), 401, "unauthorized\n"},
      {"cookie on the notices", cookie + " " + URL("/licenses.txt"), 200, ""},
      {"cookie head of the page", "-I " + cookie + " " + URL("/index.html"), 200, ""},
      {"cookie head cross-site", "-I -H 'Sec-Fetch-Site: cross-site' " + cookie + " " + URL("/"),
       403, ""},
      {"bearer get same-site",
       "-H 'Sec-Fetch-Site: same-site' " + Bearer(token_) + " " + URL("/api/status"), 200, "{"},
      {"status with bearer", Bearer(token_) + " " + URL("/api/status"), 200, "{"},
      {"post with t only", "-X POST " + URL("/api/auth/logout?t=" + token_), 401, "unauthorized\n"},
      {"post with cookie only", "-X POST " + cookie + " " + URL("/api/auth/logout"), 401,
       "unauthorized\n"},
      {"bearer post cross-site",
       "-X POST -H 'Sec-Fetch-Site: cross-site' " + Bearer(token_) + " " + URL("/api/auth/logout"),
       403, "forbidden\n"},
      {"bearer post same-site",
       "-X POST -H 'Sec-Fetch-Site: same-site' " + Bearer(token_) + " " + URL("/api/auth/logout"),
       403, "forbidden\n"},
      {"bearer post none",
       "-X POST -H 'Sec-Fetch-Site: none' " + Bearer(token_) + " " + URL("/api/auth/logout"), 403,
       "forbidden\n"},
      {"bearer post same-origin",
       "-X POST -H 'Sec-Fetch-Site: same-origin' " + Bearer(token_) + " " + URL("/api/auth/logout"),
       200, "{\"ok\":true}"},
      {"bearer post no fetch header", "-X POST " + Bearer(token_) + " " + URL("/api/auth/logout"),
       200, "{\"ok\":true}"},
      {"bearer last character off", Bearer(off_last) + " " + URL("/api/status"), 401,
       "unauthorized\n"},
      {"bearer one longer", Bearer(longer) + " " + URL("/api/status"), 401, "unauthorized\n"},
      {"t last character off", URL("/?t=" + off_last), 401, "unauthorized\n"},
      {"cookie one longer", "-b " + Quote("kv_gui=" + page_secret + "0") + " " + URL("/"), 401,
       "unauthorized\n"},
      {"bearer without prefix",
       "-H " + Quote("Authorization: " + token_) + " " + URL("/api/status"), 401, "unauthorized\n"},
      {"head on get route", "-I " + Bearer(token_) + " " + URL("/api/logs"), 405, ""},
      {"get on post route", Bearer(token_) + " " + URL("/api/env"), 405, "method not allowed\n"},
      {"unknown file", Bearer(token_) + " " + URL("/nope.js"), 404, ""},
      {"unknown file unauthenticated", URL("/nope.js"), 401, "unauthorized\n"},
  };
  // All rows run in order against one server. Bearer rows after the two successful logouts still
  // get past authentication, so signing out leaves the companion's own token valid.
  for (const Case& c : cases) {
    Reply r = Do(c.args);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.headers << r.body;
    if (!c.body.empty()) {
      EXPECT_TRUE(r.body.starts_with(c.body)) << c.name << ": " << r.body;
    }
  }
}

TEST_F(ServerTest, PageSetsCookieThatLaterRequestsUse) {
  fs::path jar = home_.Path() / "jar.txt";
  // Here curl stores the cookie in a jar as a browser would, and the later requests send it back
  // without the token in their address.
  Reply page = Do("-c " + Quote(jar.string()) + " " + URL("/?t=" + token_));
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.headers.find("set-cookie: kv_gui=" + server_->PageSecretForTesting() +
                              "; path=/; httponly; samesite=strict\r\n"),
            std::string::npos)
      << page.headers;
  // Each missing attribute has a meaning: without Secure the cookie also works over plain http,
  // without Max-Age and Expires it ends with the browser session, and without Domain it goes back
  // to this host alone. The search covers the whole header block, so no other header may contain
  // these words either.
  EXPECT_EQ(page.headers.find("secure"), std::string::npos);
  EXPECT_EQ(page.headers.find("max-age"), std::string::npos);
  EXPECT_EQ(page.headers.find("expires"), std::string::npos);
  EXPECT_EQ(page.headers.find("domain"), std::string::npos);
  Reply later = Do("-b " + Quote(jar.string()) + " " + URL("/style.css"));
  EXPECT_EQ(later.status, 200);
  Reply head = Do("-I -b " + Quote(jar.string()) + " " + URL("/index.html"));
  EXPECT_EQ(head.status, 200);
}

// The marker in the user agent switches the body tag, for "/" and "/index.html" alike, and nothing
// in the address says which variant was served.
TEST_F(ServerTest, AppSurfaceByUserAgent) {
  Reply browser = Do("-A 'Mozilla/5.0' " + URL("/?t=" + token_));
  Reply app = Do("-A 'Mozilla/5.0 KestrovaApp/1' " + URL("/index.html?t=" + token_));
  ASSERT_EQ(browser.status, 200);
  ASSERT_EQ(app.status, 200);
  EXPECT_NE(browser.body.find("<body>"), std::string::npos);
  EXPECT_EQ(browser.body.find("data-surface"), std::string::npos);
  EXPECT_NE(app.body.find("<body data-surface=\"app\">"), std::string::npos);
  for (const Reply* r : {&browser, &app}) {
    // Both variants need this header. One address yields two bodies, and a cache that ignored the
    // user agent could hand the app's page to a browser.
    EXPECT_NE(r->headers.find("vary: user-agent\r\n"), std::string::npos) << r->headers;
    EXPECT_NE(r->headers.find("content-type: text/html; charset=utf-8\r\n"), std::string::npos);
  }
}

TEST_F(ServerTest, FixedContent) {
  Reply lic = Do(Bearer(token_) + " " + URL("/licenses.txt"));
  EXPECT_EQ(lic.status, 200);
  EXPECT_NE(lic.headers.find("content-type: text/plain; charset=utf-8"), std::string::npos);
  EXPECT_FALSE(lic.body.empty());
  Reply logo = Do(Bearer(token_) + " " + URL("/kestrova-logo.svg"));
  EXPECT_EQ(logo.status, 200);
  EXPECT_NE(logo.headers.find("content-type: image/svg+xml"), std::string::npos);
  // Looks inside the picture too, since the right content type alone would also pass with an empty
  // or wrong body.
  EXPECT_NE(logo.body.find("viewBox=\"0 0 50 40\""), std::string::npos);
}

TEST_F(ServerTest, EnvironmentTable) {
  const fs::path cfg = home_.Path() / ".kestrova" / "config.toml";
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string reply;
  };
  // An empty body and a broken one get different messages. "staging" fails as a name with 400,
  // whereas "dev" is a valid name refused with 403 because nobody is signed in. Unknown keys such
  // as "extra" are ignored.
  const Case cases[] = {
      {"empty body", "", 400, R"({"error":"EOF"})"},
      {"not json", "{", 400, R"({"error":"invalid JSON in request body"})"},
      {"staging", R"({"environment":"staging"})", 400,
       R"({"error":"invalid environment \"staging\""})"},
      {"dev signed out", R"({"environment":"dev"})", 403,
       R"({"error":"dev mode forbidden: organization is not vazaviro-re"})"},
      {"unchanged prod", R"({"environment":"prod","extra":1})", 200, R"({"ok":true})"},
  };
  for (const Case& c : cases) {
    Reply r =
        Do("-X POST " + Bearer(token_) + " --data-binary " + Quote(c.body) + " " + URL("/api/env"));
    EXPECT_EQ(r.status, c.status) << c.name;
    // JSON replies end with a newline, and the comparison is exact, so any additional field would
    // fail it.
    EXPECT_EQ(r.body, c.reply + "\n") << c.name;
    EXPECT_NE(r.headers.find("content-type: application/json"), std::string::npos) << c.name;
    // None of these writes the settings file: refusals, and an environment
    // that is already the one configured.
    EXPECT_FALSE(fs::exists(cfg)) << c.name;
  }
}

TEST_F(ServerTest, StatusSignedOut) {
  Reply r = Do(Bearer(token_) + " " + URL("/api/status"));
  ASSERT_EQ(r.status, 200);
  auto s = nlohmann::json::parse(r.body);
  EXPECT_EQ(s["Version"], "v9.9.9");
  EXPECT_EQ(s["Authenticated"], false);
  EXPECT_EQ(s["Level"], 0);
  // Year one is how the status says that nothing has been synced. The field is present even then,
  // so a reader has to recognize this value instead of testing for a missing key.
  EXPECT_EQ(s["LastSync"], "0001-01-01T00:00:00Z");
  // Comes from the resolver installed in SetUp, not from a default of the status route.
  EXPECT_EQ(s["tellan_governance"], "both");
  // No sync cache yet: nothing to list, and no error.
  EXPECT_EQ(Do(Bearer(token_) + " " + URL("/api/policy")).body, "{\"policies\":[]}\n");
}

// Headless Chromium keeps the page cookie out of scripts' reach, and a page
// of another loopback port can neither switch the environment nor read, nor
// have the companion answer an image request that carries the cookie.
TEST_F(ServerTest, BrowserCookieAndAnotherLoopbackPage) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "Debian's chromium is not installed";
  const fs::path cfg = home_.Path() / ".kestrova" / "config.toml";
  fs::create_directories(cfg.parent_path());
  // Written in advance so that the test can compare its bytes at the end; a successful switch by
  // the other page would show up there.
  lib::testing::WriteFile(cfg, "environment = \"dev\"\n");
  const std::string before = lib::testing::ReadFile(cfg);
  const fs::path script = lib::testing::SourceDir() / "internal/gui/testdata/browser_check.mjs";
  const fs::path peers = lib::testing::SourceDir() / "test/peers";
  // The script gets the address with the token for the page itself, the bare address for the
  // foreign page to aim at, and a directory of helper modules. The timeout ends a browser that
  // hangs, which would otherwise hold up the test run.
  auto run =
      RunCommand("timeout 60 node " + Quote(script.string()) + " " + Quote(server_->OpenURL()) +
                 " " + Quote(server_->URL()) + " " + Quote(peers.string()));
  // Parsing without exceptions turns a crash message or empty output into a value that is not an
  // object. The next line then fails and prints what the script wrote.
  auto out = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_TRUE(out.is_object()) << run.out;
  EXPECT_EQ(out["page_status"], 200);
  ASSERT_EQ(out["cookies"].size(), 1u) << out.dump();
  const auto& c = out["cookies"][0];
  EXPECT_EQ(c["name"], "kv_gui");
  EXPECT_EQ(c["value"], server_->PageSecretForTesting());
  // The browser's cookie store must not hold the token, because the token also opens the API
  // routes.
  EXPECT_NE(c["value"], token_);
  EXPECT_EQ(c["httpOnly"], true);
  EXPECT_EQ(c["sameSite"], "Strict");
  EXPECT_EQ(c["domain"], "127.0.0.1") << "host-only";
  EXPECT_EQ(c["path"], "/");
  EXPECT_EQ(c["expires"], -1) << "a session cookie";
  EXPECT_EQ(c["secure"], false);
  // The cookie exists, as checked above, yet scripts on the page see an empty string. That is the
  // effect of HttpOnly.
  EXPECT_EQ(out["document_cookie"], "");
  // The page's own files come through the cookie; the same cookie sent
  // with another page's image request for the interface opens nothing.
  EXPECT_EQ(out["own_files"], nlohmann::json::parse(R"(["/app.js 200","/style.css 200"])"))
      << out.dump();
  EXPECT_EQ(out["image_status"], 401) << out.dump();
  // Cross-origin replies carry no CORS headers, so the other page sees only
  // a failed fetch; the settings show that its post changed nothing.
  EXPECT_TRUE(out["post"].get<std::string>().starts_with("error")) << out["post"];
  EXPECT_TRUE(out["read"].get<std::string>().starts_with("error")) << out["read"];
  EXPECT_EQ(lib::testing::ReadFile(cfg), before);
}

// Local clients that never read their answers, and admitted requests whose
// bodies never come, hold neither a handler nor the status: it is answered
// while they stay.
TEST_F(ServerTest, HostileClientsLeaveTheStatusAnswering) {
  using lib::net::HostileConnect;
  using lib::net::SendAll;
  // The last colon is the one before the port; the first belongs to "http:".
  const int port = std::stoi(server_->URL().substr(server_->URL().rfind(':') + 1));
  // Answers that outgrow what the kernel buffers for a connection (4 MiB),
  // so that a write of them waits on the client.
  std::string page_files;
  // Sixteen requests go out back to back on one connection without reading a reply, so the answers
  // add up on the server's side.
  for (int i = 0; i < 16; ++i) {
    page_files += "GET /licenses.txt HTTP/1.1\r\nHost: x\r\nCookie: kv_gui=" +
                  server_->PageSecretForTesting() + "\r\n\r\n";
  }
  std::string refused;
  for (int i = 0; i < 32; ++i) refused += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  // Has the right token and announces 100 bytes that never follow, so the server accepts the
  // request and is left with an unfinished body.
  const std::string pending = "POST /api/env HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                              token_ + "\r\nContent-Length: 100\r\n\r\n";
  lib::net::Fds held;
  // Every fourth connection sends requests that will be refused, 16 of the 64, and the other 48
  // ask for a file. Both the refusal path and the file path thus have to cope with a client that
  // does not read.
  for (int i = 0; i < 64; ++i) {
    int fd = HostileConnect(port, 4096);
    ASSERT_GE(fd, 0);
    // Handed over before the next assertion, which could leave the test early. The connections
    // must also stay open until the end, since closing them would relieve the server.
    held.fds.push_back(fd);
    ASSERT_TRUE(SendAll(fd, i % 4 == 0 ? refused : page_files));
  }
  for (int i = 0; i < 200; ++i) {
    int fd = HostileConnect(port);
    ASSERT_GE(fd, 0);
    held.fds.push_back(fd);
    ASSERT_TRUE(SendAll(fd, pending));
  }
  // Time for the answers to fill those buffers: a write that held its
  // handler would hold every handler by now.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  int fd = HostileConnect(port);
  ASSERT_GE(fd, 0);
  held.fds.push_back(fd);
  // Asks the server to close after the reply, so that reading to the end finishes with the answer
  // instead of running into the time limit.
  ASSERT_TRUE(SendAll(fd, "GET /api/status HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_ +
                              "\r\nConnection: close\r\n\r\n"));
  // Far less than the server's own write deadline.
  lib::net::Ending end = lib::net::ReadToEnd(fd, std::chrono::seconds(15));
  EXPECT_TRUE(end.closed);
  EXPECT_TRUE(end.bytes.starts_with("HTTP/1.1 200 OK")) << end.bytes;
}

// A request the rules refuse is answered at the end of its head and
// closed: its body is neither waited for nor read.
TEST_F(ServerTest, ARefusedRequestIsAnsweredBeforeItsBody) {
  const int port = std::stoi(server_->URL().substr(server_->URL().rfind(':') + 1));
  // Each head announces a million bytes and none are sent, so an answer can only have been decided
  // from the head. The cases are refused for different reasons: no credential, one that does not
  // open the API, and a good token sent from another site.
  struct Case {
    std::string name, head, status;
  } cases[] = {
      {"no credential", "POST /api/env HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n",
       "HTTP/1.1 401"},
      {"the page cookie",
       "POST /api/env HTTP/1.1\r\nHost: x\r\nCookie: kv_gui=" + server_->PageSecretForTesting() +
           "\r\nContent-Length: 1000000\r\n\r\n",
       "HTTP/1.1 401"},
      {"another site",
       "POST /api/env HTTP/1.1\r\nHost: x\r\nSec-Fetch-Site: same-site\r\nAuthorization: "
       "Bearer " +
           token_ + "\r\nContent-Length: 1000000\r\n\r\n",
       "HTTP/1.1 403"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = lib::net::HostileConnect(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(lib::net::SendAll(fd, c.head));
    // Less than the server's whole-request deadline, which a wait for the
    // body would reach.
    lib::net::Ending end = lib::net::ReadToEnd(fd, std::chrono::seconds(15));
    close(fd);
    // Both halves matter. An answer without a close would leave the server waiting for the
    // announced body.
    EXPECT_TRUE(end.closed);
    EXPECT_TRUE(end.bytes.starts_with(c.status)) << end.bytes;
  }
}

// A header longer than the HTTP parser holds (a page on another loopback
// port can make the browser send one in its cookies) is answered 431, and
// the companion goes on serving.
TEST_F(ServerTest, AHeaderOver64KiBIs431AndTheServerGoesOn) {
  fs::path header = home_.Path() / "big-header.txt";
  // 70000 characters exceed the 65536 of the limit by themselves, before any other header is
  // counted.
  lib::testing::WriteFile(header, "Cookie: kv_x=" + std::string(70000, 'a') + "\n");
  // The token is valid, so the size of the header is the only ground for refusal.
  Reply big = Do("-H @" + Quote(header.string()) + " " + Bearer(token_) + " " + URL("/api/status"));
  EXPECT_EQ(big.status, 431) << big.headers;
  // A new curl process means a new connection, so this checks the server as a whole and not the
  // connection that was refused.
  Reply next = Do(Bearer(token_) + " " + URL("/api/status"));
  EXPECT_EQ(next.status, 200) << next.headers;
}

// Listings held by a `kestrova list` that does not answer share one child
// and leave the other routes their handlers: the status is answered while
// eight of them still wait, and one more listing is refused at once.
TEST_F(ServerTest, HangingListingsLeaveTheStatusAnswering) {
  // Without a file here the route would answer with an empty list and start no child. The content
  // is a placeholder because the replaced runner never opens it, but the path must match the
  // state's default product and environment.
  const fs::path cache = cache::CachePath("kestrova", "prod");
  fs::create_directories(cache.parent_path());
  lib::testing::WriteFile(cache, "sealed");
  // Guards released and children, which the server's threads and the test both use.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int children = 0;
  auto saved = RunListJSON;
  // Stands in for the child and blocks until the test lets go. It captures locals by reference, so
  // it has to return before they are destroyed.
  RunListJSON = [&](const std::vector<std::string>&) -> Result<std::string> {
    std::unique_lock lock(mu);
    ++children;
    cv.wait(lock, [&] { return released; });
    return std::string(R"({"servers":[{"slug":"a","name":"A","kind":"remote","tools":3}]})");
  };
  // Sized before the threads start, so the vector never moves and each thread writes only its own
  // element without a lock.
  std::vector<Reply> replies(kMaxListingWaiters);
  std::vector<std::thread> listings;
  // The flag is set under the lock, but the lock is dropped before the joins: the blocked runner
  // needs it to wake up, and no listing can finish until it does. The real runner comes back only
  // after the requests have ended.
  auto release = [&] {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
    for (std::thread& t : listings) t.join();
    listings.clear();
    RunListJSON = saved;
  };
  // A failed assertion returns early, and destroying a thread that is still joinable ends the
  // process. Being declared after the threads, the lock and the replies, this runs before any of
  // them is destroyed.
  struct Releaser {
    std::function<void()> fn;
    ~Releaser() { fn(); }
  } releaser{release};
  for (size_t i = 0; i < kMaxListingWaiters; ++i) {
    // A directory per request, because Curl keeps its header file there and these calls overlap.
    fs::path dir = home_.Path() / ("listing" + std::to_string(i));
    fs::create_directories(dir);
    // The index and the directory are copied, since the loop has moved on by the time the thread
    // reads them.
    listings.emplace_back([this, &replies, i, dir] {
      replies[i] = Curl(Bearer(token_) + " " + URL("/api/servers"), dir);
    });
  }
  // Polls every 10 ms, for about 30 seconds at most, until all the requests are counted as
  // waiting.
  for (int i = 0; i < 3000 && server_->ListerForTesting().WaitingForTesting() < kMaxListingWaiters;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Fatal, because the checks below mean something only with every waiting place taken.
  ASSERT_EQ(server_->ListerForTesting().WaitingForTesting(), kMaxListingWaiters);

  Reply status = Do(Bearer(token_) + " " + URL("/api/status"));
  // All places are occupied, so this listing must be turned away with 503 and not queued. Queued,
  // it would wait for a release that comes only after this line.
  Reply another = Do(Bearer(token_) + " " + URL("/api/servers"));
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(released);
    EXPECT_EQ(children, 1) << "the waiting listings did not share one child";
  }
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_TRUE(status.body.starts_with("{\"")) << status.body;
  EXPECT_EQ(another.status, 503) << another.body;
  // If a waiter had left early, the status might have been answered by the handler it freed, and
  // the test would prove nothing.
  EXPECT_EQ(server_->ListerForTesting().WaitingForTesting(), kMaxListingWaiters)
      << "a listing ended before it was released";

  // Called by hand because the replies may be read only after the joins. The guard is then given
  // an empty function, so leaving the scope does not repeat the work.
  release();
  releaser.fn = [] {};
  for (const Reply& r : replies) {
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("\"Slug\":\"a\""), std::string::npos) << r.body;
  }
  std::lock_guard lock(mu);
  // Counted again after the release: the waiters took the one result and none started a run of its
  // own.
  EXPECT_EQ(children, 1);
}

// A prefix is refused in both directions, so the length counts as well as the characters. Two
// empty strings are equal, so a caller must never compare against a secret that has not been set.
TEST(SubtleEqualTest, Table) {
  EXPECT_TRUE(SubtleEqual("abc", "abc"));
  EXPECT_TRUE(SubtleEqual("", ""));
  EXPECT_FALSE(SubtleEqual("abc", "abd"));
  EXPECT_FALSE(SubtleEqual("abc", "abcd"));
  EXPECT_FALSE(SubtleEqual("abcd", "abc"));
  EXPECT_FALSE(SubtleEqual("", "a"));
}

TEST_F(ServerTest, PromptIsShownAndAnsweredOnce) {
  PromptAnswer got;
  // Ask blocks until the question is answered or ten seconds pass, so it needs its own thread.
  // That thread writes the result, which the test may read only after the join.
  std::thread asker([&] {
    got = state_->Inbox().Ask(std::chrono::seconds(10), nullptr,
                              {.kind = "claude_login_code",
                               .title = "Finish signing in to Claude",
                               .accept = "Continue",
                               .decline = "Cancel",
                               .secret = true});
  });
  std::string id;
  // The question appears some time after the thread starts. This waits about five seconds at most,
  // which leaves the question open for the posts that follow.
  for (int i = 0; i < 500 && id.empty(); ++i) {
    if (auto p = state_->Inbox().View().second) id = p->id;
    if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Reply status = Do(Bearer(token_) + " " + URL("/api/status"));
  auto prompt = nlohmann::json::parse(status.body)["Prompt"];
  EXPECT_EQ(prompt["ID"], id);
  EXPECT_EQ(prompt["Title"], "Finish signing in to Claude");
  EXPECT_EQ(prompt["Secret"], true);
  auto post = [&](const std::string& body) {
    return Do("-X POST " + Bearer(token_) + " --data-binary " + Quote(body) + " " +
              URL("/api/prompt"));
  };
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  // None of these may use up the question, since the good answer comes after them. A wrong type is
  // malformed, 400, even with the live id in place; a well-formed answer to an id that is not open
  // is 409.
  const Case refused[] = {
      {"", 400, R"({"error":"malformed answer"})"},
      {"{", 400, R"({"error":"malformed answer"})"},
      {R"({"id":7,"accepted":true})", 400, R"({"error":"malformed answer"})"},
      {R"({"id":")" + id + R"(","accepted":"yes"})", 400, R"({"error":"malformed answer"})"},
      {R"({"id":"p0000000000000000","accepted":true,"value":"x"})", 409,
       R"({"error":"that question is no longer open"})"},
  };
  for (const Case& c : refused) {
    Reply r = post(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply + "\n") << c.body;
  }
  Reply ok = post(R"({"id":")" + id + R"(","accepted":true,"value":"abc#def"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  asker.join();
  EXPECT_TRUE(got.accepted);
  EXPECT_EQ(got.value, "abc#def");
  // An answered question gives the same 409 as an unknown id, so a late second click cannot change
  // what the asker received.
  Reply again = post(R"({"id":")" + id + R"(","accepted":true,"value":""})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "{\"error\":\"that question is no longer open\"}\n");
  auto after = nlohmann::json::parse(Do(Bearer(token_) + " " + URL("/api/status")).body);
  // The key disappears altogether instead of turning null, and a reader can test for its presence.
  EXPECT_FALSE(after.contains("Prompt"));
}

TEST_F(ServerTest, MessagesShowAndDismiss) {
  auto status = [&] {
    return nlohmann::json::parse(Do(Bearer(token_) + " " + URL("/api/status")).body);
  };
  EXPECT_FALSE(status().contains("Messages"));
  // Posted straight to the inbox, as there is no sync here to produce them. Only the first has a
  // title and a note, which shows below that empty fields are left out of the JSON.
  state_->Inbox().Post(
      {.level = "error", .title = "Couldn't sync", .text = "boom", .note = "version 1.4.2"});
  state_->Inbox().Post({.level = "info", .text = "hello"});
  auto s = status();
  ASSERT_EQ(s["Messages"].size(), 2u);
  EXPECT_EQ(s["Messages"][0]["ID"], "m1");
  EXPECT_EQ(s["Messages"][0]["Note"], "version 1.4.2");
  EXPECT_FALSE(s["Messages"][1].contains("Title"));
  EXPECT_FALSE(s["Messages"][1].contains("Note"));
  auto dismiss = [&](const std::string& body) {
    return Do("-X POST " + Bearer(token_) + " --data-binary " + Quote(body) + " " +
              URL("/api/messages/dismiss"));
  };
  Reply bad = dismiss("{");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"invalid JSON in request body\"}\n");
  // Dismissing an id that is not there succeeds and removes nothing, so a repeated dismissal does
  // no harm. A body that is not JSON is still an error.
  Reply unknown = dismiss(R"({"id":"m9"})");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(status()["Messages"].size(), 2u);
  Reply first = dismiss(R"({"id":"m1"})");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "{\"ok\":true}\n");
  s = status();
  ASSERT_EQ(s["Messages"].size(), 1u);
  // The remaining message moves to index 0 but keeps its id. Ids are not positions, and a page
  // holding "m2" can still dismiss the right message.
  EXPECT_EQ(s["Messages"][0]["ID"], "m2");
}

}  // namespace
}  // namespace kestrova::gui
