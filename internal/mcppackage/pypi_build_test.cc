#include "internal/mcppackage/pypi_build.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "lib/testing/testing.h"

namespace kestrova::mcppackage {
namespace {

using ::testing::HasSubstr;

TEST(PyEntryTest, ResolvePyEntry) {
  struct Case {
    const char* name;
    std::string entry;
    std::map<std::string, std::string> scripts;
    PyEntry want;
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
  EXPECT_EQ(NormalizePyName("My__Tool.-_server"), "my-tool-server");
  EXPECT_EQ(NormalizePyName("plain"), "plain");
  EXPECT_EQ(LastLine("log\nmore\n{\"name\":\"x\"}\n\n"), "{\"name\":\"x\"}");
  EXPECT_EQ(LastLine("  one line  "), "one line");
}

TEST(PyEntryTest, EntrySource) {
  EXPECT_EQ(EntrySource("notes_mcp.cli", "app.main"),
            "import sys\n\nfrom notes_mcp.cli import app\n\nif __name__ == \"__main__\":\n"
            "    sys.exit(app.main())\n");
  EXPECT_EQ(EntrySource("notes_mcp", ""),
            "import runpy\n\nif __name__ == \"__main__\":\n"
            "    runpy.run_module(\"notes_mcp\", run_name=\"__main__\", alter_sys=True)\n");
}

TEST(PyInstallerArgsTest, CollectsExcludesAndHidesImports) {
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
  PyDist d{.Name = "notes",
           .TopLevel = {"notes_mcp", "tests", "mcp", "docs"},
           .Deps = {{.Name = "pydantic-core", .TopLevel = {"pydantic_core"}, .Native = true},
                    {.Name = "anyio", .TopLevel = {"anyio"}, .Native = false},
                    {.Name = "mcp", .TopLevel = {"mcp"}, .Native = true}}};
  struct Case {
    const char* name;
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
    EXPECT_EQ(PyInstallerArgs("notes_mcp.app", c.function, "notes", dist, "/b/py/darwin-arm64",
                              "/b/entry/entry.py"),
              c.want);
  }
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
  for (const char* bad : {"", "not json", "[1]", R"({"name":7})", R"({"version":"1"})"}) {
    EXPECT_FALSE(ParsePyDist(bad).has_value()) << bad;
  }
}

// The probe in a real virtual environment, over distributions laid out as an
// installer leaves them: metadata, entry points and the installed-files list.
TEST(PyDistTest, ProbeReportsInstalledDistributions) {
  namespace fs = std::filesystem;
  using lib::testing::RunCommand;
  using lib::testing::WriteFile;
  lib::testing::TempDir tmp;
  const fs::path venv = tmp.Path() / "venv";
  ASSERT_EQ(RunCommand("/usr/bin/python3 -m venv --without-pip '" + venv.string() + "'").status, 0);
  const std::string site =
      RunCommand("'" + (venv / "bin/python").string() +
                 "' -I -c 'import sysconfig; print(sysconfig.get_paths()[\"purelib\"], end=\"\")'")
          .out;
  ASSERT_FALSE(site.empty());
  auto dist = [&](const std::string& dir, const std::string& meta, const std::string& record,
                  const std::string& entry_points) {
    const fs::path info = fs::path(site) / (dir + ".dist-info");
    WriteFile(info / "METADATA", "Metadata-Version: 2.1\n" + meta);
    WriteFile(info / "RECORD", record);
    if (!entry_points.empty()) WriteFile(info / "entry_points.txt", entry_points);
  };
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
  dist("fast_codec-3.0", "Name: fast-codec\nVersion: 3.0\n",
       "_fastcodec.cpython-311-darwin.so,,\nfastcodec/__init__.py,,\n", "");
  dist("plain_dep-1.0", "Name: plain_dep\nVersion: 1.0\n", "plain/__init__.py,,\n", "");
  dist("typer-0.9", "Name: typer\nVersion: 0.9\n", "typer/__init__.py,,\n", "");
  WriteFile(tmp.Path() / "scripts/inspect_dist.py", std::string(InspectDistScript()));
  const std::string run = "cd '" + (tmp.Path() / "scripts").string() + "' && '" +
                          (venv / "bin/python").string() + "' -I inspect_dist.py ";

  lib::testing::CommandRun r = RunCommand(run + "notes-mcp typer mcp");
  ASSERT_EQ(r.status, 0) << r.out;
  auto d = ParsePyDist(LastLine(r.out));
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->Name, "Notes_MCP");
  EXPECT_EQ(d->Version, "1.2.0");
  EXPECT_EQ(d->ConsoleScripts,
            (std::map<std::string, std::string>{{"notes-mcp", "notes_mcp.server:main [cli]"}}));
  EXPECT_EQ(d->TopLevel, (std::vector<std::string>{"notes_mcp", "solo"}));
  EXPECT_FALSE(d->Native);
  ASSERT_EQ(d->Deps.size(), 2u);
  EXPECT_EQ(d->Deps[0].Name, "fast-codec");
  EXPECT_EQ(d->Deps[0].TopLevel, (std::vector<std::string>{"_fastcodec", "fastcodec"}));
  EXPECT_TRUE(d->Deps[0].Native);
  EXPECT_EQ(d->Deps[1].Name, "plain_dep");
  EXPECT_FALSE(d->Deps[1].Native);
  EXPECT_EQ(d->Installed, (std::map<std::string, bool>{{"mcp", false}, {"typer", true}}));

  EXPECT_NE(RunCommand(run + "absent-dist typer 2>/dev/null").status, 0);
}

}  // namespace
}  // namespace kestrova::mcppackage
