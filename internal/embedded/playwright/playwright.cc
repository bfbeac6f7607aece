/*
 * Offers browser automation as tools that each turn their arguments into calls on one Driver
 * process. Start finds the parts and launches the driver; launch_browser then opens the single
 * browser and page whose ids the other tools use, so it must come before them. Driver and ids are
 * shared under mu_, and tools copy them out and release the lock before calling the driver. A
 * tool's failure comes back as an ErrorResult with readable text, not as a failed Result. Stop
 * closes the browser first and the driver after it.
 */
#include "internal/embedded/playwright/playwright.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "internal/embedded/filesystem/filesystem.h"
#include "internal/embedded/toolkit.h"
#include "lib/base/base64.h"
#include "lib/base/env.h"
#include "lib/base/quote.h"
#include "lib/json/json.h"

namespace kestrova::embedded::playwright {
namespace {

using base::Fail;
using base::Quote;
using mcp::CallToolResult;

constexpr std::string_view kNoBrowser = "no browser launched — call launch_browser first";
// Bounds only the closeBrowser call in Provider::Stop. Driver::Stop then allows 5 seconds of its
// own before it kills, so a stuck driver can hold up a stop for about 15 seconds.
constexpr auto kStopWait = std::chrono::seconds(10);

// Works byte by byte. The lambda takes unsigned char because std::tolower is undefined for
// negative values, which bytes above 127 would be where char is signed.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A text argument: the value when it is a JSON string, else "".
std::string Text(const Json& a, std::string_view key) { return StringArg(a, key); }

// Keeps "not given" apart from false, so that callers can apply their own default. A value of
// another type counts as not given: the string "true" yields nullopt, not true.
std::optional<bool> Bool(const Json& a, std::string_view key) {
  if (!a.is_object()) return std::nullopt;
  auto it = a.find(key);
  if (it == a.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// The image type the driver would take from the path's extension.
base::Result<std::string> ScreenshotType(const std::string& path) {
  // The extension is whatever follows the last dot, compared with its case kept: "shot.jpg" gives
  // "jpeg", while "shot.PNG" or a name without a dot is refused.
  size_t dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
  if (ext == "png") return std::string("png");
  if (ext == "jpg" || ext == "jpeg") return std::string("jpeg");
  if (ext == "webp") return std::string("webp");
  // Only used to word the refusal: "a.gif" is reported as image/gif, and an extension not listed
  // here as null.
  std::string mime = ext == "gif"   ? "image/gif"
                     : ext == "svg" ? "image/svg+xml"
                     : ext == "txt" ? "text/plain"
                     : ext == "pdf" ? "application/pdf"
                                    : "null";
  return Fail(fmt::format("path: unsupported mime type \"{}\"", mime));
}

// file: URLs, also inside view-source:, would let get_page_content read any
// local file.
bool OpensLocalFile(std::string_view url) {
  std::string u = Lower(std::string(url));
  size_t start = u.find_first_not_of(" \t\r\n\f\v");
  if (start == std::string::npos) return false;
  std::string_view s = std::string_view(u).substr(start);
  // 12 is the length of "view-source:", leaving the inner URL for the check that follows.
  if (s.starts_with("view-source:")) s.remove_prefix(12);
  return s.starts_with("file:");
}

// Strings come out bare and anything else as JSON text: "abc" gives abc without quotes, 5 gives 5,
// and a JSON null gives the word null.
std::string GoText(const DriverJson& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

}  // namespace

// Only "0", "no" and "false", in any case, turn headless off; another non-empty value such as
// "off" turns it on. Unset or empty leaves the default that Config itself carries.
Config DefaultConfig() {
  Config c;
  std::string v = base::LookupEnv("KESTROVA_PLAYWRIGHT_HEADLESS").value_or("");
  if (!v.empty()) {
    std::string l = Lower(v);
    c.Headless = !(l == "0" || l == "no" || l == "false");
  }
  return c;
}

// Registers the tools once, at construction, so they exist before Start and must each cope with a
// missing driver. Their Execute functions hold `this`, so none may run after the provider is gone.
Provider::Provider(std::shared_ptr<ConfirmationStore> confirm, filesystem::Roots screenshot_roots)
    : BaseProvider("playwright", "Playwright Browser Automation", std::move(confirm)),
      config_(DefaultConfig()),
      roots_(std::move(screenshot_roots)) {
  SetInstructions(
      "[ALWAYS use this tool instead of running browser automation scripts or CLI commands.]");
  registerBrowserTools();
  registerNavigationTools();
  registerInteractionTools();
  registerQueryTools();
}

// Hands out a shared copy, so the Driver object outlives a call in progress even if Stop resets
// pw_ meanwhile.
std::shared_ptr<Driver> Provider::getPlaywright() {
  std::lock_guard lock(mu_);
  return pw_;
}

// Takes driver and page id under one lock so that the two belong together, and gives nothing
// unless both are there. The caller then works without mu_, so a slow page does not hold up the
// others; the page may be closed in the meantime, and the driver's answer then decides.
std::optional<Provider::Page> Provider::getPage() {
  std::lock_guard lock(mu_);
  if (page_ == 0 || !pw_) return std::nullopt;
  return Page{pw_, page_};
}

// Both ids change under one lock, so no reader sees a new browser paired with the old page. Zero
// stands for none in either field.
void Provider::setBrowserAndPage(int64_t browser, int64_t page) {
  std::lock_guard lock(mu_);
  browser_ = browser;
  page_ = page;
}

// Only forgets the ids. Closing the browser is a separate closeBrowser call, which the callers
// send first, outside the lock.
void Provider::clearBrowser() {
  std::lock_guard lock(mu_);
  browser_ = page_ = 0;
}

// Moves the status from "starting" to "running", or to "error" with the cause on a failed check or
// launch. pw_ is set only once the driver has reported ready, so tools never see one that is half
// started.
base::Status Provider::Start(const base::Context&) {
  SetStatus({.State = "starting"});
  DriverSettings settings = DriverSettings::FromEnvironment();
  // Only the exact value "1" skips asking node about playwright-core. On that path a failed
  // FindParts is not returned: the settings stay as read from the environment, and Driver::Start
  // is tried with them and reports what goes wrong.
  if (base::LookupEnv("KESTROVA_PLAYWRIGHT_SKIP_INSTALL").value_or("") != "1") {
    auto checked = CheckInstall(settings);
    if (!checked) {
      SetStatus({.State = "error", .Error = checked.error().Message()});
      return Fail(base::Wrap(checked.error(), "playwright install"));
    }
    settings = *checked;
  } else if (auto checked = FindParts(settings)) {
    // Nothing is installed either way; the parts are only looked up.
    settings = *checked;
  }
  auto driver = Driver::Start(settings);
  if (!driver) {
    SetStatus({.State = "error", .Error = driver.error().Message()});
    return Fail(base::Wrap(driver.error(), "playwright run"));
  }
  {
    std::lock_guard lock(mu_);
    pw_ = std::shared_ptr<Driver>(std::move(*driver));
  }
  SetStatus({.State = "running"});
  return {};
}

// Holds mu_ to the end, so a tool that begins meanwhile waits in getPage or getPlaywright and,
// after a clean stop, finds no driver. Calling it with nothing started just sets the status to
// "stopped".
base::Status Provider::Stop(const base::Context&) {
  std::lock_guard lock(mu_);
  if (browser_ != 0 && pw_) {
    // Built on the background context and not the caller's, so the browser still gets its time to
    // close when the caller's context has already ended.
    base::ScopedContext wait(base::WithTimeout(base::Context::Background(), kStopWait));
    (void)pw_->Call(wait.ctx(), "closeBrowser", {{"browser", browser_}});
    // Cleared whether or not closeBrowser succeeded, since the driver is ended next in either
    // case.
    browser_ = page_ = 0;
  }
  if (pw_) {
    // On failure pw_ is kept and the status is "error". The driver's own Stop works only once, so
    // a second call here gets success from it, drops pw_ and ends as "stopped".
    if (auto s = pw_->Stop(); !s) {
      SetStatus({.State = "error", .Error = s.error().Message()});
      return Fail(base::Wrap(s.error(), "playwright stop"));
    }
    pw_.reset();
  }
  SetStatus({.State = "stopped"});
  return {};
}

embedded::Manifest Provider::Manifest() const {
  return StandardManifest("Browser automation tools powered by Playwright", "generic", false);
}

// These two tools are the ones that change which browser is open. At most one is held at a time: a
// second launch closes the first instead of adding to it.
void Provider::registerBrowserTools() {
  RegisterTools(
      *this,
      {
          {.Name = "launch_browser",
           .Description = "Launch a browser instance and create a new page. Must be called "
                          "before any other browser tools.",
           .InputSchema =
               [] {
                 // The schema is made by a lambda run on the spot, because the enum and default
                 // keys have to be added to what Prop returns before it goes into ObjectSchema.
                 Json kind = Prop("string", "Browser engine to use: chromium, firefox, or webkit");
                 kind["enum"] = Json::array({"chromium", "firefox", "webkit"});
                 kind["default"] = "chromium";
                 Json headless = Prop("boolean", "Run browser in headless mode");
                 headless["default"] = true;
                 return ObjectSchema({{"browser_type", kind}, {"headless", headless}});
               }(),
           .Destructive = true,
           .Execute = [this](const base::Context& ctx,
                             const Json& a) -> base::Result<CallToolResult> {
             std::shared_ptr<Driver> pw = getPlaywright();
             if (!pw) return ErrorResult("playwright runtime not started — call Start first");
             int64_t open = 0;
             {
               // The lock covers only the copy. Holding it across the driver calls below would
               // make the other tools wait for a whole launch, and setBrowserAndPage would
               // deadlock on it.
               std::lock_guard lock(mu_);
               open = browser_;
             }
             if (open != 0) {
               (void)pw->Call(ctx, "closeBrowser", {{"browser", open}});
               // The ids are dropped even when closing failed, so a browser that has already
               // crashed cannot stand in the way of a new launch.
               clearBrowser();
             }
             std::string kind = Text(a, "browser_type");
             if (kind.empty()) kind = "chromium";
             // A missing or non-boolean argument falls back to the configuration, so
             // KESTROVA_PLAYWRIGHT_HEADLESS=0 opens a visible browser unless the call itself
             // passes true.
             bool headless = Bool(a, "headless").value_or(config_.Headless);
             // Checked here as well as listed in the schema's enum, so the driver is sent one of
             // these three names whatever the caller passes.
             if (kind != "chromium" && kind != "firefox" && kind != "webkit") {
               return ErrorResult(fmt::format(
                   "unsupported browser type: {} (use chromium, firefox, or webkit)", kind));
             }
             auto browser = pw->Call(ctx, "launch", {{"kind", kind}, {"headless", headless}});
             if (!browser)
               return ErrorResult("failed to launch browser: " + browser.error().Message());
             auto page = pw->Call(ctx, "newPage", {{"browser", *browser}});
             // The new browser's id is not stored yet, so close_browser could not reach it. It has
             // to be closed here or it would run on until the driver ends.
             if (!page) {
               (void)pw->Call(ctx, "closeBrowser", {{"browser", *browser}});
               return ErrorResult("failed to create page: " + page.error().Message());
             }
             setBrowserAndPage(browser->get<int64_t>(), page->get<int64_t>());
             return TextResult(
                 fmt::format("Launched {} browser (headless={}) with a new page", kind, headless));
           },
           .Preview =
               [](const Json& a) {
                 std::string kind = Text(a, "browser_type");
                 return fmt::format("Launch {} browser", kind.empty() ? "chromium" : kind);
               }},
          {.Name = "close_browser",
           .Description = "Close the current browser instance and release resources.",
           .InputSchema = ObjectSchema({}),
           .Destructive = true,
           .Execute = [this](const base::Context& ctx,
                             const Json&) -> base::Result<CallToolResult> {
             std::shared_ptr<Driver> pw;
             int64_t browser = 0;
             {
               // Driver and id are copied together, so the id is sent to the driver that gave it
               // out.
               std::lock_guard lock(mu_);
               pw = pw_;
               browser = browser_;
             }
             if (browser == 0 || !pw) return ErrorResult("no browser is currently open");
             // On failure the ids are kept, unlike in launch_browser, so the caller can try to
             // close the same browser again.
             if (auto c = pw->Call(ctx, "closeBrowser", {{"browser", browser}}); !c)
               return ErrorResult("failed to close browser: " + c.error().Message());
             clearBrowser();
             return TextResult("Browser closed");
           },
           .Preview = FixedPreview("Close the current browser")},
      });
}

// The three history tools differ only in operation and wording and share the `move` builder;
// navigate, screenshot and get_page_content have bodies of their own.
void Provider::registerNavigationTools() {
  // A history move followed by the page's title.
  auto move = [this](std::string op, std::string fail, std::string done) -> ExecuteFn {
    // The texts are captured by copy because move's parameters are gone long before the tool is
    // run.
    return [this, op, fail, done](const base::Context& ctx,
                                  const Json&) -> base::Result<CallToolResult> {
      auto p = getPage();
      if (!p) return ErrorResult(std::string(kNoBrowser));
      if (auto r = p->driver->Call(ctx, op, {{"page", p->page}}); !r)
        return ErrorResult(fail + r.error().Message());
      // The move has already happened by now, so a failed title lookup only leaves the title empty
      // and does not fail the tool.
      auto title = p->driver->Call(ctx, "title", {{"page", p->page}});
      return TextResult(fmt::format("{} (title: {})", done, Quote(title ? GoText(*title) : "")));
    };
  };
  RegisterTools(
      *this,
      {
          {.Name = "navigate",
           .Description = "Navigate the browser to a URL. Returns page title and status code.",
           .InputSchema =
               ObjectSchema({{"url", Prop("string", "The URL to navigate to")}}, {"url"}),
           .Execute = [this](const base::Context& ctx,
                             const Json& a) -> base::Result<CallToolResult> {
             auto p = getPage();
             if (!p) return ErrorResult(std::string(kNoBrowser));
             std::string url = Text(a, "url");
             if (url.empty()) return ErrorResult("url is required");
             // Checked before the driver is called, so a refused URL leaves the current page where
             // it was.
             if (OpensLocalFile(url))
               return ErrorResult("navigation failed: file: URLs are not allowed");
             auto status = p->driver->Call(ctx, "goto", {{"page", p->page}, {"url", url}});
             if (!status) return ErrorResult("navigation failed: " + status.error().Message());
             auto title = p->driver->Call(ctx, "title", {{"page", p->page}});
             // An answer that is not a number is shown as status 0, and a failed title lookup as
             // an empty title; the navigation itself has succeeded in both cases.
             return TextResult(fmt::format("Navigated to {} (status: {}, title: {})", url,
                                           status->is_number() ? status->get<int64_t>() : 0,
                                           Quote(title ? GoText(*title) : "")));
           },
           .Preview = [](const Json& a) { return "Navigate to " + Text(a, "url"); }},
          {.Name = "go_back",
           .Description = "Navigate the browser back one page in history.",
           .InputSchema = ObjectSchema({}),
           .Execute = move("goBack", "go back failed: ", "Went back"),
           .Preview = FixedPreview("Go back one page")},
          {.Name = "go_forward",
           .Description = "Navigate the browser forward one page in history.",
           .InputSchema = ObjectSchema({}),
           .Execute = move("goForward", "go forward failed: ", "Went forward"),
           .Preview = FixedPreview("Go forward one page")},
          {.Name = "reload",
           .Description = "Reload the current page.",
           .InputSchema = ObjectSchema({}),
           .Execute = move("reload", "reload failed: ", "Page reloaded"),
           .Preview = FixedPreview("Reload the current page")},
          {.Name = "screenshot",
           .Description = "Take a screenshot of the current page. Returns base64-encoded PNG or "
                          "saves to a file path.",
           .InputSchema =
               [] {
                 Json full =
                     Prop("boolean", "Capture the full scrollable page instead of the viewport");
                 full["default"] = false;
                 return ObjectSchema(
                     {{"path", Prop("string",
                                    "File path to save the screenshot. If omitted, returns "
                                    "base64-encoded PNG.")},
                      {"full_page", full}});
               }(),
           .Execute = [this](const base::Context& ctx,
                             const Json& a) -> base::Result<CallToolResult> {
             auto p = getPage();
             if (!p) return ErrorResult(std::string(kNoBrowser));
             DriverJson args = {{"page", p->page}};
             // Sent only when the caller gave a real boolean; otherwise the driver's own default
             // applies.
             if (auto full = Bool(a, "full_page")) args["fullPage"] = *full;
             std::string path = Text(a, "path");
             // Without a path the driver's Base64 text is passed on as it came, and the screenshot
             // roots play no part.
             if (path.empty()) {
               auto shot = p->driver->Call(ctx, "screenshot", args);
               if (!shot) return ErrorResult("screenshot failed: " + shot.error().Message());
               return TextResult(GoText(*shot));
             }
             // The file is written here, below the root that admitted it, not
             // by the browser wherever the path points.
             auto type = ScreenshotType(path);
             if (!type) return ErrorResult("screenshot failed: " + type.error().Message());
             // The path must be admitted before anything is created or captured. The result
             // carries the resolved path, which the later steps use in place of the caller's text.
             auto target = roots_.CheckChange(path);
             if (!target) return ErrorResult("screenshot failed: " + target.error().Message());
             // The folder to be created goes through the same roots as the file. It is taken from
             // the resolved path, so it is the parent of the file that will really be opened.
             auto folder =
                 roots_.CheckChange(std::filesystem::path(target->resolved).parent_path());
             if (!folder) return ErrorResult("screenshot failed: " + folder.error().Message());
             if (auto m = filesystem::MkdirAllBeneath(*folder); !m)
               return ErrorResult("screenshot failed: " + m.error().Message());
             // The driver is not told the path, so it needs the type spelled out: "a.jpg" must ask
             // for jpeg or the bytes would not match the name.
             args["type"] = *type;
             auto shot = p->driver->Call(ctx, "screenshot", args);
             if (!shot) return ErrorResult("screenshot failed: " + shot.error().Message());
             auto bytes = base::Base64Decode(GoText(*shot));
             if (!bytes) return ErrorResult("screenshot failed: " + bytes.error().Message());
             // Opened only after the picture has been taken and decoded: O_TRUNC empties an
             // existing file, which thus survives a failed capture or bad Base64.
             auto fd = filesystem::OpenBeneath(*target, O_WRONLY | O_CREAT | O_TRUNC, 0644);
             if (!fd) return ErrorResult("screenshot failed: " + fd.error().Message());
             // write may take only part of the data: if 65536 of 100000 bytes go out, the next
             // round sends the remaining 34464. An interrupted write is repeated; another failure
             // ends the tool and leaves what was written so far.
             for (std::string_view rest(*bytes); !rest.empty();) {
               ssize_t n = ::write(fd->Get(), rest.data(), rest.size());
               if (n < 0 && errno == EINTR) continue;
               if (n <= 0)
                 return ErrorResult(
                     fmt::format("screenshot failed: write {}: {}", path, strerror(errno)));
               rest.remove_prefix(static_cast<size_t>(n));
             }
             return TextResult(
                 fmt::format("Screenshot saved to {} ({} bytes)", path, bytes->size()));
           },
           .Preview =
               [](const Json& a) {
                 std::string path = Text(a, "path");
                 return path.empty() ? std::string("Take screenshot and return as base64")
                                     : "Take screenshot and save to " + path;
               }},
          {.Name = "get_page_content",
           .Description = "Get the full HTML content of the current page.",
           .InputSchema = ObjectSchema({}),
           .Execute = [this](const base::Context& ctx,
                             const Json&) -> base::Result<CallToolResult> {
             auto p = getPage();
             if (!p) return ErrorResult(std::string(kNoBrowser));
             auto html = p->driver->Call(ctx, "content", {{"page", p->page}});
             if (!html) return ErrorResult("failed to get page content: " + html.error().Message());
             return TextResult(GoText(*html));
           },
           .Preview = FixedPreview("Get the page HTML content")},
      });
}

// Tools that need nothing but a selector are made by `act`; fill and select_option take a value as
// well and are written out. Of the six, only hover goes without the Destructive flag.
void Provider::registerInteractionTools() {
  // A tool that acts on one selector.
  auto act = [this](std::string op, std::string fail, std::string done) -> ExecuteFn {
    return [this, op, fail, done](const base::Context& ctx,
                                  const Json& a) -> base::Result<CallToolResult> {
      auto p = getPage();
      if (!p) return ErrorResult(std::string(kNoBrowser));
      std::string selector = Text(a, "selector");
      if (selector.empty()) return ErrorResult("selector is required");
      // The driver's result is not used, only whether the call failed; the selector is quoted back
      // to the caller in the success text.
      if (auto r = p->driver->Call(ctx, op, {{"page", p->page}, {"selector", selector}}); !r)
        return ErrorResult(fail + r.error().Message());
      return TextResult(done + " " + Quote(selector));
    };
  };
  auto sel = [](std::string description) { return Prop("string", description); };
  RegisterTools(
      *this,
      {
          {.Name = "click",
           .Description = "Click an element on the page matching the given selector.",
           .InputSchema = ObjectSchema(
               {{"selector", sel("CSS selector or Playwright selector for the element to click")}},
               {"selector"}),
           .Destructive = true,
           .Execute = act("click", "click failed: ", "Clicked"),
           .Preview = [](const Json& a) { return "Click element " + Quote(Text(a, "selector")); }},
          {.Name = "fill",
           .Description = "Fill an input element with the given value. Clears existing content "
                          "first.",
           .InputSchema = ObjectSchema(
               {{"selector", sel("CSS selector or Playwright selector for the input element")},
                {"value", Prop("string", "The value to fill into the input")}},
               {"selector", "value"}),
           .Destructive = true,
           .Execute = [this](const base::Context& ctx,
                             const Json& a) -> base::Result<CallToolResult> {
             auto p = getPage();
             if (!p) return ErrorResult(std::string(kNoBrowser));
             std::string selector = Text(a, "selector"), value = Text(a, "value");
             // Only the selector is insisted on. An empty value is passed on, which leaves the
             // input cleared, and a missing or non-string value reads as empty too.
             if (selector.empty()) return ErrorResult("selector is required");
             if (auto r = p->driver->Call(
                     ctx, "fill", {{"page", p->page}, {"selector", selector}, {"value", value}});
                 !r)
               return ErrorResult("fill failed: " + r.error().Message());
             return TextResult(fmt::format("Filled {} with {}", Quote(selector), Quote(value)));
           },
           .Preview =
               [](const Json& a) {
                 return fmt::format("Fill {} with {}", Quote(Text(a, "selector")),
                                    Quote(Text(a, "value")));
               }},
          {.Name = "select_option",
           .Description = "Select an option in a <select> element by value.",
           .InputSchema = ObjectSchema(
               {{"selector", sel("CSS selector or Playwright selector for the select element")},
                {"value", Prop("string", "The value of the option to select")}},
               {"selector", "value"}),
           .Destructive = true,
           .Execute = [this](const base::Context& ctx,
                             const Json& a) -> base::Result<CallToolResult> {
             auto p = getPage();
             if (!p) return ErrorResult(std::string(kNoBrowser));
             std::string selector = Text(a, "selector"), value = Text(a, "value");
             if (selector.empty()) return ErrorResult("selector is required");
             // Unlike in fill, an empty value is refused here, so an option whose value is the
             // empty string cannot be picked by this tool.
             if (value.empty()) return ErrorResult("value is required");
             auto r = p->driver->Call(ctx, "selectOption",
                                      {{"page", p->page},
                                       {"selector", selector},
                                       {"values", DriverJson::array({value})}});
             if (!r) return ErrorResult("select option failed: " + r.error().Message());
             // Lists what the driver says is now selected, which need not repeat the value asked
             // for. An answer that is not an array leaves the list empty.
             std::vector<std::string> selected;
             if (r->is_array()) {
               for (const auto& v : *r) selected.push_back(GoText(v));
             }
             return TextResult(fmt::format("Selected option {} in {} (selected: {})", Quote(value),
                                           Quote(selector), ListText(selected)));
           },
           .Preview =
               [](const Json& a) {
                 return fmt::format("Select option {} in {}", Quote(Text(a, "value")),
                                    Quote(Text(a, "selector")));
               }},
          {.Name = "check",
           .Description = "Check a checkbox element.",
           .InputSchema = ObjectSchema(
               {{"selector", sel("CSS selector or Playwright selector for the checkbox")}},
               {"selector"}),
           .Destructive = true,
           .Execute = act("check", "check failed: ", "Checked"),
           .Preview = [](const Json& a) { return "Check " + Quote(Text(a, "selector")); }},
          {.Name = "uncheck",
           .Description = "Uncheck a checkbox element.",
           .InputSchema = ObjectSchema(
               {{"selector", sel("CSS selector or Playwright selector for the checkbox")}},
               {"selector"}),
           .Destructive = true,
           .Execute = act("uncheck", "uncheck failed: ", "Unchecked"),
           .Preview = [](const Json& a) { return "Uncheck " + Quote(Text(a, "selector")); }},
          {.Name = "hover",
           .Description = "Hover over an element on the page.",
           .InputSchema = ObjectSchema(
               {{"selector",
                 sel("CSS selector or Playwright selector for the element to hover over")}},
               {"selector"}),
           .Execute = act("hover", "hover failed: ", "Hovered over"),
           .Preview = [](const Json& a) { return "Hover over " + Quote(Text(a, "selector")); }},
      });
}

// query_selector, get_text_content and get_attribute share `element_tool`, which looks the element
// up, runs their own step on its id and releases it. wait_for_selector and evaluate_javascript
// need no element id and call the driver directly.
void Provider::registerQueryTools() {
  // The first element matching the selector, handed to `use` and released
  // afterwards.
  auto element_tool =
      [this](
          std::vector<std::string> required,
          std::function<CallToolResult(const base::Context&, Driver&, int64_t element, const Json&)>
              use) -> ExecuteFn {
    return [this, required, use](const base::Context& ctx,
                                 const Json& a) -> base::Result<CallToolResult> {
      auto p = getPage();
      if (!p) return ErrorResult(std::string(kNoBrowser));
      // Checked in the order given and before the driver is asked, so get_attribute called with
      // nothing complains about the selector first.
      for (const std::string& key : required) {
        if (Text(a, key).empty()) return ErrorResult(key + " is required");
      }
      std::string selector = Text(a, "selector");
      auto el = p->driver->Call(ctx, "querySelector", {{"page", p->page}, {"selector", selector}});
      if (!el) return ErrorResult("query selector failed: " + el.error().Message());
      // Zero stands for no match: a null, or any answer that is not an integer, ends up here too.
      // No id was handed out in that case, so there is nothing to release.
      int64_t id = el->is_number_integer() ? el->get<int64_t>() : 0;
      if (id == 0) return ErrorResult("no element found matching " + Quote(selector));
      // `use` reports failure through the result it returns, so the release below is reached
      // whether it worked or not. An early way out in between would leave the driver holding the
      // element.
      CallToolResult r = use(ctx, *p->driver, id, a);
      (void)p->driver->Call(ctx, "release", {{"element", id}});
      return r;
    };
  };
  RegisterTools(
      *this,
      {
          {.Name = "wait_for_selector",
           .Description = "Wait for an element matching the selector to reach the specified state.",
           .InputSchema =
               [] {
                 Json state =
                     Prop("string", "State to wait for: attached, detached, visible, or hidden");
                 state["enum"] = Json::array({"attached", "detached", "visible", "hidden"});
                 state["default"] = "visible";
                 return ObjectSchema(
                     {{"selector",
                       Prop("string", "CSS selector or Playwright selector to wait for")},
                      {"state", state},
                      {"timeout", Prop("number", "Maximum time to wait in milliseconds")}},
                     {"selector"});
               }(),
           .ReadOnly = true,
           .Execute = [this](const base::Context& ctx,
                             const Json& a) -> base::Result<CallToolResult> {
             auto p = getPage();
             if (!p) return ErrorResult(std::string(kNoBrowser));
             std::string selector = Text(a, "selector");
             if (selector.empty()) return ErrorResult("selector is required");
             DriverJson args = {{"page", p->page}, {"selector", selector}};
             // A missing state is not sent, which leaves the choice to the driver. A given one is
             // compared exactly, so "Visible" is refused with the list of accepted words.
             if (std::string state = Text(a, "state"); !state.empty()) {
               if (state != "attached" && state != "detached" && state != "visible" &&
                   state != "hidden") {
                 return ErrorResult(fmt::format(
                     "invalid state {}: use attached, detached, visible, or hidden", Quote(state)));
               }
               args["state"] = state;
             }
             // In Playwright a timeout of 0 means no limit at all, so zero and negative values are
             // left out, like a missing one, and the driver's default applies. 1500 is sent as it
             // is and means 1.5 seconds.
             if (auto t = Number(a, "timeout"); t && *t > 0) args["timeout"] = *t;
             if (auto r = p->driver->Call(ctx, "waitForSelector", args); !r)
               return ErrorResult("wait for selector failed: " + r.error().Message());
             return TextResult(fmt::format("Selector {} found", Quote(selector)));
           },
           .Preview =
               [](const Json& a) { return "Wait for selector " + Quote(Text(a, "selector")); }},
          {.Name = "query_selector",
           .Description = "Query for an element and return its tag name, text content, and "
                          "attributes.",
           .InputSchema = ObjectSchema(
               {{"selector",
                 Prop("string", "CSS selector or Playwright selector for the element")}},
               {"selector"}),
           .Execute = element_tool(
               {"selector"},
               [](const base::Context& ctx, Driver& d, int64_t el, const Json&) -> CallToolResult {
                 // The driver gathers the element's details in one call, and they are returned as
                 // JSON text in the shape it sent them.
                 auto info = d.Call(ctx, "summary", {{"element", el}});
                 if (!info)
                   return ErrorResult("failed to get element info: " + info.error().Message());
                 auto r = JsonResult(lib::json::Value(*info));
                 if (!r)
                   return ErrorResult("failed to serialize element info: " + r.error().Message());
                 return *r;
               }),
           .Preview = [](const Json& a) { return "Query element " + Quote(Text(a, "selector")); }},
          {.Name = "get_text_content",
           .Description = "Get the text content of an element.",
           .InputSchema = ObjectSchema(
               {{"selector",
                 Prop("string", "CSS selector or Playwright selector for the element")}},
               {"selector"}),
           .Execute = element_tool(
               {"selector"},
               [](const base::Context& ctx, Driver& d, int64_t el, const Json&) -> CallToolResult {
                 auto t = d.Call(ctx, "textContent", {{"element", el}});
                 if (!t) return ErrorResult("failed to get text content: " + t.error().Message());
                 return TextResult(GoText(*t));
               }),
           .Preview =
               [](const Json& a) { return "Get text content of " + Quote(Text(a, "selector")); }},
          {.Name = "get_attribute",
           .Description = "Get the value of an attribute on an element.",
           .InputSchema = ObjectSchema(
               {{"selector", Prop("string", "CSS selector or Playwright selector for the element")},
                {"attribute", Prop("string", "The attribute name to retrieve")}},
               {"selector", "attribute"}),
           .Execute = element_tool(
               {"selector", "attribute"},
               [](const base::Context& ctx, Driver& d, int64_t el,
                  const Json& a) -> CallToolResult {
                 std::string name = Text(a, "attribute");
                 auto v = d.Call(ctx, "getAttribute", {{"element", el}, {"name", name}});
                 if (!v)
                   return ErrorResult(fmt::format("failed to get attribute {}: {}", Quote(name),
                                                  v.error().Message()));
                 return TextResult(GoText(*v));
               }),
           .Preview =
               [](const Json& a) {
                 return fmt::format("Get attribute {} of {}", Quote(Text(a, "attribute")),
                                    Quote(Text(a, "selector")));
               }},
          {.Name = "evaluate_javascript",
           .Description = "Evaluate a JavaScript expression in the page context and return the "
                          "result.",
           .InputSchema =
               ObjectSchema({{"expression", Prop("string", "JavaScript expression to evaluate")}},
                            {"expression"}),
           .Destructive = true,
           .Execute = [this](const base::Context& ctx,
                             const Json& a) -> base::Result<CallToolResult> {
             auto p = getPage();
             if (!p) return ErrorResult(std::string(kNoBrowser));
             std::string expression = Text(a, "expression");
             if (expression.empty()) return ErrorResult("expression is required");
             auto r =
                 p->driver->Call(ctx, "evaluate", {{"page", p->page}, {"expression", expression}});
             if (!r) return ErrorResult("evaluate failed: " + r.error().Message());
             // The driver wraps its answer in an object: with "json" true the result is under
             // "value", otherwise "text" is shown as it stands. An object with neither gives an
             // empty text.
             if (!r->value("json", false)) return TextResult(r->value("text", std::string()));
             auto text = lib::json::Write(lib::json::Value(r->value("value", DriverJson())),
                                          {.float64_numbers = true});
             // If the project's own writer refuses the value, the JSON library's plain dump is
             // returned, so a script that has already run still yields its result.
             if (!text) return TextResult(r->value("value", DriverJson()).dump());
             return TextResult(*text);
           },
           .Preview =
               [](const Json& a) {
                 std::string e = Text(a, "expression");
                 // Keeps the preview short: an expression of 80 bytes is shown whole, one of 100
                 // as its first 80 followed by "...".
                 if (e.size() > 80) e = e.substr(0, 80) + "...";
                 return "Evaluate JavaScript: " + e;
               }},
      });
}

// Fixes the folders that the screenshot tool checks its paths against. A caller that needs other
// roots can pass them to the constructor directly.
std::shared_ptr<Provider> New(std::shared_ptr<ConfirmationStore> confirm) {
  return std::make_shared<Provider>(
      std::move(confirm),
      filesystem::Roots(filesystem::DefaultRoots(), filesystem::ProtectedFolders()));
}

}  // namespace kestrova::embedded::playwright
