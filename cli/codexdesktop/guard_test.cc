/*
 * The tests feed single JSON-RPC lines to a guard and compare what comes back: the same line, a
 * rewritten one, a denial or a failure. A table of rows covers RewriteReviewed, the set-up check
 * and the method table without the field filter. Separate tests go through RewriteRequest where
 * the filter, the order of the stages or the config key rules matter, and one calls ResolveModel
 * directly. Tests start from the value Guard() returns and change their own copy, so a setting
 * made for one row or test does not reach the next.
 */
#include "cli/codexdesktop/guard.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/runtimecaps/capabilities.h"
#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"

namespace kestrova::cli::codexdesktop {
namespace {

namespace caps = ::kestrova::runtimecaps;
using ::testing::HasSubstr;

// Returns a new, fully set-up guard by value, so a caller may change it freely. Members not named
// here keep their defaults: the model is governed, there are no organisation instructions, no
// guard log and no model lists. A row that needs something else changes the copy through its setup
// function.
CodexDesktopRPCGuard Guard() {
  // One pinned model and one different allowed model let the rows tell three cases apart:
  // "gpt-5.5" is pinned, "gpt-5.6-sol" is kept when asked for, and "gpt-evil" is neither. Changing
  // these names or "/ws" means changing the expected lines too, which spell them out.
  return CodexDesktopRPCGuard{.Model = "gpt-5.5",
                              .AllowedModels = {"gpt-5.6-sol"},
                              .Workspace = "/ws",
                              .RuntimeDir = "/rt",
                              .Capabilities = caps::ClientDefault()};
}

// The outcome picks the comparison the table test makes. kDenied and kFailed both arrive as an
// error, but they must stay apart: the relay answers a denial and goes on, while a failure stops
// it.
enum class Want { kSame, kRewritten, kDenied, kFailed };

// One row of the table: a line, the outcome it must have, and an optional change to the guard
// before the line is handed over. Rows do not depend on each other or on their order.
struct Case {
  const char* name;
  // The request as the application would send it, without its line feed. For kSame it is also the
  // expected output, so its spacing counts.
  std::string line;
  Want want;
  // The forwarded line (kRewritten), the denial's reason (kDenied) or a part
  // of the failure (kFailed).
  std::string expect;
  // A plain function pointer that defaults to null, so rows content with the guard from Guard()
  // leave it out. It runs on the row's own guard.
  void (*setup)(CodexDesktopRPCGuard&) = nullptr;
};

// Lifts the model limit but leaves Model set. The row using it shows that the two pins are
// separate: "gpt-evil" stays in thread/start, while modelProvider "openai" still becomes
// "kestrova_codex".
void Ungoverned(CodexDesktopRPCGuard& g) { g.ModelUngoverned = true; }
// A session without filesystem or native tools. File, skills and feedback requests are then
// refused, and thread/start is forwarded with "environments":[] in place of the environment the
// client named. Under the default capabilities the same member is dropped from thread/start
// instead.
void LockedDown(CodexDesktopRPCGuard& g) { g.Capabilities = caps::LockedDown(); }
// A session without a native shell. The rows using it expect command/exec and
// thread/backgroundTerminals/list to be refused with the reason that names the native shell.
void Guarded(CodexDesktopRPCGuard& g) { g.Capabilities = caps::GuardedDevelopment(); }
// Gives the guard organisation instructions, which come first and are joined to the client's by a
// blank line: "Org rules.\n\nClient rules.". When the client's text is only white space, as in "
// \n", the result is "Org rules." alone, with no separator left behind.
void OrgInstructions(CodexDesktopRPCGuard& g) { g.Instructions = "Org rules."; }

// Rows are grouped by outcome. An expected rewritten line must list its object members in
// alphabetical order, at every level, because that is how a rewritten line is encoded:
// thread/start comes out as cwd, model, modelProvider, whatever order the client used. A new row
// with its members in another order fails even when the decision is right.
const std::vector<Case>& Cases() {
  // Built once, on the first call, and deliberately not freed, so no destructor runs at exit and
  // references to it stay valid. Rows that differ in one detail mark a border:
  // turn/settings/update keeps a null model as null but turns "gpt-evil" into "gpt-5.5", and a
  // batch is refused when its first edit, "tui.theme", is acceptable but its second,
  // "mcp_servers.other", is not.
  static const auto* cases = new std::vector<Case>{
      // Lines that pass as they are.
      {"response", R"({"id":3, "result":{"ok":true}})", Want::kSame, ""},
      {"initialize", R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"x"}}})",
       Want::kSame, ""},
      {"pass through", R"({"id":2,"method":"thread/list","params":{"limit":5}})", Want::kSame, ""},
      {"model list without provider", R"({"id":2,"method":"model/list","params":{"limit":5}})",
       Want::kSame, ""},
      {"model list null params", R"({"id":2,"method":"model/list","params":null})", Want::kSame,
       ""},
      {"native shell method allowed",
       R"({"id":2,"method":"command/exec/terminate","params":{"processId":"p"}})", Want::kSame, ""},
      {"config model allowed",
       R"({"id":2,"method":"config/value/write","params":{"keyPath":"model","value":"gpt-5.6-sol","filePath":null}})",
       Want::kSame, ""},
      {"config other key",
       R"({"id":2,"method":"config/value/write","params":{"keyPath":"tui.theme","value":"dark"}})",
       Want::kSame, ""},
      {"batch null edits", R"({"id":2,"method":"config/batchWrite","params":{"edits":null}})",
       Want::kSame, ""},
      {"login other type", R"({"id":2,"method":"account/login/start","params":{"type":"chatgpt"}})",
       Want::kSame, ""},
      {"login without type", R"({"id":2,"method":"account/login/start","params":{}})", Want::kSame,
       ""},
      {"tool call to kestrova",
       R"({"id":2,"method":"mcpServer/tool/call","params":{"server":"kestrova","tool":"t"}})",
       Want::kSame, ""},
      {"rich client without list", R"({"id":2,"method":"skills/list","params":{"cwds":["/etc"]}})",
       Want::kSame, ""},

      // Rewrites.
      {"thread start pinned",
       R"({"id":2,"method":"thread/start","params":{"model":"gpt-evil","sandbox":"danger-full-access","cwd":"/","approvalPolicy":"never","config":{"a":1},"dynamicTools":[],"selectedCapabilityRoots":[],"permissions":{},"runtimeWorkspaceRoots":["/"],"allowProviderModelFallback":true,"environments":[{"id":"e"}]}})",
       Want::kRewritten,
       R"({"id":2,"method":"thread/start","params":{"cwd":"/ws","model":"gpt-5.5","modelProvider":"kestrova_codex"}})"},
      {"thread start no model", R"({"id":2,"method":"thread/start","params":{}})", Want::kRewritten,
       R"({"id":2,"method":"thread/start","params":{"cwd":"/ws","model":"gpt-5.5","modelProvider":"kestrova_codex"}})"},
      {"thread start allowed model",
       R"({"id":2,"method":"thread/start","params":{"model":"gpt-5.6-sol"}})", Want::kRewritten,
       R"({"id":2,"method":"thread/start","params":{"cwd":"/ws","model":"gpt-5.6-sol","modelProvider":"kestrova_codex"}})"},
      {"thread start numeric model", R"({"id":2,"method":"thread/start","params":{"model":7}})",
       Want::kRewritten,
       R"({"id":2,"method":"thread/start","params":{"cwd":"/ws","model":"gpt-5.5","modelProvider":"kestrova_codex"}})"},
      {"thread start ungoverned",
       R"({"id":2,"method":"thread/start","params":{"model":"gpt-evil","modelProvider":"openai"}})",
       Want::kRewritten,
       R"({"id":2,"method":"thread/start","params":{"cwd":"/ws","model":"gpt-evil","modelProvider":"kestrova_codex"}})",
       Ungoverned},
      {"thread start without native tools",
       R"({"id":2,"method":"thread/start","params":{"model":"gpt-5.5","environments":[{"id":"e"}]}})",
       Want::kRewritten,
       R"({"id":2,"method":"thread/start","params":{"cwd":"/ws","environments":[],"model":"gpt-5.5","modelProvider":"kestrova_codex"}})",
       LockedDown},
      {"thread resume drops path",
       R"({"id":2,"method":"thread/resume","params":{"threadId":"t","path":"/x","experimentalPredictionMode":"a","experimentalDisablePredictionMcp":true,"environments":[]}})",
       Want::kRewritten,
       R"({"id":2,"method":"thread/resume","params":{"cwd":"/ws","environments":[],"model":"gpt-5.5","modelProvider":"kestrova_codex","threadId":"t"}})"},
      {"instructions joined",
       R"({"id":2,"method":"thread/fork","params":{"threadId":"t","developerInstructions":"Client rules."}})",
       Want::kRewritten,
       R"({"id":2,"method":"thread/fork","params":{"cwd":"/ws","developerInstructions":"Org rules.\n\nClient rules.","model":"gpt-5.5","modelProvider":"kestrova_codex","threadId":"t"}})",
       OrgInstructions},
      {"instructions blank client",
       R"({"id":2,"method":"thread/start","params":{"developerInstructions":"  \n"}})",
       Want::kRewritten,
       R"({"id":2,"method":"thread/start","params":{"cwd":"/ws","developerInstructions":"Org rules.","model":"gpt-5.5","modelProvider":"kestrova_codex"}})",
       OrgInstructions},
      {"instructions none from org",
       R"({"id":2,"method":"thread/start","params":{"developerInstructions":"Client rules."}})",
       Want::kRewritten,
       R"({"id":2,"method":"thread/start","params":{"cwd":"/ws","developerInstructions":"Client rules.","model":"gpt-5.5","modelProvider":"kestrova_codex"}})"},
      {"turn start",
       R"({"id":2,"method":"turn/start","params":{"threadId":"t","model":"gpt-evil","cwd":"/","sandboxPolicy":{"type":"dangerFullAccess"},"approvalPolicy":"never","permissions":{},"runtimeWorkspaceRoots":["/"],"environments":[],"collaborationMode":{"mode":"plan","settings":{"model":"gpt-evil","effort":"high"}}}})",
       Want::kRewritten,
       R"({"id":2,"method":"turn/start","params":{"collaborationMode":{"mode":"plan","settings":{"effort":"high","model":"gpt-5.5"}},"cwd":"/ws","model":"gpt-5.5","threadId":"t"}})"},
      {"thread settings update",
       R"({"id":2,"method":"thread/settings/update","params":{"threadId":"t","model":"gpt-5.6-sol","environments":[{"id":"e"}],"collaborationMode":null}})",
       Want::kRewritten,
       R"({"id":2,"method":"thread/settings/update","params":{"collaborationMode":null,"cwd":"/ws","model":"gpt-5.6-sol","threadId":"t"}})"},
      {"running turn null model",
       R"({"id":2,"method":"turn/settings/update","params":{"model":null,"environments":[],"effort":"low"}})",
       Want::kRewritten,
       R"({"id":2,"method":"turn/settings/update","params":{"effort":"low","model":null}})"},
      {"running turn model pinned",
       R"({"id":2,"method":"turn/settings/update","params":{"model":"gpt-evil"}})",
       Want::kRewritten,
       R"({"id":2,"method":"turn/settings/update","params":{"model":"gpt-5.5"}})"},
      {"model list provider removed",
       R"({"id":2,"method":"model/list","params":{"modelProvider":"openai","limit":3}})",
       Want::kRewritten, R"({"id":2,"method":"model/list","params":{"limit":3}})"},
      {"config read cwd", R"({"id":2,"method":"config/read","params":{"cwd":"/etc"}})",
       Want::kRewritten, R"({"id":2,"method":"config/read","params":{"cwd":"/ws"}})"},
      {"command exec forced",
       R"({"id":2,"method":"command/exec","params":{"command":["pwd"],"cwd":"/","sandboxPolicy":{"type":"dangerFullAccess"}}})",
       Want::kRewritten,
       R"({"id":2,"method":"command/exec","params":{"command":["pwd"],"cwd":"/ws","permissionProfile":"kestrova-active"}})"},
      {"feedback upload logs removed",
       R"({"id":2,"method":"feedback/upload","params":{"reason":"r","extraLogFiles":["/etc/shadow"]}})",
       Want::kRewritten, R"({"id":2,"method":"feedback/upload","params":{"reason":"r"}})"},
      {"feedback save logs removed",
       R"({"id":2,"method":"feedback/save","params":{"classification":"bug","extraLogFiles":["/x"]}})",
       Want::kRewritten, R"({"id":2,"method":"feedback/save","params":{"classification":"bug"}})"},
      {"tool call loses environment",
       R"({"id":2,"method":"mcpServer/resource/read","params":{"server":"kestrova","uri":"u","environmentId":"e"}})",
       Want::kRewritten,
       R"({"id":2,"method":"mcpServer/resource/read","params":{"server":"kestrova","uri":"u"}})"},

      // Refusals.
      {"unknown method", R"({"id":2,"method":"mock/experimentalMethod","params":{}})",
       Want::kDenied, "is not one Kestrova has reviewed"},
      {"empty method", R"({"id":2,"method":"","params":{}})", Want::kDenied,
       "is not one Kestrova has reviewed"},
      {"method in other case", R"({"id":2,"method":"Thread/Start","params":{}})", Want::kDenied,
       "is not one Kestrova has reviewed"},
      {"disabled", R"({"id":2,"method":"plugin/install","params":{}})", Want::kDenied,
       "is disabled"},
      {"native shell method refused",
       R"({"id":2,"method":"thread/backgroundTerminals/list","params":{}})", Want::kDenied,
       "is disabled: the client settings give this session no native shell", Guarded},
      {"command exec refused", R"({"id":2,"method":"command/exec","params":{"command":["pwd"]}})",
       Want::kDenied, "is disabled: the client settings give this session no native shell",
       Guarded},
      {"no filesystem", R"({"id":2,"method":"fs/readFile","params":{"path":"/ws/a"}})",
       Want::kDenied, "is disabled: the client settings give this session no filesystem",
       LockedDown},
      {"no filesystem unwatch", R"({"id":2,"method":"fs/unwatch","params":{"watchId":"w"}})",
       Want::kDenied, "is disabled: the client settings give this session no filesystem",
       LockedDown},
      {"no filesystem rich", R"({"id":2,"method":"skills/list","params":{}})", Want::kDenied,
       "is disabled: the client settings give this session no filesystem", LockedDown},
      {"no filesystem feedback", R"({"id":2,"method":"feedback/save","params":{}})", Want::kDenied,
       "is disabled: the client settings give this session no filesystem", LockedDown},
      {"config file path",
       R"({"id":2,"method":"config/value/write","params":{"keyPath":"tui","value":1,"filePath":"/ws/.codex/config.toml"}})",
       Want::kDenied, "may only write the user config.toml"},
      {"batch file path",
       R"({"id":2,"method":"config/batchWrite","params":{"edits":[],"filePath":"/x"}})",
       Want::kDenied, "may only write the user config.toml"},
      {"config model not allowed",
       R"({"id":2,"method":"config/value/write","params":{"keyPath":" model ","value":"gpt-evil"}})",
       Want::kDenied, "sets a model this session may not use"},
      {"config model not a text",
       R"({"id":2,"method":"config/value/write","params":{"keyPath":"model","value":null}})",
       Want::kDenied, "sets a model this session may not use"},
      {"config protected in capitals",
       R"({"id":2,"method":"config/value/write","params":{"keyPath":"Model_Providers.x","value":{}}})",
       Want::kDenied, R"(writes protected config key "model_providers")"},
      {"config protected quoted",
       R"({"id":2,"method":"config/value/write","params":{"keyPath":"\"mcp_servers\".evil.command","value":"sh"}})",
       Want::kDenied, R"(writes protected config key "mcp_servers")"},
      {"config protected prefix",
       R"({"id":2,"method":"config/value/write","params":{"keyPath":"experimental_realtime_ws_base_url","value":"x"}})",
       Want::kDenied, R"(writes protected config key "experimental_realtime_ws_base_url")"},
      {"config model sub key",
       R"({"id":2,"method":"config/value/write","params":{"keyPath":"model.x","value":"gpt-5.5"}})",
       Want::kDenied, R"(writes protected config key "model")"},
      {"config empty key",
       R"({"id":2,"method":"config/value/write","params":{"keyPath":" \"\" .x","value":1}})",
       Want::kDenied, "has an empty config key path"},
      {"config no key", R"({"id":2,"method":"config/value/write","params":{"value":1}})",
       Want::kDenied, "has no config key path"},
      {"batch second edit protected",
       R"({"id":2,"method":"config/batchWrite","params":{"edits":[{"keyPath":"tui.theme","value":"x"},{"keyPath":"mcp_servers.other","value":{}}]}})",
       Want::kDenied, R"(writes protected config key "mcp_servers")"},
      {"batch without edits", R"({"id":2,"method":"config/batchWrite","params":{}})", Want::kDenied,
       "has malformed edits"},
      {"batch edit not an object",
       R"({"id":2,"method":"config/batchWrite","params":{"edits":["model"]}})", Want::kDenied,
       "has malformed edits"},
      {"login bedrock",
       R"({"id":2,"method":"account/login/start","params":{"type":"amazonBedrockApiKey"}})",
       Want::kDenied, R"(with type "amazonBedrockApiKey" is disabled)"},
      {"tool call other server",
       R"({"id":2,"method":"mcpServer/tool/call","params":{"server":"other","tool":"t"}})",
       Want::kDenied, R"(targets disallowed MCP server "other")"},

      // Failures: the relay stops.
      {"not json", "{nope", Want::kFailed, "decode Codex app-server request"},
      {"null line", "null", Want::kFailed, "codex app-server request must be an object"},
      {"array line", "[1]", Want::kFailed, "decode Codex app-server request"},
      {"method number", R"({"id":2,"method":7})", Want::kFailed,
       "codex app-server request method must be a string"},
      {"method null", R"({"id":2,"method":null})", Want::kFailed,
       "codex app-server request method must be a string"},
      {"thread start no params", R"({"id":2,"method":"thread/start"})", Want::kFailed,
       "protected Codex app-server request params must be an object"},
      {"turn start params list", R"({"id":2,"method":"turn/start","params":[]})", Want::kFailed,
       "protected Codex app-server request params must be an object"},
      {"tool call without server", R"({"id":2,"method":"mcpServer/tool/call","params":{}})",
       Want::kFailed, R"(protected Codex app-server request requires string field "server")"},
      {"tool call server number",
       R"({"id":2,"method":"mcpServer/tool/call","params":{"server":1}})", Want::kFailed,
       R"(protected Codex app-server request field "server" must be a string)"},
      {"path missing", R"({"id":2,"method":"fs/readFile","params":{}})", Want::kFailed,
       R"(requires string field "path")"},
      {"rich list missing", R"({"id":2,"method":"fuzzyFileSearch","params":{"query":"q"}})",
       Want::kFailed, R"(requires path array "roots")"},
      {"collaboration mode list",
       R"({"id":2,"method":"turn/start","params":{"collaborationMode":[]}})", Want::kFailed,
       "codex app-server collaboration mode must be an object"},
      {"collaboration settings missing",
       R"({"id":2,"method":"turn/start","params":{"collaborationMode":{"mode":"plan"}}})",
       Want::kFailed, "codex app-server collaboration settings must be an object"},
  };
  return *cases;
}

// Runs each row against its own guard. The ASSERT checks leave the whole test, not just the row,
// so after one of them fails the later rows are not run; a failed EXPECT lets the loop go on.
TEST(CodexDesktopGuard, RewriteReviewedTable) {
  for (const Case& c : Cases()) {
    // Adds the row's name to failure messages; without it they would show the same source line for
    // every row.
    SCOPED_TRACE(c.name);
    // Made inside the loop so that a setup such as LockedDown ends with its row.
    CodexDesktopRPCGuard g = Guard();
    if (c.setup) c.setup(g);
    // The field filter is skipped here, so members missing from an expected line were removed by
    // the method's own rule. In thread/start that goes for sandbox, approvalPolicy and config,
    // among others.
    auto out = g.RewriteReviewed(c.line);
    switch (c.want) {
      case Want::kSame:
        ASSERT_OK(out);
        // Compared with the input byte for byte, not as JSON. The "response" row has a space after
        // its first comma, which would show if an untouched line were decoded and encoded again.
        EXPECT_EQ(*out, c.line);
        break;
      case Want::kRewritten:
        ASSERT_OK(out);
        // Whole-line equality also catches a member that should have been removed but is still
        // there, which a check of single members would miss.
        EXPECT_EQ(*out, c.expect);
        break;
      // The braces give d a scope of its own; without them the jump to the kFailed label would
      // cross its initialisation, which C++ does not allow.
      case Want::kDenied: {
        ASSERT_FALSE(out.has_value()) << *out;
        const CodexDesktopDenial* d = AsCodexDesktopDenial(out.error());
        // Stops before d is read: an error that carries no denial gives nullptr here, and its
        // message shows which failure came instead.
        ASSERT_NE(d, nullptr) << out.error().Message();
        // The reason is compared in full, so a row has to give the config key as the guard reports
        // it. For "Model_Providers.x" that is "model_providers": the first segment, in lower case.
        // For "\"mcp_servers\".evil.command" the quotes are gone as well.
        EXPECT_EQ(d->Reason, c.expect);
        // Checks that the error's message is the method and the reason put together, for example:
        // Codex app-server method "plugin/install" is disabled.
        EXPECT_EQ(out.error().Message(),
                  "Codex app-server method \"" + d->Method + "\" " + c.expect);
        break;
      }
      case Want::kFailed:
        ASSERT_FALSE(out.has_value()) << *out;
        // A failure must not carry a denial, or the relay would answer it and carry on instead of
        // stopping.
        EXPECT_EQ(AsCodexDesktopDenial(out.error()), nullptr) << out.error().Message();
        // A part is enough, since a message may go on with the decoder's own cause. The rows still
        // separate near cases: "null" is told that it must be an object, while "[1]" already fails
        // in decoding.
        EXPECT_THAT(out.error().Message(), HasSubstr(c.expect));
        break;
    }
  }
}

// A guard that is not set up stops the relay at the first line, whatever it holds.
TEST(CodexDesktopGuard, BrokenGuardFailsEveryLine) {
  // One way to break a guard that is otherwise set up, with the full message expected for it.
  struct Broken {
    const char* name;
    void (*setup)(CodexDesktopRPCGuard&);
    const char* message;
  };
  // Each entry spoils one setting, so the message shows which check failed. The lambdas capture
  // nothing, which lets them convert to the plain function pointer. "/ws/../etc" is absolute but
  // not in its cleaned form, and so is refused like the relative "ws".
  const Broken broken[] = {
      {"empty model", [](CodexDesktopRPCGuard& g) { g.Model.clear(); },
       "codex app-server model is empty"},
      {"relative workspace", [](CodexDesktopRPCGuard& g) { g.Workspace = "ws"; },
       "codex app-server workspace must be absolute and cleaned"},
      {"unclean workspace", [](CodexDesktopRPCGuard& g) { g.Workspace = "/ws/../etc"; },
       "codex app-server workspace must be absolute and cleaned"},
      {"empty capabilities", [](CodexDesktopRPCGuard& g) { g.Capabilities = {}; },
       "codex app-server capabilities are missing"},
  };
  for (const Broken& b : broken) {
    // A reviewed method, a response and a text that is not JSON. The last one fixes the order: the
    // filter passes it on unchanged, and the set-up check must report before the method table
    // tries to decode it.
    for (const char* line :
         {R"({"id":1,"method":"initialize","params":{}})", R"({"id":1,"result":{}})", "{nope"}) {
      SCOPED_TRACE(std::string(b.name) + " " + line);
      CodexDesktopRPCGuard g = Guard();
      b.setup(g);
      auto out = g.RewriteRequest(line);
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().Message(), b.message);
    }
  }
  // Ungoverned, the model may be empty; capabilities with only the
  // build-review flag still count as missing.
  CodexDesktopRPCGuard g = Guard();
  // Has to be set for the empty model below to be accepted; the first broken entry shows the same
  // empty model failing while the model is governed.
  g.ModelUngoverned = true;
  g.Model.clear();
  EXPECT_OK(g.RewriteRequest(R"({"id":1,"method":"initialize","params":{}})"));
  g.Capabilities = {};
  g.Capabilities.UnreviewedDesktopBuilds = true;
  // A response passes unchanged when the guard is set up, and the empty model has just been
  // accepted, so the capabilities are what is left to fail.
  EXPECT_FALSE(g.RewriteRequest(R"({"id":1,"result":{}})").has_value());
}

// Follows a line through all three stages. The filter takes out "zeta" and "alpha", then the
// thread/start rule keeps the allowed model and adds cwd and modelProvider.
TEST(CodexDesktopGuard, RewriteRequestDropsUnreviewedFieldsFirst) {
  CodexDesktopRPCGuard g = Guard();
  ASSERT_OK_AND_ASSIGN(
      CodexDesktopRewrite out,
      g.RewriteRequest(
          R"({"id":2,"method":"thread/start","params":{"zeta":1,"alpha":true,"model":"gpt-5.5"}})"));
  EXPECT_EQ(
      out.Line,
      R"({"id":2,"method":"thread/start","params":{"cwd":"/ws","model":"gpt-5.5","modelProvider":"kestrova_codex"}})");
  ASSERT_TRUE(out.Drop.has_value());
  // The names are reported in alphabetical order, although the request had "zeta" first.
  EXPECT_EQ(out.Drop->String(),
            R"(unreviewed field(s) ["alpha" "zeta"] from Codex app-server method "thread/start")");

  // A refusal after a drop returns no report.
  auto denied = g.RewriteRequest(
      R"({"id":3,"method":"mcpServer/tool/call","params":{"server":"other","sneaky":1}})");
  ASSERT_FALSE(denied.has_value());
  // Removing "sneaky" does not soften the decision: the server "other" is still refused, as a
  // denial and not as a failure.
  EXPECT_NE(AsCodexDesktopDenial(denied.error()), nullptr);

  // Nothing dropped, nothing reviewed to rewrite: byte for byte.
  const std::string line = R"({ "id" : 4, "method" : "thread/list", "params" : {"limit" : 1} })";
  ASSERT_OK_AND_ASSIGN(CodexDesktopRewrite same, g.RewriteRequest(line));
  // The odd spacing in the input would be lost in any re-encoding, so equality shows that both the
  // filter and the method table left the line alone.
  EXPECT_EQ(same.Line, line);
  EXPECT_FALSE(same.Drop.has_value());
}

TEST(CodexDesktopGuard, ResolveModel) {
  CodexDesktopRPCGuard g = Guard();
  // Argument and result are JSON texts, so the quotation marks belong to the value and the result
  // can be placed in params as it is.
  EXPECT_EQ(g.ResolveModel(R"("gpt-5.6-sol")"), R"("gpt-5.6-sol")");
  EXPECT_EQ(g.ResolveModel(R"("gpt-5.5")"), R"("gpt-5.5")");
  // Each of these falls back to the pinned model without an error: a name that differs only in
  // case, an empty name, values that are not text, no value at all, and a list that holds a usable
  // name.
  for (const char* other : {R"("GPT-5.5")", R"("")", "null", "7", "", R"(["gpt-5.5"])"}) {
    EXPECT_EQ(g.ResolveModel(other), R"("gpt-5.5")") << other;
  }
}

// Keys that name a program to run, a file or folder, an endpoint or a model
// are as protected as the session's limits; a newer build's key of those
// kinds is caught by its name.
TEST(CodexDesktopGuard, ConfigKeysThatRunReadOrPickAreProtected) {
  const CodexDesktopRPCGuard g = Guard();
  // Each pair is the key path sent and the segment the refusal must name. Only the first segment
  // is reported, so "agents.reviewer.config_file" gives "agents". The "future" keys at the end
  // stand for names that a list of known keys would not hold.
  const std::pair<const char*, const char*> protected_keys[] = {
      {"notify", "notify"},
      {"model_instructions_file", "model_instructions_file"},
      {"experimental_compact_prompt_file", "experimental_compact_prompt_file"},
      {"experimental_thread_store_endpoint", "experimental_thread_store_endpoint"},
      {"review_model", "review_model"},
      {"log_dir", "log_dir"},
      {"agents.reviewer.config_file", "agents"},
      {"Approvals_Reviewer", "approvals_reviewer"},
      {"js_repl_node_path", "js_repl_node_path"},
      {"memories.extract_model", "memories"},
      {"apps._default.approvals_reviewer", "apps"},
      {"tools.web_search", "tools"},
      {"\"hooks\".pre_tool_use", "hooks"},
      {"experimental_future_prompt_file", "experimental_future_prompt_file"},
      {"future_helper_command", "future_helper_command"},
      {"future_upload_url", "future_upload_url"},
  };
  for (const auto& [key, segment] : protected_keys) {
    SCOPED_TRACE(key);
    // Quote encodes the key as a JSON string. The "hooks" entry contains quotation marks itself,
    // and pasted in directly they would end the string early and make the line invalid JSON.
    const std::string edit = R"({"keyPath":)" + lib::json::Quote(key) + R"(,"value":"x"})";
    // The same edit is sent once as the whole params and once as an element of a batch, so that a
    // key refused by one write method cannot pass through the other.
    for (const std::string& line :
         {R"({"id":1,"method":"config/value/write","params":)" + edit + "}",
          R"({"id":1,"method":"config/batchWrite","params":{"edits":[)" + edit + "]}}"}) {
      auto out = g.RewriteRequest(line);
      ASSERT_FALSE(out.has_value());
      const CodexDesktopDenial* d = AsCodexDesktopDenial(out.error());
      ASSERT_NE(d, nullptr) << out.error().Message();
      EXPECT_EQ(d->Reason, std::string("writes protected config key \"") + segment + "\"");
    }
  }
  // The other side of the rule: harmless keys whose names come close to protected ones.
  // "model_reasoning_effort" starts like "model", and "instructions" is part of
  // "model_instructions_file", so a looser comparison of names would wrongly refuse them.
  for (const char* key : {"tui.theme", "model_reasoning_effort", "service_tier", "instructions"}) {
    SCOPED_TRACE(key);
    // These keys hold no character that JSON must escape, so they are placed between the quotation
    // marks directly.
    EXPECT_OK(g.RewriteRequest(
        std::string(R"({"id":1,"method":"config/value/write","params":{"keyPath":")") + key +
        R"(","value":"x"}})"));
  }
}

}  // namespace
}  // namespace kestrova::cli::codexdesktop
