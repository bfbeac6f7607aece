/*
 * Exercises the playwright provider through its public calls and compares the text that its tools
 * answer. The tests up to the fixture need no browser: they cover the configuration, the manifest
 * and previews, and tools and starts that must fail. The fixture's tests drive a real browser
 * against a small web server that the suite shares, with a fresh provider started before a test
 * and stopped after it. Inside such a test the order counts: launch_browser, then navigate, then
 * the tools that act on the page, whose later answers depend on what earlier steps changed.
 */
#include "internal/embedded/playwright/playwright.h"

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "lib/net/http_server.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::embedded::playwright {
namespace {

namespace fs = std::filesystem;
using lib::testing::ScopedEnv;

const std::string kNoBrowser = "no browser launched — call launch_browser first";

// What a tool call came to, with a call that gave no result and a tool's own error folded into the
// same flag.
struct Outcome {
  std::string text;
  bool error = false;
};

// Runs one tool and flattens its result. The size check is a non-fatal EXPECT, so an empty result
// still reaches the next line, which yields "" there and does not index into nothing.
Outcome Call(Provider& p, const std::string& tool, Json args = Json::object()) {
  auto r = p.CallTool(base::Context::Background(), {.name = tool, .arguments = std::move(args)});
  // The prefix keeps a call that returned no result apart from a tool that answered with an error,
  // so a test that compares exact text notices the difference.
  if (!r) return {"call error: " + r.error().Message(), true};
  EXPECT_EQ(r->content.size(), 1u) << tool;
  std::string text = r->content.empty() ? "" : r->content[0].text;
  return {text, r->is_error};
}

// The variable is matched as a whole word after lower-casing: "FALSE" and "No" turn headless off,
// while "off", "n" and " false" with its leading space leave it on. Unset and empty are separate
// cases with the same outcome.
TEST(ConfigTest, HeadlessUnlessTheVariableSaysNo) {
  struct Case {
    std::optional<std::string> value;
    bool headless;
  } cases[] = {{std::nullopt, true}, {"", true},    {"FALSE", false}, {"No", false},
               {"0", false},         {"off", true}, {"n", true},      {" false", true}};
  for (const Case& c : cases) {
    ScopedEnv env({{"KESTROVA_PLAYWRIGHT_HEADLESS", c.value}});
    EXPECT_EQ(DefaultConfig().Headless, c.headless) << c.value.value_or("(unset)");
  }
}

// Tools, manifest and previews must be available before Start, with no driver running.
TEST(ProviderTest, ManifestAndPreviewsWithoutStarting) {
  auto p = New(nullptr);
  auto m = p->Manifest();
  std::vector<std::string> names;
  for (const auto& t : p->Tools()) names.push_back(t.Name);
  // Comparing vectors pins the order as well as the names, so a new tool has to be added here at
  // the place where it is listed.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "launch_browser", "close_browser", "navigate", "go_back", "go_forward",
                       "reload", "screenshot", "get_page_content", "click", "fill", "select_option",
                       "check", "uncheck", "hover", "wait_for_selector", "query_selector",
                       "get_text_content", "get_attribute", "evaluate_javascript"}));
  EXPECT_EQ(p->Status().State, "stopped");
  // Previews fill gaps and do not reject them: no browser type shows the default chromium, an
  // empty path reads as no file, and a missing fill value shows as "". A long script is cut, so
  // 100 characters of x become 80 followed by "...".
  struct Case {
    std::string tool;
    Json args;
    std::string preview;
  } cases[] = {
      {"launch_browser", Json::object(), "Launch chromium browser"},
      {"launch_browser", {{"browser_type", "webkit"}}, "Launch webkit browser"},
      {"screenshot", {{"path", ""}}, "Take screenshot and return as base64"},
      {"screenshot", {{"path", "/tmp/a.png"}}, "Take screenshot and save to /tmp/a.png"},
      {"fill", {{"selector", "#q"}}, R"(Fill "#q" with "")"},
      {"select_option", {{"selector", "s"}, {"value", "v"}}, R"(Select option "v" in "s")"},
      {"get_attribute",
       {{"selector", "a"}, {"attribute", "href"}},
       R"(Get attribute "href" of "a")"},
      {"evaluate_javascript",
       {{"expression", std::string(100, 'x')}},
       "Evaluate JavaScript: " + std::string(80, 'x') + "..."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(p->PreviewTool(base::Context::Background(), c.tool, c.args), c.preview) << c.tool;
  }
  // One tool of either kind is checked, so marking everything destructive, or nothing, would fail.
  EXPECT_TRUE(p->IsDestructive("evaluate_javascript"));
  EXPECT_FALSE(p->IsDestructive("hover"));
}

TEST(ProviderTest, NothingRunsBeforeStartAndLaunch) {
  auto p = New(nullptr);
  for (const auto& t : p->Tools()) {
    // These two work without a page and have their own answers, checked after the loop.
    if (t.Name == "launch_browser" || t.Name == "close_browser") continue;
    // The selector is a number and other arguments are missing, yet the answer must be the missing
    // browser. This fixes the order inside the tools: the page is looked up before the arguments
    // are checked.
    Outcome o = Call(*p, t.Name, {{"selector", 5}});
    EXPECT_TRUE(o.error) << t.Name;
    EXPECT_EQ(o.text, kNoBrowser) << t.Name;
  }
  Outcome o = Call(*p, "launch_browser");
  EXPECT_EQ(o.text, "playwright runtime not started — call Start first");
  EXPECT_EQ(Call(*p, "close_browser").text, "no browser is currently open");
  // Stopping a provider that was not started is a success and leaves the state at "stopped".
  EXPECT_OK(p->Stop(base::Context::Background()));
  EXPECT_EQ(p->Status().State, "stopped");
}

// Both starts use the same provider, so a failed start must leave it able to try again and to
// report a different cause.
TEST(ProviderTest, FailedStartsLeaveTheCause) {
  auto p = New(nullptr);
  {
    // The value "true" does not skip the install check, as the "playwright install:" error shows.
    // The value "1" does, as in the second block.
    ScopedEnv env({{"KESTROVA_PLAYWRIGHT_CHROMIUM", "/nonexistent/chromium"},
                   {"KESTROVA_PLAYWRIGHT_SKIP_INSTALL", "true"}});
    auto s = p->Start(base::Context::Background());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(),
              "playwright install: chromium /nonexistent/chromium is not executable");
    EXPECT_EQ(p->Status().State, "error");
    // The status keeps the bare cause, while the returned error adds the stage in front, here
    // "playwright install: ".
    EXPECT_EQ(p->Status().Error, "chromium /nonexistent/chromium is not executable");
  }
  {
    // With the check skipped, the failure comes from launching the node process itself, hence the
    // other stage, "playwright run: ".
    ScopedEnv env({{"KESTROVA_PLAYWRIGHT_SKIP_INSTALL", "1"},
                   {"KESTROVA_PLAYWRIGHT_NODE", "/nonexistent/node"}});
    auto s = p->Start(base::Context::Background());
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Message().starts_with("playwright run: fork/exec /nonexistent/node"))
        << s.error().Message();
  }
}

// Node and Chromium present but no playwright-core where NODE_PATH points:
// the install check says so before the driver starts, and with the check
// skipped the start fails with the driver's own words, not with the last
// line of node's require stack.
TEST(ProviderTest, MissingPlaywrightCoreIsNamed) {
  // An empty folder serves as the module path and /bin/true as an executable Chromium, which
  // leaves the absent module as the cause of failure.
  lib::testing::TempDir empty;
  const std::string modules = empty.Path().string();
  auto p = New(nullptr);
  {
    // The nullopt clears the skip variable, since a value of "1" inherited from the caller's
    // environment would bypass the check under test.
    ScopedEnv env({{"KESTROVA_PLAYWRIGHT_MODULES", modules},
                   {"KESTROVA_PLAYWRIGHT_CHROMIUM", "/bin/true"},
                   {"KESTROVA_PLAYWRIGHT_SKIP_INSTALL", std::nullopt}});
    auto s = p->Start(base::Context::Background());
    ASSERT_FALSE(s);
    const std::string want = "playwright-core is not installed where NODE_PATH points (" + modules +
                             "); install it there (npm install playwright-core) or set "
                             "KESTROVA_PLAYWRIGHT_MODULES to the node_modules folder that holds it";
    EXPECT_EQ(s.error().Message(), "playwright install: " + want);
    EXPECT_EQ(p->Status().Error, want);
  }
  {
    // Here the driver process does start, finds no module and exits by itself, so the message
    // carries its exit status and its own explanation.
    ScopedEnv env({{"KESTROVA_PLAYWRIGHT_MODULES", modules},
                   {"KESTROVA_PLAYWRIGHT_CHROMIUM", "/bin/true"},
                   {"KESTROVA_PLAYWRIGHT_SKIP_INSTALL", "1"}});
    auto s = p->Start(base::Context::Background());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(),
              "playwright run: driver exited (exit status 3): playwright-core is not installed "
              "where NODE_PATH points: Cannot find module 'playwright-core'");
    EXPECT_EQ(p->Status().State, "error");
  }
  {
    // The check passes where the module is.
    ScopedEnv env({{"KESTROVA_PLAYWRIGHT_MODULES",
                    (lib::testing::SourceDir() / "test/peers/node_modules").string()},
                   {"KESTROVA_PLAYWRIGHT_CHROMIUM", "/bin/true"}});
    // CheckInstall is called directly because /bin/true satisfies the check but could not serve as
    // a browser.
    ASSERT_OK(CheckInstall(DriverSettings::FromEnvironment()));
  }
}

// A page served on 127.0.0.1 and the real driver with the system's Chromium.
class BrowserTest : public ::testing::Test {
 protected:
  // Uses setenv and not a ScopedEnv because the module path has to outlast this function and hold
  // for the tests that follow. One server is enough for the suite: its replies are fixed, and what
  // the tests change lives in the browser's page.
  static void SetUpTestSuite() {
    setenv("KESTROVA_PLAYWRIGHT_MODULES",
           (lib::testing::SourceDir() / "test/peers/node_modules").c_str(), 1);
    server_ = new lib::net::Server();
    // The page is shaped for the checks below. The paragraph's 600 characters exceed what
    // query_selector reports, the span has no text, the heading has no title attribute, and the
    // button and the div rewrite text on click and on mouse-over, so that a real event leaves a
    // visible trace.
    server_->Handle(
        "GET", "/", lib::net::Reply([](const lib::net::ServerRequest&) {
          return lib::net::Response{
              .status = 200,
              .headers = {{"Content-Type", "text/html; charset=utf-8"}},
              .body = R"(<!doctype html><html><head><title>Test Page</title></head><body>
<h1 id="h" class="big" data-x="1">Hello</h1>
<p id="long">)" + std::string(600, 'a') +
                      R"(</p><span id="bare"></span>
<input id="name" value="old"><input id="agree" type="checkbox">
<select id="color"><option value="red">Red</option><option value="blue">Blue</option></select>
<button id="go" onclick="document.getElementById('h').textContent='Clicked'">Go</button>
<div id="hov" onmouseover="this.textContent='hovered'">hover me</div>
<a href="/second">second</a></body></html>)"};
        }));
    server_->Handle("GET", "/second", lib::net::Reply([](const lib::net::ServerRequest&) {
                      return lib::net::Response{.status = 200,
                                                .headers = {{"Content-Type", "text/html"}},
                                                .body = "<title>Second</title><p>two</p>"};
                    }));
    ASSERT_OK(server_->Start());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Starts the driver but opens no browser, so a test must call launch_browser itself. A failed
  // ASSERT here keeps the test body from running.
  void SetUp() override {
    p_ = New(nullptr);
    ASSERT_OK(p_->Start(base::Context::Background()));
  }
  // Stop has to succeed a second time too, since the lifecycle test stops the provider itself.
  void TearDown() override { EXPECT_OK(p_->Stop(base::Context::Background())); }
  Outcome Do(const std::string& tool, Json args = Json::object()) { return Call(*p_, tool, args); }
  std::string Url(const std::string& path = "/") { return server_->URL() + path; }

  static inline lib::net::Server* server_ = nullptr;
  std::shared_ptr<Provider> p_;
};

// One long session on a single page. Steps build on each other, so moving one can change the
// answers of those after it.
TEST_F(BrowserTest, NavigatesReadsAndActs) {
  ASSERT_EQ(Do("launch_browser").text, "Launched chromium browser (headless=true) with a new page");
  EXPECT_EQ(Do("navigate", {{"url", Url()}}).text,
            "Navigated to " + Url() + " (status: 200, title: \"Test Page\")");
  EXPECT_EQ(Do("navigate", {{"url", Url("/#part")}}).text,
            "Navigated to " + Url("/#part") + " (status: 0, title: \"Test Page\")")
      << "a same-document move has no response";
  EXPECT_EQ(Do("fill", {{"selector", "#name"}, {"value", "new"}}).text,
            R"(Filled "#name" with "new")");
  EXPECT_EQ(Do("get_attribute", {{"selector", "#name"}, {"attribute", "id"}}).text, "name");
  // Filling changes the input's value property and not its value attribute, so the new text is
  // read back by script. The answer is JSON, hence the quotes around it.
  EXPECT_EQ(
      Do("evaluate_javascript", {{"expression", "document.getElementById('name').value"}}).text,
      R"("new")");
  // A missing value empties the field here, whereas select_option refuses an empty one.
  EXPECT_EQ(Do("fill", {{"selector", "#name"}}).text, R"(Filled "#name" with "")");
  EXPECT_EQ(Do("select_option", {{"selector", "#color"}, {"value", "blue"}}).text,
            R"(Selected option "blue" in "#color" (selected: [blue]))");
  EXPECT_EQ(Do("select_option", {{"selector", "#color"}, {"value", ""}}).text, "value is required");
  EXPECT_EQ(Do("check", {{"selector", "#agree"}}).text, R"(Checked "#agree")");
  // Asks the page itself, because the tool's answer alone would not prove that the box was ticked.
  EXPECT_EQ(
      Do("evaluate_javascript", {{"expression", "document.getElementById('agree').checked"}}).text,
      "true");
  EXPECT_EQ(Do("uncheck", {{"selector", "#agree"}}).text, R"(Unchecked "#agree")");
  EXPECT_EQ(Do("hover", {{"selector", "#hov"}}).text, R"(Hovered over "#hov")");
  EXPECT_EQ(Do("get_text_content", {{"selector", "#hov"}}).text, "hovered");
  EXPECT_EQ(Do("click", {{"selector", "#go"}}).text, R"(Clicked "#go")");
  EXPECT_EQ(Do("get_text_content", {{"selector", "#h"}}).text, "Clicked");
  // An attribute that is absent gives empty text and no error. An element that is absent is
  // reported by its selector, as the check after it shows.
  Outcome missing = Do("get_attribute", {{"selector", "#h"}, {"attribute", "title"}});
  EXPECT_EQ(missing.text, "");
  EXPECT_FALSE(missing.error);
  EXPECT_EQ(Do("get_text_content", {{"selector", "#nope"}}).text,
            R"(no element found matching "#nope")");

  // Text content is cut to 500 of the 600 characters, with no mark at the cut, unlike a script's
  // preview. The tag name comes in lower case.
  Outcome info = Do("query_selector", {{"selector", "#long"}});
  ASSERT_FALSE(info.error) << info.text;
  EXPECT_EQ(info.text,
            "{\n  \"attributes\": {\n    \"id\": \"long\"\n  },\n  \"tagName\": \"p\",\n"
            "  \"textContent\": \"" +
                std::string(500, 'a') + "\"\n}");
  // An element without text keeps its textContent key, with an empty string.
  EXPECT_EQ(Do("query_selector", {{"selector", "#bare"}}).text,
            "{\n  \"attributes\": {\n    \"id\": \"bare\"\n  },\n  \"tagName\": \"span\",\n"
            "  \"textContent\": \"\"\n}");

  // Results are written as compact JSON with object keys sorted, so {b, a} comes back as {a, b},
  // and with &, < and > escaped. Infinity has no JSON form and comes out as +Inf.
  struct Eval {
    std::string expression, want;
  } evals[] = {{"'a&b<c>'", R"("a\u0026b\u003cc\u003e")"},
               {"undefined", "null"},
               {"1/0", "+Inf"},
               {"({b: 1, a: [1.5, 'x', null]})", R"({"a":[1.5,"x",null],"b":1})"}};
  for (const Eval& e : evals)
    EXPECT_EQ(Do("evaluate_javascript", {{"expression", e.expression}}).text, e.want);
  EXPECT_TRUE(Do("evaluate_javascript", {{"expression", "throw new Error('boom')"}})
                  .text.starts_with("evaluate failed: "));

  // Adds a history entry after "/#part", so going back lands there, still titled "Test Page", and
  // going forward returns to "Second".
  EXPECT_EQ(Do("navigate", {{"url", Url("/second")}}).text,
            "Navigated to " + Url("/second") + " (status: 200, title: \"Second\")");
  EXPECT_EQ(Do("go_back").text, R"(Went back (title: "Test Page"))");
  EXPECT_EQ(Do("go_forward").text, R"(Went forward (title: "Second"))");
  EXPECT_EQ(Do("reload").text, R"(Page reloaded (title: "Second"))");
  // Searches for a fragment because the browser completes the markup: the server's reply has no
  // html, head or body tags.
  EXPECT_NE(Do("get_page_content").text.find("<p>two</p>"), std::string::npos);
}

TEST_F(BrowserTest, WaitsHonourStateAndTimeOut) {
  ASSERT_FALSE(Do("launch_browser").error);
  ASSERT_FALSE(Do("navigate", {{"url", Url()}}).error);
  // State names are case-sensitive, so "Visible" is refused although "visible" is valid.
  EXPECT_EQ(Do("wait_for_selector", {{"selector", "#h"}, {"state", "Visible"}}).text,
            R"(invalid state "Visible": use attached, detached, visible, or hidden)");
  // A state of the wrong type, or an empty one, does not fail the call, which succeeds on the
  // visible heading.
  for (Json state : {Json(5), Json("")}) {
    EXPECT_EQ(Do("wait_for_selector", {{"selector", "#h"}, {"state", state}}).text,
              R"(Selector "#h" found)");
  }
  // An element that does not exist already counts as detached, so the wait ends well and the
  // answer still says "found".
  EXPECT_EQ(Do("wait_for_selector", {{"selector", "#gone"}, {"state", "detached"}}).text,
            R"(Selector "#gone" found)");
  // The timeout is in milliseconds, and the message must name the given value, which shows that it
  // reached the driver.
  Outcome late = Do("wait_for_selector", {{"selector", "#never"}, {"timeout", 200}});
  EXPECT_TRUE(late.error);
  EXPECT_TRUE(late.text.starts_with("wait for selector failed: ")) << late.text;
  EXPECT_NE(late.text.find("200ms"), std::string::npos) << late.text;
}

TEST_F(BrowserTest, ScreenshotsStayInsideTheRoots) {
  ASSERT_FALSE(Do("launch_browser").error);
  ASSERT_FALSE(Do("navigate", {{"url", Url()}}).error);
  Outcome b64 = Do("screenshot", {{"path", ""}});
  ASSERT_FALSE(b64.error);
  EXPECT_TRUE(b64.text.starts_with("iVBORw0KGgo")) << "a PNG in Base64";

  lib::testing::TempDir dir;
  // Neither parent folder exists yet, so saving has to create them. The extension picks the image
  // format, here WebP.
  fs::path shot = dir.Path() / "new" / "folder" / "page.webp";
  Outcome saved = Do("screenshot", {{"path", shot.string()}, {"full_page", true}});
  ASSERT_FALSE(saved.error) << saved.text;
  ASSERT_TRUE(fs::exists(shot));
  EXPECT_EQ(saved.text, "Screenshot saved to " + shot.string() + " (" +
                            std::to_string(fs::file_size(shot)) + " bytes)");
  // Looks at the bytes, since a PNG written under a .webp name would pass the checks above.
  std::string kind = lib::testing::RunCommand("file -b " + shot.string()).out;
  EXPECT_NE(kind.find("Web/P"), std::string::npos) << "file says: " << kind;

  // Without an extension there is no format to pick, so the call fails.
  EXPECT_EQ(Do("screenshot", {{"path", (dir.Path() / "noext").string()}}).text,
            "screenshot failed: path: unsupported mime type \"null\"");
  // The process id keeps this path distinct from that of another test run at the same time.
  fs::path outside = fs::path("/var/tmp") / ("kestrova-shot-" + std::to_string(getpid())) / "x.png";
  fs::path config = fs::path(config::DefaultConfigDir()) / "shot.png";
  for (const fs::path& p : {outside, config}) {
    Outcome refused = Do("screenshot", {{"path", p.string()}});
    EXPECT_TRUE(refused.error) << p;
    EXPECT_TRUE(refused.text.starts_with("screenshot failed: path ")) << refused.text;
    // The refusal must come before anything is written, not after.
    EXPECT_FALSE(fs::exists(p)) << p;
  }
  // Removes the folder in case a check above failed and it was created. The error code keeps a
  // folder that is not there from throwing.
  std::error_code ec;
  fs::remove_all(outside.parent_path(), ec);

  // The file is changed as the filesystem tools change one: never in what
  // governs a launched agent, even below the launch's session folder, its
  // root, nor in a repository's metadata.
  const fs::path session = dir.Path() / "kestrova-codex-a1B2";
  fs::create_directories(session);
  fs::create_directories(dir.Path() / "repo" / ".git");
  // Set before New, because a provider's roots are const and fixed when it is built. The fixture's
  // provider already exists by now, so a second one is needed.
  lib::testing::ScopedEnv env({{"KESTROVA_SESSION_DIR", session.string()}});
  auto governed = New(nullptr);
  ASSERT_OK(governed->Start(base::Context::Background()));
  ASSERT_FALSE(Call(*governed, "launch_browser", {}).error);
  ASSERT_FALSE(Call(*governed, "navigate", {{"url", Url()}}).error);
  // Both parent folders were created above, so a missing folder cannot be the reason for the
  // refusal.
  for (const fs::path& p : {session / "shot.png", dir.Path() / "repo" / ".git" / "shot.png"}) {
    Outcome refused = Call(*governed, "screenshot", {{"path", p.string()}});
    EXPECT_TRUE(refused.error) << p;
    EXPECT_TRUE(refused.text.starts_with("screenshot failed: path ")) << refused.text;
    EXPECT_FALSE(fs::exists(p)) << p;
  }
  // TearDown stops the fixture's provider, not this one, so it is stopped by hand.
  EXPECT_OK(governed->Stop(base::Context::Background()));
}

TEST_F(BrowserTest, LocalFilesAreNeverOpened) {
  ASSERT_FALSE(Do("launch_browser").error);
  // A plain comparison with a leading "file:" would catch the first address and miss the others:
  // one has a space and capitals, the other wraps the address in view-source.
  for (std::string url :
       {"file:///etc/passwd", " FILE:///etc/hostname", "view-source:file:///etc/passwd"}) {
    Outcome o = Do("navigate", {{"url", url}});
    EXPECT_TRUE(o.error) << url;
    EXPECT_EQ(o.text, "navigation failed: file: URLs are not allowed") << url;
  }
  // A second check, on the page itself: the text of /etc/passwd would normally contain "root:".
  EXPECT_EQ(Do("get_page_content").text.find("root:"), std::string::npos);
}

TEST_F(BrowserTest, BrowserLifecycle) {
  // Arguments of the wrong type, a string for a flag and a number for a name, must not make the
  // launch fail.
  ASSERT_FALSE(Do("launch_browser", {{"headless", "false"}, {"browser_type", 7}}).error);
  // Launching while a browser is open works and needs no close_browser first. An empty type means
  // chromium.
  Outcome second = Do("launch_browser", {{"browser_type", ""}});
  EXPECT_EQ(second.text, "Launched chromium browser (headless=true) with a new page");
  // The name is not one of the accepted types, and the refused launch still costs the browser that
  // was open, as the navigate after it shows.
  Outcome chrome = Do("launch_browser", {{"browser_type", "Chrome"}});
  EXPECT_EQ(chrome.text, "unsupported browser type: Chrome (use chromium, firefox, or webkit)");
  EXPECT_EQ(Do("navigate", {{"url", Url()}}).text, kNoBrowser) << "the open browser was closed";
  // Firefox is an accepted type, so this gets past the name check and fails later, at the launch
  // itself, with a different message.
  Outcome firefox = Do("launch_browser", {{"browser_type", "firefox"}});
  EXPECT_TRUE(firefox.error);
  EXPECT_TRUE(firefox.text.starts_with("failed to launch browser: ")) << firefox.text;

  ASSERT_FALSE(Do("launch_browser").error);
  // Closing the browser leaves the driver running, which is why the next launch needs no new
  // Start.
  EXPECT_EQ(Do("close_browser").text, "Browser closed");
  EXPECT_EQ(Do("close_browser").text, "no browser is currently open");

  ASSERT_FALSE(Do("launch_browser").error);
  // Stop with a browser still open ends the driver as well, so a later launch asks for Start
  // again.
  ASSERT_OK(p_->Stop(base::Context::Background()));
  EXPECT_EQ(p_->Status().State, "stopped");
  EXPECT_EQ(Do("launch_browser").text, "playwright runtime not started — call Start first");
}

}  // namespace
}  // namespace kestrova::embedded::playwright
