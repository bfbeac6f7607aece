/*
 * Tests the memory provider through its public calls, against a real sealed file in a temporary
 * home directory. The fixture redirects the home lookup, so Start opens a store private to each
 * test. Helpers make a tool call and unwrap its result, separating a normal text, an error result
 * and a failed call. Many tests open a second store on the same path to see what reached the disk,
 * or to play another process saving beside the provider.
 */
#include "internal/embedded/memory/memory.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/secureenc/secureenc.h"
#include "lib/base/seam.h"
#include "lib/json/json.h"
#include "lib/platform/system.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::embedded::memory {

namespace json = ::kestrova::lib::json;

namespace {

namespace fs = std::filesystem;
namespace store = ::kestrova::memory;

// A wrong item count is reported but does not stop the test, so the empty case returns "" instead
// of indexing past the end.
std::string OneText(const mcp::CallToolResult& r) {
  EXPECT_EQ(r.content.size(), 1u);
  return r.content.empty() ? "" : r.content[0].text;
}

// Each test gets its own home directory and a provider that has not been started; tests that need
// the store call Start themselves.
class MemoryProviderTest : public ::testing::Test {
 protected:
  MemoryProviderTest()
      : home_override_(lib::platform::HomeSeam(), lib::platform::HomeFunc([this] {
                         return base::Result<std::string>(home_.Path().string());
                       })),
        provider_(New(NewConfirmationStore(std::chrono::hours(1)))) {}

  // Repeats the path that Start builds from the home directory, so the two have to change
  // together.
  std::string StorePath() const { return (home_.Path() / ".kestrova" / "memory.sealed").string(); }
  base::Result<mcp::CallToolResult> Call(const std::string& tool, Json args) {
    return provider_->CallTool(ctx_, {.name = tool, .arguments = std::move(args)});
  }
  // The one text item of a result that must not be an error.
  std::string Text(const base::Result<mcp::CallToolResult>& r) {
    // The streamed message is evaluated only when the expectation fails, so error() is not touched
    // on a good result.
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return "";
    EXPECT_FALSE(r->is_error) << OneText(*r);
    return OneText(*r);
  }
  // Expects a call that was delivered but carries an error result. A failed Result, such as a
  // failed disk write, does not pass here and is checked directly by its test.
  std::string ErrorText(const base::Result<mcp::CallToolResult>& r) {
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return "";
    EXPECT_TRUE(r->is_error);
    return OneText(*r);
  }
  // A recall that finds nothing has null results, not an empty list; both count as 0.
  size_t Recalled(Json args) {
    auto v = json::Value::parse(Text(Call("memory_recall", std::move(args))));
    return v["results"].is_null() ? 0 : v["results"].size();
  }

  // Declaration order matters. The override's function reads home_, so the directory is created
  // first and, as members are destroyed in reverse, removed only after the override has been
  // lifted.
  lib::testing::TempDir home_;
  lib::base::ScopedOverride<lib::platform::HomeFunc> home_override_;
  std::shared_ptr<Provider> provider_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(MemoryProviderTest, ToolsManifestAndPreviews) {
  ASSERT_OK_AND_ASSIGN(auto tools, provider_->ListTools(ctx_));
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].name, "memory_recall");
  EXPECT_EQ(tools[1].name, "memory_save");
  // The instructions set in the constructor come first, then one space, then the tool's own
  // description.
  EXPECT_TRUE(tools[1].description.starts_with(
      "[Use these tools for persistent memory across sessions. memory_recall searches your "
      "stored knowledge; memory_save records new facts, corrections, or deliberate skips.] Save "
      "or update persistent memory. Actions: remember (add a new fact), correct (override — use "
      "when the user corrects you)"))
      << tools[1].description;
  auto defs = provider_->Tools();
  // Compares the dumped schema as text, so any change to a recall property or its wording needs
  // the test data file updated too.
  EXPECT_EQ(defs[0].InputSchema.dump(),
            lib::testing::ReadFile(KESTROVA_TESTDATA_DIR "/recall_schema.json"));
  EXPECT_EQ(defs[1].InputSchema["required"].dump(), R"(["action"])");
  EXPECT_EQ(defs[1].InputSchema["properties"]["action"]["enum"].dump(),
            R"(["remember","correct","forget","skip"])");
  // With neither flag set, Annotations returns nothing and the listed tools carry no hints.
  for (const auto& d : defs) EXPECT_FALSE(d.Destructive || d.ReadOnly) << d.Name;
  for (const auto& t : tools) EXPECT_FALSE(t.annotations.has_value()) << t.name;

  embedded::Manifest m = provider_->Manifest();
  EXPECT_EQ(m.Slug, "memory");
  EXPECT_EQ(m.Name, "Memory");
  EXPECT_EQ(m.Description,
            "Persistent memory across sessions — recall facts, save corrections, browse session "
            "history.");
  EXPECT_EQ(m.Provider, "generic");
  EXPECT_TRUE(m.URL.ends_with("/embedded/memory"));
  EXPECT_FALSE(m.RequiresAuth);
  EXPECT_EQ(m.Meta.CLIConfig.Tools.size(), 2u);

  EXPECT_EQ(provider_->PreviewTool(ctx_, "memory_recall", {{"mode", "typed"}, {"query", "a b"}}),
            "Will recall memory in typed mode for \"a b\"");
  // The number 3 is not a string and reads as empty, which leaves two spaces in the text. The
  // missing query selects the short form.
  EXPECT_EQ(provider_->PreviewTool(ctx_, "memory_recall", {{"mode", 3}}),
            "Will recall memory in  mode");
  EXPECT_EQ(provider_->PreviewTool(ctx_, "memory_save", {{"action", "forget"}}),
            "Will forget a memory entry");
}

TEST_F(MemoryProviderTest, BeforeStartNothingTouchesTheDisk) {
  EXPECT_EQ(provider_->Status().State, "stopped");
  EXPECT_EQ(ErrorText(Call("memory_save", {{"action", "remember"}, {"text", "x"}})),
            "memory store not initialized");
  EXPECT_EQ(ErrorText(Call("memory_recall", {{"mode", "search"}})), "memory store not initialized");
  EXPECT_EQ(provider_->GetStore(), nullptr);
  // Stopping a provider that was never started succeeds, since there is no store to close, and
  // creates no folder.
  ASSERT_OK(provider_->Stop(ctx_));
  EXPECT_FALSE(fs::exists(home_.Path() / ".kestrova"));
}

TEST_F(MemoryProviderTest, AStoreThatDoesNotOpenFailsTheStart) {
  fs::create_directories(home_.Path() / ".kestrova");
  // A well-formed sealed file, but under a key other than the one the store uses, so opening it
  // must fail.
  std::string foreign = secureenc::Seal(std::string(32, 'q'), "{}").value();
  lib::testing::WriteFile(StorePath(), foreign);
  auto st = provider_->Start(ctx_);
  ASSERT_FALSE(st);
  // The returned error names the step, "open memory store", while the status below holds the same
  // message without that prefix.
  EXPECT_EQ(st.error().Message(),
            "open memory store: unseal memory store: decrypt: sealed with a different key, or "
            "tampered with: cipher: message authentication failed");
  EXPECT_EQ(provider_->Status().State, "error");
  EXPECT_EQ(provider_->Status().Error,
            "unseal memory store: decrypt: sealed with a different key, or tampered with: cipher: "
            "message authentication failed");
  EXPECT_EQ(ErrorText(Call("memory_recall", {{"mode", "catalog"}})),
            "memory store not initialized");
  EXPECT_EQ(lib::testing::ReadFile(StorePath()), foreign) << "never reset";
}

TEST_F(MemoryProviderTest, SaveWritesAtOnceAndRecallReadsIt) {
  ASSERT_OK(provider_->Start(ctx_));
  EXPECT_EQ(provider_->Status().State, "running");
  // No key was given, so it is derived from the text: "Use pnpm, not npm!" becomes
  // "use-pnpm-not-npm".
  EXPECT_EQ(Text(Call("memory_save", {{"action", "remember"}, {"text", "Use pnpm, not npm!"}})),
            "{\n  \"action\": \"remember\",\n  \"key\": \"use-pnpm-not-npm\",\n  \"success\": "
            "true,\n  \"message\": \"Remembered \\\"use-pnpm-not-npm\\\" in project.md\"\n}");
  // Opens the file a second time while the provider is still running, so the entry can only come
  // from the disk.
  ASSERT_OK_AND_ASSIGN(auto other, store::Open(StorePath()));
  EXPECT_EQ(other->ShowSource("project"), "## Project\n- use-pnpm-not-npm :: Use pnpm, not npm!\n")
      << "the file was written by the save itself";
  // The query in capitals finds the lower-case entry, but is echoed as it was typed.
  EXPECT_EQ(Text(Call("memory_recall", {{"mode", "typed"}, {"query", "PNPM"}})),
            "{\n  \"mode\": \"typed\",\n  \"query\": \"PNPM\",\n  \"results\": [\n    {\n      "
            "\"key\": \"use-pnpm-not-npm\",\n      \"value\": \"Use pnpm, not npm!\",\n      "
            "\"source\": \"project.md\"\n    }\n  ]\n}");
  // An unknown mode is not refused. It is echoed with null results, and so is a missing one, as
  // the empty string.
  EXPECT_EQ(Text(Call("memory_recall", {{"mode", "odd"}, {"query", "zzz"}})),
            "{\n  \"mode\": \"odd\",\n  \"query\": \"zzz\",\n  \"results\": null\n}");
  EXPECT_EQ(Text(Call("memory_recall", {{"query", "zzz"}})),
            "{\n  \"mode\": \"\",\n  \"query\": \"zzz\",\n  \"results\": null\n}");

  EXPECT_EQ(ErrorText(Call("memory_save", {{"action", "remember"}})),
            "save failed: text is required for remember action");
  // A missing action and one of the wrong type are refused with different messages, both before
  // the store is reached.
  EXPECT_EQ(ErrorText(Call("memory_save", {{"text", "x"}})), "missing required argument: action");
  EXPECT_EQ(ErrorText(Call("memory_save", {{"action", 7}})),
            "argument action must be a non-empty string");
  EXPECT_EQ(Text(Call("memory_save", {{"action", "skip"}, {"reason", "dup"}, {"text", 5}})),
            "{\n  \"action\": \"skip\",\n  \"key\": \"\",\n  \"success\": true,\n  \"message\": "
            "\"Skipped: dup\"\n}");
  ASSERT_OK_AND_ASSIGN(other, store::Open(StorePath()));
  store::MemoryDB db = other->Snapshot();
  // The remember and the skip are logged; the three refused saves between them left no decision.
  ASSERT_EQ(db.Decisions.size(), 2u);
  EXPECT_EQ(db.Decisions[1].Action, "skip");
  EXPECT_EQ(db.Decisions[1].Reason, "dup");
  EXPECT_EQ(db.Decisions[1].Text, "") << "a text that is not a string reads as empty";
}

TEST_F(MemoryProviderTest, TextsPastTheirBoundAreRefusedAndTheFileStaysAsItWas) {
  ASSERT_OK(provider_->Start(ctx_));
  // One accepted save first, so that there is a file to compare with afterwards.
  Text(Call("memory_save", {{"action", "remember"}, {"text", "kept"}, {"key", "k"}}));
  const std::string file = lib::testing::ReadFile(StorePath());
  // One byte past the inclusive bound, the smallest text that must be refused.
  const std::string big(store::kMaxTextBytes + 1, 'x');
  EXPECT_EQ(ErrorText(Call("memory_save", {{"action", "skip"}, {"reason", big}})),
            "save failed: reason is longer than 65536 bytes");
  EXPECT_EQ(ErrorText(Call("memory_recall", {{"mode", "search"}, {"query", big}})),
            "recall failed: query is longer than 65536 bytes");
  EXPECT_EQ(ErrorText(Call("memory_recall", {{"mode", "digest"}, {"session_id", big}})),
            "recall failed: session_id is longer than 65536 bytes");
  // Stop writes whatever is still pending, so an unchanged file shows that the refused calls
  // altered nothing in memory either.
  ASSERT_OK(provider_->Stop(ctx_));
  EXPECT_EQ(lib::testing::ReadFile(StorePath()), file) << "nothing was counted or logged";
}

TEST_F(MemoryProviderTest, RecallLimits) {
  ASSERT_OK(provider_->Start(ctx_));
  // Sixty distinct keys, more than the default limit of 50, so the default and the explicit limits
  // give different counts.
  for (int i = 0; i < 60; ++i) {
    Text(Call("memory_save",
              {{"action", "remember"}, {"text", "v"}, {"key", "k" + std::to_string(i)}}));
  }
  EXPECT_EQ(Recalled({{"mode", "catalog"}}), 50u);
  EXPECT_EQ(Recalled({{"mode", "catalog"}, {"limit", 3.9}}), 3u);
  EXPECT_EQ(Recalled({{"mode", "catalog"}, {"limit", "3"}}), 50u);
  EXPECT_EQ(Recalled({{"mode", "catalog"}, {"limit", 55}}), 55u);
}

// The mend of last-writer-wins: a `memory` command saving while the gateway
// runs, before and after the gateway's own saves.
TEST_F(MemoryProviderTest, ASaveFromTheCommandLineWhileTheGatewayRunsIsKept) {
  ASSERT_OK(provider_->Start(ctx_));
  Text(Call("memory_save", {{"action", "remember"}, {"text", "gateway one"}, {"key", "g1"}}));
  {
    // Plays the command: a separate store on the same file, whose Close writes its entry while the
    // provider still holds its older view.
    ASSERT_OK_AND_ASSIGN(auto command, store::Open(StorePath()));
    ASSERT_OK(command->PerformSave({.Action = "remember", .Text = "from the command", .Key = "c"}));
    ASSERT_OK(command->Close());
  }
  Text(Call("memory_save", {{"action", "remember"}, {"text", "gateway two"}, {"key", "g2"}}));
  // This store still contains g1 when the provider forgets it next. Its later Close must add the
  // correction without bringing g1 back.
  ASSERT_OK_AND_ASSIGN(auto late, store::Open(StorePath()));  // opened before the gateway's save
  Text(Call("memory_save", {{"action", "forget"}, {"key", "g1"}}));
  ASSERT_OK(late->PerformSave({.Action = "correct", .Text = "corrected", .Key = "c"}));
  ASSERT_OK(late->Close());
  Text(Call("memory_recall", {{"mode", "search"}}));
  ASSERT_OK(provider_->Stop(ctx_));
  EXPECT_EQ(provider_->Status().State, "stopped");
  EXPECT_NE(provider_->GetStore(), nullptr) << "kept after stop";

  ASSERT_OK_AND_ASSIGN(auto after, store::Open(StorePath()));
  // Only g2 is left in the project source: g1 was forgotten, and c moved to the corrections when
  // it was corrected.
  EXPECT_EQ(after->ShowSource("project"), "## Project\n- g2 :: gateway two\n");
  EXPECT_EQ(after->ShowSource("corrections"), "## Corrections\n- c :: corrected\n");
  // Five saves from three stores: g1, c, g2, the forget of g1 and the correction of c.
  EXPECT_EQ(after->Snapshot().State.SaveCount, 5);
  EXPECT_EQ(after->Snapshot().State.RecallCount, 1) << "the stop saved the pending recall";
}

TEST_F(MemoryProviderTest, AFailedWriteIsAnErrorOfTheCall) {
  ASSERT_OK(provider_->Start(ctx_));
  std::string foreign = secureenc::Seal(std::string(32, 'q'), "{}").value();
  fs::create_directories(home_.Path() / ".kestrova");
  // Replaces the file after the provider has opened it. The next save has to unseal the file on
  // disk again and fails there.
  lib::testing::WriteFile(StorePath(), foreign);
  auto r = Call("memory_save", {{"action", "remember"}, {"text", "x"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("persist memory: unseal memory store: "))
      << r.error().Message();
  EXPECT_EQ(lib::testing::ReadFile(StorePath()), foreign);
  // The unsaved change is still pending, so the stop tries to write it and fails in the same way.
  auto st = provider_->Stop(ctx_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("close memory store: ")) << st.error().Message();
  EXPECT_EQ(provider_->Status().State, "running") << "a failed stop leaves the status";
}

}  // namespace
}  // namespace kestrova::embedded::memory
