/*
 * Pins down which arguments are refused, which are stripped and how the refusals are worded, by
 * comparing whole messages and whole argument lists. kOwned drives both the refusal test for
 * ordinary runs and the removal test for SDK runs, which holds the two paths to the same set of
 * options. kOwnedFlags tells the removal test whether a following word belongs to the option. The
 * last test covers --worktree, whose fate depends on the granted filesystem access.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/clauderun/clauderun.h"
#include "lib/testing/status_matchers.h"

namespace kestrova::clauderun {
namespace {

using Args = std::vector<std::string>;

// An option added here is tested for refusal and for removal at once. One that takes no value must
// also go into kOwnedFlags, or the removal test will expect the word after it to vanish.
const Args kOwned = {"--allow-dangerously-skip-permissions",
                     "--allowed-tools",
                     "--allowedTools",
                     "--advisor",
                     "--agent",
                     "--agents",
                     "--append-system-prompt",
                     "--bare",
                     "--chrome",
                     "--dangerously-skip-permissions",
                     "--disallowed-tools",
                     "--disallowedTools",
                     "--fallback-model",
                     "--mcp-config",
                     "--model",
                     "--ide",
                     "--permission-mode",
                     "--plugin-dir",
                     "--plugin-url",
                     "--remote-control",
                     "--safe-mode",
                     "--setting-sources",
                     "--settings",
                     "--strict-mcp-config",
                     "--system-prompt",
                     "--system-prompt-file",
                     "--tools",
                     "--bg",
                     "--background",
                     "--exec",
                     "--file",
                     "--cloud",
                     "--teleport",
                     "--channels"};

// The owned options that take no value.
const Args kOwnedFlags = {"--allow-dangerously-skip-permissions",
                          "--dangerously-skip-permissions",
                          "--strict-mcp-config",
                          "--bare",
                          "--chrome",
                          "--ide",
                          "--safe-mode",
                          "--remote-control",
                          "--bg",
                          "--background",
                          "--cloud"};

// An empty string stands for acceptance, so one EXPECT_EQ checks both the verdict and the exact
// wording.
std::string Refusal(const Args& args) {
  auto st = ValidateClaudeArgs(args);
  return st ? "" : st.error().Message();
}

TEST(ValidateClaudeArgsTest, EveryOwnedOptionInBothSpellings) {
  for (const std::string& opt : kOwned) {
    const std::string want = opt + " is controlled by kestrova run and cannot be overridden";
    EXPECT_EQ(Refusal({opt, "v"}), want);
    EXPECT_EQ(Refusal({opt + "=v"}), want);
    // A "--" does not end the check: an owned option behind it is refused with the same message.
    EXPECT_EQ(Refusal({"-p", "hello", "--", opt}), want) << "after the separator";
  }
  // These two get a different message from the options in kOwned. The quoted name leaves out "=v"
  // even when the value is attached.
  for (const std::string opt : {"--add-dir", "--permission-prompt-tool"}) {
    EXPECT_EQ(Refusal({opt, "v"}), "claude option \"" + opt + "\" is unavailable in governed mode");
    EXPECT_EQ(Refusal({opt + "=v"}),
              "claude option \"" + opt + "\" is unavailable in governed mode");
  }
}

// A case with an empty want must be accepted. The --max-turns rows fix what counts as a value: a
// following option such as -p does not, an empty string does. A subcommand name is refused as the
// first word but passes later, so {"hello", "mcp"} is accepted while {"mcp"} is not. --worktree
// passes because ValidateClaudeArgsForCapabilities judges it separately.
TEST(ValidateClaudeArgsTest, Table) {
  struct Case {
    Args args;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"-p", "fix it"}, ""},
      {{"--print=x"}, "claude option \"--print\" is unavailable in governed mode"},
      {{"--max-turns"}, "--max-turns requires a value"},
      {{"--max-turns", "-p"}, "--max-turns requires a value"},
      {{"--max-turns=3", "-p", "x"}, ""},
      {{"--max-turns", ""}, ""},
      {{"--output-format", "stream-json", "--verbose", "--include-partial-messages"}, ""},
      {{"hello", "mcp"}, ""},
      {{"mcp"}, "claude subcommand \"mcp\" is unavailable in governed mode"},
      {{"setup-token"}, "claude subcommand \"setup-token\" is unavailable in governed mode"},
      {{"-c"}, "claude option \"-c\" is unavailable in governed mode"},
      {{"--resume", "abc"}, "claude option \"--resume\" is unavailable in governed mode"},
      {{"--worktree=feature"}, ""},
      {{""}, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Refusal(c.args), c.want) << ::testing::PrintToString(c.args);
}

TEST(SDKInvocationTest, Detection) {
  // The separate and the "=" spelling may be mixed in one command line.
  EXPECT_TRUE(IsSDKInvocation(
      {"/x/claude", "--input-format", "stream-json", "--output-format=stream-json"}));
  // Both formats match, but the first argument is an option, so this does not count as an SDK
  // start.
  EXPECT_FALSE(
      IsSDKInvocation({"--input-format", "stream-json", "--output-format", "stream-json"}));
  EXPECT_FALSE(IsSDKInvocation({"/x/claude", "--input-format", "stream-json"}));
  // The format value is compared with regard to case.
  EXPECT_FALSE(IsSDKInvocation(
      {"/x/claude", "--input-format", "Stream-JSON", "--output-format", "stream-json"}));
  EXPECT_FALSE(IsSDKInvocation({}));
}

TEST(SDKInvocationTest, EveryOwnedOptionIsRemovedWithItsValue) {
  for (std::string opt : kOwned) {
    for (bool attached : {false, true}) {
      // The owned option is placed between options that are kept, so the test also notices a
      // neighbour swallowed along with it.
      Args in = {"/sdk/claude", "--input-format", "stream-json"};
      if (attached) {
        in.push_back(opt + "=v");
      } else {
        in.push_back(opt);
        in.push_back("v");
      }
      in.insert(in.end(), {"--output-format", "stream-json", "--verbose"});
      SDKArgs out = TransformSDKClaudeArgs(in);
      EXPECT_EQ(out.ClaudePath, "/sdk/claude");
      // A flag leaves a following word alone; everything else takes it.
      const bool flag = std::count(kOwnedFlags.begin(), kOwnedFlags.end(), opt) > 0;
      Args want = {"--input-format", "stream-json", "--output-format", "stream-json", "--verbose"};
      // For a flag followed by a separate "v", the word survives at index 2, right after the first
      // stream-json. With "=v" attached the value goes together with the flag, so nothing is
      // inserted.
      if (flag && !attached) want.insert(want.begin() + 2, "v");
      EXPECT_EQ(out.Args, want) << opt << (attached ? "=v" : " v");
    }
  }
  // These are absent from kOwned, yet an SDK invocation loses them as well.
  for (std::string opt : {"--add-dir", "--permission-prompt-tool", "--no-chrome"}) {
    SDKArgs out = TransformSDKClaudeArgs({"/c", opt + "=/etc", "--verbose"});
    EXPECT_EQ(out.Args, Args{"--verbose"}) << opt;
  }
  // A list option takes every value up to the next option.
  SDKArgs list = TransformSDKClaudeArgs(
      {"/c", "--add-dir", "/a", "/b", "--verbose", "--mcp-config", "x.json", "y.json"});
  EXPECT_EQ(list.Args, Args{"--verbose"});
  // An option is not consumed as the value of the one before it: --model goes and --verbose stays.
  // With an option in first place there is no path to split off.
  SDKArgs no_path = TransformSDKClaudeArgs({"--model", "--verbose"});
  EXPECT_EQ(no_path.ClaudePath, "");
  EXPECT_EQ(no_path.Args, Args{"--verbose"});
}

TEST(CapabilitiesTest, Worktree) {
  runtimecaps::RuntimeCapabilities rw{.Filesystem = runtimecaps::kReadWrite};
  runtimecaps::RuntimeCapabilities ro{.Filesystem = runtimecaps::kReadOnly};
  Args args = {"--worktree=feat", "-p", "x"};
  EXPECT_OK(ValidateClaudeArgsForCapabilities(args, rw));
  auto st = ValidateClaudeArgsForCapabilities(args, ro);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "--worktree requires read-write filesystem access, but your organization's client "
            "settings grant \"read_only\"; ask your Kestrova admin to allow read-write filesystem "
            "access in the Claude Code / Codex client settings");
  // Just the option itself goes and the separate word "name" stays, unlike the value-taking
  // options that TransformSDKClaudeArgs removes.
  EXPECT_EQ(FilterClaudeSDKArgsForCapabilities({"--worktree", "name", "--verbose"}, ro),
            (Args{"name", "--verbose"}));
  // With read-write access the list comes back unchanged, --worktree=feat included.
  EXPECT_EQ(FilterClaudeSDKArgsForCapabilities(args, rw), args);
}

}  // namespace
}  // namespace kestrova::clauderun
