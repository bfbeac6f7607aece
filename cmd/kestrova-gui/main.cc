// Entry of the desktop companion kestrova-gui.
#include <iostream>
#include <string>
#include <vector>

#include "internal/gui/gui.h"

#ifndef KESTROVA_BUILD_VERSION
#define KESTROVA_BUILD_VERSION "dev"
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  kestrova::gui::Options opts = kestrova::gui::ParseOptions(args, std::cerr);
  if (opts.exit) return *opts.exit;
  if (opts.version) {
    std::cout << KESTROVA_BUILD_VERSION << "\n";
    return 0;
  }
  auto ran = kestrova::gui::Run(KESTROVA_BUILD_VERSION, !opts.no_window);
  if (!ran) {
    std::cerr << "kestrova-gui: " << ran.error().Message() << "\n";
    return 1;
  }
  return 0;
}
