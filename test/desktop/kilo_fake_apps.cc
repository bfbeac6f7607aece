#include "test/desktop/kilo_fake_apps.h"

#include "lib/testing/testing.h"
#include "test/desktop/bundle.h"

namespace kestrova::test::desktop {

namespace fs = std::filesystem;
using lib::base::Fail;
using lib::base::Result;

namespace {

#if defined(__aarch64__)
constexpr char kKiloTarget[] = "darwin-arm64";
#else
constexpr char kKiloTarget[] = "darwin-x64";
#endif

Result<fs::path> makeBundle(const fs::path& app, const std::string& id, const std::string& exe) {
  const fs::path contents = app / "Contents";
  std::error_code ec;
  fs::create_directories(contents / "MacOS", ec);
  fs::create_directories(contents / "Resources", ec);
  if (ec) return Fail("create " + app.string() + ": " + ec.message());
  // No version is passed, so the plist carries neither version nor build keys.
  WriteInfoPlist(contents, id);
  RETURN_IF_ERROR(InstallStandIn(KESTROVA_KILO_STANDIN, contents, exe, "Kilo"));
  return contents;
}

}  // namespace

Result<fs::path> MakeFakeVSCodeApp(const fs::path& root) {
  return makeBundle(root / "Applications/Visual Studio Code.app", "com.microsoft.VSCode", "Code");
}

// Only computes the path; MakeFakeKiloApp places its link here, so the two can't disagree.
fs::path FakeKiloAppBundledKilo(const fs::path& root) {
  return root / "Applications/Kilo.app/Contents/Resources/kilo" / kKiloTarget / "bin" / "kilo";
}

Result<fs::path> MakeFakeKiloApp(const fs::path& root, const fs::path& kilo,
                                 const fs::path& tree_sitter) {
  ASSIGN_OR_RETURN(fs::path contents,
                   makeBundle(root / "Applications/Kilo.app", "ai.kilo.desktop", "Kilo"));
  const fs::path bundled = FakeKiloAppBundledKilo(root);
  std::error_code ec;
  fs::create_directories(bundled.parent_path(), ec);
  fs::create_symlink(kilo, bundled, ec);
  // Each step runs only while ec is clear, so the check below reports the first failure.
  if (!ec && !tree_sitter.empty()) {
    fs::create_directory_symlink(tree_sitter, bundled.parent_path() / "tree-sitter", ec);
  } else if (!ec) {
    fs::create_directories(bundled.parent_path() / "tree-sitter", ec);
  }
  if (ec) return Fail("lay out the bundled kilo: " + ec.message());
  return contents;
}

Result<fs::path> MakeKiloCodeExtension(const fs::path& home, const std::string& version,
                                       const fs::path& kilo) {
  // The suffix is fixed, unlike kKiloTarget: version "1.2" gives kilocode.kilo-code-1.2-darwin-x64
  // on arm64 too.
  const fs::path ext =
      home / ".vscode" / "extensions" / ("kilocode.kilo-code-" + version + "-darwin-x64");
  std::error_code ec;
  fs::create_directories(ext / "bin", ec);
  if (!ec) fs::create_symlink(kilo, ext / "bin" / "kilo", ec);
  if (ec) return Fail("lay out the Kilo Code extension: " + ec.message());
  return ext;
}

}  // namespace kestrova::test::desktop
