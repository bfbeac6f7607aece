/*
 * Tests the preflight at three levels: decoding a single answer line, comparing two decoded
 * answers with the policy, and the whole exchange with a scripted app-server run as a child
 * process. The comparison tests start from answers that pass, change one thing and expect the
 * exact error text, so a reworded message or a changed order of checks shows up here. The process
 * tests first write the lines the child is to print, then start the preflight, then read the
 * record the child left of its arguments, environment and input. Those files and the environment
 * variables that point to them belong to the fixture, and a test adds further variables for as
 * long as it needs them.
 */
#include "cli/codexdesktop/preflight.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/base/context.h"
#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::cli::codexdesktop {
namespace {

namespace fs = std::filesystem;
using lib::base::Status;
using lib::json::Value;
using lib::testing::ReadFile;
using lib::testing::TempDir;
using lib::testing::WriteFile;

// The requirements answer of a CLI that enforces the expected policy.
Value goodRequirements() {
  Value features = Value::object();
  // Built from the same list that the validator exposes, so this baseline follows a change to the
  // list.
  for (const std::string& f : CodexDesktopPreflightFeatures()) features[f] = false;
  // nlohmann reads a braced list as an object only if each element is itself a pair that begins
  // with a string. So {{"kestrova-active", true}} becomes an object, while {"never", "on-request"}
  // stays an array of two texts.
  return {{"allowAppshots", false},
          {"allowBrowserAndComputerUse", false},
          {"allowManagedHooksOnly", true},
          {"allowRemoteControl", false},
          {"modelProvider", "kestrova_codex"},
          {"allowedApprovalPolicies", {"never", "on-request"}},
          {"defaultPermissions", "kestrova-active"},
          {"allowedPermissionProfiles", {{"kestrova-active", true}}},
          {"allowedWebSearchModes", {"disabled", "cached", "indexed", "live"}},
          {"featureRequirements", features}};
}

// The second profile is listed but not allowed: other profiles may appear in the answer as long as
// they are switched off.
Value goodProfiles() {
  return Value::array({Value{{"id", "kestrova-active"}, {"allowed", true}},
                       Value{{"id", "workspace-write"}, {"allowed", false}}});
}

// Goes through JSON text, so the comparison tests also run the real decoder. If decoding fails,
// the test is marked failed and carries on with an empty response, so there is no access to an
// unset optional.
CodexDesktopRequirementsResponse decode(const Value& v) {
  auto r = DecodeCodexDesktopRequirementsResponse(v.dump());
  EXPECT_TRUE(r.has_value()) << v.dump();
  return r.value_or(CodexDesktopRequirementsResponse{});
}

// Returns the error text, or an empty string for a pass, so one string comparison covers both
// outcomes.
std::string check(const Value& requirements, const Value& profiles, bool pins = true) {
  Status st = ValidateCodexDesktopPolicyResponses(
      decode({{"id", 2}, {"result", {{"requirements", requirements}}}}),
      decode({{"id", 3}, {"result", {{"data", profiles}}}}), "rules-1", pins);
  return st ? "" : st.error().Message();
}

TEST(CodexDesktopPreflightFeatures, AreTheEighteenAlwaysPinnedOff) {
  // goodRequirements follows the list whatever its length, so the other tests would not notice a
  // feature added or dropped; this count does.
  EXPECT_EQ(CodexDesktopPreflightFeatures().size(), 18u);
}

TEST(ValidateCodexDesktopPolicyResponses, ChecksEachRequirement) {
  // The unchanged answers must pass first. Otherwise an error in the cases below could come from
  // the baseline and not from the change.
  EXPECT_EQ(check(goodRequirements(), goodProfiles()), "");

  constexpr char kCore[] =
      "effective Codex requirements do not disable appshots, remote control, and unmanaged hooks";
  constexpr char kApproval[] =
      "effective Codex requirements do not allow exactly the never and on-request approval "
      "policies (a stale device policy allows only never; reinstall it with `kestrova "
      "codex-desktop-policy install --force`)";
  constexpr char kProfile[] =
      "effective Codex requirements do not exclusively allow the Kestrova permission profile";
  constexpr char kSearch[] =
      "effective Codex requirements do not expose the expected web-search modes";
  const std::string first_feature = CodexDesktopPreflightFeatures().front();
  struct Case {
    const char* name;
    std::function<void(Value&)> change;
    std::string want;
  };
  // Each case makes one change to a fresh good answer. Absent, null and wrong values share a
  // message, because the decoder leaves the member unset for the first two and an unset member
  // does not count as the wanted value.
  const Case cases[] = {
      {"appshots absent", [](Value& r) { r.erase("allowAppshots"); }, kCore},
      {"appshots null", [](Value& r) { r["allowAppshots"] = nullptr; }, kCore},
      {"appshots on", [](Value& r) { r["allowAppshots"] = true; }, kCore},
      {"unmanaged hooks", [](Value& r) { r["allowManagedHooksOnly"] = false; }, kCore},
      {"remote control", [](Value& r) { r.erase("allowRemoteControl"); }, kCore},
      {"browser", [](Value& r) { r.erase("allowBrowserAndComputerUse"); },
       "effective Codex requirements do not disable browser and computer use"},
      {"provider", [](Value& r) { r["modelProvider"] = "openai"; },
       "effective Codex requirements do not pin the model provider to the Kestrova gateway"},
      {"no provider", [](Value& r) { r.erase("modelProvider"); },
       "effective Codex requirements do not pin the model provider to the Kestrova gateway"},
      {"only never", [](Value& r) { r["allowedApprovalPolicies"] = {"never"}; }, kApproval},
      {"duplicate",
       [](Value& r) {
         // Still two entries, both of them permitted names, so neither the length nor membership
         // alone would catch that on-request is missing.
         r["allowedApprovalPolicies"] = {"never", "never"};
       },
       kApproval},
      {"not a text",
       [](Value& r) {
         // The number does not make the decoder refuse the line: the element becomes nullopt, and
         // it is the comparison that rejects it.
         r["allowedApprovalPolicies"] = {"never", 1};
       },
       kApproval},
      {"three",
       [](Value& r) {
         // Both wanted policies are present, but the set must match exactly, so a third one fails.
         r["allowedApprovalPolicies"] = {"never", "on-request", "untrusted"};
       },
       kApproval},
      {"default permissions", [](Value& r) { r.erase("defaultPermissions"); }, kProfile},
      {"other profile", [](Value& r) { r["allowedPermissionProfiles"]["x"] = false; }, kProfile},
      {"ours off", [](Value& r) { r["allowedPermissionProfiles"]["kestrova-active"] = false; },
       kProfile},
      {"search order",
       [](Value& r) {
         // The same four modes with the first two exchanged. Their order counts, unlike that of
         // the approval policies, which may come either way round.
         r["allowedWebSearchModes"] = {"cached", "disabled", "indexed", "live"};
       },
       kSearch},
      {"search missing", [](Value& r) { r.erase("allowedWebSearchModes"); }, kSearch},
      {"extra feature", [](Value& r) { r["featureRequirements"]["extra"] = false; },
       "effective Codex requirements contain an unexpected feature constraint"},
      {"feature on", [&](Value& r) { r["featureRequirements"][first_feature] = true; },
       "effective Codex requirements do not disable feature \"" + first_feature + "\""},
      {"feature swapped",
       [&](Value& r) {
         // One name goes and another comes, so the number of features stays the same. The missing
         // feature is then reported, whereas "extra feature" above, with one too many, gets the
         // message about an unexpected constraint.
         r["featureRequirements"].erase(first_feature);
         r["featureRequirements"]["extra"] = false;
       },
       "effective Codex requirements do not disable feature \"" + first_feature + "\""},
  };
  for (const Case& c : cases) {
    Value r = goodRequirements();
    c.change(r);
    EXPECT_EQ(check(r, goodProfiles()), c.want) << c.name;
  }

  // Passing variants: the other order of approval policies, and a build
  // that pins no provider, whatever the answer holds.
  Value swapped = goodRequirements();
  swapped["allowedApprovalPolicies"] = {"on-request", "never"};
  EXPECT_EQ(check(swapped, goodProfiles()), "");
  Value no_provider = goodRequirements();
  no_provider.erase("modelProvider");
  EXPECT_EQ(check(no_provider, goodProfiles(), /*pins=*/false), "");

  // No requirements at all.
  Status none = ValidateCodexDesktopPolicyResponses(
      decode({{"id", 2}, {"result", Value::object()}}), decode({{"id", 3}}), "", false);
  // A result without the requirements member leaves the optional unset. That must end in the first
  // check's message and not in a read of the empty optional; the profile answer, which has no data
  // either, is not what gets reported.
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), kCore);
}

TEST(ValidateCodexDesktopPolicyResponses, ChecksThePermissionProfiles) {
  // Any allowed profile other than ours fails by name, even when ours is in order. One that is not
  // allowed is passed over, so the read-only list fails only because ours is missing. When an id
  // appears twice the last entry counts: true then false fails, false then true passes.
  const std::pair<Value, std::string> cases[] = {
      {Value::array({Value{{"id", "kestrova-active"}, {"allowed", true}},
                     Value{{"id", "full-access"}, {"allowed", true}}}),
       "effective Codex requirements allow unexpected permission profile \"full-access\""},
      {Value::array({Value{{"id", "read-only"}, {"allowed", false}}}),
       "effective Codex requirements do not expose the Kestrova permission profile"},
      {Value::array({Value{{"id", "kestrova-active"}, {"allowed", true}},
                     Value{{"id", "kestrova-active"}, {"allowed", false}}}),
       "effective Codex requirements do not expose the Kestrova permission profile"},
      {Value::array({Value{{"id", "kestrova-active"}, {"allowed", false}},
                     Value{{"id", "kestrova-active"}, {"allowed", true}}}),
       ""},
  };
  for (const auto& [profiles, want] : cases) {
    EXPECT_EQ(check(goodRequirements(), profiles), want) << profiles.dump();
  }
}

TEST(DecodeCodexDesktopRequirementsResponse, TypesMustMatch) {
  // One member of the wrong type, however deep, makes the whole line no answer; it is not dropped
  // on its own. The web-search list with a number in it fails here, although the approval list
  // lets such an element through as nullopt.
  for (const char* bad : {"not json", "[]", R"({"id":"2"})", R"({"id":1.5})", R"({"result":[]})",
                          R"({"result":{"requirements":{"allowAppshots":"no"}}})",
                          R"({"result":{"requirements":{"allowedWebSearchModes":[1]}}})",
                          R"({"result":{"requirements":{"featureRequirements":{"a":0}}}})",
                          R"({"result":{"data":[{"id":1}]}})"}) {
    EXPECT_FALSE(DecodeCodexDesktopRequirementsResponse(bad).has_value()) << bad;
  }
  // For `error`, null counts as present and is kept as the text "null". In the requirements, by
  // contrast, null means the same as absent.
  auto err = DecodeCodexDesktopRequirementsResponse(R"({"id":1,"error":null})");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->error, "null");
  // A notification has no id and still decodes, with id 0. The preflight's own requests use ids 1
  // to 3, so such a line cannot be taken for one of their answers.
  auto none = DecodeCodexDesktopRequirementsResponse(R"({"method":"x","params":{}})");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->id, 0);
}

// The preflight against the stand-in app-server in testdata.
class PreflightTest : public ::testing::Test {
 protected:
  // Call this before run(): the child takes its output from this file.
  void answer(const std::string& lines) { WriteFile(answers_, lines); }
  // The workspace path holds quotes and a backslash, so the recorded request shows whether it was
  // escaped as JSON.
  Status run(const lib::base::Context& ctx = lib::base::Context::Background()) {
    return ValidateEffectiveCodexDesktopPolicy(ctx, fake_, "rules-1", true, home_.string(),
                                               "/work/a \"b\"\\c");
  }
  // The ids are those of the two read requests, and each answer ends in a newline because the
  // preflight reads line by line.
  std::string goodAnswers() {
    return Value{{"id", 2}, {"result", {{"requirements", goodRequirements()}}}}.dump() + "\n" +
           Value{{"id", 3}, {"result", {{"data", goodProfiles()}}}}.dump() + "\n";
  }
  // Members are initialised in the order declared, so tmp_ has to stay ahead of the paths built
  // from it, and env_ behind answers_ and record_, whose values it takes.
  TempDir tmp_;
  const fs::path answers_ = tmp_.Path() / "answers";
  const fs::path record_ = tmp_.Path() / "record.json";
  const fs::path home_ = tmp_.Path() / "codex-home";
  const std::string fake_ =
      (lib::testing::SourceDir() / "cli/codexdesktop/testdata/preflight_app_server.py").string();
  // CODEX_HOME starts with a wrong value, so that a run which merely inherited the variable would
  // be noticed.
  lib::testing::ScopedEnv env_{{{"FAKE_ANSWERS", answers_.string()},
                                {"FAKE_RECORD", record_.string()},
                                {"CODEX_HOME", "/elsewhere"},
                                {"FAKE_STDERR", std::nullopt},
                                {"FAKE_HANG", std::nullopt}}};
};

TEST_F(PreflightTest, PassesOnTheExpectedAnswersAmidOtherLines) {
  // Ahead of the good answers come plain text, a notification, an id of 0, the reply to the
  // initialize request and an id that was not asked for. None of them may end the exchange or
  // stand in for an answer.
  answer(
      "starting up\n{\"method\":\"notify\",\"params\":{}}\n{\"id\":0,\"result\":{}}\n"
      "{\"id\":1,\"result\":{\"userAgent\":\"x\"}}\n{\"id\":9,\"result\":{}}\n" +
      goodAnswers());
  ASSERT_OK(run());
  ASSERT_OK_AND_ASSIGN(Value rec, lib::json::Parse(ReadFile(record_)));
  EXPECT_EQ(rec["argv"], Value::array({"--strict-config", "app-server"}));
  // A list with exactly one element: the value from env_ must be replaced, not left in the child's
  // environment beside the new one.
  EXPECT_EQ(rec["codex_home"], Value::array({"CODEX_HOME=" + home_.string()}));
  // The exact bytes in the order sent: the handshake is finished before the two reads. The
  // workspace /work/a "b"\c arrives with both quotes and the backslash escaped.
  EXPECT_EQ(
      rec["requests"],
      Value::array({"{\"id\":1,\"method\":\"initialize\",\"params\":{\"clientInfo\":{\"name\":"
                    "\"kestrova-policy-preflight\",\"version\":\"1\"}}}\n",
                    "{\"method\":\"initialized\"}\n",
                    "{\"id\":2,\"method\":\"configRequirements/read\",\"params\":null}\n",
                    "{\"id\":3,\"method\":\"permissionProfile/list\",\"params\":{\"cwd\":"
                    "\"/work/a \\\"b\\\"\\\\c\"}}\n"}));
}

TEST_F(PreflightTest, FailsOnWhatTheAppServerSaysOrDoesNotSay) {
  struct Case {
    const char* name;
    std::string answers;
    std::optional<std::string> stderr_text;
    std::string want;
  };
  // An error member fails the run even though good answers follow it. In "early exit" answer 3
  // never comes, and the error carries the child's stderr with the surrounding blanks trimmed.
  // 2000 bytes of stderr are cut to 512. The padded line holds 70 << 10 = 71680 x's, more than the
  // 65536 bytes of the limit. The replaced text is 12 characters long, the ten of on-request and
  // its two quotes; goodAnswers() gives the same text each time, so an offset found in one copy
  // fits the other.
  const Case cases[] = {
      {"error answer", "{\"id\":1,\"error\":{\"code\":-1}}\n" + goodAnswers(), std::nullopt,
       "Codex policy preflight RPC 1 failed"},
      {"early exit", "{\"id\":2,\"result\":{}}\n", "  config.toml: bad key\n\n",
       "Codex policy preflight did not complete: config.toml: bad key"},
      {"long stderr", "", std::string(2000, 'e'),
       "Codex policy preflight did not complete: " + std::string(512, 'e')},
      {"long line", "{\"pad\":\"" + std::string(70 << 10, 'x') + "\"}\n" + goodAnswers(), "oops",
       "read Codex policy preflight: answer line longer than 64 KiB: oops"},
      {"weak policy", goodAnswers().replace(goodAnswers().find("\"on-request\""), 12, "\"x\""),
       std::nullopt,
       "effective Codex requirements do not allow exactly the never and on-request approval "
       "policies (a stale device policy allows only never; reinstall it with `kestrova "
       "codex-desktop-policy install --force`)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.answers);
    // Has to be alive while run() starts the child, and ends with the iteration, so one case's
    // stderr does not reach the next.
    lib::testing::ScopedEnv err({{"FAKE_STDERR", c.stderr_text}});
    Status st = run();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

TEST_F(PreflightTest, AHangingAppServerIsKilledAtTheLimit) {
  // Answer 3 is withheld, so the preflight still has something to wait for when the child hangs.
  answer("{\"id\":2,\"result\":{}}\n");
  const fs::path hanging = tmp_.Path() / "hanging";
  lib::testing::ScopedEnv hang({{"FAKE_HANG", hanging.string()}, {"FAKE_STDERR", "waiting"}});
  // The limit falls once the app-server has said all it will and hangs,
  // however long it took to get there.
  auto [ctx, cancel] = lib::base::WithCancel(lib::base::Context::Background());
  // Polls for the marker for up to 6000 × 10 ms = 60 s and then cancels in any case, so the thread
  // ends even if the marker never appears. `cancel` is a structured binding, hence the capture by
  // name with its own initialiser.
  std::thread limit([&, cancel = cancel] {
    for (int i = 0; i < 6000 && !fs::exists(hanging); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel();
  });
  Status st = run(ctx);
  // Joined before the first ASSERT: one that fails returns from the test, and destroying a thread
  // that is still joinable would terminate the program.
  limit.join();
  // Without the marker the cancel came from the loop running out, and the result would say nothing
  // about a hanging app-server.
  ASSERT_TRUE(fs::exists(hanging));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "Codex policy preflight did not complete: waiting");
  ASSERT_OK_AND_ASSIGN(Value rec, lib::json::Parse(ReadFile(record_)));
  // Signal 0 delivers nothing and only asks whether the process exists. An exited child that
  // nobody has waited for would still be found, so this shows it was reaped as well as killed.
  EXPECT_NE(::kill(rec["pid"].get<pid_t>(), 0), 0);
}

TEST_F(PreflightTest, AMissingProgramFailsToStart) {
  // A program that cannot be started has its own prefix, apart from "did not complete". Only the
  // prefix is compared, since the rest is the text of the underlying start error.
  Status st = ValidateEffectiveCodexDesktopPolicy(lib::base::Context::Background(),
                                                  (tmp_.Path() / "none").string(), "", false,
                                                  home_.string(), "/");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("start Codex policy preflight: "))
      << st.error().Message();
}

}  // namespace
}  // namespace kestrova::cli::codexdesktop
