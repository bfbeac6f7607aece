// The built-in provider "playwright": one real browser with one page, driven
// through the Node driver (driver.h) with the system's Chromium.
//
//   auto p = playwright::New(confirm_store);
//   RETURN_IF_ERROR(p->Start(ctx));
//   p->CallTool(ctx, {.name = "launch_browser"});
//   p->CallTool(ctx, {.name = "navigate", .arguments = {{"url", "http://127.0.0.1:8080/"}}});
//
// Screenshots are written only below the filesystem provider's default
// roots, and file: URLs are never opened, so the browser reads and writes no
// local file an agent could not reach with the filesystem tools.
//
// Tool calls may overlap; the lock guards only the recorded driver, browser
// and page and is never held across a driver call except by Stop.
#ifndef KESTROVA_INTERNAL_EMBEDDED_PLAYWRIGHT_PLAYWRIGHT_H_
#define KESTROVA_INTERNAL_EMBEDDED_PLAYWRIGHT_PLAYWRIGHT_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "internal/embedded/embedded.h"
#include "internal/embedded/filesystem/confine.h"
#include "internal/embedded/playwright/driver.h"

namespace kestrova::embedded::playwright {

struct Config {
  bool Headless = true;
  std::string BrowserType = "chromium";
};

// Headless unless KESTROVA_PLAYWRIGHT_HEADLESS, lower-cased, is "0", "no" or
// "false".
Config DefaultConfig();

class Provider final : public BaseProvider {
 public:
  Provider(std::shared_ptr<ConfirmationStore> confirm, filesystem::Roots screenshot_roots);

  base::Status Start(const base::Context& ctx) override;
  base::Status Stop(const base::Context& ctx) override;
  embedded::Manifest Manifest() const override;

 private:
  struct Page {
    std::shared_ptr<Driver> driver;
    int64_t page = 0;
  };
  std::shared_ptr<Driver> getPlaywright();
  // The recorded page with its driver, or nothing without a browser.
  std::optional<Page> getPage();
  void setBrowserAndPage(int64_t browser, int64_t page);
  void clearBrowser();

  void registerBrowserTools();
  void registerNavigationTools();
  void registerInteractionTools();
  void registerQueryTools();

  std::mutex mu_;
  std::shared_ptr<Driver> pw_;
  int64_t browser_ = 0;
  int64_t page_ = 0;
  const Config config_;
  const filesystem::Roots roots_;
};

std::shared_ptr<Provider> New(std::shared_ptr<ConfirmationStore> confirm);

}  // namespace kestrova::embedded::playwright

#endif  // KESTROVA_INTERNAL_EMBEDDED_PLAYWRIGHT_PLAYWRIGHT_H_
