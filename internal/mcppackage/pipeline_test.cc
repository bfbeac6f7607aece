#include "internal/mcppackage/pipeline.h"

#include "internal/mcppackage/tail_buffer.h"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/json/json.h"
#include "lib/platform/system.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::mcppackage {
namespace {

namespace fs = std::filesystem;
namespace json = ::kestrova::lib::json;
using lib::testing::ReadFile;
using lib::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

const std::string kServer = std::string(KESTROVA_TESTDATA_DIR) + "/smoke_server.py";

// Inside single quotes the shell treats every character literally except the quote itself, which
// is written by closing, escaping and reopening: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A builder stand-in: for each platform a script in the build folder that
// runs the fixture server with that platform's arguments.
// The macOS names (darwin/amd64, darwin-amd64) over this build's rows, so
// that the expectations below read alike on every build; the package
// command's test checks the Linux build's own names.
Target MacNamed() {
  // Starts from the real target so that fields not set here keep this build's values.
  Target t = BuildTarget();
  t.system = "darwin";
  t.rosetta = true;
  return t;
}

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder must exist or Run refuses to start. The output folder is only named, so
    // tests can check that a failed run did not create it.
    fs::create_directories(tmp_);
    out_ = (dir_.Path() / "out").string();
  }

  // Every call gives options that pass the checks on an Intel host; a case then changes the one
  // field it is about. The log callback appends to log_, so text from several runs adds up until a
  // test clears it.
  Options options(std::vector<std::string> archs = {"amd64"}) {
    Options o{.Source = {.Ecosystem = Ecosystem::kNPM, .Name = "fixture", .Version = "1.0.0"},
              .Name = "fixture-mcp",
              .OutDir = out_,
              .SmokeTimeout = 60s,
              .CacheDir = (dir_.Path() / "cache").string(),
              .Log = [this](std::string_view t) { log_ += t; }};
    for (const std::string& a : archs) o.Platforms.push_back({.GOARCH = a});
    return o;
  }

  // Per platform key, the fixture server's arguments.
  void serve(std::map<std::string, std::vector<std::string>> per_platform) {
    // Reset so that the count covers the runs since the latest call.
    builds_ = 0;
    BuilderTable table;
    // The argument map is captured by value because the builder runs after serve has returned. The
    // members are reached through this and read at run time, so step_ may be set after serve.
    table[Ecosystem::kNPM] = [this, per_platform](
                                 const base::Context& ctx,
                                 Builder& b) -> base::Result<std::map<std::string, std::string>> {
      ++builds_;
      build_dir_ = b.dir();
      // Runs as part of the builder, so its error takes the same path through Run as a real
      // builder's and the build folder is kept.
      if (step_) RETURN_IF_ERROR(step_(ctx, b));
      std::map<std::string, std::string> exes;
      for (const auto& [key, args] : per_platform) {
        std::string script = "#!/bin/sh\nexec /usr/bin/python3 " + shellQuote(kServer);
        for (const std::string& a : args) script += " " + shellQuote(a);
        // Dropping the seven characters of "darwin/" turns darwin/amd64 into amd64.sh. Keys must
        // therefore start with that prefix.
        std::string path = b.dir() + "/" + key.substr(7) + ".sh";
        WriteFile(path, script + "\n");
        ::chmod(path.c_str(), 0755);
        exes[key] = path;
      }
      return exes;
    };
    // emplace destroys the earlier override before it makes the new one, so a test may call serve
    // repeatedly without nesting overrides.
    override_.emplace(Builders(), table);
  }

  // The packager's own build folders left in the temporary folder.
  std::vector<std::string> buildDirs() {
    // Filters by the prefix Run gives its folders, so other entries in the temporary folder do not
    // disturb the counts.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_)) {
      if (e.path().filename().string().starts_with("kestrova-local-mcp-package-")) {
        out.push_back(e.path().string());
      }
    }
    return out;
  }

  // Members are built in this order and destroyed in reverse: tmp_ needs dir_, env_ needs tmp_,
  // and the folder is removed after everything that refers to it has gone.
  lib::testing::TempDir dir_;
  fs::path tmp_ = dir_.Path() / "tmp";
  lib::testing::ScopedEnv env_{
      std::map<std::string, std::optional<std::string>>{{"TMPDIR", tmp_.string()}}};
  std::string out_;
  std::string log_;
  int builds_ = 0;
  std::string build_dir_;
  std::function<base::Status(const base::Context&, Builder&)> step_;
  // Declared after the members the builder uses, so the override goes away before they do.
  std::optional<base::ScopedOverride<BuilderTable>> override_;
  const Target mac_ = MacNamed();
  // The override holds a pointer to mac_, which must be declared earlier so that it outlives it.
  base::ScopedOverride<const Target*> target_{TargetSeam(), &mac_};
};

// Each case changes good options in one way and expects Run to refuse them before a builder runs.
TEST_F(PipelineTest, OptionCases) {
  // Registers a builder for npm alone, which is what makes the PyPI case at the end fail for lack
  // of one.
  serve({});
  struct Case {
    std::string name;
    std::function<void(Options&)> change;
    std::string error;
  };
  WriteFile(dir_.Path() / "full/.hidden", "");
  fs::create_directories(dir_.Path() / "empty");
  // The platform check comes after the version, name and variable checks. A case that also clears
  // the platforms and gets this message thus proves that its value was accepted, without running a
  // build.
  const std::string kNoPlatforms = "no platforms to build";
  const std::string kEnvMsg = ": must be an upper-case variable name other than PATH and HOME";
  const Case cases[] = {
      {"python 3.9",
       [](Options& o) {
         o.PythonVersion = "3.9";
         o.Platforms.clear();
       },
       kNoPlatforms},
      {"python 3.13",
       [](Options& o) {
         o.PythonVersion = "3.13";
         o.Platforms.clear();
       },
       kNoPlatforms},
      {"python 3", [](Options& o) { o.PythonVersion = "3"; },
       R"(--python "3" must be a CPython minor version such as 3.12)"},
      {"python 3.12.1", [](Options& o) { o.PythonVersion = "3.12.1"; },
       R"(--python "3.12.1" must be a CPython minor version such as 3.12)"},
      {"python 2.7", [](Options& o) { o.PythonVersion = "2.7"; },
       R"(--python "2.7" must be a CPython minor version such as 3.12)"},
      {"python 3.123", [](Options& o) { o.PythonVersion = "3.123"; },
       R"(--python "3.123" must be a CPython minor version such as 3.12)"},
      {"bad name", [](Options& o) { o.Name = "-x"; },
       "executable name \"-x\" must be 1-128 letters, digits, '.', '_' or '-', starting with a "
       "letter or digit"},
      {"env PATH",
       [](Options& o) {
         o.Env = {{"PATH", "/x"}};
       },
       "--env PATH" + kEnvMsg},
      {"env HOME",
       [](Options& o) {
         o.Env = {{"HOME", "/x"}};
       },
       "--env HOME" + kEnvMsg},
      {"env lower",
       [](Options& o) {
         o.Env = {{"token", "x"}};
       },
       "--env token" + kEnvMsg},
      {"env digit",
       [](Options& o) {
         o.Env = {{"1X", "x"}};
       },
       "--env 1X" + kEnvMsg},
      {"env ok",
       [](Options& o) {
         // A leading underscore and a digit after the first character are both allowed, in
         // contrast to the leading digit refused above.
         o.Env = {{"_X", "1"}, {"AUTH0_TOKEN", "t"}};
         o.Platforms.clear();
       },
       kNoPlatforms},
      {"intel host",
       [](Options& o) {
         // Only amd64 can be built on the Intel host this test pretends to be, so asking for arm64
         // as well is refused.
         o.Platforms = {{.GOARCH = "arm64"}, {.GOARCH = "amd64"}};
       },
       "darwin/arm64 cannot be built and tested on an Intel Mac; pass --platform darwin/amd64, "
       "or run this on Apple silicon"},
      {"no out", [](Options& o) { o.OutDir = ""; }, "--out is required"},
      {"out holds a hidden file",
       [this](Options& o) { o.OutDir = (dir_.Path() / "full").string(); },
       "--out " + (dir_.Path() / "full").string() +
           " already exists and is not empty; remove it or pick another directory"},
      {"no builder", [](Options& o) { o.Source.Ecosystem = Ecosystem::kPyPI; }, ""},
  };
  // Fixes the host's architecture, so the Intel case gives the same answer on any machine.
  base::ScopedOverride arch(lib::platform::ArchNameSeam(), [] { return std::string("amd64"); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = options();
    c.change(o);
    auto got = mcppackage::Run(base::Context::Background(), o);
    ASSERT_FALSE(got.has_value());
    // An empty expectation marks the one case that fails after the build folder is made. Its
    // message ends with that folder's random name, so only the start is compared.
    if (c.error.empty()) {
      EXPECT_THAT(got.error().Message(), StartsWith("no builder for pypi packages"));
    } else {
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  EXPECT_EQ(builds_, 0);
  EXPECT_FALSE(fs::exists(out_));
}

TEST_F(PipelineTest, SuccessLaysOutTheOutputAndRemovesTheBuildFolder) {
  serve({{"darwin/amd64",
          {"tools",
           R"([{"name":"b_tool","description":"<b>","inputSchema":{"type":"object","b":1,"a":[2]}},
                        {"name":"a_tool","description":"A"}])"}}});
  fs::create_directories(out_);  // an empty output folder is used
  ASSERT_OK_AND_ASSIGN(Result r, mcppackage::Run(base::Context::Background(), options()));
  EXPECT_EQ(r.Name, "fixture-mcp");
  EXPECT_EQ(r.Toolchain, "bun 1.4.2");
  // The fixture's name contains quotes, which shows that the text form escapes them.
  EXPECT_EQ(r.Server.String(), R"("fixture \"one\"" 1.2.3)");
  ASSERT_EQ(r.Binaries.size(), 1u);
  EXPECT_EQ(r.Binaries[0].Path, out_ + "/darwin-amd64/fixture-mcp");
  // The reported size is the number of bytes copied, so comparing it with the file's size would
  // catch a short copy.
  EXPECT_EQ(r.Binaries[0].Size, static_cast<int64_t>(fs::file_size(r.Binaries[0].Path)));
  struct stat st;
  ASSERT_EQ(::stat(r.Binaries[0].Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(r.ToolsFile, out_ + "/tools.json");
  // Pins the file byte for byte: tools stay in the server's order, b_tool first, while the keys
  // inside a schema are sorted. Angle brackets are escaped, and a tool without a schema gets an
  // empty object.
  EXPECT_EQ(ReadFile(r.ToolsFile), R"([
  {
    "name": "b_tool",
    "description": "\u003cb\u003e",
    "input_schema": {
      "a": [
        2
      ],
      "b": 1,
      "type": "object"
    }
  },
  {
    "name": "a_tool",
    "description": "A",
    "input_schema": {}
  }
]
)");
  // The whole log is compared, so an additional progress line in a normal run would fail here.
  EXPECT_EQ(log_,
            "Smoke-testing darwin/amd64: initialize and tools/list with only PATH and an empty "
            "HOME\n  darwin/amd64 answered as \"fixture \\\"one\\\"\" 1.2.3 with 2 tools\n");
  EXPECT_TRUE(buildDirs().empty());
}

class TwoPlatformTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    // An Apple-silicon host whose Rosetta probe runs the fake arch tool.
    fs::path root = dir_.Path() / "root";
    // Runs its second argument, so a call of the form "arch flag program" starts the program and
    // passes its exit status on.
    WriteFile(root / "usr/bin/arch", "#!/bin/sh\nexec \"$2\"\n");
    WriteFile(root / "usr/bin/true", "#!/bin/sh\nexit 0\n");
    ::chmod((root / "usr/bin/arch").c_str(), 0755);
    ::chmod((root / "usr/bin/true").c_str(), 0755);
    // Set after the fake tools are in place.
    root_env_.Set("KESTROVA_TEST_ROOT", root.string());
  }
  // Starts without any variables and gets its one entry in SetUp, where the path is known; its
  // destructor ends the setting with the test.
  lib::testing::ScopedEnv root_env_{std::map<std::string, std::optional<std::string>>{}};
  base::ScopedOverride<lib::platform::NameFunc> arch_{lib::platform::ArchNameSeam(),
                                                      [] { return std::string("arm64"); }};
};

TEST_F(TwoPlatformTest, SameToolsGiveOneFolderPerPlatform) {
  const std::string tools = R"([{"name":"a"},{"name":"b"}])";
  serve({{"darwin/arm64", {"tools", tools}}, {"darwin/amd64", {"tools", tools}}});
  ASSERT_OK_AND_ASSIGN(Result r,
                       mcppackage::Run(base::Context::Background(), options({"arm64", "amd64"})));
  ASSERT_EQ(r.Binaries.size(), 2u);
  EXPECT_EQ(r.Binaries[0].Path, out_ + "/darwin-arm64/fixture-mcp");
  EXPECT_EQ(r.Binaries[1].Path, out_ + "/darwin-amd64/fixture-mcp");
  // The copied file is the generated script, so finding the server's argument in it shows that the
  // content came across.
  EXPECT_THAT(ReadFile(r.Binaries[0].Path), HasSubstr("tools"));
}

// Each case fails after the builder has succeeded, either in judging one platform's tools or in
// comparing the two lists. Output is laid out after that point, so none may exist.
TEST_F(TwoPlatformTest, FailuresKeepTheBuildFolderAndWriteNoOutput) {
  struct Case {
    std::string name;
    std::string arm, amd;  // tool lists
    std::string error;     // before the kept-folder line
  };
  const Case cases[] = {
      {"order", R"([{"name":"a"},{"name":"b"}])", R"([{"name":"b"},{"name":"a"}])",
       "darwin/arm64 and darwin/amd64 list different tools: tool names differ:\n  a, b\n  b, a"},
      {"description", R"([{"name":"a","description":"x"}])", R"([{"name":"a","description":"y"}])",
       "darwin/arm64 and darwin/amd64 list different tools: tool names match but descriptions or "
       "input schemas differ"},
      {"no tools", "[]", "[]", "darwin/arm64: the server listed no tools"},
      {"bad tool", R"([{"name":"a_with_confirmation"}])", "[]", "darwin/arm64: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve({{"darwin/arm64", {"tools", c.arm}}, {"darwin/amd64", {"tools", c.amd}}});
    auto got = mcppackage::Run(base::Context::Background(), options({"arm64", "amd64"}));
    ASSERT_FALSE(got.has_value());
    std::vector<std::string> kept = buildDirs();
    ASSERT_EQ(kept.size(), 1u);
    const std::string& msg = got.error().Message();
    EXPECT_THAT(msg, StartsWith(c.error));
    EXPECT_TRUE(msg.ends_with("\n(build directory kept at " + kept[0] + ")")) << msg;
    EXPECT_EQ(kept[0], build_dir_);
    EXPECT_FALSE(fs::exists(out_));
    // The next case expects exactly one kept folder, so this one must go first.
    fs::remove_all(kept[0]);
  }
}

// A tool's failure quotes the last 6144 bytes of its output and names its
// full log inside the kept build folder.
TEST_F(PipelineTest, FailingToolReportsItsTailAndLog) {
  // The tool list is never asked for, because the step fails inside the builder before any smoke
  // test.
  serve({{"darwin/amd64", {"tools", "[]"}}});
  step_ = [](const base::Context& ctx, Builder& b) -> base::Status {
    // Writes 10000 numbered lines to standard output and one line to standard error, far more than
    // the tail holds. The tool gets four arguments, one more than the message shows, so the dots
    // appear as well.
    const std::string script =
        "i=0; while [ $i -lt 10000 ]; do i=$((i+1)); echo \"line $i\"; done; echo oops >&2; "
        "exit 3";
    RETURN_IF_ERROR(b.RunTool(ctx, "noisy", b.dir(), "/bin/sh", {}, {"-c", script, "sh", "extra"}));
    return base::Ok();
  };
  auto got = mcppackage::Run(base::Context::Background(), options());
  ASSERT_FALSE(got.has_value());
  std::string full;
  for (int i = 1; i <= 10000; ++i) full += "line " + std::to_string(i) + "\n";
  full += "oops\n";
  std::string tail = full.substr(full.size() - 6144);
  std::string indented;
  // The final line break is dropped so that the loop does not produce an indented empty line at
  // the end.
  std::string trimmed = tail.substr(0, tail.size() - 1);
  for (size_t at = 0; at <= trimmed.size();) {
    size_t nl = trimmed.find('\n', at);
    indented += "    " + trimmed.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    // No further line break means that the last line has been added, so no break follows it.
    if (nl == std::string::npos) break;
    indented += "\n";
    at = nl + 1;
  }
  const std::string log = build_dir_ + "/logs/noisy.log";
  // The message uses the program's bare name, sh, and three arguments; the log's first line,
  // checked below, has the full path.
  EXPECT_EQ(got.error().Message(),
            "sh -c "
            "i=0; while [ $i -lt 10000 ]; do i=$((i+1)); echo \"line "
            "$i\"; done; echo oops >&2; exit 3 sh ... failed: exit "
            "status 3\n" +
                indented + "\n(full log: " + log + ")\n(build directory kept at " + build_dir_ +
                ")");
  std::string logged = ReadFile(log);
  EXPECT_THAT(logged, StartsWith("$ /bin/sh -c i=0;"));
  EXPECT_THAT(logged, HasSubstr("line 1\nline 2\n"));
  EXPECT_TRUE(logged.ends_with("line 10000\noops\n"));
}

// Outside tools get an allow-list of our environment: a secret of the
// packager's never reaches them.
TEST_F(PipelineTest, ToolEnvironmentIsAnAllowList) {
  // Mixes names that must be held back with names that must pass, in both proxy spellings. LC_ALL
  // gets through by its prefix and is then replaced by the step's extra entry.
  lib::testing::ScopedEnv env(std::map<std::string, std::optional<std::string>>{
      {"KESTROVA_CLIENT_SECRET", "hunter2"},
      {"AWS_SECRET_ACCESS_KEY", "k"},
      {"GITHUB_TOKEN", "g"},
      {"PYTHONPATH", "/elsewhere"},
      {"HTTPS_PROXY", "http://127.0.0.1:9"},
      {"no_proxy", "localhost"},
      {"LC_ALL", "C"},
      {"NPM_CONFIG_REGISTRY", "https://registry.example"},
      {"UV_INDEX_URL", "https://pypi.example"}});
  serve({{"darwin/amd64", {"tools", R"([{"name":"a"}])"}}});
  std::string seen;
  step_ = [&seen](const base::Context& ctx, Builder& b) -> base::Status {
    // RunTool returns standard output, so env's own listing shows exactly what the child received.
    ASSIGN_OR_RETURN(
        seen, b.RunTool(ctx, "env", b.dir(), "/usr/bin/env", {"EXTRA=1", "LC_ALL=POSIX"}, {}));
    return base::Ok();
  };
  ASSERT_OK(mcppackage::Run(base::Context::Background(), options()));
  EXPECT_THAT(seen, ::testing::Not(HasSubstr("hunter2")));
  EXPECT_THAT(seen, ::testing::Not(HasSubstr("AWS_SECRET_ACCESS_KEY")));
  EXPECT_THAT(seen, ::testing::Not(HasSubstr("GITHUB_TOKEN")));
  EXPECT_THAT(seen, ::testing::Not(HasSubstr("PYTHONPATH")));
  // The line breaks on both sides require a whole line, so a longer name or value that merely
  // contains this text does not match.
  EXPECT_THAT(seen, HasSubstr("\nHTTPS_PROXY=http://127.0.0.1:9\n"));
  EXPECT_THAT(seen, HasSubstr("\nno_proxy=localhost\n"));
  EXPECT_THAT(seen, HasSubstr("\nNPM_CONFIG_REGISTRY=https://registry.example\n"));
  EXPECT_THAT(seen, HasSubstr("\nUV_INDEX_URL=https://pypi.example\n"));
  EXPECT_THAT(seen, HasSubstr("\nEXTRA=1\n"));
  // The extra entry wins over the inherited one.
  EXPECT_THAT(seen, HasSubstr("LC_ALL=POSIX\n"));
  EXPECT_THAT(seen, ::testing::Not(HasSubstr("LC_ALL=C\n")));
}

// With Verbose a tool's output also reaches the log; a cancelled run kills
// the running tool and keeps the build folder.
TEST_F(PipelineTest, VerboseOutputAndCancellation) {
  serve({{"darwin/amd64", {"tools", R"([{"name":"a"}])"}}});
  step_ = [](const base::Context& ctx, Builder& b) -> base::Status {
    RETURN_IF_ERROR(
        b.RunTool(ctx, "talk", b.dir(), "/bin/sh", {}, {"-c", "echo said-out; echo said-err >&2"}));
    return base::Ok();
  };
  Options quiet = options();
  ASSERT_OK(mcppackage::Run(base::Context::Background(), quiet));
  // The tool ran and succeeded, but without Verbose its output stays in the log file.
  EXPECT_THAT(log_, ::testing::Not(HasSubstr("said-")));

  log_.clear();
  // The first run filled the output folder, and Run refuses one that is not empty.
  fs::remove_all(out_);
  Options verbose = options();
  verbose.Verbose = true;
  ASSERT_OK(mcppackage::Run(base::Context::Background(), verbose));
  EXPECT_THAT(log_, HasSubstr("said-out\n"));
  EXPECT_THAT(log_, HasSubstr("said-err\n"));

  fs::remove_all(out_);
  step_ = [](const base::Context& ctx, Builder& b) -> base::Status {
    // Sleeps far beyond the half-second deadline below, so the test can finish quickly only if the
    // tool is killed.
    RETURN_IF_ERROR(b.RunTool(ctx, "slow", b.dir(), "/bin/sh", {}, {"-c", "sleep 300"}));
    return base::Ok();
  };
  base::ScopedContext limited(base::WithTimeout(base::Context::Background(), 500ms));
  auto got = mcppackage::Run(limited.ctx(), options());
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(),
              StartsWith("sh -c sleep 300 failed: context deadline exceeded\n"));
  // The two successful runs removed their folders, so the one left belongs to the cancelled run.
  EXPECT_EQ(buildDirs().size(), 1u);
  EXPECT_FALSE(fs::exists(out_));
}

// A temporary folder that is not there is an error, not a build folder
// somewhere else.
TEST_F(PipelineTest, MissingTemporaryFolder) {
  serve({{"darwin/amd64", {"tools", R"([{"name":"a"}])"}}});
  // Covers the fixture's own TMPDIR for this test and is undone before the fixture's members are
  // destroyed.
  lib::testing::ScopedEnv missing(std::map<std::string, std::optional<std::string>>{
      {"TMPDIR", (dir_.Path() / "missing").string()}});
  auto got = mcppackage::Run(base::Context::Background(), options());
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), StartsWith("temporary directory: "));
  // The failure comes before the build folder is made, so the builder is not reached.
  EXPECT_EQ(builds_, 0);
}

TEST_F(PipelineTest, BuilderChosenNameMustBeValid) {
  serve({{"darwin/amd64", {"tools", R"([{"name":"a"}])"}}});
  step_ = [](const base::Context&, Builder& b) -> base::Status {
    // The options leave the name empty and so pass the first check; the space is caught by the
    // second one, after the builder returns. The expected text ends in a line break because the
    // line naming the kept folder follows.
    b.name = "bad name";
    return base::Ok();
  };
  Options o = options();
  o.Name = "";
  auto got = mcppackage::Run(base::Context::Background(), o);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(),
              StartsWith("executable name \"bad name\" must be 1-128 letters, digits, '.', '_' "
                         "or '-', starting with a letter or digit; pass --name\n"));
}

TEST(FirstArgsTest, Cases) {
  EXPECT_EQ(FirstArgs({}), "");
  // Three arguments are the most shown without dots; the fourth in the next case is what adds
  // them.
  EXPECT_EQ(FirstArgs({"a", "b", "c"}), "a b c");
  EXPECT_EQ(FirstArgs({"a", "b", "c", "d"}), "a b c ...");
}

TEST(TailBufferTest, KeepsTheNewestBytes) {
  TailBuffer t(4);
  t.Write("ab");
  // Five bytes have now gone into a buffer of four, so the oldest, a, is dropped. The ten-byte
  // write below is larger than the whole buffer, so only its own last four bytes remain.
  t.Write("cde");
  EXPECT_EQ(t.String(), "bcde");
  t.Write("0123456789");
  EXPECT_EQ(t.String(), "6789");
}

// A builder that compiles a server with the real bun from the cache, run
// through the outside-tool runner: the pipeline smoke-tests and copies the
// single executable it made.
TEST_F(PipelineTest, BunCompiledExecutableIsPackaged) {
  if (lib::platform::ArchName() != "amd64") GTEST_SKIP() << "the test's bun is the x64 build";
  // Puts a bun where the toolchain looks for it under the cache folder that options() names. The
  // file is the Linux x64 build under a darwin name, because only the target's naming was changed.
  const fs::path seeded = dir_.Path() / "cache/toolchain/bun-1.4.2-darwin-amd64/bun";
  fs::create_directories(seeded.parent_path());
  fs::copy_file(lib::testing::SourceDir() / "test/peers/node_modules/@oven/bun-linux-x64/bin/bun",
                seeded);
  BuilderTable table;
  table[Ecosystem::kNPM] = [](const base::Context& ctx,
                              Builder& b) -> base::Result<std::map<std::string, std::string>> {
    ASSIGN_OR_RETURN(std::string bun, b.tc().Bun(ctx, "amd64"));
    fs::copy_file(std::string(KESTROVA_TESTDATA_DIR) + "/compiled_server.js",
                  b.dir() + "/server.js");
    std::map<std::string, std::string> exes;
    for (const Platform& p : b.opts().Platforms) {
      std::string out = b.dir() + "/" + p.Dir() + "/server";
      // The platform in the log name keeps each platform's log separate; calls sharing a name
      // would overwrite one another.
      RETURN_IF_ERROR(b.RunTool(
          ctx, "bun-build-" + p.Dir(), b.dir(), bun, {},
          {"build", "--compile", "--target=" + p.BunTarget(), "server.js", "--outfile", out}));
      exes[p.Key()] = out;
    }
    // The options give no name, so this one becomes the file name in the output folder.
    b.name = "compiled";
    return exes;
  };
  override_.emplace(Builders(), table);
  Options o = options();
  o.Name = "";
  ASSERT_OK_AND_ASSIGN(Result r, mcppackage::Run(base::Context::Background(), o));
  EXPECT_EQ(r.Server.String(), R"("compiled-fixture" 0.0.1)");
  ASSERT_EQ(r.Tools.size(), 1u);
  EXPECT_EQ(r.Tools[0].Name, "echo");
  ASSERT_EQ(r.Binaries.size(), 1u);
  EXPECT_EQ(r.Binaries[0].Path, out_ + "/darwin-amd64/compiled");
  // A compiled executable carries the bun runtime, so one of less than a mebibyte would mean that
  // something else was copied.
  EXPECT_GT(r.Binaries[0].Size, 1 << 20);
  EXPECT_EQ(r.Binaries[0].Size, static_cast<int64_t>(fs::file_size(r.Binaries[0].Path)));
  // The cached bun was used as it was: nothing was fetched.
  EXPECT_THAT(log_, ::testing::Not(HasSubstr("Fetching")));
  EXPECT_TRUE(buildDirs().empty());
}

// The real server-everything behind the test builder: what the smoke test
// lists is what the MCP inspector lists.
TEST_F(PipelineTest, ServerEverythingListsWhatTheInspectorLists) {
  const fs::path peers = lib::testing::SourceDir() / "test/peers/node_modules";
  const std::string everything =
      (peers / "@modelcontextprotocol/server-everything/dist/index.js").string();
  const fs::path inspector = peers / "@modelcontextprotocol/inspector-cli/build";
  BuilderTable table;
  std::string exe;
  // Captures the test's locals by reference. The override lasts until the fixture is destroyed,
  // after those locals, so the builder must not run once the test body has ended.
  table[Ecosystem::kNPM] = [&](const base::Context&,
                               Builder& b) -> base::Result<std::map<std::string, std::string>> {
    exe = b.dir() + "/everything";
    // "$@" passes the script's own arguments on to the server unchanged.
    WriteFile(exe, "#!/bin/sh\nexec /usr/bin/node " + shellQuote(everything) + " \"$@\"\n");
    ::chmod(exe.c_str(), 0755);
    return std::map<std::string, std::string>{{"darwin/amd64", exe}};
  };
  override_.emplace(Builders(), table);
  ASSERT_OK_AND_ASSIGN(Result r, mcppackage::Run(base::Context::Background(), options()));
  EXPECT_FALSE(r.Server.Name.empty());

  // The inspector looks for its own package file from its working folder.
  std::string copy = (dir_.Path() / "everything").string();
  // A second script outside the build folder, because a successful Run has already removed the
  // first one.
  WriteFile(copy, "#!/bin/sh\nexec /usr/bin/node " + shellQuote(everything) + " \"$@\"\n");
  ::chmod(copy.c_str(), 0755);
  // Standard error is discarded so that the captured output can be parsed as JSON.
  auto listed =
      lib::testing::RunCommand("cd " + shellQuote(inspector.string()) + " && node cli.js --cli " +
                               shellQuote(copy) + " --method tools/list 2>/dev/null");
  ASSERT_EQ(listed.status, 0) << listed.out;
  ASSERT_OK_AND_ASSIGN(json::Value want, json::Parse(listed.out));
  ASSERT_TRUE(want["tools"].is_array());
  // Asserted, not merely expected, because the loop indexes both lists with the same counter.
  ASSERT_EQ(r.Tools.size(), want["tools"].size());
  // Compared position by position, so the order must agree as well as the content.
  for (size_t i = 0; i < r.Tools.size(); ++i) {
    const json::Value& w = want["tools"][i];
    EXPECT_EQ(r.Tools[i].Name, w["name"].get<std::string>());
    // A description or schema the inspector leaves out is compared as an empty string or an empty
    // object, the values the packager is expected to hold for them.
    EXPECT_EQ(r.Tools[i].Description, w.value("description", std::string()));
    EXPECT_EQ(r.Tools[i].InputSchema, w.value("inputSchema", json::Value::object()));
  }
}

}  // namespace
}  // namespace kestrova::mcppackage
