// The companion's entry: its two options and Run, which starts the parts in
// order (log, state, lifetime, local server, sync loop) and holds the main
// thread in RunTray until the user quits.
//
//   auto opts = gui::ParseOptions(args, std::cerr);   // exit set: end with it
//   return gui::Run(version, !opts.no_window).has_value() ? 0 : 1;
#ifndef KESTROVA_INTERNAL_GUI_GUI_H_
#define KESTROVA_INTERNAL_GUI_GUI_H_

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/result.h"

namespace kestrova::gui {

struct Options {
  bool version = false;
  bool no_window = false;
  // Set when the program ends here: 0 after "-h", 2 for a bad option.
  std::optional<int> exit;
};

// Options with one or two dashes; a boolean also takes "=true" or "=false".
Options ParseOptions(const std::vector<std::string>& args, std::ostream& err);

class MenuBar;

struct TrayParams {
  std::string title;
  int width = 0;
  int height = 0;
  std::string url;
  bool show_window = false;
  // Builds the menu on `bar`, in a task of its own once the loop runs.
  std::function<void(MenuBar* bar)> on_ready;
  std::function<void()> on_exit;
};

// Holds the main thread in the window's loop until the application quits,
// then runs on_exit; an error when there is no display.
extern std::function<lib::base::Status(const TrayParams&)> RunTray;

// Shows the native window at the page address; called from the thread of
// a second start's "show". Does nothing until there is a window.
extern std::function<void(const std::string& url)> ShowWindow;

lib::base::Status Run(const std::string& version, bool show_window);

}  // namespace kestrova::gui

#endif  // KESTROVA_INTERNAL_GUI_GUI_H_
