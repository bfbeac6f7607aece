#include "internal/mcppackage/pypi_build.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "internal/mcppackage/target.h"
#include "lib/json/json.h"
#include "lib/platform/system.h"

#include "lib/testing/testing.h"

namespace kestrova::mcppackage {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;
namespace json = ::kestrova::lib::json;

// The rows follow the order in which ResolvePyEntry decides: a lone script, the script named like
// the distribution, then an explicit entry as script, module:function or module, and the failures.
// In "an empty script is absent" the tool-dist script has no value, so the like-named choice is
// refused even though the name is listed in the message.
TEST(PyEntryTest, ResolvePyEntry) {
  struct Case {
    const char* name;
    std::string entry;
    std::map<std::string, std::string> scripts;
    PyEntry want;
    // Empty when the row should succeed; otherwise the whole message, compared exactly, and want
    // is ignored.
    std::string error;
  } cases[] = {
      {"the only script",
       "",
       {{"notes", "notes_mcp.cli:main"}},
       {"notes", "notes_mcp.cli", "main"}},
      {"the script named like the distribution",
       "",
       {{"tool-dist", "tool.server:run"}, {"tool-dist-admin", "tool.admin:run"}},
       {"tool-dist", "tool.server", "run"}},
      {"extras cut before [",
       "",
       {{"notes", "notes_mcp:main [cli]"}},
       {"notes", "notes_mcp", "main"}},
      {"a script wins over a module of that name",
       "notes_mcp",
       {{"notes_mcp", "notes_mcp.app:serve"}, {"other", "x:y"}},
       {"notes_mcp", "notes_mcp.app", "serve"}},
      {"module and function", "notes_mcp.app:serve", {}, {"tool-dist", "notes_mcp.app", "serve"}},
      {"a module run as a program", "notes_mcp.server", {}, {"tool-dist", "notes_mcp.server", ""}},
      {"an empty script is absent",
       "",
       {{"tool-dist", ""}, {"tool-dist-admin", "tool.admin:run"}},
       {},
       "Tool_Dist declares several console scripts; pick one with --entry: tool-dist, "
       "tool-dist-admin"},
      {"none",
       "",
       {},
       {},
       "Tool_Dist declares no console script; pass --entry <module> or --entry "
       "<module>:<function>"},
      {"neither",
       "not a module!",
       {{"a", "x:y"}, {"b", "x:z"}},
       {},
       "--entry \"not a module!\" is neither a console script of Tool_Dist (a, b) nor a module "
       "name"},
      {"a value without a function",
       "",
       {{"tool", "tool.server"}},
       {},
       "entry point \"tool.server\" must be <module>:<function>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The mixed spelling is deliberate: entries without a script must be named "tool-dist", while
    // messages must show "Tool_Dist" unchanged.
    PyDist d{.Name = "Tool_Dist", .ConsoleScripts = c.scripts};
    auto got = ResolvePyEntry(c.entry, d);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->name, c.want.name);
    EXPECT_EQ(got->module, c.want.module);
    EXPECT_EQ(got->function, c.want.function);
  }
}

// Covers spaces around both halves, a dotted function, extras with and without a space before the
// bracket, and each way a half can fail: missing, empty, starting with a digit or holding a dash.
// The "pkg:ma-in " row pins that the error quotes the text before the bracket untrimmed.
TEST(PyEntryTest, ParseEntryPoint) {
  struct Case {
    std::string value, module, function, error;
  } cases[] = {
      {"  pkg.mod : main.run  ", "pkg.mod", "main.run", ""},
      {"pkg:main[extra1,extra2]", "pkg", "main", ""},
      {"pkg", "", "", "entry point \"pkg\" must be <module>:<function>"},
      {"pkg:", "", "", "entry point \"pkg:\" must be <module>:<function>"},
      {"1pkg:main", "", "", "entry point \"1pkg:main\" must be <module>:<function>"},
      {"pkg:ma-in [x]", "", "", "entry point \"pkg:ma-in \" must be <module>:<function>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = ParseEntryPoint("n", c.value);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->module, c.module);
    EXPECT_EQ(got->function, c.function);
  }
}

TEST(PyEntryTest, NamesAndLines) {
  // Two runs of mixed separators, "__" and ".-_", each shrink to one dash.
  EXPECT_EQ(NormalizePyName("My__Tool.-_server"), "my-tool-server");
  EXPECT_EQ(NormalizePyName("plain"), "plain");
  // The two trailing line feeds must not make the last line empty.
  EXPECT_EQ(LastLine("log\nmore\n{\"name\":\"x\"}\n\n"), "{\"name\":\"x\"}");
  EXPECT_EQ(LastLine("  one line  "), "one line");
}

TEST(PyEntryTest, EntrySource) {
  // A dotted function imports only its first part, "app", but calls the whole "app.main".
  EXPECT_EQ(EntrySource("notes_mcp.cli", "app.main"),
            "import sys\n\nfrom notes_mcp.cli import app\n\nif __name__ == \"__main__\":\n"
            "    sys.exit(app.main())\n");
  EXPECT_EQ(EntrySource("notes_mcp", ""),
            "import runpy\n\nif __name__ == \"__main__\":\n"
            "    runpy.run_module(\"notes_mcp\", run_name=\"__main__\", alter_sys=True)\n");
}

TEST(PyInstallerArgsTest, CollectsExcludesAndHidesImports) {
  // The options that do not vary between the rows. Order matters, since the whole vector is
  // compared.
  const std::vector<std::string> head = {"--noconfirm",
                                         "--clean",
                                         "--onefile",
                                         "--log-level",
                                         "WARN",
                                         "--name",
                                         "notes",
                                         "--distpath",
                                         "/b/py/darwin-arm64/dist",
                                         "--workpath",
                                         "/b/py/darwin-arm64/work",
                                         "--specpath",
                                         "/b/py/darwin-arm64/spec"};
  auto with_head = [&](std::vector<std::string> rest) {
    std::vector<std::string> all = head;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  // Each name tests one rule: "tests" and "docs" are never collected, "anyio" is left out for
  // having no native code, and "pydantic_core" is collected for having some. "mcp" comes from both
  // the distribution and a native dependency, so excluding mcp.cli has to remove it from the
  // merged set.
  PyDist d{.Name = "notes",
           .TopLevel = {"notes_mcp", "tests", "mcp", "docs"},
           .Deps = {{.Name = "pydantic-core", .TopLevel = {"pydantic_core"}, .Native = true},
                    {.Name = "anyio", .TopLevel = {"anyio"}, .Native = false},
                    {.Name = "mcp", .TopLevel = {"mcp"}, .Native = true}}};
  struct Case {
    const char* name;
    // The probe's answer for typer, the one distribution that decides whether mcp.cli is excluded.
    bool typer;
    std::string function;
    std::vector<std::string> want;
  } cases[] = {
      {"without typer mcp.cli is excluded and mcp not collected", false, "main",
       with_head({"--collect-all", "notes_mcp", "--collect-all", "pydantic_core",
                  "--exclude-module", "mcp.cli", "--hidden-import", "notes_mcp.app",
                  "/b/entry/entry.py"})},
      {"with typer neither", true, "main",
       with_head({"--collect-all", "mcp", "--collect-all", "notes_mcp", "--collect-all",
                  "pydantic_core", "--hidden-import", "notes_mcp.app", "/b/entry/entry.py"})},
      {"a module entry also hides its __main__", true, "",
       with_head({"--collect-all", "mcp", "--collect-all", "notes_mcp", "--collect-all",
                  "pydantic_core", "--hidden-import", "notes_mcp.app", "--hidden-import",
                  "notes_mcp.app.__main__", "/b/entry/entry.py"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PyDist dist = d;
    dist.Installed = {{"typer", c.typer}};
    // The --collect-all names come out sorted, as they pass through a std::set, and not in the
    // order of TopLevel and Deps.
    EXPECT_EQ(PyInstallerArgs("notes_mcp.app", c.function, "notes", dist, "/b/py/darwin-arm64",
                              "/b/entry/entry.py"),
              c.want);
  }
}

// The two rows pin the translation of architecture names: arm64 becomes aarch64 and amd64 becomes
// x86_64.
TEST(PyEntryTest, CPythonRequestOfTheMacOSTable) {
  const Target mac{.python_os = "macos"};
  EXPECT_EQ(CPythonRequest(mac, "3.12", Platform{.GOARCH = "arm64"}), "cpython-3.12-macos-aarch64");
  EXPECT_EQ(CPythonRequest(mac, "3.13", Platform{.GOARCH = "amd64"}), "cpython-3.13-macos-x86_64");
}

TEST(PyDistTest, ParsePyDist) {
  auto d = ParsePyDist(
      R"({"name":"Notes","version":"1.2.0","console_scripts":{"notes":"notes_mcp:main"},)"
      R"("top_level":["notes_mcp"],"native":false,"deps":[{"name":"mcp","top_level":["mcp"],)"
      R"("native":true}],"installed":{"typer":false}})");
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->Name, "Notes");
  EXPECT_EQ(d->ConsoleScripts.at("notes"), "notes_mcp:main");
  ASSERT_EQ(d->Deps.size(), 1u);
  EXPECT_TRUE(d->Deps[0].Native);
  EXPECT_FALSE(d->Installed.at("typer"));
  // In turn: no text, text that is not JSON, JSON that is not an object, a name of the wrong type,
  // and an object without a name. The first three fail at the parse check, the fourth through the
  // exception, the last on the empty name.
  for (const char* bad : {"", "not json", "[1]", R"({"name":7})", R"({"version":"1"})"}) {
    EXPECT_FALSE(ParsePyDist(bad).has_value()) << bad;
  }
}

// The probe in a real virtual environment, over distributions laid out as an
// installer leaves them: metadata, entry points and the installed-files list.
TEST(PyDistTest, ProbeReportsInstalledDistributions) {
  using lib::testing::RunCommand;
  using lib::testing::WriteFile;
  lib::testing::TempDir tmp;
  const fs::path venv = tmp.Path() / "venv";
  // Without pip the environment starts empty, so the probe can find only what the test lays out
  // below.
  ASSERT_EQ(RunCommand("/usr/bin/python3 -m venv --without-pip '" + venv.string() + "'").status, 0);
  // The interpreter is asked for its own folder because the path contains the Python version.
  // end="" keeps a line feed out of the path.
  const std::string site =
      RunCommand("'" + (venv / "bin/python").string() +
                 "' -I -c 'import sysconfig; print(sysconfig.get_paths()[\"purelib\"], end=\"\")'")
          .out;
  ASSERT_FALSE(site.empty());
  // Writes the .dist-info folder from which importlib.metadata reads the name, the requirements,
  // the file list and the entry points.
  auto dist = [&](const std::string& dir, const std::string& meta, const std::string& record,
                  const std::string& entry_points) {
    const fs::path info = fs::path(site) / (dir + ".dist-info");
    WriteFile(info / "METADATA", "Metadata-Version: 2.1\n" + meta);
    WriteFile(info / "RECORD", record);
    if (!entry_points.empty()) WriteFile(info / "entry_points.txt", entry_points);
  };
  // Of the files only notes_mcp/ and solo.py give importable names; the others are a digit-led or
  // dashed name, a text file, a script outside the folder, a cache and metadata. Fast.Codec and
  // fast_codec are one requirement after normalizing, and not-installed has to vanish from the
  // report.
  dist("notes_mcp-1.2.0",
       "Name: Notes_MCP\nVersion: 1.2.0\n"
       "Requires-Dist: Fast.Codec[speed] >=1.0 ; python_version >= \"3.8\"\n"
       "Requires-Dist: plain-dep\n"
       "Requires-Dist: fast_codec ; extra == \"all\"\n"
       "Requires-Dist: not-installed>=2\n",
       "notes_mcp/__init__.py,,\nnotes_mcp/server.py,,\nsolo.py,,\n1bad.py,,\nREADME.txt,,\n"
       "../../../bin/notes-mcp,,\n__pycache__/solo.cpython-311.pyc,,\n"
       "notes_mcp-1.2.0.dist-info/RECORD,,\nnotes_mcp-1.2.0.data/scripts/x,,\n"
       "bad-name/x.py,,\n",
       "[console_scripts]\nnotes-mcp = notes_mcp.server:main [cli]\n[other]\nx = y:z\n");
  // The .so file makes this dependency native and gives "_fastcodec", the name up to the first
  // dot.
  dist("fast_codec-3.0", "Name: fast-codec\nVersion: 3.0\n",
       "_fastcodec.cpython-311-darwin.so,,\nfastcodec/__init__.py,,\n", "");
  dist("plain_dep-1.0", "Name: plain_dep\nVersion: 1.0\n", "plain/__init__.py,,\n", "");
  // Installed but not required by notes_mcp, so it may show up in Installed and not in Deps.
  dist("typer-0.9", "Name: typer\nVersion: 0.9\n", "typer/__init__.py,,\n", "");
  // A .pth line that runs code whenever the site module reads the folder.
  const fs::path ran = tmp.Path() / "pth-ran";
  // Written only after the sysconfig call above, since that one loads the site module and would
  // have set the hook off.
  WriteFile(fs::path(site) / "zz_hook.pth",
            "import sys; open('" + ran.string() + "', 'w').write('ran')\n");
  WriteFile(tmp.Path() / "scripts/inspect_dist.py", std::string(InspectDistScript()));
  const std::string run = "cd '" + (tmp.Path() / "scripts").string() + "' && '" +
                          (venv / "bin/python").string() + "' -I -S inspect_dist.py '" +
                          venv.string() + "' ";

  // Asks for "notes-mcp" though the metadata says "Notes_MCP": the lookup goes by normalized name
  // and the report keeps the original spelling.
  lib::testing::CommandRun r = RunCommand(run + "notes-mcp typer mcp");
  ASSERT_EQ(r.status, 0) << r.out;
  auto d = ParsePyDist(LastLine(r.out));
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->Name, "Notes_MCP");
  EXPECT_EQ(d->Version, "1.2.0");
  // The [other] group is dropped, and the extras stay in the value because cutting them is
  // ParseEntryPoint's work.
  EXPECT_EQ(d->ConsoleScripts,
            (std::map<std::string, std::string>{{"notes-mcp", "notes_mcp.server:main [cli]"}}));
  EXPECT_EQ(d->TopLevel, (std::vector<std::string>{"notes_mcp", "solo"}));
  EXPECT_FALSE(d->Native);
  ASSERT_EQ(d->Deps.size(), 2u);
  // Names are reported as each dependency's own metadata spells them, not as the requirement did.
  EXPECT_EQ(d->Deps[0].Name, "fast-codec");
  EXPECT_EQ(d->Deps[0].TopLevel, (std::vector<std::string>{"_fastcodec", "fastcodec"}));
  EXPECT_TRUE(d->Deps[0].Native);
  EXPECT_EQ(d->Deps[1].Name, "plain_dep");
  EXPECT_FALSE(d->Deps[1].Native);
  EXPECT_EQ(d->Installed, (std::map<std::string, bool>{{"mcp", false}, {"typer", true}}));

  // The probe leaves through sys.exit with a message, which Python turns into a nonzero status.
  // The message goes to stderr and is discarded.
  EXPECT_NE(RunCommand(run + "absent-dist typer 2>/dev/null").status, 0);
  // Holds for both probe runs: -S kept the .pth line from being executed.
  EXPECT_FALSE(fs::exists(ran));
}

// The whole per-platform sequence with stand-ins for uv and PyInstaller (see
// testdata/pypi): uv's requests, the probe run for real in the environment,
// and the frozen launcher running the console script.
// The macOS names (darwin/amd64, darwin-amd64) over this build's rows, so
// that the expectations below read alike on every build; the package
// command's tests checks the Linux build's own names.
Target MacNamed() {
  Target t = BuildTarget();
  // Only the naming changes. python_os stays that of the build, so the interpreter requested from
  // uv still carries the build's system name.
  t.system = "darwin";
  t.rosetta = true;
  return t;
}

class BuildPyPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name carries the uv version and the overridden "darwin" system, so it must change
    // together with the pinned version or MacNamed.
    const fs::path uv = dir_.Path() / ("cache/toolchain/uv-0.12.24-darwin-" + host_ + "/uv");
    lib::testing::WriteFile(
        uv,
        "#!/bin/sh\nexec /usr/bin/python3 '" +
            (lib::testing::SourceDir() / "internal/mcppackage/testdata/pypi/fake_uv.py").string() +
            "' \"$@\"\n");
    // The script is started as a program and needs its execute bit.
    fs::permissions(uv, fs::perms::owner_all);
    fs::create_directories(dir_.Path() / "build/logs");
  }
  // No entry and no executable name are set, so both have to come from the installed
  // distribution's console script.
  Options options(const std::string& name, const std::string& arch) {
    return Options{.Source = {.Ecosystem = Ecosystem::kPyPI, .Name = name, .Version = "1.2.0"},
                   .Platforms = {Platform{.GOARCH = arch}},
                   .PythonVersion = "3.12",
                   .CacheDir = (dir_.Path() / "cache").string(),
                   .Log = [this](std::string_view s) { log_ += s; }};
  }
  // Reads one JSON value per line, in call order, from the folder named "build"; tests using
  // another build folder cannot use it.
  std::vector<json::Value> UVCalls() const {
    std::vector<json::Value> calls;
    std::istringstream in(lib::testing::ReadFile(dir_.Path() / "build/uv-calls.jsonl"));
    for (std::string line; std::getline(in, line);) calls.push_back(json::Value::parse(line));
    return calls;
  }
  const Target mac_ = MacNamed();
  // Holds the address of mac_, which therefore has to be declared before it, so that it is built
  // first and destroyed last.
  base::ScopedOverride<const Target*> target_{TargetSeam(), &mac_};
  lib::testing::TempDir dir_;
  std::string host_ = lib::platform::ArchName();
  std::string log_;
};

TEST_F(BuildPyPITest, FreezesTheConsoleScript) {
  Builder b(options("notes-mcp", host_), (dir_.Path() / "build").string());
  auto exes = BuildPyPI(base::Context::Background(), b);
  ASSERT_TRUE(exes.has_value()) << exes.error().Message();
  const Platform p{.GOARCH = host_};
  const std::string pdir = b.dir() + "/py/" + p.Dir();
  EXPECT_EQ(*exes, (std::map<std::string, std::string>{{p.Key(), pdir + "/dist/notes-mcp"}}));
  EXPECT_EQ(b.name, "notes-mcp");
  // Running the result shows that the launcher really reaches the console script.
  EXPECT_EQ(lib::testing::RunCommand("'" + pdir + "/dist/notes-mcp' version").out,
            "notes-mcp 1.2.0\n");

  // Uses BuildTarget() and not mac_, though both have the same python_os, as MacNamed leaves that
  // field alone.
  const std::string request = "cpython-3.12-" + BuildTarget().python_os + "-" + p.PythonArch();
  const std::string python = pdir + "/venv/bin/python";
  std::vector<json::Value> calls = UVCalls();
  // Exactly three: install the interpreter, create the environment, install the wheels.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["args"], json::Value({"python", "install", request}));
  EXPECT_EQ(calls[1]["args"], json::Value({"venv", "--python", request, pdir + "/venv"}));
  EXPECT_EQ(calls[2]["args"], json::Value({"pip", "install", "--python", python, "--only-binary",
                                           ":all:", "notes-mcp==1.2.0", "pyinstaller==6.22.3"}));
  // The same three variables must accompany each call, or uv could choose another interpreter for
  // one of the steps.
  for (const json::Value& c : calls) {
    EXPECT_EQ(c["env"], json::Value({{"UV_NO_CONFIG", "1"},
                                     {"UV_PYTHON_INSTALL_DIR", b.opts().CacheDir + "/python"},
                                     {"UV_PYTHON_PREFERENCE", "only-managed"}}));
  }
  auto pi = json::Value::parse(lib::testing::ReadFile(pdir + "/pyinstaller-args.json"));
  EXPECT_EQ(pi["config"], pdir + "/pyinstaller-config");
  // mcp.cli is excluded because the probe found no typer in this environment. There is no __main__
  // import, since the entry has a function.
  EXPECT_EQ(pi["args"],
            json::Value(
                {"--noconfirm",  "--clean",         "--onefile",        "--log-level",
                 "WARN",         "--name",          "notes-mcp",        "--distpath",
                 pdir + "/dist", "--workpath",      pdir + "/work",     "--specpath",
                 pdir + "/spec", "--collect-all",   "notes_mcp",        "--exclude-module",
                 "mcp.cli",      "--hidden-import", "notes_mcp.server", pdir + "/entry/entry.py"}));
  EXPECT_EQ(lib::testing::ReadFile(b.dir() + "/scripts/inspect_dist.py"), InspectDistScript());
  // The wheel's .pth ran when PyInstaller started, never in the probe.
  const std::string pth_runs = lib::testing::ReadFile(b.dir() + "/pth-ran.txt");
  // While the site module runs, Python still holds "-m" in sys.argv[0], so this is the trace of
  // PyInstaller being started with -m.
  EXPECT_THAT(pth_runs, HasSubstr("-m --noconfirm "));
  EXPECT_THAT(pth_runs, ::testing::Not(HasSubstr("inspect_dist.py")));
  // One adjacent string for the three messages, so their order is checked as well as their text.
  EXPECT_THAT(log_, HasSubstr("Preparing " + request + " for " + p.Key() +
                              "\nInstalling "
                              "pypi:notes-mcp==1.2.0 for " +
                              p.Key() + " (wheels only)\nFreezing " + p.Key() +
                              " with PyInstaller 6.22.3\n"));
}

// A console script's name becomes the executable's file name: one that is a
// path is refused as soon as it is chosen, before PyInstaller is given a path
// built from it.
TEST_F(BuildPyPITest, AConsoleScriptNameThatIsAPathIsRefusedBeforeFreezing) {
  const fs::path victim = dir_.Path() / "victim";
  lib::testing::WriteFile(victim / "existing", "kept\n");
  const Platform p{.GOARCH = host_};
  // The first path names a file that does not exist and the second one that does, so both creating
  // and overwriting would be noticed.
  const std::string names[] = {
      (victim / "planted").string(),
      // From py/<platform>/dist in the build folder up to the test's folder.
      "../../../../victim/existing",
  };
  for (size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(names[i]);
    const fs::path build = dir_.Path() / ("build-" + std::to_string(i));
    fs::create_directories(build / "logs");
    lib::testing::WriteFile(build / "console-script", names[i]);
    Builder b(options("notes-mcp", host_), build.string());
    auto got = BuildPyPI(base::Context::Background(), b);
    EXPECT_FALSE(got.has_value());
    if (got.has_value()) continue;  // what it wrote is looked for below
    EXPECT_EQ(got.error().Message(),
              "executable name \"" + names[i] +
                  "\" must be 1-128 letters, digits, '.', '_' or '-', starting with a letter or "
                  "digit; pass --name");
    // Probed, but nothing frozen.
    EXPECT_TRUE(fs::exists(build / ("logs/inspect-" + p.Dir() + ".log")));
    EXPECT_FALSE(fs::exists(build / ("logs/pyinstaller-" + p.Dir() + ".log")));
  }
  // Checked once after both names, listing whatever is in the folder, so a file written under an
  // unexpected name is found too.
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(victim)) {
    left.push_back(e.path().lexically_relative(victim).string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"existing"});
  EXPECT_TRUE(lib::testing::ReadFile(victim / "existing") == "kept\n") << "overwritten";
}

TEST_F(BuildPyPITest, WheelsOnly) {
  Builder b(options("nowheel", host_), (dir_.Path() / "build").string());
  auto exes = BuildPyPI(base::Context::Background(), b);
  ASSERT_FALSE(exes.has_value());
  EXPECT_THAT(exes.error().Message(),
              HasSubstr("\n(only prebuilt wheels are installed; a dependency with no wheel for "
                        "darwin/" +
                        host_ + " cannot be packaged)"));
}

// Another architecture's interpreter runs under /usr/bin/arch -x86_64.
TEST_F(BuildPyPITest, OtherArchitectureRunsUnderTheTranslator) {
  // Always differs from the host, which makes the builder put the translator in front of the
  // interpreter.
  const std::string other = host_ == "amd64" ? "arm64" : "amd64";
  Builder b(options("notes-mcp", other), (dir_.Path() / "build").string());
  auto exes = BuildPyPI(base::Context::Background(), b);
  const Platform p{.GOARCH = other};
  const std::string probe_log = b.dir() + "/logs/inspect-" + p.Dir() + ".log";
  // The build itself may succeed or fail here; only the probe's log is needed, and the build's
  // outcome is printed if it is missing.
  ASSERT_TRUE(fs::exists(probe_log)) << (exes ? "built" : exes.error().Message());
  // The log opens with the command line. Its last word, typer, is the one distribution
  // PyExclusionDists asks about.
  EXPECT_THAT(
      lib::testing::ReadFile(probe_log),
      ::testing::StartsWith("$ /usr/bin/arch -x86_64 " + b.dir() + "/py/" + p.Dir() +
                            "/venv/bin/python -I -S " + b.dir() + "/scripts/inspect_dist.py " +
                            b.dir() + "/py/" + p.Dir() + "/venv notes-mcp typer"));
}

// Through the packager: the frozen server passes the smoke test and the run
// names the Python toolchain.
TEST_F(BuildPyPITest, PackagesAndSmokeTestsThroughThePipeline) {
  Options o = options("notes-mcp", host_);
  // Kept apart from the cache folder, inside the same temporary directory.
  o.OutDir = (dir_.Path() / "out").string();
  auto r = mcppackage::Run(base::Context::Background(), o);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Name, "notes-mcp");
  // Names all three tools that shaped the binary, so a change to any pinned version shows up here.
  EXPECT_EQ(r->Toolchain, "PyInstaller 6.22.3, CPython 3.12, uv 0.12.24");
  ASSERT_EQ(r->Tools.size(), 1u);
  EXPECT_EQ(r->Tools[0].Name, "list_notes");
  EXPECT_EQ(r->Server.Name, "notes-mcp");
  ASSERT_EQ(r->Binaries.size(), 1u);
  // Runs the binary from the path in the result, not the one in the build folder.
  EXPECT_EQ(lib::testing::RunCommand("'" + r->Binaries[0].Path + "' version").out,
            "notes-mcp 1.2.0\n");
}

}  // namespace
}  // namespace kestrova::mcppackage
