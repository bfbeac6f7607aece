// The parts every fake application bundle of this folder shares: its
// Info.plist and the stand-in program as its executable.
//
//   WriteInfoPlist(contents, "com.openai.codex", "26.1", "42");
//   RETURN_IF_ERROR(InstallStandIn(KESTROVA_CODEX_STANDIN, contents, "ChatGPT", "Codex"));
#ifndef KESTROVA_TEST_DESKTOP_BUNDLE_H_
#define KESTROVA_TEST_DESKTOP_BUNDLE_H_

#include <filesystem>
#include <string>

#include "lib/base/result.h"

namespace kestrova::test::desktop {

// <contents>/Info.plist naming the bundle `id`, with the version and build
// keys unless `version` is empty.
void WriteInfoPlist(const std::filesystem::path& contents, const std::string& id,
                    const std::string& version = "", const std::string& build = "");

// Copies `standin` to <contents>/MacOS/<exe> and makes it executable;
// `name` words the error ("copy the Codex stand-in: ...").
lib::base::Status InstallStandIn(const std::filesystem::path& standin,
                                 const std::filesystem::path& contents, const std::string& exe,
                                 const std::string& name);

}  // namespace kestrova::test::desktop

#endif  // KESTROVA_TEST_DESKTOP_BUNDLE_H_
