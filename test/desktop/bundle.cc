#include "test/desktop/bundle.h"

#include <system_error>

#include <fmt/format.h>

#include "lib/testing/testing.h"

namespace kestrova::test::desktop {

namespace fs = std::filesystem;
using lib::base::Fail;
using lib::base::Ok;
using lib::base::Status;

void WriteInfoPlist(const fs::path& contents, const std::string& id, const std::string& version,
                    const std::string& build) {
  std::string keys = fmt::format("  <key>CFBundleIdentifier</key><string>{}</string>\n", id);
  // Without a version both version keys are left out, and build is ignored.
  if (!version.empty()) {
    keys += fmt::format(
        "  <key>CFBundleShortVersionString</key><string>{}</string>\n"
        "  <key>CFBundleVersion</key><string>{}</string>\n",
        version, build);
  }
  lib::testing::WriteFile(contents / "Info.plist",
                          R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
)" + keys + "</dict>\n</plist>\n");
}

Status InstallStandIn(const fs::path& standin, const fs::path& contents, const std::string& exe,
                      const std::string& name) {
  std::error_code ec;
  fs::copy_file(standin, contents / "MacOS" / exe, fs::copy_options::overwrite_existing, ec);
  if (ec) return Fail("copy the " + name + " stand-in: " + ec.message());
  // Mode 0755 makes the copy executable whatever the source's mode.
  fs::permissions(contents / "MacOS" / exe, fs::perms(0755), ec);
  return Ok();
}

}  // namespace kestrova::test::desktop
