/*
 * Checks the npm builder from the parsing of a bin value up to running a finished executable. Two
 * plain tests feed JSON values and small folder trees to ParseNPMBin and NPMEntry; the others
 * share a fixture whose temporary folder holds a seeded bun cache, registry tarballs and build
 * output. A full-build test fills the tarball folder, calls Serve to start a loopback registry and
 * point bun at it through the environment, then hands a Builder to BuildNPM. The outcome is read
 * from the returned map or error, the Builder's notes, the log text and the files on disk. The
 * cross-compile and reachable-files tests run bun on hand-written sources and need no registry.
 */
#include "internal/mcppackage/npm_build.h"

#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/mcppackage/target.h"
#include "lib/net/test_child.h"
#include "lib/platform/system.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::mcppackage {
namespace {

namespace fs = std::filesystem;
using lib::testing::TempDir;
using lib::testing::WriteFile;
using ::testing::HasSubstr;

const fs::path kTestdata = KESTROVA_TESTDATA_DIR;

// Quotes one shell argument. Inside single quotes the shell treats everything but a single quote
// literally, so JSON, newlines and dollar signs pass unchanged.
std::string Sh(const std::string& s) {
  std::string out = "'";
  // A single quote closes the string, adds an escaped quote and reopens it: a'b becomes 'a'\''b'.
  // Both branches are std::string because the conditional needs one common type.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A bare string has no bin name of its own, so it is filed under the unscoped package name, while
// an object keeps its keys. Null and the empty string both mean no bins and are not errors; other
// shapes fail with a message that starts with the full scoped package name.
TEST(ParseNPMBinTest, Shapes) {
  using Bins = std::map<std::string, std::string>;
  struct Case {
    const char* raw;
    Bins want;
    // Null when parsing must succeed; otherwise the exact message, and want is not looked at.
    const char* error;
  } cases[] = {
      {"null", {}, nullptr},
      {"\"\"", {}, nullptr},
      {"\"dist/index.js\"", {{"tool", "dist/index.js"}}, nullptr},
      {R"({"b":"b.js","a":"a.js"})", {{"a", "a.js"}, {"b", "b.js"}}, nullptr},
      {R"({"a":1})", {}, "@scope/tool/package.json: bin must be a string or an object of strings"},
      {R"(["a.js"])", {}, "@scope/tool/package.json: bin must be a string or an object of strings"},
      {"true", {}, "@scope/tool/package.json: bin must be a string or an object of strings"},
  };
  for (const Case& c : cases) {
    auto got = ParseNPMBin(lib::json::Value::parse(c.raw), "@scope/tool");
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.raw;
      EXPECT_EQ(got.error().Message(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << c.raw << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.raw;
    }
  }
  // A name without a scope comes back unchanged.
  EXPECT_EQ(Unscoped("@scope/tool"), "tool");
  EXPECT_EQ(Unscoped("tool"), "tool");
}

// Covers the order of choice: an explicit entry wins, then a sole bin, then the bin named like the
// package. With none of these the error lists the declared bins in sorted order, so the object b,
// a is reported as "a, b".
TEST(NPMEntryTest, Choices) {
  struct Case {
    std::string package, package_json, entry;
    std::string want_name, want_file;  // file relative to the package folder
    // Empty when a bin must be found. Otherwise the start of the expected message, in which $PKG
    // stands for the package folder, a path known only once the temporary folder exists.
    std::string error;
  } cases[] = {
      {"@scope/tool", R"({"bin":"cli.js"})", "", "tool", "cli.js", ""},
      {"tool", R"({"bin":{"tool-admin":"admin.js","tool":"cli.js"}})", "", "tool", "cli.js", ""},
      {"tool", R"({"bin":{"tool-admin":"admin.js","tool":"cli.js"}})", "tool-admin", "tool-admin",
       "admin.js", ""},
      {"tool", R"({"bin":{"b":"b.js","a":"a.js"}})", "", "", "",
       "tool declares several bins; pick one with --entry: a, b"},
      {"tool", R"({"bin":{"b":"b.js","a":"a.js"}})", "c", "", "",
       "--entry \"c\" is not a bin of tool; it declares: a, b"},
      {"tool", R"({"name":"tool"})", "", "", "",
       "tool declares no bin in its package.json, so there is no server entry point to compile"},
      {"tool", R"({"bin":"../../../outside.js"})", "", "", "",
       "bin \"tool\": $PKG/../../../outside.js resolves outside the build directory"},
      {"tool", R"({"bin":"link.js"})", "", "", "",
       "bin \"tool\": $PKG/link.js resolves outside the build directory"},
      {"tool", R"({"bin":)", "", "", "", "tool/package.json: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.package_json + " " + c.entry);
    TempDir tmp;
    const fs::path npm = tmp.Path() / "npm";
    // A scoped name such as @scope/tool spans two folder levels here, as it does in a real
    // node_modules.
    const fs::path pkg = npm / "node_modules" / c.package;
    WriteFile(pkg / "package.json", c.package_json);
    // Each candidate file exists in every case, so a failure comes from the choice of bin or from
    // where it resolves, not from a missing file.
    for (const char* f : {"cli.js", "admin.js", "a.js", "b.js"}) WriteFile(pkg / f, "");
    // Three levels up from npm/node_modules/tool is the temporary folder itself, so
    // ../../../outside.js names this existing file. The refusal is thus about its location and not
    // its absence.
    WriteFile(tmp.Path() / "outside.js", "");
    // This path looks harmless as text, since it stays in the package folder; it leaves the npm
    // folder only once the link is resolved.
    fs::create_symlink(tmp.Path() / "outside.js", pkg / "link.js");
    auto got = NPMEntry(npm.string(), pkg.string(), c.package, c.entry);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      std::string want = c.error;
      if (auto at = want.find("$PKG"); at != std::string::npos) want.replace(at, 4, pkg.string());
      // Matching the start is enough, and is needed for the truncated JSON case, where the text
      // after "tool/package.json: " is not spelled out in the table.
      EXPECT_THAT(got.error().Message(), ::testing::StartsWith(want));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->name, c.want_name);
    // NPMEntry returns a resolved path, so the expected one is made canonical too; the two would
    // differ if the temporary folder were itself reached through a link.
    EXPECT_EQ(got->path, fs::canonical(pkg / c.want_file).string());
  }
}

// The macOS names (darwin/amd64, darwin-amd64) over this build's rows, so
// that the expectations below read alike on every build; the package
// command's test checks the Linux build's own names.
Target MacNamed() {
  // A copy, so the build's own row stays as it is. The prebuild_os field keeps this machine's
  // value, which the addon test relies on when it places an addon compiled here.
  Target t = BuildTarget();
  t.system = "darwin";
  t.rosetta = true;
  return t;
}

// A fixture package on a loopback registry, installed and compiled by the
// real bun for this machine's system (the cached bun is the x64 one).
class BuildNPMTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, but TearDown still runs; unsetting a
    // variable that was never set does nothing.
    if (lib::platform::ArchName() != "amd64") GTEST_SKIP() << "the test's bun is the x64 build";
    // The folder is named darwin-amd64 because target_ is already overridden when SetUp runs. The
    // file put there is the Linux bun, which is why the executables compiled through this cache
    // can be run by the tests.
    const fs::path seeded = dir_.Path() / "cache/toolchain/bun-1.4.2-darwin-amd64/bun";
    fs::create_directories(seeded.parent_path());
    fs::copy_file(lib::testing::SourceDir() / "test/peers/node_modules/@oven/bun-linux-x64/bin/bun",
                  seeded);
    tarballs_ = dir_.Path() / "registry";
    fs::create_directories(tarballs_);
  }
  void TearDown() override { unsetenv("BUN_CONFIG_REGISTRY"); }

  // Makes one registry tarball. Each entry is a single argument of the form file:path:content,
  // with paths under package/ as in npm tarballs. A failed ASSERT here leaves Pack but not the
  // calling test, which goes on and is reported as failed.
  void Pack(const std::string& file, const std::vector<std::string>& entries) {
    std::string cmd =
        "python3 " + (kTestdata / "make_archive.py").string() + " " + (tarballs_ / file).string();
    for (const std::string& e : entries) cmd += " " + Sh(e);
    auto r = lib::testing::RunCommand(cmd);
    ASSERT_EQ(r.status, 0) << r.out;
  }
  // Starts the registry over the tarball folder and blocks until it has printed its first line,
  // since the port is not known before that.
  void Serve() {
    server_ = std::make_unique<lib::net::TestChild>(std::vector<std::string>{
        "python3", (kTestdata / "npm_registry.py").string(), tarballs_.string()});
    ASSERT_TRUE(server_->Spawned());
    ASSERT_TRUE(server_->ReadUntil("\n")) << server_->Output();
    std::string out = server_->Output();
    // With the output "PORT 8123" and a newline, the newline is at 9, so 9 - 5 = 4 characters are
    // taken from offset 5: 8123. The variable is set in this process so that the bun processes
    // started from it inherit it.
    setenv(
        "BUN_CONFIG_REGISTRY",
        ("http://127.0.0.1:" + out.substr(out.find("PORT ") + 5, out.find('\n') - 5) + "/").c_str(),
        1);
  }
  // Asks for a single platform by CPU alone; the system part of its key comes from the overridden
  // target, which makes it darwin/amd64. The cache folder is the one SetUp seeded, and the log
  // callback captures the fixture, so a Builder made from these options must not outlive the test.
  Options options(const std::string& name, const std::string& version) {
    return Options{.Source = {.Ecosystem = Ecosystem::kNPM, .Name = name, .Version = version},
                   .Platforms = {Platform{.GOARCH = "amd64"}},
                   .CacheDir = (dir_.Path() / "cache").string(),
                   .Log = [this](std::string_view s) { log_ += s; }};
  }
  // Makes the logs folder along with the build folder, before a Builder is given the path. A test
  // that needs several build folders makes its own in the same way.
  std::string buildDir() {
    std::string d = (dir_.Path() / "build").string();
    fs::create_directories(d + "/logs");
    return d;
  }

  // Declared before target_, which holds its address: members are destroyed in reverse order, so
  // the override ends while this object still exists.
  const Target mac_ = MacNamed();
  base::ScopedOverride<const Target*> target_{TargetSeam(), &mac_};
  // Comes before server_ for the same reason: the registry child object is destroyed before the
  // folder it serves from.
  TempDir dir_;
  fs::path tarballs_;
  std::unique_ptr<lib::net::TestChild> server_;
  std::string log_;
};

// The package also ships unreached.js, whose computed require would be a finding. The build
// succeeds because findings count only in files reached from the bin.
TEST_F(BuildNPMTest, InstallsWithoutScriptsInlinesThePackageFileAndCompiles) {
  // bun runs the install scripts of packages it trusts by default, such as
  // bufferutil, unless told not to.
  Pack(
      "bufferutil-4.0.9.tgz",
      {R"(file:package/package.json:{"name":"bufferutil","version":"4.0.9","main":"index.js","scripts":{"postinstall":"node -e \"require('fs').writeFileSync('postinstall-ran','')\""}})",
       "file:package/index.js:module.exports = (s) => s.toUpperCase();\n"});
  Pack(
      "kfix-server-1.0.0.tgz",
      {R"(file:package/package.json:{"name":"kfix-server","version":"1.0.0","bin":{"kfix-server":"bin/server.js"},"scripts":{"postinstall":"node -e \"require('fs').writeFileSync('postinstall-ran','')\""},"dependencies":{"bufferutil":"4.0.9"}})",
       "file:package/bin/server.js:#!/usr/bin/env node\nconst up = require('bufferutil');\n"
       "const pkg = require('../package.json');\nconsole.log(up(pkg.name) + ' ' + pkg.version);\n",
       "file:package/unreached.js:require(somewhere);\n"});
  Serve();
  Builder b(options("kfix-server", "1.0.0"), buildDir());
  ASSERT_OK_AND_ASSIGN(auto exes, BuildNPM(base::Context::Background(), b));
  ASSERT_EQ(exes.size(), 1u);
  const std::string exe = exes["darwin/amd64"];
  // The platform key is written with a slash, its folder under dist with a dash, and the file
  // takes the bin's name.
  EXPECT_EQ(exe, b.dir() + "/dist/darwin-amd64/kfix-server");
  EXPECT_EQ(b.name, "kfix-server");
  EXPECT_EQ(b.rewrites, std::vector<std::string>{
                            "darwin/amd64: node_modules/kfix-server/bin/server.js: inlined "
                            "../package.json"});
  EXPECT_THAT(log_, HasSubstr("Installing npm:kfix-server@1.0.0 (lifecycle scripts disabled)\n"));
  EXPECT_THAT(log_, HasSubstr("Compiling darwin/amd64 with bun 1.4.2 (--target=" +
                              Platform{.GOARCH = "amd64"}.BunTarget() + ")\n"));
  const fs::path npm = fs::path(b.dir()) / "npm";
  // The requested version is written as an exact dependency, not a range, so the install cannot
  // drift to another release. The comparison is on the whole text, so key order and indentation
  // matter too.
  EXPECT_EQ(lib::testing::ReadFile(npm / "package.json"),
            "{\n  \"dependencies\": {\n    \"kfix-server\": \"1.0.0\"\n  },\n  \"name\": "
            "\"kestrova-local-mcp-package\",\n  \"private\": true\n}");
  // The bun here would not run an untrusted registry's scripts anyway: the
  // log's command line shows they were turned off.
  EXPECT_THAT(lib::testing::ReadFile(fs::path(b.dir()) / "logs/bun-install.log"),
              ::testing::StartsWith("$ " + b.opts().CacheDir +
                                    "/toolchain/bun-1.4.2-darwin-amd64/bun install "
                                    "--ignore-scripts --production --no-progress\n"));
  // Shows that bufferutil was really installed; without this, the missing marker files below would
  // prove nothing about its scripts.
  ASSERT_TRUE(fs::exists(npm / "node_modules/bufferutil/index.js"));
  EXPECT_FALSE(fs::exists(npm / "node_modules/bufferutil/postinstall-ran"));
  EXPECT_FALSE(fs::exists(npm / "node_modules/kfix-server/postinstall-ran"));

  // With the installed modules gone, the program can run only from what was compiled into it.
  fs::remove_all(npm / "node_modules");
  auto ran = lib::testing::RunCommand(Sh(exe));
  ASSERT_EQ(ran.status, 0) << ran.out;
  // The upper case shows that the bufferutil dependency was bundled, and the name and version come
  // from the inlined package.json.
  EXPECT_EQ(ran.out, "KFIX-SERVER 1.0.0\n");
}

// A bin's name becomes the executable's file name: one that is a path is
// refused as soon as it is chosen, before bun is given a path built from it.
TEST_F(BuildNPMTest, ABinNameThatIsAPathIsRefusedBeforeBunCompiles) {
  // Lies beside the build folders, inside the temporary folder, so a write that escapes a build
  // folder can be detected without touching anything else.
  const fs::path victim = dir_.Path() / "victim";
  WriteFile(victim / "existing", "kept\n");
  struct Case {
    std::string package, bin;
  } cases[] = {
      {"kfix-absolute", (victim / "planted").string()},
      // From dist/<platform> in the build folder up to the test's folder.
      {"kfix-climbing", "../../../victim/existing"},
  };
  for (const Case& c : cases) {
    Pack(c.package + "-1.0.0.tgz",
         {"file:package/package.json:{\"name\":\"" + c.package +
              "\",\"version\":\"1.0.0\",\"bin\":{\"" + c.bin + "\":\"cli.js\"}}",
          "file:package/cli.js:console.log('planted');\n"});
  }
  Serve();
  const Platform p{.GOARCH = "amd64"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bin);
    const fs::path build = dir_.Path() / ("build-" + c.package);
    fs::create_directories(build / "logs");
    Builder b(options(c.package, "1.0.0"), build.string());
    auto got = BuildNPM(base::Context::Background(), b);
    // Not an ASSERT, so that if a build does succeed the loop goes on and the check of the victim
    // folder after it still runs.
    EXPECT_FALSE(got.has_value());
    if (got.has_value()) continue;  // what it wrote is looked for below
    EXPECT_EQ(got.error().Message(),
              "executable name \"" + c.bin +
                  "\" must be 1-128 letters, digits, '.', '_' or '-', starting with a letter or "
                  "digit; pass --name");
    // Installed, but nothing compiled.
    EXPECT_TRUE(fs::exists(build / "logs/bun-install.log"));
    // The compile log and the dist folder are both absent, which places the refusal between the
    // install and the first compile.
    EXPECT_FALSE(fs::exists(build / ("logs/bun-build-" + p.Dir() + ".log")));
    EXPECT_FALSE(fs::exists(build / "dist"));
  }
  // Lists whatever is under the victim folder, at any depth, as paths relative to it. Just the one
  // file written at the start may remain, which rules out a planted file next to it.
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(victim)) {
    left.push_back(e.path().lexically_relative(victim).string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"existing"});
  // Compared inside EXPECT_TRUE so that a failure prints the expression and not the file's
  // contents, which could be an entire executable.
  EXPECT_TRUE(lib::testing::ReadFile(victim / "existing") == "kept\n") << "overwritten";
}

// The finding sits one step away from the bin: cli.js requires lib/load.js, which calls bindings.
// The computed require in lib/unused.js is absent from the expected message because nothing
// reaches that file.
TEST_F(BuildNPMTest, ReachedFindingsFailBeforeAnyCompilation) {
  Pack("bindings-1.5.0.tgz", {R"(file:package/package.json:{"name":"bindings","version":"1.5.0"})",
                              "file:package/index.js:module.exports = () => ({});\n"});
  Pack(
      "kfix-native-1.0.0.tgz",
      {R"(file:package/package.json:{"name":"kfix-native","version":"1.0.0","bin":"cli.js","dependencies":{"bindings":"1.5.0"}})",
       "file:package/cli.js:const lib = require('./lib/load.js');\nconsole.log(lib);\n",
       "file:package/lib/load.js:module.exports = require('bindings')('addon.node');\n",
       "file:package/lib/unused.js:module.exports = require(computed);\n"});
  Serve();
  Builder b(options("kfix-native", "1.0.0"), buildDir());
  auto got = BuildNPM(base::Context::Background(), b);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "npm:kfix-native@1.0.0 loads modules at runtime that a compiled binary cannot contain "
            "(darwin/amd64):\n"
            "  node_modules/kfix-native/lib/load.js:1: loads a native addon through bindings, "
            "which finds the .node file at runtime; only require('node-gyp-build')(__dirname) can "
            "be resolved at build time\n"
            "    require('bindings')\n"
            "These need a source fix upstream, or a known rewrite added to kestrova local-mcp "
            "package");
  // The missing dist folder shows that the build stopped before bun was asked to compile.
  EXPECT_FALSE(fs::exists(fs::path(b.dir()) / "dist"));
}

// The published better-sqlite3 (tarballs from scripts/npm-pack-fixtures)
// loads its addon through bindings, which only its install script would have
// fetched: reached from the entry, that is a finding naming the line.
TEST_F(BuildNPMTest, BetterSqlite3IsAFindingThroughBindings) {
  const fs::path packed = kTestdata / "npm_tarballs";
  for (const char* f :
       {"better-sqlite3-12.11.1.tgz", "bindings-1.5.0.tgz", "file-uri-to-path-1.0.0.tgz"}) {
    // Checked first so that a missing fixture is reported with the command that provides it,
    // instead of as an exception from copy_file.
    ASSERT_TRUE(fs::exists(packed / f)) << f << " is missing: run scripts/install-deps";
    fs::copy_file(packed / f, tarballs_ / f);
  }
  // Only better-sqlite3's install script uses prebuild-install; a package
  // file is all bun install needs of it.
  Pack("prebuild-install-7.1.3.tgz",
       {R"(file:package/package.json:{"name":"prebuild-install","version":"7.1.3"})"});
  Pack(
      "kfix-sqlite-1.0.0.tgz",
      {R"(file:package/package.json:{"name":"kfix-sqlite","version":"1.0.0","bin":"cli.js","dependencies":{"better-sqlite3":"12.11.1"}})",
       "file:package/cli.js:const Database = require('better-sqlite3');\n"
       "console.log(new Database(':memory:').prepare('select 1 as x').get().x);\n"});
  Serve();
  Builder b(options("kfix-sqlite", "1.0.0"), buildDir());
  auto got = BuildNPM(base::Context::Background(), b);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "npm:kfix-sqlite@1.0.0 loads modules at runtime that a compiled binary cannot contain "
            "(darwin/amd64):\n"
            "  node_modules/better-sqlite3/lib/database.js:48: loads a native addon through "
            "bindings, which finds the .node file at runtime; only "
            "require('node-gyp-build')(__dirname) can be resolved at build time\n"
            "    require('bindings')\n"
            "These need a source fix upstream, or a known rewrite added to kestrova local-mcp "
            "package");
  // Installed, with no install script run: no addon was built or fetched.
  const fs::path installed = fs::path(b.dir()) / "npm/node_modules/better-sqlite3";
  // Confirms the install took place, so the absence of a build folder below says something about
  // the scripts and not about a failed install.
  ASSERT_TRUE(fs::exists(installed / "lib/database.js"));
  EXPECT_FALSE(fs::exists(installed / "build"));
  EXPECT_FALSE(fs::exists(fs::path(b.dir()) / "dist"));
}

// The macOS rows: the host bun compiles for bun-darwin-<arch>, embedding the
// darwin bun of that architecture (from scripts/npm-pack-fixtures), with the
// flags BuildNPM passes. The result is Mach-O for that CPU and carries the
// bundle; it is never run here.
TEST_F(BuildNPMTest, DarwinCrossCompilesAreMachOOfTheirCPU) {
  struct Case {
    std::string goarch, package;
    uint32_t cpu;  // Mach-O cputype: CPU_ARCH_ABI64 | CPU_TYPE_ARM or _X86
  };
  // The 64-bit flag is 0x01000000; combined with 12 for ARM it gives 0x0100000c, and with 7 for
  // x86 it gives 0x01000007.
  const Case cases[] = {{"arm64", "bun-darwin-aarch64", 0x0100000c},
                        {"amd64", "bun-darwin-x64", 0x01000007}};
  // The marker string is in the required file and not in the entry, so finding it in the
  // executable shows that the dependency was bundled as well.
  WriteFile(dir_.Path() / "app/lib.js", "module.exports = 'kfix-darwin-bundle';\n");
  WriteFile(dir_.Path() / "app/entry.js", "console.log(require('./lib.js'));\n");
  const fs::path bun =
      lib::testing::SourceDir() / "test/peers/node_modules/@oven/bun-linux-x64/bin/bun";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.goarch);
    const Platform p{.GOARCH = c.goarch};
    const fs::path tgz = kTestdata / ("npm_tarballs/oven-" + c.package + "-1.4.2.tgz");
    ASSERT_TRUE(fs::exists(tgz)) << tgz << " is missing: run scripts/install-deps";
    const fs::path runtime = dir_.Path() / c.package;
    fs::create_directories(runtime);
    // Extracts just the bun binary, which is then passed as the runtime to embed. It is a darwin
    // program and is not executed; the Linux bun does the compiling.
    auto untar = lib::testing::RunCommand("tar xzf " + Sh(tgz.string()) + " -C " +
                                          Sh(runtime.string()) + " package/bin/bun 2>&1");
    ASSERT_EQ(untar.status, 0) << untar.out;
    const fs::path out = dir_.Path() / "dist" / p.Dir() / "kfix";
    // Runs from the app folder because the entry is given as a relative path, while the output and
    // runtime paths are spelled out in full.
    auto built = lib::testing::RunCommand(
        "cd " + Sh((dir_.Path() / "app").string()) + " && " + Sh(bun.string()) +
        " build --compile --minify --target=bun-darwin-" + p.NodeArch() +
        " --compile-executable-path=" + Sh((runtime / "package/bin/bun").string()) +
        " --no-compile-autoload-dotenv --no-compile-autoload-bunfig --outfile " + Sh(out.string()) +
        " entry.js 2>&1");
    ASSERT_EQ(built.status, 0) << built.out;
    const std::string exe = lib::testing::ReadFile(out);
    // Guards the two 4-byte reads below: the magic number is at offset 0 and the CPU type at
    // offset 4.
    ASSERT_GE(exe.size(), 8u);
    uint32_t magic = 0, cpu = 0;
    std::memcpy(&magic, exe.data(), 4);  // both CPUs are little-endian
    std::memcpy(&cpu, exe.data() + 4, 4);
    EXPECT_EQ(magic, 0xfeedfacfu);  // MH_MAGIC_64
    EXPECT_EQ(cpu, c.cpu);
    // Minifying renames and shortens code but keeps the value of a string literal, so the marker
    // can be searched for in the raw bytes.
    EXPECT_THAT(exe, HasSubstr("kfix-darwin-bundle"));
  }
}

// The files bun bundles, without installing: sorted, sources only, and an
// input that a link takes out of the npm folder refused.
TEST_F(BuildNPMTest, ReachableFilesStayInsideTheNpmFolder) {
  const fs::path npm = dir_.Path() / "npm";
  WriteFile(npm / "node_modules/p/cli.js",
            "require('./b.js'); require('./a.cjs'); require('./d.json');\n");
  WriteFile(npm / "node_modules/p/b.js", "module.exports = 1;\n");
  WriteFile(npm / "node_modules/p/a.cjs", "module.exports = 2;\n");
  WriteFile(npm / "node_modules/p/d.json", "{}");
  WriteFile(npm / "node_modules/p/unused.js", "");
  Builder b(options("p", "1.0.0"), buildDir());
  // Finds bun through the Builder's toolchain, which is served here by the cache that SetUp
  // seeded.
  ASSERT_OK_AND_ASSIGN(std::string bun, b.tc().Bun(base::Context::Background(), "amd64"));
  ASSERT_OK_AND_ASSIGN(auto files, BunReachable(base::Context::Background(), b, bun, npm.string(),
                                                "node_modules/p/cli.js"));
  const std::string p = (npm / "node_modules/p/").string();
  // The JSON file is required by the entry but is not a source, and unused.js is a source but is
  // not required, so neither is listed. The results are sorted, not in the order of the require
  // calls, which name b.js first.
  EXPECT_EQ(files, (std::vector<std::string>{p + "a.cjs", p + "b.js", p + "cli.js"}));

  WriteFile(dir_.Path() / "outside.js", "module.exports = 3;\n");
  // The entry's text stays the same; b.js is only swapped for a link, so the bundle still reaches
  // that name but its real location is now outside the npm folder.
  fs::remove(npm / "node_modules/p/b.js");
  fs::create_symlink(dir_.Path() / "outside.js", npm / "node_modules/p/b.js");
  auto outside =
      BunReachable(base::Context::Background(), b, bun, npm.string(), "node_modules/p/cli.js");
  ASSERT_FALSE(outside.has_value());
  EXPECT_THAT(outside.error().Message(), HasSubstr("resolves outside the build directory"));
  EXPECT_THAT(outside.error().Message(), ::testing::StartsWith("bundle input "));
}

// A package whose addon node-gyp-build would pick at run time: the load is
// rewritten to the prebuilt file, which the executable then carries.
TEST_F(BuildNPMTest, NodeGypBuildAddonIsEmbedded) {
  const fs::path src = dir_.Path() / "src";
  // The package subfolder becomes the root folder inside the tarball, the layout npm tarballs
  // have.
  const fs::path addon = src / "kfix-addon/package";
  WriteFile(src / "addon.c",
            "#include <node_api.h>\n"
            "static napi_value Hello(napi_env env, napi_callback_info info) {\n"
            "  napi_value s;\n"
            "  napi_create_string_utf8(env, \"from-addon\", NAPI_AUTO_LENGTH, &s);\n"
            "  return s;\n"
            "}\n"
            "NAPI_MODULE_INIT() {\n"
            "  napi_value fn;\n"
            "  napi_create_function(env, \"hello\", NAPI_AUTO_LENGTH, Hello, NULL, &fn);\n"
            "  napi_set_named_property(env, exports, \"hello\", fn);\n"
            "  return exports;\n"
            "}\n");
  // Uses the real system's name and not darwin, since the addon is compiled by this machine's
  // compiler and loaded on it. On Linux this is prebuilds/linux-x64/kfix_addon.node.
  const fs::path prebuild =
      addon / ("prebuilds/" + BuildTarget().prebuild_os + "-x64/kfix_addon.node");
  fs::create_directories(prebuild.parent_path());
  auto cc =
      lib::testing::RunCommand("cc -shared -fPIC -I/usr/include/node -o " + Sh(prebuild.string()) +
                               " " + Sh((src / "addon.c").string()) + " 2>&1");
  ASSERT_EQ(cc.status, 0) << cc.out;
  WriteFile(
      addon / "package.json",
      R"({"name":"kfix-addon","version":"1.0.0","main":"index.js","scripts":{"install":"node-gyp-build"},"dependencies":{"node-gyp-build":"4.8.4"}})");
  // The shape bufferutil's index.js has; bun resolves a module that is only
  // the bare call by itself, to the host's prebuild.
  WriteFile(addon / "index.js",
            "'use strict';\n\ntry {\n  module.exports = require('node-gyp-build')(__dirname);\n} "
            "catch (e) {\n  module.exports = require('./fallback');\n}\n");
  // A failed load is swallowed by the catch in index.js and ends up here, so it would show as the
  // word "fallback" in the output and not as a crash.
  WriteFile(addon / "fallback.js", "exports.hello = () => 'fallback';\n");
  // Packed with tar directly because the tree contains a compiled binary, which Pack's inline text
  // entries are not suited to.
  auto tar =
      lib::testing::RunCommand("tar czf " + Sh((tarballs_ / "kfix-addon-1.0.0.tgz").string()) +
                               " -C " + Sh(addon.parent_path().string()) + " package 2>&1");
  ASSERT_EQ(tar.status, 0) << tar.out;
  Pack(
      "node-gyp-build-4.8.4.tgz",
      {R"(file:package/package.json:{"name":"node-gyp-build","version":"4.8.4","main":"index.js"})",
       "file:package/index.js:module.exports = () => { throw new Error('not rewritten'); };\n"});
  Pack(
      "kfix-tool-1.0.0.tgz",
      {R"(file:package/package.json:{"name":"kfix-tool","version":"1.0.0","bin":"cli.js","dependencies":{"kfix-addon":"1.0.0"}})",
       "file:package/cli.js:console.log(require('kfix-addon').hello());\n"});
  Serve();
  Builder b(options("kfix-tool", "1.0.0"), buildDir());
  ASSERT_OK_AND_ASSIGN(auto exes, BuildNPM(base::Context::Background(), b));
  const std::string os = BuildTarget().prebuild_os;
  EXPECT_EQ(b.rewrites, std::vector<std::string>{
                            "darwin/amd64: node_modules/kfix-addon/index.js: node-gyp-build -> "
                            "node_modules/kfix-addon/prebuilds/" +
                            os + "-x64/kfix_addon.node"});
  // Removes the prebuilt file along with the modules, so the addon can come only from inside the
  // executable.
  fs::remove_all(fs::path(b.dir()) / "npm/node_modules");
  auto ran = lib::testing::RunCommand(Sh(exes["darwin/amd64"]) + " 2>&1");
  ASSERT_EQ(ran.status, 0) << ran.out;
  // This text exists only in the C source, so printing it proves that the embedded addon was
  // loaded and called.
  EXPECT_EQ(ran.out, "from-addon\n");
}

}  // namespace
}  // namespace kestrova::mcppackage
