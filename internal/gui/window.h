// The companion's one window: a GTK window whose whole content is a WebKit
// view of the local page, opened once and only ever hidden. RunNativeTray
// holds the main thread in the GTK loop with the window and the menu-bar
// indicator; ShowNativeWindow brings the window back from any thread.
//
//   gui::RunTray = gui::RunNativeTray;     // the entry's default
//   gui::ShowWindow = gui::ShowNativeWindow;
//
// Threading: every GTK call runs on the thread that called RunNativeTray;
// other threads reach it only through RunOnMainThread.
#ifndef KESTROVA_INTERNAL_GUI_WINDOW_H_
#define KESTROVA_INTERNAL_GUI_WINDOW_H_

#include <functional>
#include <string>
#include <string_view>

#include "internal/gui/gui.h"
#include "lib/base/result.h"

namespace kestrova::gui {

// What the window does with a navigation to `url` while showing `page_url`
// ("http://127.0.0.1:<port>/?t=..."): only the page's own origin (http,
// 127.0.0.1, that port) loads inside; other http and https addresses go to
// the default browser; anything else is dropped.
enum class Navigation { kAllow, kBrowser, kCancel };
Navigation DecideNavigation(std::string_view url, std::string_view page_url);
std::string_view NavigationName(Navigation n);

// Opens the display (an error "open display: ..." without one), builds the
// window and the indicator, and runs the loop until Quit; then calls
// params.on_exit. Returns at once when the window already exists.
lib::base::Status RunNativeTray(const TrayParams& params);
// Shows the window, loading `url` (when not empty) unless the page already
// loaded. Made before the window exists, the request is kept until
// RunNativeTray has built it. Any thread; does not wait.
void ShowNativeWindow(const std::string& url);
// Runs `fn` on the GTK thread: at once when called there, else queued.
void RunOnMainThread(std::function<void()> fn);

}  // namespace kestrova::gui

#endif  // KESTROVA_INTERNAL_GUI_WINDOW_H_
