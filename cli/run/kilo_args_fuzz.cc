// parseKiloArgs on any words (one a line): it never aborts, and a word it
// accepts before "--" never names a refused option, whatever precedes it.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "cli/run/kilo_args.h"
#include "lib/base/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  while (!in.empty() && args.size() < 64) {
    size_t nl = in.find('\n');
    args.emplace_back(in.substr(0, nl));
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }
  if (!kestrova::cli::run::parseKiloArgs(args)) return 0;
  for (const std::string& a : args) {
    std::string_view w = kestrova::lib::base::TrimSpace(a);
    if (w == "--") break;
    std::string_view name = w.substr(0, w.find('='));
    if (name == "--dir" || name == "--attach" || name == "--worktree" || name == "--auto") {
      __builtin_trap();
    }
  }
  return 0;
}
