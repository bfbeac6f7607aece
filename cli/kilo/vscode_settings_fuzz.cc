// A user's VS Code settings file as outside text: mergeKiloVSCodeSettings
// never aborts, leaves a file it refuses exactly as it was, and a file it
// wrote is complete, so a second merge changes nothing.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "cli/kilo/vscode.h"

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/kilo-vscode-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) __builtin_trap();
    std::filesystem::create_directories(std::string(tmpl) + "/User");
    return std::string(tmpl);
  }();
  const std::string path = dir + "/User/settings.json";
  const std::string in(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << in;
  }
  if (!kestrova::cli::kilo::mergeKiloVSCodeSettings(dir, "m")) {
    if (readAll(path) != in) __builtin_trap();
    return 0;
  }
  const std::string merged = readAll(path);
  if (!kestrova::cli::kilo::mergeKiloVSCodeSettings(dir, "m") || readAll(path) != merged) {
    __builtin_trap();
  }
  return 0;
}
