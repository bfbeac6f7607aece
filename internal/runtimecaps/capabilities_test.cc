/*
 * Covers the capability envelope from its JSON text to the final verdict. The JSON tests compare
 * the default with a stored file, send envelopes there and back, and probe the limits on reading.
 * Tables of cases then run Normalize and ValidateForClient, where a null `want` means accepted and
 * anything else is the exact message expected, so rewording an error breaks them. Many cases break
 * one rule only; those that break two fix which check speaks first. The last tests pin the
 * predicates and the folding of Kilo rule names.
 */
#include "internal/runtimecaps/capabilities.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::runtimecaps {
namespace {

using Strings = std::vector<std::string>;

// Locked-down modes under the one preset that allows overrides. It is valid as it stands, so
// whatever a case edits is what the refusal is about.
RuntimeCapabilities Custom() {
  RuntimeCapabilities c = LockedDown();
  c.Preset = kCustom;
  return c;
}

// The stored text is compared as a whole, so key order, spacing and the file's last byte all
// count.
std::string DefaultJSON() {
  return lib::testing::ReadFile(KESTROVA_TESTDATA_DIR "/client_default.json");
}

// A launch without an envelope must end up with exactly the text of the client default.
TEST(JSONTest, AbsentEnvelopeIsTheDefaultText) {
  ASSERT_OK_AND_ASSIGN(RuntimeCapabilities c, Normalize(RuntimeCapabilities{}));
  EXPECT_EQ(c, ClientDefault());
  EXPECT_EQ(ToJSON(c), DefaultJSON());
}

TEST(JSONTest, PresetsRoundTripAndEmptyListsStayEmpty) {
  RuntimeCapabilities set_empty = GuardedDevelopment();
  // Set but empty, while BlockedTools stays unset; the two must come out as [] and null.
  set_empty.AllowedTools = Strings{};
  // Holds the characters that need care in the text: angle brackets, an ampersand and quotes.
  set_empty.BlockedCommands = Strings{"rm -rf <x> & \"y\""};
  set_empty.AdditionalInstructions = "line\nnext";
  for (const RuntimeCapabilities& c :
       {LockedDown(), GuardedDevelopment(), ClientDefault(), set_empty}) {
    std::string text = ToJSON(c);
    // The line break inside the instructions must be escaped, so the whole envelope stays on one
    // line.
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    ASSERT_OK_AND_ASSIGN(RuntimeCapabilities back, FromJSON(text));
    // Comparing the structs tells an unset list from an empty one, so losing that difference on
    // the way fails here.
    EXPECT_EQ(back, c) << text;
    // set_empty no longer matches its preset's row because of the blocked command, yet Normalize
    // accepts it: preset fidelity is checked in ValidateForClient alone.
    ASSERT_OK_AND_ASSIGN(RuntimeCapabilities norm, Normalize(back));
    EXPECT_EQ(norm, c);
  }
  std::string text = ToJSON(set_empty);
  EXPECT_NE(text.find(R"("allowed_tools":[],"blocked_tools":null,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("blocked_commands":["rm -rf \u003cx\u003e \u0026 \"y\""])"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("additional_instructions":"line\nnext")"), std::string::npos) << text;
}

TEST(JSONTest, MalformedEnvelopeReadsBackAndIsRefused) {
  // Instructions without a schema version: the platform sent something half-made.
  ASSERT_OK_AND_ASSIGN(RuntimeCapabilities c, FromJSON(R"({"additional_instructions":"be nice"})"));
  EXPECT_EQ(c.AdditionalInstructions, "be nice");
  // Writing the half-made envelope out adds "schema_version":0, which must still read back as
  // absent and be refused.
  ASSERT_OK_AND_ASSIGN(RuntimeCapabilities back, FromJSON(ToJSON(c)));
  EXPECT_EQ(back, c);
  auto n = Normalize(back);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(
      n.error().Message(),
      "malformed runtime capability envelope: schema_version missing on a non-empty envelope");
}

TEST(JSONTest, ReadingIsBoundedAndTyped) {
  // The version must fit 32 unsigned bits: -1 lies just below the range, and 4294967296, which is
  // 2^32, just above it.
  EXPECT_FALSE(FromJSON(R"({"schema_version":-1})").has_value());
  EXPECT_FALSE(FromJSON(R"({"schema_version":4294967296})").has_value());
  EXPECT_FALSE(FromJSON(R"({"shell":1})").has_value());
  // Text after the object is refused, unlike the blanks used as padding below.
  EXPECT_FALSE(FromJSON(R"({"preset":"custom"} trailing)").has_value());
  std::string big = R"({"preset":"custom"})";
  // Blanks after the object are valid JSON, so size is the only thing wrong: one byte over the
  // limit is refused, and cut back to exactly the limit it is accepted.
  big.resize(kMaxJSONBytes + 1, ' ');
  auto too_big = FromJSON(big);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().Message(), "runtime capabilities exceed 1 MiB");
  big.resize(kMaxJSONBytes);
  EXPECT_TRUE(FromJSON(big).has_value());
  ASSERT_OK_AND_ASSIGN(
      RuntimeCapabilities c,
      FromJSON(R"({"Schema_Version":1,"unknown":{"x":[1]},"allowed_tools":null})"));
  // The key was spelled "Schema_Version", so this shows that names are matched without regard to
  // case and that the unknown member beside it is skipped.
  EXPECT_EQ(c.SchemaVersion, 1u);
  EXPECT_FALSE(c.AllowedTools.has_value());
  ASSERT_OK_AND_ASSIGN(c, FromJSON("null"));
  // A bare null reads as the empty envelope, which is not an error at this stage.
  EXPECT_EQ(c, RuntimeCapabilities{});
}

TEST(NormalizeTest, RefusalsInOrder) {
  // Edits a fresh copy each time, so no case sees another's changes.
  auto with = [](auto edit) {
    RuntimeCapabilities c = Custom();
    edit(c);
    return c;
  };
  struct Case {
    const char* name;
    RuntimeCapabilities in;
    const char* want;  // nullptr: accepted unchanged
  } cases[] = {
      {"only unreviewed builds counts as empty",
       RuntimeCapabilities{.UnreviewedDesktopBuilds = true}, nullptr},
      {"skills alone is not empty", RuntimeCapabilities{.Skills = true},
       "malformed runtime capability envelope: schema_version missing on a non-empty envelope"},
      {"an empty list set is still empty", RuntimeCapabilities{.BlockedTools = Strings{}}, nullptr},
      {"version 2", with([](auto& c) { c.SchemaVersion = 2; }),
       "runtime capability schema version 2 is unsupported; update kestrova-cli"},
      {"empty preset", with([](auto& c) { c.Preset = ""; }),
       "runtime capability preset \"\" is unsupported"},
      {"filesystem", with([](auto& c) { c.Filesystem = "rw"; }),
       "runtime filesystem mode \"rw\" is unsupported"},
      {"shell case", with([](auto& c) { c.Shell = "Native"; }),
       "runtime shell mode \"Native\" is unsupported"},
      {"network", with([](auto& c) { c.Network = " native"; }),
       "runtime network mode \" native\" is unsupported"},
      {"browser kestrova", with([](auto& c) { c.Browser = "kestrova"; }),
       "runtime browser mode \"kestrova\" is unsupported"},
      {"environment", with([](auto& c) { c.Environment = ""; }),
       "runtime environment mode \"\" is unsupported"},
      {"preset checked before modes", with([](auto& c) {
         // Two wrong words at once: only the preset may be named in the message.
         c.Preset = "x";
         c.Shell = "y";
       }),
       "runtime capability preset \"x\" is unsupported"},
      {"custom accepted", Custom(), nullptr},
  };
  for (const Case& c : cases) {
    auto got = Normalize(c.in);
    if (!c.want) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      // Accepted inputs without a version are the empty ones and must come back as
      // ClientDefault(), so the unreviewed-builds flag of the first case is gone from the result.
      // All others must come back unchanged.
      bool empty_in = c.in.SchemaVersion == 0;
      EXPECT_EQ(*got, empty_in ? ClientDefault() : c.in) << c.name;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
}

TEST(ValidateTest, PerClientTable) {
  // For rules beyond preset fidelity, which "custom" passes.
  auto custom = [](auto edit) {
    RuntimeCapabilities c = Custom();
    edit(c);
    return c;
  };
  // For the fidelity check: any edit to a compared field must be refused, while added instructions
  // are not compared and pass.
  auto locked = [](auto edit) {
    RuntimeCapabilities c = LockedDown();
    edit(c);
    return c;
  };
  struct Case {
    const char* client;
    RuntimeCapabilities caps;
    const char* want;  // nullptr: valid
  } cases[] = {
      {"claude", locked([](auto& c) { c.AdditionalInstructions = "x"; }), nullptr},
      {"claude", locked([](auto& c) { c.Skills = true; }),
       "locked_down preset fields must match the canonical preset; use custom for overrides"},
      {"codex", locked([](auto& c) { c.BlockedTools = Strings{"Hooks"}; }),
       "locked_down preset fields must match the canonical preset; use custom for overrides"},
      {"kilo",
       [] {
         auto c = GuardedDevelopment();
         c.Environment = kInherit;
         return c;
       }(),
       "guarded_development preset fields must match the canonical preset; use custom for "
       "overrides"},
      {"claude",
       [] {
         auto c = ClientDefault();
         // A command rule that Claude would otherwise support is still refused, because a named
         // preset fixes its lists as empty.
         c.AllowedCommands = Strings{"ls"};
         return c;
       }(),
       "client_default preset fields must match the canonical preset; use custom for overrides"},
      {"codex", custom([](auto& c) { c.AllowedCommands = Strings{"git status"}; }),
       "native command rules are currently supported only for Claude"},
      {"other", custom([](auto& c) { c.BlockedCommands = Strings{"rm"}; }),
       "native command rules are currently supported only for Claude"},
      {"claude", custom([](auto& c) {
         // "Read" is a known Claude tool and "Shell" is Codex's word, so the message must name the
         // second entry.
         c.BlockedTools = Strings{"Read", "Shell"};
       }),
       "unsupported Claude tool rule \"Shell\""},
      {"claude", custom([](auto& c) {
         c.AllowedTools = Strings{"Grep", "Read"};
         c.BlockedTools = Strings{"Read"};
       }),
       "Claude tool \"Read\" cannot be both allowed and blocked"},
      {"claude", custom([](auto& c) {
         // Native shell and read-write files satisfy the later shell rules, which leaves the
         // command overlap as the only fault.
         c.Shell = kNative;
         c.Filesystem = kReadWrite;
         c.AllowedCommands = Strings{"ls"};
         c.BlockedCommands = Strings{"ls"};
       }),
       "Claude command \"ls\" cannot be both allowed and blocked"},
      {"claude", custom([](auto& c) { c.Browser = kNative; }),
       "Claude native browser access requires native network access"},
      {"claude", custom([](auto& c) {
         // The network stays "kestrova"; the allowed WebFetch alone backs the native browser.
         c.Browser = kNative;
         c.AllowedTools = Strings{"WebFetch"};
       }),
       nullptr},
      {"claude", custom([](auto& c) {
         // The overlap is found before the browser rule is reached, so the message is about
         // WebFetch and not about network access.
         c.Browser = kNative;
         c.AllowedTools = Strings{"WebFetch"};
         c.BlockedTools = Strings{"WebSearch", "WebFetch"};
       }),
       "Claude tool \"WebFetch\" cannot be both allowed and blocked"},
      {"claude", custom([](auto& c) {
         // Allowing "Bash" counts as a native shell even though the shell mode is still
         // "kestrova". The next case differs only in the filesystem mode and passes.
         c.Filesystem = kReadOnly;
         c.AllowedTools = Strings{"Bash"};
       }),
       "native shell access requires read-write filesystem access"},
      {"claude", custom([](auto& c) {
         c.Filesystem = kReadWrite;
         c.AllowedTools = Strings{"Bash"};
       }),
       nullptr},
      {"claude", custom([](auto& c) {
         // A rule that only blocks commands still needs a reachable Bash.
         c.Shell = kNative;
         c.Filesystem = kReadWrite;
         c.BlockedCommands = Strings{"rm"};
         c.BlockedTools = Strings{"Bash"};
       }),
       "command rules require the Claude Bash tool to be available"},
      {"claude", custom([](auto& c) { c.AllowedCommands = Strings{"git status"}; }),
       "command rules require the Claude Bash tool to be available"},
      {"claude", custom([](auto& c) {
         // With Bash reachable and files writable, the command rule refused in the case before is
         // accepted.
         c.Shell = kNative;
         c.Filesystem = kReadWrite;
         c.AllowedCommands = Strings{"git status"};
       }),
       nullptr},
      {"codex", custom([](auto& c) { c.AllowedTools = Strings{"Bash"}; }),
       "unsupported Codex native feature rule \"Bash\""},
      {"codex", custom([](auto& c) {
         c.AllowedTools = Strings{"Hooks"};
         c.BlockedTools = Strings{"Hooks"};
       }),
       "Codex native feature \"Hooks\" cannot be both allowed and blocked"},
      {"codex", custom([](auto& c) { c.Browser = kNative; }),
       "Codex native browser access requires native network access"},
      {"codex", custom([](auto& c) {
         // The allowed WebSearch stands in for native network access. The next case allows
         // "Browser" without it and is refused.
         c.Browser = kNative;
         c.AllowedTools = Strings{"WebSearch"};
       }),
       nullptr},
      {"codex", custom([](auto& c) { c.AllowedTools = Strings{"Browser"}; }),
       "Codex native browser access requires native network access"},
      {"codex", custom([](auto& c) { c.AllowedTools = Strings{"Shell"}; }),
       "native shell access requires read-write filesystem access"},
      {"codex", custom([](auto& c) {
         // The filesystem is still disabled, but with "Shell" blocked no native shell remains to
         // ask for more.
         c.Shell = kNative;
         c.BlockedTools = Strings{"Shell"};
       }),
       nullptr},
      {"kilo", custom([](auto& c) {
         // Both rules fold to "edit" and so conflict, while the message quotes the blocked rule in
         // its original case.
         c.AllowedTools = Strings{" Write ", "read"};
         c.BlockedTools = Strings{"PATCH"};
       }),
       "Kilo tool \"PATCH\" cannot be both allowed and blocked"},
      {"kilo", custom([](auto& c) { c.AllowedTools = Strings{"browser"}; }),
       "unsupported Kilo tool rule \"browser\""},
      {"kilo", custom([](auto& c) { c.BlockedTools = Strings{"nope"}; }),
       "unsupported Kilo tool rule \"nope\""},
      {"kilo", custom([](auto& c) {
         c.AllowedTools = Strings{"Subagents", "todowrite"};
         c.BlockedTools = Strings{"bash"};
       }),
       nullptr},
      // An unknown client names no tools, but the shared rules hold.
      {"other", custom([](auto& c) { c.AllowedTools = Strings{"anything"}; }), nullptr},
      {"other", custom([](auto& c) { c.Shell = kNative; }),
       "native shell access requires read-write filesystem access"},
      {"claude", ClientDefault(), nullptr},
      {"codex", GuardedDevelopment(), nullptr},
  };
  for (const Case& c : cases) {
    auto got = ValidateForClient(c.client, c.caps);
    // The cases have no names; the client and the full envelope identify one when it fails.
    std::string label = std::string(c.client) + " " + ToJSON(c.caps);
    if (!c.want) {
      EXPECT_TRUE(got.has_value()) << label << ": " << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got.has_value()) << label;
    EXPECT_EQ(got.error().Message(), c.want) << label;
  }
}

TEST(PredicateTest, PresetsAndRules) {
  EXPECT_FALSE(NativeClientToolsEnabled(LockedDown()));
  EXPECT_TRUE(NativeClientToolsEnabled(GuardedDevelopment()));
  RuntimeCapabilities c = Custom();
  c.BlockedTools = Strings{"Read"};
  c.BlockedCommands = Strings{"rm"};
  // Blocking tools and commands grants nothing, so the locked-down modes still leave no native
  // tool. One allowed command is enough to change that.
  EXPECT_FALSE(NativeClientToolsEnabled(c));
  c.AllowedCommands = Strings{"ls"};
  EXPECT_TRUE(NativeClientToolsEnabled(c));

  EXPECT_TRUE(IsClientDefault(ClientDefault()));
  c = ClientDefault();
  c.AdditionalInstructions = "x";
  c.UnreviewedDesktopBuilds = true;
  c.WithoutKestrovaMCP = true;
  // None of these four edits is compared, an empty list counting as no list, so the envelope is
  // still the default. Changing the preset name alone ends that.
  c.AllowedTools = Strings{};
  EXPECT_TRUE(IsClientDefault(c));
  c.Preset = kCustom;
  EXPECT_FALSE(IsClientDefault(c));

  // Reading files, skills and subagents are not native execution.
  EXPECT_FALSE(NativeExecutionEnabled(GuardedDevelopment()));
  c = Custom();
  c.AllowedTools = Strings{"ComputerUse"};
  EXPECT_TRUE(NativeExecutionEnabled(c));
  c.BlockedTools = Strings{"ComputerUse"};  // blocked tools play no part
  EXPECT_TRUE(NativeExecutionEnabled(c));

  // One row for each mix of mode, allowed and blocked tools; the three flags are the answers of
  // ClaudeShellReachable, AnyNativeShell and CodexNativeShellAllowed, in that order. The rows with
  // "Bash" against "Shell" are where the three disagree, so they show that the predicates can't be
  // exchanged for one another.
  struct Shell {
    const char* shell;
    Strings allowed, blocked;
    bool claude, any, codex;
  } shells[] = {
      {kNative, {}, {}, true, true, true},
      {kNative, {}, {"Bash"}, false, false, false},
      {kKestrova, {"Shell"}, {}, false, true, true},
      {kKestrova, {"Bash"}, {"Shell"}, true, false, false},
      {kNative, {"Shell"}, {"Bash"}, false, false, true},
      {kDisabled, {}, {}, false, false, false},
  };
  for (const Shell& s : shells) {
    RuntimeCapabilities r = Custom();
    r.Shell = s.shell;
    // Assigning an empty vector sets the list, so rows without entries run on set but empty lists
    // rather than unset ones.
    r.AllowedTools = s.allowed;
    r.BlockedTools = s.blocked;
    EXPECT_EQ(ClaudeShellReachable(r), s.claude) << ToJSON(r);
    EXPECT_EQ(AnyNativeShell(r), s.any) << ToJSON(r);
    EXPECT_EQ(CodexNativeShellAllowed(r), s.codex) << ToJSON(r);
  }
}

// Covers trimming, letter case and aliases, and names that must give nothing: a tool Kilo lacks
// and one with a blank inside, since only the ends are trimmed.
TEST(KiloToolForRuleTest, AliasesAndRefusals) {
  struct Case {
    const char* rule;
    std::optional<std::string> want;
  } cases[] = {{" Apply_Patch\t", "edit"},   {"SHELL", "bash"},          {"subagent", "task"},
               {"CodeSearch", "codesearch"}, {"list", "list"},           {"", std::nullopt},
               {"browser", std::nullopt},    {"web fetch", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(KiloToolForRule(c.rule), c.want) << c.rule;
}

}  // namespace
}  // namespace kestrova::runtimecaps
