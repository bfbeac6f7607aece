/*
 * Checks how an installed Claude Desktop profile is read, validated and weighed against a session,
 * with real property lists written under a temporary root. The fixture points the root, home, user
 * and configuration seams at that folder, so a test acts by replacing the machine's or the user's
 * file and then loading again. Most tests compare complete error texts, because those texts tell
 * the user which setting blocks the launch. Tests of the contract, compatibility and workspace
 * choice mostly skip the files and change profile structs directly. The fixture's helpers run
 * python3 and one test runs plistutil, so both must be on the PATH.
 */
#include "cli/claudedesktop/preflight.h"

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/claudedesktop/managed.h"
#include "cli/policytargets/policy_targets.h"
#include "cli/testkit/test_tree.h"
#include "lib/base/context.h"
#include "lib/base/seam.h"
#include "lib/platform/paths.h"
#include "lib/platform/system.h"
#include "lib/proc/run.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::cli::claudedesktop {

using policytargets::ConsoleUserSeam;
using policytargets::EffectiveUIDSeam;

namespace {

namespace fs = std::filesystem;
using lib::base::Result;
using lib::base::ScopedOverride;
using lib::base::Status;
using lib::json::Value;
using lib::testing::ScopedEnv;
using lib::testing::TempDir;
using lib::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Success gives "", so comparing with a full message fails both when the call wrongly succeeds and
// when the wording differs.
std::string ErrorOf(const Status& s) { return s ? "" : s.error().Message(); }
// The same for calls that return a value; the value itself is dropped, so tests that need it use
// ASSERT_OK_AND_ASSIGN instead.
template <typename T>
std::string ErrorOf(const Result<T>& r) {
  return r ? "" : r.error().Message();
}

// Runs a shell script with $1 = arg; returns its standard output, or the
// failure with its standard error.
Result<std::string> Shell(const std::string& script, const std::string& arg) {
  // The word after the script becomes $0 and `arg` becomes $1. Scripts quote "$1" because the
  // managed-preferences path contains a space. "set -e" stops at the first failing command, so a
  // later one cannot hide the failure.
  lib::proc::Command cmd{.path = "/bin/sh",
                         .args = {"/bin/sh", "-c", "set -e\n" + script, "sh", arg},
                         .env = lib::proc::Environ()};
  // A helper that hangs is bounded to a minute. `cancel` is bound here so that it lives until the
  // command has finished.
  auto [ctx, cancel] =
      lib::base::WithTimeout(lib::base::Context::Background(), std::chrono::seconds(60));
  ASSIGN_OR_RETURN(auto r, lib::proc::Run(ctx, cmd));
  // Two failures are told apart: the macro above returns when the run itself fails, while a
  // command that ran and exited badly is found here. Its standard error is appended so that a
  // Python traceback shows up in the test's output.
  if (!r.ExitStatus().has_value())
    return lib::base::Fail(r.ExitStatus().error().Message() + ": " + r.err.data);
  return r.out.data;
}

// Gives each test its own root, home and user. Members are built in declaration order and
// destroyed in reverse, so root_ must stay before env_, which takes its path, and cfg_ before the
// override that returns it.
class ManagedProfileTest : public ::testing::Test {
 protected:
  // The body runs after the members are built, so Root() is valid here. The product and
  // environment reappear in the rendered server arguments as "--product kestrova --env prod", and
  // home/work is what "~/work" resolves to in the workspace tests.
  ManagedProfileTest() {
    cfg_.Product = "kestrova";
    cfg_.Environment = "prod";
    fs::create_directories(Root() / "home/work");
  }
  fs::path Root() const { return root_.Path(); }
  fs::path MachineFile() const {
    return Root() / "Library/Managed Preferences/com.anthropic.claudefordesktop.plist";
  }
  // The subfolder is the target user's name and must match SUDO_USER in env_; otherwise the file
  // is written but not read.
  fs::path UserFile() const {
    return Root() / "Library/Managed Preferences/ann/com.anthropic.claudefordesktop.plist";
  }
  // Asks the platform for the path instead of spelling it out, so expected messages match what the
  // checks compare with.
  std::string Launcher() const { return lib::platform::GovernedLauncher(); }
  std::string Home() const { return (Root() / "home").string(); }

  // The profile `print --desktop-managed` renders for `caps`, as its
  // payload dictionary (plistlib's XML).
  std::string RenderedPayload(const runtimecaps::RuntimeCapabilities& caps,
                              std::vector<std::string> extra = {}) {
    // The capabilities go through a file because the command takes them by path.
    const fs::path caps_file = Root() / "caps.json";
    WriteFile(caps_file, runtimecaps::ToJSON(caps));
    std::vector<std::string> args = {"print", "--desktop-managed", "--capabilities",
                                     caps_file.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    // With an extra {"--egress-host", "h.example"} the arguments become: claude-policy print
    // --desktop-managed --capabilities <root>/caps.json --egress-host h.example. The extras must
    // be appended before the command name goes in front, or at least stay behind it.
    args.insert(args.begin(), "claude-policy");
    testkit::Ran ran = testkit::RunTree(args);
    EXPECT_TRUE(ran.ok) << ran.err;
    WriteFile(Root() / "profile.mobileconfig", ran.out);
    // The command prints a whole configuration profile, but the installed file holds only the
    // settings dictionary, so the first PayloadContent entry is cut out. dumps returns bytes,
    // hence stdout.buffer, and sorted keys keep the output stable.
    auto payload = Shell(
        "python3 -c 'import plistlib,sys; "
        "sys.stdout.buffer.write(plistlib.dumps(plistlib.load(open(sys.argv[1],\"rb\"))"
        "[\"PayloadContent\"][0], sort_keys=True))' \"$1\"",
        (Root() / "profile.mobileconfig").string());
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void. On
    // failure the caller gets "" and its own checks fail next.
    EXPECT_OK(payload);
    return payload.value_or("");
  }
  // Creates the folders on the way and replaces what was there, which lets one test walk through
  // several installed states.
  void Put(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    WriteFile(path, bytes);
  }
  // A property list of a Python dictionary literal (XML, via plistlib).
  std::string Plist(const std::string& python_dict) {
    // literal_eval accepts only literals and keeps their types: True becomes a property-list
    // boolean while 'true' stays a string. The tests of text values depend on that difference.
    auto r = Shell(
        "python3 -c 'import ast,plistlib,sys; "
        "sys.stdout.buffer.write(plistlib.dumps(ast.literal_eval(sys.argv[1])))' \"$1\"",
        python_dict);
    EXPECT_OK(r);
    return r.value_or("");
  }
  // Builds the managed profile as a struct, without running the command or touching a file, for
  // tests that then change single fields.
  ClaudeDesktopProfile Rendered(const runtimecaps::RuntimeCapabilities& caps) {
    return ClaudeDesktopManagedProfile({.Port = 47566,
                                        .Launcher = Launcher(),
                                        .ServeArgs = {"serve"},
                                        .Settings = caps,
                                        .EgressHosts = {"api.example.com"}});
  }
  // Prefs that declare Claude Desktop managed. Port 0 stands for "not set" and leads to the
  // default 47566; the parameter is wide enough to pass values outside the port range.
  managedprefs::Prefs Managed(int64_t port = 0) {
    managedprefs::Prefs p;
    p.ClaudeDesktopManaged = true;
    p.ClaudeDesktopBrokerPort = port;
    return p;
  }

  TempDir root_;
  // The home lies under the root too, so "~" in an allowed folder resolves to the same place on
  // any machine.
  ScopedEnv env_{{{"KESTROVA_TEST_ROOT", root_.Path().string()},
                  {"HOME", (root_.Path() / "home").string()},
                  {"SUDO_USER", "ann"}}};
  // Pretends to be root with nobody at the console, so SUDO_USER alone decides the target user,
  // whoever runs the test.
  ScopedOverride<std::function<uid_t()>> euid_{EffectiveUIDSeam(), [] { return uid_t{0}; }};
  ScopedOverride<std::function<std::string()>> console_{ConsoleUserSeam(),
                                                        [] { return std::string(); }};
  config::Config cfg_;
  // The lambda reads cfg_ when it is called, so a test may change cfg_ after construction and
  // later calls see it.
  ScopedOverride<std::function<config::Config()>> cfg_seam_{ClaudeDesktopManagedConfigSeam(),
                                                            [this] { return cfg_; }};
};

// ---- The rendered profile installed -------------------------------------------

TEST_F(ManagedProfileTest, RenderedPayloadPassesThePreflightAsXMLAndBinary) {
  // The whole path is exercised: the command renders, the file is installed, and the preflight
  // must accept it unchanged.
  const std::string xml =
      RenderedPayload(runtimecaps::LockedDown(), {"--egress-host", "h.example"});
  ASSERT_THAT(xml, HasSubstr("<key>managedMcpServers</key>"));
  Put(MachineFile(), xml);
  // Managed() leaves the port unset, so the contract is checked against the default that the
  // profile was also rendered with.
  ASSERT_OK_AND_ASSIGN(auto state, ClaudeDesktopManagedPreflight(Managed()));
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->Port, 47566);
  EXPECT_EQ(state->Profile.InferenceCredentialHelper, Launcher());
  EXPECT_EQ(state->Profile.InferenceCredentialHelperTtlSec, 300);
  EXPECT_EQ(state->Profile.CoworkEgressAllowedHosts, std::vector<std::string>{"h.example"});
  ASSERT_EQ(state->Profile.AllowedWorkspaceFolders.size(), 1u);
  EXPECT_EQ(state->Profile.AllowedWorkspaceFolders[0].Path, "/var/empty");
  // What the launch reads back is what was rendered.
  ClaudeDesktopProfile want =
      ClaudeDesktopManagedProfile({.Port = 47566,
                                   .Launcher = Launcher(),
                                   .ServeArgs = {"--product", "kestrova", "--env", "prod", "serve"},
                                   .Settings = runtimecaps::LockedDown(),
                                   .EgressHosts = {"h.example"}});
  // Comparing the JSON text also covers fields that the checks above do not name. The serve
  // arguments in `want` must repeat the product and environment that cfg_ holds.
  EXPECT_EQ(state->Profile.ToJSON().dump(), want.ToJSON().dump());

  // The binary form is written beside the file and then moved over it, so the input is not
  // overwritten while it is being read.
  ASSERT_OK(Shell("plistutil -i \"$1\" -f bin -o \"$1.bin\" && mv \"$1.bin\" \"$1\"",
                  MachineFile().string()));
  // Confirms the conversion took place; otherwise the rest of the test would quietly repeat the
  // XML case.
  ASSERT_TRUE(lib::testing::ReadFile(MachineFile()).starts_with("bplist00"));
  // 70000 lies above 65535, the highest port, so this call covers the binary format and the
  // fallback port together.
  ASSERT_OK_AND_ASSIGN(auto from_bin, ClaudeDesktopManagedPreflight(Managed(70000)));
  ASSERT_TRUE(from_bin.has_value());
  EXPECT_EQ(from_bin->Port, 47566);  // out of range: the default port
  EXPECT_EQ(from_bin->Profile.ToJSON().dump(), state->Profile.ToJSON().dump());
  // The status reads the same installed file as the preflight but reports fields instead of
  // refusing.
  const ClaudeDesktopManagedStatus st = CurrentClaudeDesktopManagedStatus(Managed());
  EXPECT_TRUE(st.Managed);
  EXPECT_TRUE(st.Present);
  EXPECT_EQ(st.Problem, "");

  // A profile rendered for another launcher is not ours to govern.
  Put(MachineFile(), RenderedPayload(runtimecaps::LockedDown(), {"--egress-host", "h.example",
                                                                 "--launcher", "/opt/kestrova"}));
  // Two deviations come from one changed option, since the launcher is both the credential helper
  // and the MCP server's command. Only the start is compared because the message goes on after the
  // deviations.
  EXPECT_THAT(ErrorOf(ClaudeDesktopManagedPreflight(Managed())),
              StartsWith("Tellan cannot govern a Claude Desktop profile it did not render: "
                         "inferenceCredentialHelper is \"/opt/kestrova\", want \"" +
                         Launcher() + "\"; the kestrova MCP server runs \"/opt/kestrova\""));
}

TEST_F(ManagedProfileTest, UserFileOverridesTheMachineFile) {
  Put(MachineFile(), RenderedPayload(runtimecaps::LockedDown(), {"--egress-host", "h.example"}));
  // One key is enough: files merge key by key, so the machine's other settings stay in force and
  // the message below names this deviation alone.
  Put(UserFile(), Plist("{'inferenceProvider': 'anthropic'}"));
  EXPECT_EQ(ErrorOf(ClaudeDesktopManagedPreflight(Managed())),
            "Tellan cannot govern a Claude Desktop profile it did not render: inferenceProvider "
            "is \"anthropic\", want \"gateway\"; run `kestrova doctor`");
  // Without a target user only the machine's file counts.
  ScopedEnv no_user{{{"SUDO_USER", "root"}}};
  // With "root" as the user, ann's file is left out and the untouched machine profile passes
  // again.
  EXPECT_OK(ClaudeDesktopManagedPreflight(Managed()));
}

// ---- The contract ---------------------------------------------------------------

TEST_F(ManagedProfileTest, ContractNamesEveryDeviation) {
  const ClaudeDesktopProfile good = Rendered(runtimecaps::LockedDown());
  // The baseline must pass first; otherwise a row below could report a deviation it did not cause.
  ASSERT_OK(ValidateManagedClaudeDesktopContract(47566, Launcher(), good));
  const std::string L = Launcher();
  // `breaks` spoils one thing in a valid profile and `want` is the complete message, so an extra
  // deviation fails the row too.
  struct Case {
    std::function<void(ClaudeDesktopProfile&)> breaks;
    std::string want;
  };
  // The loop further down picks rows by index: 0 to 8 are independent deviations and 12 is the
  // changed server command. Inserting or moving a row means adjusting those indexes.
  const std::vector<Case> cases = {
      {[](auto& p) { p.InferenceProvider = "anthropic"; },
       R"(inferenceProvider is "anthropic", want "gateway")"},
      {[](auto& p) { p.InferenceGatewayBaseUrl = "http://127.0.0.1:1"; },
       R"(inferenceGatewayBaseUrl is "http://127.0.0.1:1", want "http://127.0.0.1:47566")"},
      {[](auto& p) { p.InferenceCredentialHelper = "/bin/x"; },
       fmt::format(R"(inferenceCredentialHelper is "/bin/x", want "{}")", L)},
      {[](auto& p) { p.InferenceCredentialHelperArgs = {"credential"}; },
       R"(inferenceCredentialHelperArgs is ["credential"], want ["zurare-daduroz-evuridi" "credential"])"},
      {[](auto& p) { p.ModelDiscoveryEnabled = false; }, "modelDiscoveryEnabled is not true"},
      {[](auto& p) { p.InferenceModels = {"m"}; },
       "inferenceModels is set, which turns model discovery off"},
      {[](auto& p) { p.IsLocalDevMcpEnabled = true; }, "isLocalDevMcpEnabled is true"},
      {[](auto& p) { p.CoworkEgressAllowedHosts.clear(); },
       R"(coworkEgressAllowedHosts is empty; it must be ["*"] or the Kestrova hosts)"},
      {[](auto& p) { p.DisableDeploymentModeChooser = false; },
       "disableDeploymentModeChooser is not true, so claude.ai sign-in stays available"},
      {[](auto& p) { p.ManagedMcpServers.push_back({.Name = "other"}); },
       R"(managedMcpServers is ["kestrova" "other"], want exactly one server named "kestrova")"},
      {[](auto& p) { p.ManagedMcpServers.clear(); },
       R"(managedMcpServers is [], want exactly one server named "kestrova")"},
      {[](auto& p) { p.ManagedMcpServers[0].Name = "Kestrova"; },
       R"(managedMcpServers is ["Kestrova"], want exactly one server named "kestrova")"},
      {[](auto& p) { p.ManagedMcpServers[0].Command = "/usr/bin/env"; },
       fmt::format(R"(the kestrova MCP server runs "/usr/bin/env", want "{}")", L)},
      {[](auto& p) { p.ManagedMcpServers[0].Env["KESTROVA_DESKTOP_STATIC_PROFILE"] = "0"; },
       "the kestrova MCP server env lacks KESTROVA_DESKTOP_STATIC_PROFILE=1"},
      {[](auto& p) { p.ManagedMcpServers[0].Env.clear(); },
       "the kestrova MCP server env lacks KESTROVA_DESKTOP_STATIC_PROFILE=1"},
  };
  ClaudeDesktopProfile all = good;
  std::vector<std::string> every;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].want);
    // A fresh copy for each row keeps one row's damage out of the next.
    ClaudeDesktopProfile p = good;
    cases[i].breaks(p);
    EXPECT_EQ(ErrorOf(ValidateManagedClaudeDesktopContract(47566, L, p)), cases[i].want);
  }
  // Every row at once (the server rows are alternatives: one server
  // renamed hides its command and env).
  for (size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 8, 12}) {
    // Changes pile up in one profile while the texts are collected in table order, so the check
    // must report deviations in that same order.
    cases[i].breaks(all);
    every.push_back(cases[i].want);
  }
  std::string joined;
  // The separator goes in front of each text but the first, giving "a; b; c" with none at the end.
  for (const std::string& e : every) joined += (joined.empty() ? "" : "; ") + e;
  EXPECT_EQ(ErrorOf(ValidateManagedClaudeDesktopContract(47566, L, all)), joined);
}

// ---- Loading ------------------------------------------------------------------------

TEST_F(ManagedProfileTest, LoadingNormalisesDeliveredTexts) {
  const std::string rendered =
      RenderedPayload(runtimecaps::LockedDown(), {"--egress-host", "h.example"});
  // An MDM that delivers numbers and booleans as text.
  Put(MachineFile(), rendered);
  // Each text overrides a properly typed value of the machine's file: " true " becomes true, "300"
  // becomes 300 and the bracketed text becomes a list with one host.
  Put(UserFile(), Plist("{'modelDiscoveryEnabled': ' true ', 'inferenceCredentialHelperTtlSec': "
                        "'300', 'coworkEgressAllowedHosts': '[\"h.example\"]'}"));
  ASSERT_OK_AND_ASSIGN(auto doc, LoadManagedClaudeDesktopProfile());
  ASSERT_TRUE(doc.has_value());
  EXPECT_TRUE(doc->profile.ModelDiscoveryEnabled);
  EXPECT_EQ(doc->profile.InferenceCredentialHelperTtlSec, 300);
  // The raw document holds the converted boolean, not the delivered text, so checks that look at
  // raw values see the same type as the decoded profile.
  EXPECT_EQ(doc->raw["modelDiscoveryEnabled"], true);
  EXPECT_OK(doc->Validate(47566, Launcher()));

  // A text field keeps its blanks, so the address fails the contract.
  Put(UserFile(), Plist("{'inferenceGatewayBaseUrl': ' http://127.0.0.1:47566 '}"));
  EXPECT_EQ(ErrorOf(ClaudeDesktopManagedPreflight(Managed())),
            "Tellan cannot govern a Claude Desktop profile it did not render: "
            "inferenceGatewayBaseUrl is \" http://127.0.0.1:47566 \", want "
            "\"http://127.0.0.1:47566\"; run `kestrova doctor`");

  // Claude Desktop may read a key regardless of case; we refuse the variant.
  Put(UserFile(), Plist("{'InferenceProvider': 'anthropic'}"));
  // The variant fails while loading, before the contract is looked at, so the message speaks of a
  // profile that cannot be read rather than of a wrong provider.
  EXPECT_EQ(ErrorOf(ClaudeDesktopManagedPreflight(Managed())),
            "the Kestrova managed prefs say Claude Desktop is managed, but its managed profile "
            "cannot be read: the Claude Desktop managed profile sets \"InferenceProvider\", a "
            "case variant of \"inferenceProvider\"");

  // A value of the wrong type cannot be decoded.
  Put(UserFile(), Plist("{'modelDiscoveryEnabled': 'yes'}"));
  // "yes" is neither JSON, a boolean nor an integer, so it stays text, and decoding then refuses
  // text in a boolean field.
  EXPECT_THAT(ErrorOf(LoadManagedClaudeDesktopProfile()),
              StartsWith("read Claude Desktop managed profile: modelDiscoveryEnabled: "));
}

TEST_F(ManagedProfileTest, DocumentNeedsAnExplicitLocalDevFalse) {
  // Left out, the contract alone passes but the document does not.
  Put(MachineFile(), RenderedPayload(runtimecaps::LockedDown(), {"--egress-host", "h.example"}));
  // Edits the installed file in place, because the rendered profile writes the key and no option
  // used here leaves it out.
  ASSERT_OK(
      Shell("python3 -c 'import plistlib,sys; p=sys.argv[1]; d=plistlib.load(open(p,\"rb\")); "
            "del d[\"isLocalDevMcpEnabled\"]; open(p,\"wb\").write(plistlib.dumps(d))' \"$1\"",
            MachineFile().string()));
  ASSERT_OK_AND_ASSIGN(auto doc, LoadManagedClaudeDesktopProfile());
  ASSERT_TRUE(doc.has_value());
  // The decoded field is a plain bool, where a missing key looks just like false. Only the raw
  // document can tell the two apart, which is why Validate checks more than the contract.
  EXPECT_OK(ValidateManagedClaudeDesktopContract(47566, Launcher(), doc->profile));
  EXPECT_EQ(ErrorOf(doc->Validate(47566, Launcher())), "isLocalDevMcpEnabled is not set to false");
  // With a contract problem too, both on lines of their own.
  EXPECT_EQ(ErrorOf(doc->Validate(1, Launcher())),
            "inferenceGatewayBaseUrl is \"http://127.0.0.1:47566\", want \"http://127.0.0.1:1\"\n"
            "isLocalDevMcpEnabled is not set to false");
  const ClaudeDesktopManagedStatus st = CurrentClaudeDesktopManagedStatus(Managed());
  EXPECT_TRUE(st.Present);
  // Being present and being acceptable are separate answers: the profile is reported as installed
  // along with the reason it fails.
  EXPECT_EQ(st.Problem, "isLocalDevMcpEnabled is not set to false");
}

// Values are compared with their JSON type, so the text "300" and the number 300 count as
// different.
TEST(NormalizeManagedClaudeDesktopValueTest, Table) {
  struct Case {
    std::string key;
    Value in, want;
  };
  // One sign is accepted, so "+7" gives 7 while "+-7" stays text. The run of twenty nines exceeds
  // a signed 64-bit integer, whose largest value has nineteen digits, and is kept as text rather
  // than clamped. Booleans must be lower case. Where conversion fails, the original comes back
  // with its blanks, not the trimmed copy.
  const std::vector<Case> cases = {
      {"modelDiscoveryEnabled", " true ", true},
      {"modelDiscoveryEnabled", "false", false},
      {"inferenceCredentialHelperTtlSec", "300", 300},
      {"inferenceCredentialHelperTtlSec", "-5", -5},
      {"inferenceCredentialHelperTtlSec", "+7", 7},
      {"inferenceCredentialHelperTtlSec", "+-7", "+-7"},
      {"inferenceCredentialHelperTtlSec", "3.5", "3.5"},
      {"inferenceCredentialHelperTtlSec", "99999999999999999999", "99999999999999999999"},
      {"coworkEgressAllowedHosts", " [\"a\", \"b\"] ", Value::parse(R"(["a","b"])")},
      {"banner", "{\"enabled\": true}", Value::parse(R"({"enabled":true})")},
      {"coworkEgressAllowedHosts", " [not json ", " [not json "},  // untrimmed
      {"unknownKey", " true", true},                               // not a text field
      {"desktopHome", " true ", " true "},                         // a text field
      {"inferenceGatewayBaseUrl", "[1]", "[1]"},
      {"modelDiscoveryEnabled", true, true},  // not a text
      {"modelDiscoveryEnabled", "True", "True"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.in.dump());
    EXPECT_EQ(NormalizeManagedClaudeDesktopValue(c.key, c.in), c.want);
  }
}

// Guards against a field being added to the writer but forgotten in the key list or the decoder. A
// new field that is left out when empty needs a value here too, or the test cannot see it.
TEST(ClaudeDesktopProfileKindsTest, CoverEveryKeyTheProfileWrites) {
  ClaudeDesktopProfile p;  // every omittable key set, so ToJSON writes all
  p.InferenceGatewayApiKey = "k";
  p.InferenceSessionLifetimeSec = 1;
  p.InferenceCredentialHelper = "h";
  p.InferenceCredentialHelperArgs = {"a"};
  p.InferenceCredentialHelperTtlSec = 1;
  p.InferenceCredentialHelperTimeoutSec = 1;
  p.InferenceCredentialHelperSilentRefreshEnabled = true;
  p.InferenceModels = {"m"};
  p.DisableBypassPermissionsMode = "disable";
  p.AllowedWorkspaceFolders = {{"/a", true}};
  p.CoworkEgressAllowedHosts = {"h"};
  p.ClaudeAiImport = ClaudeDesktopImport{true, false, "detect"};
  p.DisableDeploymentModeChooser = true;
  p.Banner = ClaudeDesktopBanner{true, "t"};
  p.BlockReadsOutsideWorkingDirectories = true;
  p.ManagedMcpServers = {{.Name = "s", .Command = "c", .Args = {"a"}, .Env = {{"E", "1"}}}};
  p.BuiltinToolPolicy = {{"Bash", "allow"}};
  std::vector<std::string> written;
  // Kept in a variable because items() only refers to the object, and a temporary would be gone
  // while the loop runs.
  const lib::json::OrderedValue all = p.ToJSON();
  for (const auto& [k, v] : all.items()) written.push_back(k);
  std::vector<std::string> kinds;
  for (std::string_view k : ClaudeDesktopProfileKeys()) kinds.emplace_back(k);
  // The lists are compared in order, so a key listed in the wrong position fails as well as a
  // missing one.
  EXPECT_EQ(kinds, written);
  // Decoding what ToJSON writes gives the profile back.
  ASSERT_OK_AND_ASSIGN(ClaudeDesktopProfile back,
                       ClaudeDesktopProfileFromJSON(Value::parse(p.ToJSON().dump())));
  // A field the decoder skipped would fall back to its default and differ from the value set
  // above.
  EXPECT_EQ(back.ToJSON().dump(), p.ToJSON().dump());
}

// ---- Presence and the preflight -----------------------------------------------------------

TEST_F(ManagedProfileTest, Presence) {
  EXPECT_FALSE(ManagedClaudeDesktopProfilePresent());
  // One app-behaviour key and two Payload keys: none of them governs the session, so the profile
  // does not count as present.
  Put(MachineFile(), Plist("{'disableAutoUpdates': True, 'PayloadUUID': 'x', 'PayloadType': 'y'}"));
  EXPECT_FALSE(ManagedClaudeDesktopProfilePresent());
  Put(UserFile(), Plist("{'desktopHome': 'off'}"));
  // A single governing key in the user's file is enough, even though the machine's file still has
  // only harmless ones.
  EXPECT_TRUE(ManagedClaudeDesktopProfilePresent());
  // Unreadable counts as present: the launch fails closed.
  Put(UserFile(), "not a property list");
  EXPECT_TRUE(ManagedClaudeDesktopProfilePresent());
  fs::remove(UserFile());
  // The path exists but cannot be read as a file, which must not be mistaken for no profile at
  // all.
  fs::create_directories(UserFile());  // a folder where the file belongs
  EXPECT_TRUE(ManagedClaudeDesktopProfilePresent());
  fs::remove(UserFile());
  // Past the size limit even a harmless list is unreadable.
  Put(UserFile(),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n"
      "<dict><key>PayloadPadding</key><string>" +
          std::string(kMaxManagedProfileSize, 'x') + "</string></dict></plist>\n");
  // The filler alone is 1048576 bytes, so the markup pushes the file past the limit. Its only key
  // is a Payload key, which would give false if the file were read, so true can come only from the
  // size check.
  EXPECT_TRUE(ManagedClaudeDesktopProfilePresent());
}

TEST_F(ManagedProfileTest, UndecodableValuesFailTheRead) {
  // Stops right after the key, so each case supplies the value and the loop closes the document.
  constexpr char kHead[] =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      "<key>desktopHome</key>\n";
  std::string deep;
  // Seventy nested arrays are well-formed XML, so the refusal comes from the nesting limit and not
  // from a syntax error.
  for (int i = 0; i < 70; ++i) deep += "<array>";
  for (int i = 0; i < 70; ++i) deep += "</array>";
  struct Case {
    std::string value, want;
  };
  // The byte 0xff cannot occur in valid UTF-8, whatever surrounds it.
  const std::vector<Case> cases = {
      {"<string>\xff</string>", "desktopHome: a string is not valid UTF-8"},
      {deep, "desktopHome: property list nests too deeply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Put(MachineFile(), kHead + c.value + "\n</dict>\n</plist>\n");
    // Calls the reader directly, so the expected text names the file, the key and the reason
    // without the preflight's introduction.
    EXPECT_EQ(ErrorOf(ReadManagedClaudeDesktopPlists()),
              "decode Claude Desktop managed profile " + MachineFile().string() + ": " + c.want);
  }
}

TEST_F(ManagedProfileTest, PreflightRefusals) {
  // Neither managed nor installed: an ordinary launch.
  ASSERT_OK_AND_ASSIGN(auto none, ClaudeDesktopManagedPreflight(managedprefs::Prefs()));
  EXPECT_FALSE(none.has_value());
  // Declared managed with nothing installed is refused, not treated as an ordinary launch.
  EXPECT_EQ(ErrorOf(ClaudeDesktopManagedPreflight(Managed())),
            "the Kestrova managed prefs say Claude Desktop is managed but no "
            "com.anthropic.claudefordesktop managed profile is installed; run `kestrova doctor` "
            "and ask your IT team to deploy the Claude Desktop profile");
  ClaudeDesktopManagedStatus st = CurrentClaudeDesktopManagedStatus(Managed(70000));
  EXPECT_TRUE(st.Managed);
  EXPECT_FALSE(st.Present);
  EXPECT_EQ(st.Port, 47566);
  // A missing profile is told through Present alone; Problem stays empty, so a caller must look at
  // both.
  EXPECT_EQ(st.Problem, "");

  // The list is cut off in the middle: it starts like a property list but cannot be parsed.
  Put(MachineFile(), "<plist><dict><key>a</key>");
  EXPECT_THAT(ErrorOf(ClaudeDesktopManagedPreflight(Managed())),
              StartsWith("the Kestrova managed prefs say Claude Desktop is managed, but its "
                         "managed profile cannot be read: decode Claude Desktop managed profile " +
                         MachineFile().string() + ": "));
  st = CurrentClaudeDesktopManagedStatus(Managed());
  EXPECT_TRUE(st.Present);
  // The status carries the reader's message itself, without the sentence the preflight puts in
  // front.
  EXPECT_THAT(st.Problem, StartsWith("decode Claude Desktop managed profile "));

  // Installed but not declared managed: Claude Desktop would follow it.
  Put(MachineFile(), Plist("{'desktopHome': 'off'}"));
  EXPECT_EQ(ErrorOf(ClaudeDesktopManagedPreflight(managedprefs::Prefs())),
            "this Mac has a Claude Desktop managed profile (com.anthropic.claudefordesktop), but "
            "claude_desktop_managed is not set in the Kestrova managed prefs (ai.kestrova.cli), "
            "so Claude Desktop would ignore the profile Tellan writes for this launch; run "
            "`kestrova doctor` and ask your IT team to deploy both profiles together");
  st = CurrentClaudeDesktopManagedStatus(managedprefs::Prefs());
  EXPECT_FALSE(st.Managed);
  EXPECT_TRUE(st.Present);
  // This profile would fail the contract, but with Managed false no problem is reported; the
  // mismatch between prefs and profile shows only as Managed false with Present true.
  EXPECT_EQ(st.Problem, "");
  // So is an unreadable one.
  Put(MachineFile(), "garbage");
  EXPECT_THAT(ErrorOf(ClaudeDesktopManagedPreflight(managedprefs::Prefs())),
              StartsWith("this Mac has a Claude Desktop managed profile"));

  // A broker port the prefs set moves the address the contract wants.
  Put(MachineFile(),
      RenderedPayload(runtimecaps::LockedDown(), {"--egress-host", "h.example", "--port", "5000"}));
  // The same file passes with port 5000 and fails below with port 0, which falls back to 47566.
  // The rendered port and the one in the prefs therefore have to be changed together.
  ASSERT_OK_AND_ASSIGN(auto at_5000, ClaudeDesktopManagedPreflight(Managed(5000)));
  ASSERT_TRUE(at_5000.has_value());
  EXPECT_EQ(at_5000->Port, 5000);
  EXPECT_THAT(ErrorOf(ClaudeDesktopManagedPreflight(Managed(0))),
              HasSubstr("want \"http://127.0.0.1:47566\""));
}

// ---- Compatibility and the workspace ---------------------------------------------------

TEST_F(ManagedProfileTest, Compatibility) {
  // `d` is the device profile and `s` the session's. Where the device is looser a refusal is
  // expected, where it is stricter a limitation.
  struct Case {
    std::string name;
    std::function<void(ClaudeDesktopProfile& d, ClaudeDesktopProfile& s)> set;
    std::vector<std::string> refusals, limitations;
  };
  const std::vector<Case> cases = {
      {"equal", [](auto&, auto&) {}, {}, {}},
      {"disabled tools",
       [](auto& d, auto& s) {
         // The session disables Read and Write, which the device leaves on: a refusal, listed in
         // ascending order. The device alone disables Edit, given twice but reported once. Bash is
         // on both sides and drops out.
         d.DisabledBuiltinTools = {"Bash", "Edit", "Edit"};
         s.DisabledBuiltinTools = {"Write", "Read", "Bash"};
       },
       {"disabledBuiltinTools (device profile enables Read, Write)"},
       {"disabledBuiltinTools (Edit)"}},
      {"pre-approval",
       [](auto& d, auto& s) {
         // Only "allow" counts as pre-approval. The device allows Write beyond the session's list,
         // which is refused, while its "ask" for Read merely limits the session.
         d.BuiltinToolPolicy = {{"Write", "allow"}, {"Bash", "allow"}, {"Read", "ask"}};
         s.BuiltinToolPolicy = {{"Read", "allow"}, {"Bash", "allow"}};
       },
       {"builtinToolPolicy (device profile pre-approves Write)"},
       {"builtinToolPolicy (Read not pre-approved)"}},
      {"surfaces on in the device profile",
       [](auto& d, auto&) {
         // Switched on by the device but off in the session, so each one is a refusal of its own,
         // reported in a fixed order.
         d.AutoModeEnabled = d.ArtifactsEnabled = d.ArtifactsDesignEnabled =
             d.ArtifactsSlidesEnabled = d.BuiltinBrowserEnabled = d.ClaudeInChromeEnabled = true;
         d.ClaudeAiImport = ClaudeDesktopImport{.Enabled = true};
       },
       {"autoModeEnabled", "artifactsEnabled", "artifactsDesignEnabled", "artifactsSlidesEnabled",
        "builtinBrowserEnabled", "claudeInChromeEnabled", "claudeAiImport"},
       {}},
      {"surfaces on in the session",
       [](auto&, auto& s) {
         s.AutoModeEnabled = s.BuiltinBrowserEnabled = true;
         s.ClaudeAiImport = ClaudeDesktopImport{.Enabled = true};
       },
       {},
       {"autoModeEnabled", "builtinBrowserEnabled", "claudeAiImport"}},
      {"bypass and skills, session stricter",
       [](auto& d, auto& s) {
         // These two settings restrict rather than enable, so the direction is reversed: a session
         // that sets them on a device that does not is refused.
         d.DisableBypassPermissionsMode = "";
         s.DisableBypassPermissionsMode = "disable";
         s.DisableBundledSkills = true;
       },
       {"disableBypassPermissionsMode", "disableBundledSkills"},
       {}},
      {"bypass and skills, device stricter",
       [](auto& d, auto& s) {
         d.DisableBypassPermissionsMode = "disable";
         s.DisableBypassPermissionsMode = "";
         d.DisableBundledSkills = true;
       },
       {},
       {"disableBypassPermissionsMode", "disableBundledSkills"}},
      {"desktopHome session lower",
       [](auto& d, auto& s) {
         // An empty device value ranks as looser than the session's "no-vm", so it is refused.
         d.DesktopHome = "";
         s.DesktopHome = "no-vm";
       },
       {"desktopHome"},
       {}},
      {"desktopHome device lower",
       [](auto& d, auto& s) {
         // An unknown value in the session is no refusal when the device says "off". The next row
         // shows the opposite: an unknown value on the device is refused, since its strictness
         // cannot be ranked.
         d.DesktopHome = "off";
         s.DesktopHome = "weird";
       },
       {},
       {"desktopHome"}},
      {"desktopHome unknown on the device",
       [](auto& d, auto&) { d.DesktopHome = "max"; },
       {"desktopHome (device profile sets unknown value \"max\")"},
       {}},
      {"egress: device none, session a host",
       [](auto& d, auto& s) {
         // An empty device list is not read as "no hosts allowed": against a session that names a
         // host it is refused. Against a session that allows every host, in the next row, it is
         // only a limitation.
         d.CoworkEgressAllowedHosts = {};
         s.CoworkEgressAllowedHosts = {"a.example"};
       },
       {"coworkEgressAllowedHosts (device profile sets none)"},
       {}},
      {"egress: device none, session every host",
       [](auto& d, auto& s) {
         d.CoworkEgressAllowedHosts = {};
         s.CoworkEgressAllowedHosts = {"*"};
       },
       {},
       {"coworkEgressAllowedHosts"}},
      {"egress: named hosts differ",
       [](auto& d, auto& s) {
         // Both directions appear at once: b.example and c.example are extra on the device and
         // d.example is missing there. The shared a.example is left out.
         d.CoworkEgressAllowedHosts = {"c.example", "a.example", "b.example"};
         s.CoworkEgressAllowedHosts = {"a.example", "d.example"};
       },
       {"coworkEgressAllowedHosts (device profile allows b.example, c.example)"},
       {"coworkEgressAllowedHosts (d.example not allowed)"}},
      {"egress: device every host",
       [](auto& d, auto& s) {
         d.CoworkEgressAllowedHosts = {"*"};
         s.CoworkEgressAllowedHosts = {"a.example"};
       },
       {"coworkEgressAllowedHosts (device profile allows every host)"},
       {}},
      {"egress: session every host",
       [](auto& d, auto& s) {
         // With "*" in the session there is no finite list of missing hosts, so the limitation
         // gives only the key.
         d.CoworkEgressAllowedHosts = {"a.example"};
         s.CoworkEgressAllowedHosts = {"*"};
       },
       {},
       {"coworkEgressAllowedHosts"}},
      {"folders: the session has none",
       [](auto& d, auto& s) {
         // "/" contains the workspace, so nothing is replaced; the restriction itself is still
         // reported because the session has none.
         d.AllowedWorkspaceFolders = {{"/", false}};
         s.AllowedWorkspaceFolders = {};
       },
       {},
       {"allowedWorkspaceFolders"}},
      {"folders: replaced",
       [this](auto& d, auto& s) {
         // ~/work wins although it is listed second, because it is preselected.
         d.AllowedWorkspaceFolders = {{"/elsewhere", false}, {"~/work", true}};
         s.AllowedWorkspaceFolders = {{"/x", true}};
       },
       {},
       {"workspace /tmp/ws replaced by " + Home() + "/work"}},
      {"folders: none resolves",
       [](auto& d, auto&) {
         // Neither another user's home nor a relative path expands, so there is no folder to move
         // the workspace to and the launch has to be refused.
         d.AllowedWorkspaceFolders = {{"~ann/x", true}, {"rel", false}};
       },
       {"allowedWorkspaceFolders (workspace /tmp/ws is outside the device profile's folders and "
        "none of them can be resolved)"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClaudeDesktopProfile d, s;
    // Both sides start out equal and with known values, so whatever is reported comes from the
    // row's own change.
    d.DesktopHome = s.DesktopHome = "standard";
    d.CoworkEgressAllowedHosts = s.CoworkEgressAllowedHosts = {"a.example"};
    c.set(d, s);
    const ClaudeDesktopCompatibility got = ManagedClaudeDesktopCompatibility("/tmp/ws", d, s);
    // Both lists are compared whole, which also proves that a row expecting only limitations gives
    // no refusal, and the reverse.
    EXPECT_EQ(got.refusals, c.refusals);
    EXPECT_EQ(got.limitations, c.limitations);
  }
}

TEST_F(ManagedProfileTest, FolderExpansion) {
  struct Case {
    std::string folder;
    std::optional<std::string> want;
  };
  // In "~/a//b/../c/." the doubled slash collapses, ".." removes b and the final "." vanishes,
  // leaving a/c. In "/a/../../b/" the second ".." cannot climb above the root, so the result is
  // "/b".
  const std::vector<Case> cases = {
      {"~", Home()},          {"~/", Home()},           {"~/a//b/../c/.", Home() + "/a/c"},
      {"~ann", std::nullopt}, {"~ann/x", std::nullopt}, {"rel/x", std::nullopt},
      {"", std::nullopt},     {"/a/../../b/", "/b"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExpandClaudeDesktopFolder(c.folder), c.want) << c.folder;
  // Without a home folder only "~" paths fail; an absolute path does not depend on it.
  ScopedOverride no_home(lib::platform::HomeSeam(),
                         []() -> Result<std::string> { return lib::base::Fail("no home"); });
  EXPECT_EQ(ExpandClaudeDesktopFolder("~/x"), std::nullopt);
  EXPECT_EQ(ExpandClaudeDesktopFolder("/x"), "/x");
}

TEST_F(ManagedProfileTest, WorkspaceChoice) {
  using Folders = std::vector<ClaudeDesktopAllowedFolder>;
  EXPECT_TRUE(WorkspaceWithinAllowedFolders("/any/where", Folders{{"/", false}}));
  EXPECT_TRUE(WorkspaceWithinAllowedFolders("/a/b/", Folders{{"/a/", false}}));
  EXPECT_TRUE(WorkspaceWithinAllowedFolders("/a", Folders{{"/a", false}}));
  // Matching goes by whole path components: "/ab" begins with the text "/a" but is not inside it.
  EXPECT_FALSE(WorkspaceWithinAllowedFolders("/ab", Folders{{"/a", false}}));
  // The workspace is cleaned before the comparison, so "/a/../b" counts as "/b" and cannot pass by
  // its prefix.
  EXPECT_FALSE(WorkspaceWithinAllowedFolders("/a/../b", Folders{{"/a", false}}));
  // Folders that do not expand match nothing; a list made up only of such folders allows no
  // workspace.
  EXPECT_FALSE(WorkspaceWithinAllowedFolders("/x", Folders{{"rel", false}, {"~ann", false}}));

  ClaudeDesktopProfile d;
  d.AllowedWorkspaceFolders = {{"/first", false}, {"~/work", true}, {"/other", true}};
  // /other/x lies within the last folder, so it is kept: preselection and order matter only when a
  // replacement is needed.
  ASSERT_OK_AND_ASSIGN(ManagedWorkspace kept, ManagedClaudeDesktopWorkspace("/other/x", d));
  EXPECT_EQ(kept.workspace, "/other/x");
  EXPECT_FALSE(kept.replaced);
  ASSERT_OK_AND_ASSIGN(ManagedWorkspace moved, ManagedClaudeDesktopWorkspace("/tmp", d));
  EXPECT_EQ(moved.workspace, Home() + "/work");  // preselected first, in their order
  EXPECT_TRUE(moved.replaced);
  // An empty list means no restriction, so the workspace stays as it was.
  d.AllowedWorkspaceFolders = {};
  ASSERT_OK_AND_ASSIGN(ManagedWorkspace free, ManagedClaudeDesktopWorkspace("/tmp", d));
  EXPECT_EQ(free.workspace, "/tmp");
}

TEST_F(ManagedProfileTest, PrepareLaunch) {
  ClaudeDesktopProfile installed;
  installed.DesktopHome = "standard";
  installed.AllowedWorkspaceFolders = {{"~/work", true}};
  installed.DisabledBuiltinTools = {"Bash", "Edit"};
  installed.CoworkEgressAllowedHosts = {"a.example"};
  std::vector<std::string> built_for;
  // Stands in for the builder of the session profile and records each workspace it is asked for,
  // which shows when and how often it runs.
  auto session = [&](const std::string& ws) {
    built_for.push_back(ws);
    ClaudeDesktopProfile s;
    s.DesktopHome = "standard";
    s.AllowedWorkspaceFolders = {{ws, true}};
    s.CoworkEgressAllowedHosts = {"a.example"};
    return s;
  };
  std::ostringstream notices;
  ASSERT_OK_AND_ASSIGN(std::string ws,
                       PrepareManagedClaudeDesktopLaunch("/tmp/ws", session, notices, installed));
  EXPECT_EQ(ws, Home() + "/work");
  // The builder runs once, with the replaced folder. Building it for /tmp/ws would give a session
  // whose allowed folder is not the one the launch uses.
  EXPECT_EQ(built_for, std::vector<std::string>{Home() + "/work"});
  // The replacement and the remaining limits are separate lines. The second does not mention the
  // workspace again, since the session was built for the new folder.
  EXPECT_EQ(notices.str(),
            "Kestrova Claude Desktop: limited by the device profile: workspace /tmp/ws replaced "
            "by " +
                Home() +
                "/work\n"
                "Kestrova Claude Desktop: limited by the device profile on: disabledBuiltinTools "
                "(Bash, Edit)\n");

  // A session stricter than the device profile is refused, nothing printed.
  installed.AutoModeEnabled = true;
  // The session still names only a.example, so "*" on the device is looser and becomes a second
  // reason beside auto mode.
  installed.CoworkEgressAllowedHosts = {"*"};
  std::ostringstream quiet;
  EXPECT_EQ(ErrorOf(PrepareManagedClaudeDesktopLaunch("/tmp/ws", session, quiet, installed)),
            "this session is stricter than the Claude Desktop profile your organization "
            "installed on this Mac (autoModeEnabled; coworkEgressAllowedHosts (device profile "
            "allows every host)); Claude Desktop cannot be narrowed per session, so use "
            "`kestrova run claude` instead");
  // Even the workspace replacement stays unprinted, so a refused launch does not announce limits
  // for a session that never starts.
  EXPECT_EQ(quiet.str(), "");
}

// The launch binds both checks by default.
TEST_F(ManagedProfileTest, GovernedLaunchSeamsDefaultToTheseChecks) {
  Put(MachineFile(), Plist("{'desktopHome': 'off'}"));
  // Called through the seam with no override in place, so it is the default binding that answers.
  EXPECT_THAT(ErrorOf(ClaudeDesktopManagedPreflightSeam().Get()(managedprefs::Prefs())),
              StartsWith("this Mac has a Claude Desktop managed profile"));
  ClaudeDesktopProfile installed;
  installed.AutoModeEnabled = true;
  std::ostringstream notices;
  // The session is a default profile with auto mode off, so the installed profile's auto mode is
  // enough to make the default check refuse.
  EXPECT_THAT(
      ErrorOf(PrepareManagedClaudeDesktopLaunchSeam().Get()(
          "/tmp", [](const std::string&) { return ClaudeDesktopProfile(); }, notices, installed)),
      StartsWith("this session is stricter than the Claude Desktop profile"));
}

}  // namespace
}  // namespace kestrova::cli::claudedesktop
