// The asar reader on any bytes as an archive: ReadAsarFile and the assets
// walk never abort, and a member read never comes back larger than asked.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "cli/desktopcommon/asar.h"

namespace {

// One archive file per process, rewritten for each input.
const std::string& archivePath() {
  static const std::string path = [] {
    static char dir[] = "/tmp/kestrova-asar-fuzz-XXXXXX";
    if (!mkdtemp(dir)) __builtin_trap();
    // Removed when the run ends.
    atexit([] {
      unlink((std::string(dir) + "/x.asar").c_str());
      rmdir(dir);
    });
    return std::string(dir) + "/x.asar";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = archivePath();
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) __builtin_trap();
  if (size && fwrite(data, 1, size, f) != size) __builtin_trap();
  fclose(f);
  for (const char* member : {"a", "assets/v1/a.js", "package.json", ""}) {
    auto r = kestrova::cli::desktopcommon::ReadAsarFile(path, member, 64);
    if (r && r->size() > 64) __builtin_trap();
  }
  uint64_t seen = 0;
  (void)kestrova::cli::desktopcommon::WalkClaudeDesktopAssetsArchive(path, [&](std::string_view b) {
    seen += b.size();
    return kestrova::lib::base::Ok();
  });
  if (seen > size) __builtin_trap();
  return 0;
}
