/*
 * Tests how a CodexDesktopRPCGuard decides which paths a client may name, using a real directory
 * tree because the answers depend on which files exist and where symlinks lead. The fixture builds
 * that tree and a guard anew before each test, so a test can swap the guard's workspace or
 * capabilities, or add links, without affecting another. Some tests call the path validators
 * directly and compare error messages. Others send whole JSON request lines through RewriteRequest
 * and compare the denial reason a client would get. The last one checks the purely textual test
 * for clean absolute paths and needs no tree.
 */
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/codexdesktop/guard.h"
#include "internal/runtimecaps/capabilities.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::cli::codexdesktop {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A workspace and a runtime folder laid out as a launch leaves them, and
// things outside both.
class CodexDesktopPaths : public ::testing::Test {
 protected:
  // The order matters: directories come first so the files have a parent, and the guard comes last
  // because its fields are strings built from root_. Links may name a missing target, which is how
  // ws/dangling comes to point at nothing.
  void SetUp() override {
    root_ = tmp_.Path();
    for (const char* d : {"ws/src", "rt/codex-home", "rt/proxy", "outside", "links"}) {
      fs::create_directories(root_ / d);
    }
    lib::testing::WriteFile(root_ / "ws/src/a.txt", "a");
    lib::testing::WriteFile(root_ / "rt/broker-token", "kvbr_secret");
    lib::testing::WriteFile(root_ / "rt/codex-home/config.toml", "model = \"x\"");
    lib::testing::WriteFile(root_ / "rt/codex-home/state.json", "{}");
    lib::testing::WriteFile(root_ / "outside/secret", "s");
    fs::create_symlink(root_ / "outside/secret", root_ / "ws/to-outside");
    // This link leads out of the workspace but into a part of the runtime folder that may be read,
    // so reading through it passes. The next link leads to the token and must be refused, although
    // both sit side by side in ws.
    fs::create_symlink(root_ / "rt/codex-home/state.json", root_ / "ws/to-runtime");
    fs::create_symlink(root_ / "rt/broker-token", root_ / "ws/to-token");
    fs::create_symlink(root_ / "nowhere", root_ / "ws/dangling");
    // A second name for the workspace, used by WorkspaceBehindALink to give the guard a root that
    // is itself a link.
    fs::create_symlink(root_ / "ws", root_ / "links/ws");
    // These capabilities let file changes through, which the passing fs/writeFile and fs/copy rows
    // below depend on. ReadOnlyFilesystemRefusesChanges replaces them.
    guard_ = CodexDesktopRPCGuard{.Model = "m",
                                  .Workspace = (root_ / "ws").string(),
                                  .RuntimeDir = (root_ / "rt").string(),
                                  .Capabilities = runtimecaps::ClientDefault()};
  }
  // Appends the text without normalizing it, so "ws//src", "ws/./src" and "ws/src/" reach the
  // guard exactly as written. Cleaning the path here would make the rows that expect "path must be
  // absolute and cleaned" fail.
  std::string P(const std::string& rel) { return (root_ / rel).string(); }

  lib::testing::TempDir tmp_;
  fs::path root_;
  CodexDesktopRPCGuard guard_;
};

TEST_F(CodexDesktopPaths, ValidateWorkspacePath) {
  struct Case {
    std::string path;
    bool allow_missing;
    std::string error;  // a part of it; empty when the path passes
    // Comes last with a default so that rows with three values test reading; a row adds kChange to
    // test the stricter rule.
    CodexDesktopPathUse use = CodexDesktopPathUse::kRead;
  };
  constexpr auto kChange = CodexDesktopPathUse::kChange;
  // Reading and changing differ for the same path. With rt/codex-home/state.json a read passes,
  // but kChange fails with "path lies inside"; the folder rt/codex-home itself is refused for
  // both. Changing ws/src passes while changing ws fails, because ws holds .codex. That layer is
  // protected by name alone: SetUp never creates ws/.codex, and changing it is still refused.
  const Case cases[] = {
      {P("ws"), false, ""},
      {P("ws/src/a.txt"), false, ""},
      {P("ws/to-runtime"), false, ""},
      {P("rt/codex-home/state.json"), false, ""},
      {P("ws/src/new.txt"), true, ""},
      {P("ws/new/deeper/file"), true, ""},
      {P("ws/src/../src/a.txt"), false, "path must be absolute and cleaned"},
      {P("ws/src/"), false, "path must be absolute and cleaned"},
      {P("ws//src"), false, "path must be absolute and cleaned"},
      {P("ws/./src"), false, "path must be absolute and cleaned"},
      {"ws/src/a.txt", false, "path must be absolute and cleaned"},
      {"", true, "path must be absolute and cleaned"},
      {P("ws/to-outside"), false, "path escapes allowed directories: " + P("ws/to-outside")},
      {P("outside/secret"), false, "path escapes allowed directories"},
      {P("outside/new"), true, "path escapes allowed directories: " + P("outside/new")},
      {"/etc/hostname", false, "path escapes allowed directories"},
      {P("ws/missing"), false, "path does not exist: " + P("ws/missing")},
      {P("ws/dangling"), true, "resolve path"},
      // The runtime folder's own members stay out of reach, however named,
      // and so does what holds them.
      {P("rt/broker-token"), false, "path reaches " + P("rt/broker-token")},
      {P("ws/to-token"), false, "path reaches"},
      {P("rt/proxy"), false, "path reaches"},
      {P("rt/proxy/codex"), true, "path lies inside " + P("rt/proxy")},
      {P("rt/codex-home/config.toml"), true, "path reaches"},
      {P("rt/broker-token"), true, "path reaches"},
      {P("rt"), false, "path reaches " + P("rt")},
      {P("rt/codex-home"), false, "path reaches " + P("rt/codex-home")},
      {P("rt/codex-home"), false, "path reaches", kChange},
      {P("rt/new-home"), true, "", kChange},
      // The Codex home's history stays readable; nothing in it changes.
      {P("rt/codex-home/rules/default.rules"), true, "path lies inside", kChange},
      {P("rt/codex-home/state.json"), false, "path lies inside", kChange},
      // Nor does the workspace's configuration layer, nor what holds it.
      {P("ws/.codex"), true, ""},
      {P("ws/.codex"), true, "path reaches " + P("ws/.codex"), kChange},
      {P("ws/.codex/config.toml"), true, "path lies inside " + P("ws/.codex"), kChange},
      {P("ws/.agents/skills/x/SKILL.md"), true, "path lies inside", kChange},
      {P("ws"), false, "path reaches", kChange},
      {P("ws/src/new.txt"), true, "", kChange},
      {P("ws/src"), false, "", kChange},
  };
  for (const Case& c : cases) {
    // Names the path in a failure report, since the rows share the same assertions.
    SCOPED_TRACE(c.path);
    auto st = guard_.ValidateWorkspacePath(c.path, c.allow_missing, c.use);
    if (c.error.empty()) {
      EXPECT_OK(st);
    } else {
      // The fatal form is needed because st.error() below has no meaning on a success. It also
      // ends the test at the first path that passes wrongly, so later rows do not run.
      ASSERT_FALSE(st.has_value());
      // Matches a part of the message, so a row can check just the kind of refusal or, by adding
      // P(...), also the path that the message names.
      EXPECT_THAT(st.error().Message(), HasSubstr(c.error));
    }
  }
}

TEST_F(CodexDesktopPaths, WorkspaceBehindALink) {
  // The root is now a link to ws. Files must be accepted under both spellings, the real
  // ws/src/a.txt and links/ws/src/a.txt, which a plain prefix comparison with the configured
  // string would not do for the first one.
  guard_.Workspace = P("links/ws");
  EXPECT_OK(guard_.ValidateWorkspacePath(P("ws/src/a.txt"), false));
  EXPECT_OK(guard_.ValidateWorkspacePath(P("links/ws/src/a.txt"), false));
  EXPECT_FALSE(guard_.ValidateWorkspacePath(P("outside/secret"), false).has_value());
}

// A .codex that is a link to another workspace folder makes that folder the
// layer Codex reads.
TEST_F(CodexDesktopPaths, ConfigurationLayerBehindALink) {
  fs::create_directories(root_ / "ws/layer");
  // Made here and not in SetUp, because ValidateWorkspacePath expects messages that name ws/.codex
  // itself, and with this link in place the path would resolve to ws/layer.
  fs::create_symlink(root_ / "ws/layer", root_ / "ws/.codex");
  constexpr auto kChange = CodexDesktopPathUse::kChange;
  // The file does not exist, so allow_missing is true; with false the call would fail for that
  // reason and say nothing about the layer.
  EXPECT_OK(guard_.ValidateWorkspacePath(P("ws/layer/config.toml"), true));
  auto st = guard_.ValidateWorkspacePath(P("ws/layer/config.toml"), true, kChange);
  ASSERT_FALSE(st.has_value());
  // The message names the folder the link leads to, ws/layer, which shows that protection follows
  // the link's target and not just the name .codex.
  EXPECT_THAT(st.error().Message(), HasSubstr("path lies inside " + P("ws/layer")));
  // Changing the folder itself is refused as well; otherwise it could be removed or replaced whole
  // while its members stayed protected.
  EXPECT_FALSE(guard_.ValidateWorkspacePath(P("ws/layer"), false, kChange).has_value());
}

// Under a read-only filesystem nothing changes, whatever the path.
TEST_F(CodexDesktopPaths, ReadOnlyFilesystemRefusesChanges) {
  guard_.Capabilities = runtimecaps::GuardedDevelopment();
  // Guards the premise of the test: if this preset ever stopped being read-only, the denials
  // expected below would no longer be about the filesystem setting.
  ASSERT_EQ(guard_.Capabilities.Filesystem, runtimecaps::kReadOnly);
  // Adds quotes but escapes nothing, so it suits paths without quotes or backslashes.
  auto q = [](const std::string& s) { return "\"" + s + "\""; };
  // Each path here lies inside the workspace, and the same writeFile and copy pass under the
  // default capabilities in PathMethodsThroughTheGuard. The refusal therefore comes from the
  // read-only setting and not from where the path is.
  const std::pair<const char*, std::string> changes[] = {
      {"fs/writeFile", "{\"path\":" + q(P("ws/new.txt")) + ",\"dataBase64\":\"\"}"},
      {"fs/createDirectory", "{\"path\":" + q(P("ws/newdir")) + "}"},
      {"fs/remove", "{\"path\":" + q(P("ws/src/a.txt")) + "}"},
      {"fs/copy",
       "{\"sourcePath\":" + q(P("ws/src/a.txt")) + ",\"destinationPath\":" + q(P("ws/copy")) + "}"},
  };
  for (const auto& [method, params] : changes) {
    SCOPED_TRACE(method);
    auto out = guard_.RewriteRequest(std::string(R"({"id":1,"method":")") + method +
                                     R"(","params":)" + params + "}");
    ASSERT_FALSE(out.has_value());
    const CodexDesktopDenial* d = AsCodexDesktopDenial(out.error());
    // Separates a denial from some other failure, such as a malformed request, and keeps the next
    // line from reading through a null pointer.
    ASSERT_NE(d, nullptr) << out.error().Message();
    EXPECT_EQ(d->Reason,
              "is disabled: the client settings give this session a read-only filesystem");
  }
  // Reading must keep working under the same setting, so the guard cannot pass this test by
  // refusing all fs methods.
  EXPECT_OK(guard_.RewriteRequest(R"({"id":1,"method":"fs/readFile","params":{"path":)" +
                                  q(P("ws/src/a.txt")) + "}}"));
}

TEST_F(CodexDesktopPaths, PathMethodsThroughTheGuard) {
  struct Case {
    std::string params;
    const char* method;
    std::string denial;  // empty: passes
  };
  auto q = [](const std::string& s) { return "\"" + s + "\""; };
  // Whether a path may be missing depends on the method: ws/new.txt passes for fs/writeFile, which
  // can create it, but is refused for fs/getMetadata. For fs/copy the denial names the member at
  // fault, sourcePath or destinationPath. An empty roots array passes, while one bad entry among
  // good ones, as in ws and outside, refuses the request.
  const Case cases[] = {
      {"{\"path\":" + q(P("ws/src/a.txt")) + "}", "fs/readFile", ""},
      {"{\"path\":\"/etc/hostname\"}", "fs/readFile",
       "path is not an existing path inside the workspace"},
      {"{\"path\":" + q(P("rt/broker-token")) + "}", "fs/readFile",
       "path is not an existing path inside the workspace"},
      {"{\"path\":" + q(P("rt/codex-home/config.toml")) + ",\"dataBase64\":\"\"}", "fs/writeFile",
       "path is not an existing path inside the workspace"},
      {"{\"path\":" + q(P("ws/new.txt")) + ",\"dataBase64\":\"\"}", "fs/writeFile", ""},
      {"{\"path\":" + q(P("ws/new.txt")) + "}", "fs/getMetadata",
       "path is not an existing path inside the workspace"},
      {"{\"sourcePath\":" + q(P("outside/secret")) + ",\"destinationPath\":" + q(P("ws/copy")) +
           "}",
       "fs/copy", "sourcePath is not an existing path inside the workspace"},
      {"{\"sourcePath\":" + q(P("ws/src/a.txt")) + ",\"destinationPath\":" + q(P("ws/copy")) + "}",
       "fs/copy", ""},
      {"{\"sourcePath\":" + q(P("ws/src/a.txt")) + ",\"destinationPath\":" + q(P("outside/c")) +
           "}",
       "fs/copy", "destinationPath is not an existing path inside the workspace"},
      {"{\"roots\":[]}", "fuzzyFileSearch", ""},
      {"{\"roots\":[" + q(P("ws")) + "," + q(P("outside")) + "]}", "fuzzyFileSearch",
       "roots is not an existing path inside the workspace"},
      {"{\"extraRoots\":[" + q(P("ws/none")) + "]}", "skills/extraRoots/set",
       "extraRoots is not an existing path inside the workspace"},
      {"{\"sessionId\":\"s\",\"roots\":[" + q(P("ws/src")) + "]}", "fuzzyFileSearch/sessionStart",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    const std::string line =
        std::string(R"({"id":1,"method":")") + c.method + R"(","params":)" + c.params + "}";
    auto out = guard_.RewriteRequest(line);
    if (c.denial.empty()) {
      ASSERT_OK(out);
      // An accepted request must come out byte for byte as it went in, so the check may not
      // reformat or reorder the JSON.
      EXPECT_EQ(out->Line, line);
      continue;
    }
    ASSERT_FALSE(out.has_value());
    const CodexDesktopDenial* d = AsCodexDesktopDenial(out.error());
    ASSERT_NE(d, nullptr) << out.error().Message();
    // Compares the whole text: the reason names the member but neither the path nor why it failed,
    // so a file outside and the broker token give the same answer.
    EXPECT_EQ(d->Reason, c.denial);
  }
}

// The path members of the other methods are checked as the file methods'
// are, and a method no reviewed list names carries no member nobody looked at.
TEST_F(CodexDesktopPaths, PathMembersOfOtherMethods) {
  struct Case {
    const char* method;
    std::string params;
    std::string denial;  // empty: passes
  };
  auto q = [](const std::string& s) { return "\"" + s + "\""; };
  const Case cases[] = {
      {"gitDiffToRemote", "{\"cwd\":" + q(P("ws")) + "}", ""},
      {"gitDiffToRemote", "{\"cwd\":" + q(P("outside")) + "}",
       "cwd is not an existing path inside the workspace"},
      {"gitDiffToRemote", "{\"cwd\":" + q(P("ws")) + ",\"repo\":\"/\"}",
       "has parameters Kestrova has not reviewed"},
      {"getConversationSummary", "{\"conversationId\":\"c\"}", ""},
      {"getConversationSummary", "{\"rolloutPath\":" + q(P("outside/secret")) + "}",
       "rolloutPath is not an existing path inside the workspace"},
      {"getConversationSummary", "{\"rolloutPath\":7}",
       "rolloutPath is not an existing path inside the workspace"},
      {"thread/search/stream", "{\"searchTerm\":\"x\"}", ""},
      {"thread/search/stream", "{\"cwd\":\"/\"}", "has parameters Kestrova has not reviewed"},
      {"thread/list", "{\"cwd\":[" + q(P("ws")) + "," + q(P("ws/gone")) + "]}", ""},
      {"thread/list", "{\"cwd\":" + q(P("outside")) + "}",
       "cwd is not an existing path inside the workspace"},
      {"permissionProfile/list", "{\"cwd\":" + q(P("outside")) + "}",
       "cwd is not an existing path inside the workspace"},
      {"project/create", "{\"name\":\"p\",\"roots\":[{\"path\":" + q(P("ws/src")) + "}]}", ""},
      {"project/update", "{\"projectId\":\"p\",\"roots\":[{\"path\":" + q(P("outside")) + "}]}",
       "roots is not an existing path inside the workspace"},
      {"turn/steer",
       "{\"threadId\":\"t\",\"input\":[{\"type\":\"text\",\"text\":\"hi\"},{\"type\":"
       "\"localImage\","
       "\"path\":" +
           q(P("outside/secret")) + "}]}",
       "input is not an existing path inside the workspace"},
      {"turn/start",
       "{\"threadId\":\"t\",\"input\":[{\"type\":\"mention\",\"name\":\"x\",\"path\":" +
           q(P("rt/broker-token")) + "}]}",
       "input is not an existing path inside the workspace"},
      {"turn/steer",
       "{\"threadId\":\"t\",\"input\":[{\"type\":\"mention\",\"name\":\"a\",\"path\":\"app://"
       "connector\"},{\"type\":\"skill\",\"name\":\"s\",\"path\":" +
           q(P("ws/src/a.txt")) + "}]}",
       ""},
      {"turn/steer",
       "{\"threadId\":\"t\",\"input\":[{\"type\":\"mention\",\"name\":\"a\",\"path\":" +
           q(P("outside") + "://x") + "}]}",
       "input is not an existing path inside the workspace"},
      {"thread/prepareApprovedPlan",
       "{\"threadId\":\"t\",\"attachmentPath\":" + q(P("ws/.codex/plan.md")) + "}",
       "attachmentPath is not an existing path inside the workspace"},
      {"feedback/save", "{\"savePath\":" + q(P("outside/f.zip")) + "}",
       "savePath is not an existing path inside the workspace"},
      {"feedback/save", "{\"savePath\":" + q(P("ws/f.zip")) + "}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    auto out = guard_.RewriteRequest(std::string(R"({"id":1,"method":")") + c.method +
                                     R"(","params":)" + c.params + "}");
    if (c.denial.empty()) {
      // Checks acceptance alone; the outgoing line is not compared here, unlike in
      // PathMethodsThroughTheGuard.
      EXPECT_OK(out);
      continue;
    }
    ASSERT_FALSE(out.has_value());
    const CodexDesktopDenial* d = AsCodexDesktopDenial(out.error());
    ASSERT_NE(d, nullptr) << out.error().Message();
    EXPECT_EQ(d->Reason, c.denial);
  }
}

TEST_F(CodexDesktopPaths, PathArrays) {
  struct Case {
    std::string params;
    bool required, nullable;
    std::string error;
    bool path_error;
  };
  // An absent array is an error when required, and null is one unless nullable. Entry types are
  // not treated alike: [1] fails as "must be a string array", whereas [null] gets past that check
  // and fails as a path, with the message an empty path gets in ValidateWorkspacePath.
  const Case cases[] = {
      {"{}", true, false, R"(protected Codex app-server request requires path array "roots")",
       false},
      {"{}", false, false, "", false},
      {R"({"roots":null})", true, false,
       R"(protected Codex app-server request path array "roots" cannot be null)", false},
      {R"({"roots":null})", true, true, "", false},
      {R"({"roots":"x"})", true, false,
       R"(protected Codex app-server request field "roots" must be a string array)", false},
      {R"({"roots":[1]})", true, false,
       R"(protected Codex app-server request field "roots" must be a string array)", false},
      {R"({"roots":["/etc"]})", true, false,
       "validate Codex app-server path field roots: path escapes allowed directories: /etc", true},
      {R"({"roots":[null]})", true, false,
       "validate Codex app-server path field roots: path must be absolute and cleaned", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    auto params = lib::json::ParseRawObject(c.params);
    ASSERT_OK(params);
    auto st = guard_.ValidatePathArray(*params, "roots", c.required, c.nullable, false);
    if (c.error.empty()) {
      EXPECT_OK(st);
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.error);
    // Callers can tell a bad path from a badly shaped array by the error's type, so the table
    // fixes which of the two each failure is.
    const auto* pe = st.error().As<CodexDesktopPathError>();
    EXPECT_EQ(pe != nullptr, c.path_error);
    if (pe) {
      EXPECT_EQ(pe->Field, "roots");
    }
  }
  // A method this function does not handle must give an error, not pass unchecked, even though
  // fs/readFile is accepted through RewriteRequest.
  auto params = lib::json::ParseRawObject("{}");
  auto st = guard_.ValidateRichClientPaths("fs/readFile", *params);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), R"(unsupported rich-client path method "fs/readFile")");
}

TEST(CodexDesktopPathClean, Table) {
  // Dots count as special only when they make up a whole component, so "/a.b/..c" is clean. The
  // root is clean although it ends in a slash.
  for (const char* clean : {"/", "/a", "/a/b", "/a.b/..c"})
    EXPECT_TRUE(IsCleanAbsolutePath(clean)) << clean;
  // The test is on the text alone: "/a/../b" is refused even though it could be resolved to "/b",
  // because callers must send the cleaned form themselves.
  for (const char* unclean : {"", "a", "/a/", "//a", "/a//b", "/a/.", "/a/..", "/./a", "/a/../b"}) {
    EXPECT_FALSE(IsCleanAbsolutePath(unclean)) << unclean;
  }
}

}  // namespace
}  // namespace kestrova::cli::codexdesktop
