/*
 * Runs a table of URLs through DecideNavigation against one page address and checks which load
 * inside, which go to the browser and which are cancelled. In the table, http and https addresses
 * of another origin go to the browser, while other schemes and text that is no URL are cancelled.
 */
#include "internal/gui/window.h"

#include <gtest/gtest.h>

namespace kestrova::gui {
namespace {

TEST(WindowTest, OnlyThePagesOwnOriginLoadsInside) {
  const std::string page = "http://127.0.0.1:4242/?t=abc";
  struct Case {
    const char* url;
    Navigation want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4242/", Navigation::kAllow},
      {"http://127.0.0.1:4242/api/status?t=abc", Navigation::kAllow},
      {"HTTP://127.0.0.1:4242/x", Navigation::kAllow},
      {"http://127.0.0.1:4242/#servers", Navigation::kAllow},
      // The same host on other ports, names or schemes is someone else.
      {"http://localhost:4242/", Navigation::kBrowser},
      {"http://127.0.0.1:4243/", Navigation::kBrowser},
      {"http://127.0.0.1/", Navigation::kBrowser},
      {"https://127.0.0.1:4242/", Navigation::kBrowser},
      {"http://127.0.0.1.example.com:4242/", Navigation::kBrowser},
      {"http://user@127.0.0.1:4243/", Navigation::kBrowser},
      {"https://id.example.com/authorize?x=1", Navigation::kBrowser},
      {"mailto:someone@example.com", Navigation::kCancel},
      {"ws://127.0.0.1:4242/", Navigation::kCancel},
      {"file:///etc/passwd", Navigation::kCancel},
      {"javascript:alert(1)", Navigation::kCancel},
      {"kestrova://open", Navigation::kCancel},
      {"not a url", Navigation::kCancel},
      {"", Navigation::kCancel},
  };
  for (const Case& c : cases) {
    // Both sides go through NavigationName so that a mismatch is compared and printed as names.
    // The URL appended to the message tells which row failed, and EXPECT lets the remaining rows
    // run.
    EXPECT_EQ(NavigationName(DecideNavigation(c.url, page)), NavigationName(c.want)) << c.url;
  }
  // A page address that does not parse admits nothing inside.
  EXPECT_EQ(DecideNavigation("http://127.0.0.1:4242/", "garbage"), Navigation::kBrowser);
}

}  // namespace
}  // namespace kestrova::gui
