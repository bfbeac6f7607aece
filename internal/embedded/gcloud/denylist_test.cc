/*
 * Checks the access list's text helpers, its deny and allow decisions and its printed form, then
 * the argument, time-limit, environment and preview helpers that RunGcloud's callers and body rely
 * on. No test starts a process: the lists are built in place, and the helpers get literal JSON or
 * string vectors. The deny cases run through one parameterized test, while the other tests state
 * their inputs and expected results inline. Several expectations compare whole messages, so a
 * change of wording in the code has to be made here too.
 */
#include "internal/embedded/gcloud/denylist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/embedded/gcloud/exec.h"
#include "internal/embedded/gcloud/gcloud.h"

namespace kestrova::embedded::gcloud {
namespace {

using ::testing::HasSubstr;
using Args = std::vector<std::string>;

TEST(NormalizeTest, TrimsLowersAndAppendsOneBlank) {
  EXPECT_EQ(Normalize("  Compute SSH\t"), "compute ssh ");
  // Even empty input gets the blank, so a normalized text is never empty.
  EXPECT_EQ(Normalize(""), " ");
}

TEST(SplitCSVTest, DropsEmptyPiecesKeepsOrder) {
  EXPECT_EQ(SplitCSV(""), Args{});
  // Two of the five pieces are empty once trimmed and vanish; the blank inside "sql x" stays,
  // since an entry may have several words.
  EXPECT_EQ(SplitCSV("compute, ,storage,,  sql x "), (Args{"compute", "storage", "sql x"}));
}

TEST(ParseCommandTest, StopsAtTheFirstFlag) {
  EXPECT_EQ(ParseCommand({"compute", "instances", "list", "--zone", "z"}),
            "compute instances list");
  // A leading flag hides everything after it, even the command word. RunGcloud refuses such a list
  // as having no subcommand.
  EXPECT_EQ(ParseCommand({"--project", "p", "compute"}), "");
  EXPECT_EQ(ParseCommand({}), "");
}

// One row of the table. The name becomes part of the test's name, so it must be unique and hold
// only letters, digits and underscores.
struct DenyCase {
  const char* name;
  Args args;
  bool denied;
};

class DenyTest : public ::testing::TestWithParam<DenyCase> {};

// The built-in list and one environment entry, read by words with flags
// (and perhaps their values) anywhere between them.
TEST_P(DenyTest, Check) {
  // With no allow list, a refusal can come only from the deny side, so the false rows prove that
  // no deny entry matched.
  AccessControlList acl = NewAccessControlList({}, {"sql connect"});
  const DenyCase& c = GetParam();
  AccessControlResult r = acl.Check(c.args);
  EXPECT_EQ(!r.Permitted, c.denied);
  if (c.denied) {
    // The text shows which list refused the command, which Permitted alone does not.
    EXPECT_EQ(r.Message, kDenyMessage);
  }
}

// The false rows mark the limits of matching. "ssh-keys" and "metadata" merely begin with a denied
// word. In flag_value_after_words "ssh" does occur, but "instances" and "list" stand between it
// and "compute", and they are neither flags nor the value of one.
INSTANTIATE_TEST_SUITE_P(
    Cases, DenyTest,
    ::testing::Values(
        DenyCase{"plain", {"compute", "ssh", "vm-1"}, true},
        DenyCase{"mixed_case", {"Compute", "SSH", "vm-1"}, true},
        DenyCase{"release_track", {"beta", "compute", "ssh", "vm-1"}, true},
        DenyCase{"release_track_then_flags",
                 {"beta", "--project=p", "compute", "--zone", "z", "ssh"},
                 true},
        DenyCase{"preview_interactive", {"preview", "interactive"}, true},
        DenyCase{"flag_with_value_between", {"compute", "--project", "p", "ssh", "vm"}, true},
        DenyCase{
            "flag_with_inline_value", {"auth", "--verbosity=error", "print-access-token"}, true},
        DenyCase{"boolean_flag_between", {"compute", "--quiet", "ssh", "vm"}, true},
        DenyCase{"two_flags_between",
                 {"compute", "--quiet", "--project", "p", "tpus", "--verbosity", "debug", "tpu-vm",
                  "ssh"},
                 true},
        DenyCase{"identity_token", {"auth", "print-identity-token"}, true},
        DenyCase{"adc_token", {"auth", "application-default", "print-access-token"}, true},
        DenyCase{"adc_token_with_flag",
                 {"auth", "application-default", "--format=json", "print-access-token"},
                 true},
        DenyCase{"config_helper", {"config", "config-helper", "--format=json"}, true},
        DenyCase{"sql_login_token", {"sql", "generate-login-token"}, true},
        DenyCase{"alpha_login_token", {"alpha", "sql", "generate-login-token"}, true},
        DenyCase{"env_entry", {"sql", "connect", "db"}, true},
        DenyCase{"env_entry_with_flag", {"beta", "sql", "--project", "p", "connect", "db"}, true},
        DenyCase{"whole_words_only_ssh_keys", {"compute", "ssh-keys", "list"}, false},
        DenyCase{"whole_words_only_meta", {"metadata", "list"}, false},
        DenyCase{
            "flag_value_after_words", {"compute", "instances", "list", "--filter", "ssh"}, false},
        DenyCase{"other_auth", {"auth", "list"}, false},
        DenyCase{"other_config", {"config", "list", "--format=json"}, false}),
    [](const ::testing::TestParamInfo<DenyCase>& i) { return std::string(i.param.name); });

TEST(AllowTest, EnvironmentAllowListIsPrefixOnlyAndDenyWins) {
  // "storage" is put on both lists to show which one wins.
  AccessControlList acl = NewAccessControlList(SplitCSV("compute, ,storage"), {"storage"});
  EXPECT_EQ(acl.Allow(), (Args{"compute ", "storage "}));
  EXPECT_TRUE(acl.Check({"compute", "instances", "list"}).Permitted);
  // The allow entry "compute " does not start "beta compute instances list ", so a release track
  // needs an allow entry of its own.
  AccessControlResult tracked = acl.Check({"beta", "compute", "instances", "list"});
  EXPECT_FALSE(tracked.Permitted);
  EXPECT_EQ(tracked.Message, kAllowMessage);
  EXPECT_EQ(acl.Check({"projects", "list"}).Message, kAllowMessage);
  EXPECT_EQ(acl.Check({"storage", "ls"}).Message, kDenyMessage);
  EXPECT_THAT(acl.Print(), HasSubstr("* The denylist takes precedence over the allowlist.\n"));
}

TEST(PrintTest, BuiltinListSortedWithCredentialCommands) {
  AccessControlList acl = NewAccessControlList({}, {});
  // The entries come out sorted, not in the order of kBuiltinDeny, so a new built-in entry needs
  // its line here at its sorted place. With no allow list, both the precedence line and the allow
  // section are absent.
  EXPECT_EQ(acl.Print(),
            "# Access control list\n\n"
            "* Command matching is based on prefix.\n"
            "* Commands are normalized to ensure only full command groups are matched (e.g., `app` "
            "matches `app deploy` but not `apphub`).\n"
            "* When a GA (General Availability) command is on the denylist, all its release tracks "
            "(e.g., alpha, beta) are also denied.\n"
            "\n## Denylisted commands\n\n"
            "- app instances ssh\n"
            "- auth application-default print-access-token\n"
            "- auth print-access-token\n"
            "- auth print-identity-token\n"
            "- cloud-shell ssh\n"
            "- compute connect-to-serial-port\n"
            "- compute ssh\n"
            "- compute start-iap-tunnel\n"
            "- compute tpus queued-resources ssh\n"
            "- compute tpus tpu-vm ssh\n"
            "- config config-helper\n"
            "- interactive\n"
            "- meta\n"
            "- sql generate-login-token\n"
            "- workstations ssh\n");
}

TEST(ExtractArgsTest, Refusals) {
  EXPECT_EQ(ExtractArgs(Json::object()).error().Message(), "args parameter is required");
  // A null value counts as present, so it gets the type message and not the "required" one. The
  // last value begins with a string, which shows that the elements after the first are checked as
  // well.
  for (Json bad : {Json(nullptr), Json(3), Json("compute"), Json::parse(R"(["a", 1])")})
    EXPECT_EQ(ExtractArgs({{"args", bad}}).error().Message(), "args must be an array of strings");
  // An empty array passes here; RunGcloud turns it down later, when ParseCommand finds no words.
  EXPECT_EQ(*ExtractArgs({{"args", Json::array()}}), Args{});
}

TEST(TimeLimitTest, WholeSecondsDefaultAndSaturation) {
  using std::chrono::seconds;
  // 0.5 is above 0 and so is not replaced by the default; cutting the fraction then leaves a limit
  // of zero.
  EXPECT_EQ(TimeLimit({{"timeout_seconds", 0.5}}), seconds(0));
  EXPECT_EQ(TimeLimit({{"timeout_seconds", 7.9}}), seconds(7));
  EXPECT_EQ(TimeLimit({{"timeout_seconds", -3}}), kDefaultTimeout);
  // A number written as a string is not parsed; it counts as no limit given.
  EXPECT_EQ(TimeLimit({{"timeout_seconds", "10"}}), kDefaultTimeout);
  EXPECT_EQ(TimeLimit(Json::object()), kDefaultTimeout);
  // Far past what nanoseconds since boot can add without overflowing.
  EXPECT_EQ(TimeLimit({{"timeout_seconds", 1e300}}), seconds(kMaxTimeoutSeconds));
  // The largest unsigned 64-bit value does not fit int64_t, but it is compared as a double and
  // held to the maximum before any cast.
  EXPECT_EQ(TimeLimit({{"timeout_seconds", 18446744073709551615ull}}), seconds(kMaxTimeoutSeconds));
}

TEST(ChildEnvTest, OverrideReplacesTheCredentialVariables) {
  // The three credential variables are mixed with plain ones to show that the plain ones keep
  // their order.
  Args ours = {"A=1", "CLOUDSDK_CONFIG=/u", "GOOGLE_APPLICATION_CREDENTIALS=/k", "B=2",
               "CLOUDSDK_AUTH_CREDENTIAL_FILE_OVERRIDE=/o"};
  EXPECT_EQ(ChildEnv(ours, {}), ours);
  // GOOGLE_APPLICATION_CREDENTIALS disappears though the override has no entry for it: any
  // override removes all three variables, and its own entries follow at the end.
  EXPECT_EQ(ChildEnv(ours, {"CLOUDSDK_CONFIG=/sa",
                            "CLOUDSDK_AUTH_CREDENTIAL_FILE_OVERRIDE=/sa/key.json"}),
            (Args{"A=1", "B=2", "CLOUDSDK_CONFIG=/sa",
                  "CLOUDSDK_AUTH_CREDENTIAL_FILE_OVERRIDE=/sa/key.json"}));
}

TEST(PreviewTest, Texts) {
  EXPECT_EQ(RunPreview({{"args", {"compute", "instances", "list"}}}),
            "Will run: gcloud compute instances list");
  // The preview never fails; arguments that ExtractArgs refuses give this fixed text.
  EXPECT_EQ(RunPreview({{"args", 3}}), "Will run: gcloud (invalid args)");
}

}  // namespace
}  // namespace kestrova::embedded::gcloud
