// Fake Kilo Desktop and VS Code bundles under a test root, for the Kilo
// desktop launches: each Info.plist names the real bundle identifier, and
// the stand-in program (kilo_standin.cc) is copied, not linked, to the
// bundle's executable, so its command line begins with the bundle path.
//
//   ASSIGN_OR_RETURN(auto code, MakeFakeVSCodeApp(root));
//   WriteStandInOrders(code, "record /tmp/rec\nexit 0\n");   // fake_claude_app.h
//
// The bundled `kilo` of Kilo Desktop and the Kilo Code extension's `kilo`
// are symbolic links to the program the test names (the real one, or a
// recording script).
#ifndef KESTROVA_TEST_DESKTOP_KILO_FAKE_APPS_H_
#define KESTROVA_TEST_DESKTOP_KILO_FAKE_APPS_H_

#include <filesystem>
#include <string>

#include "lib/base/result.h"

namespace kestrova::test::desktop {

// <root>/Applications/Visual Studio Code.app; returns its Contents folder.
lib::base::Result<std::filesystem::path> MakeFakeVSCodeApp(const std::filesystem::path& root);

// <root>/Applications/Kilo.app with Contents/Resources/kilo/<target>/bin/kilo
// linked to `kilo` and the folder "tree-sitter" beside it (linked to
// `tree_sitter` when given, else empty); returns its Contents folder.
lib::base::Result<std::filesystem::path> MakeFakeKiloApp(
    const std::filesystem::path& root, const std::filesystem::path& kilo,
    const std::filesystem::path& tree_sitter = {});
// The bundled `kilo` of the fake Kilo.app under `root`.
std::filesystem::path FakeKiloAppBundledKilo(const std::filesystem::path& root);

// <home>/.vscode/extensions/kilocode.kilo-code-<version>-darwin-x64 with
// bin/kilo linked to `kilo`; returns the extension folder.
lib::base::Result<std::filesystem::path> MakeKiloCodeExtension(const std::filesystem::path& home,
                                                               const std::string& version,
                                                               const std::filesystem::path& kilo);

}  // namespace kestrova::test::desktop

#endif  // KESTROVA_TEST_DESKTOP_KILO_FAKE_APPS_H_
