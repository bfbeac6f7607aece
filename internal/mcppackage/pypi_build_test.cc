#include "internal/mcppackage/pypi_build.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kestrova::mcppackage
