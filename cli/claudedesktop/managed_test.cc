/*
 * Checks property-list encoding, the managed desktop profile and the command that prints it,
 * largely by comparing exact output text. One group of tests builds PlistValue trees or decoded
 * JSON and encodes them directly; the next builds a profile from parameters and reads it back as
 * JSON or as a configuration profile; the last runs the command line with capability files written
 * to a temporary directory. Sample supplies edge values to both the layout test and the outside
 * readers, and those readers also check the rendered profiles, so the encoder is held to
 * independent parsers as well as to expected strings.
 */
#include "cli/claudedesktop/managed.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/testkit/test_tree.h"
#include "lib/base/context.h"
#include "lib/base/seam.h"
#include "lib/platform/paths.h"
#include "lib/proc/run.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::cli::claudedesktop {
namespace {

using lib::base::ScopedOverride;
using lib::testing::ScopedEnv;
using lib::testing::TempDir;
using lib::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

// Prefix of the expected documents that are compared whole. The comparison is byte for byte, so a
// change of spacing or quoting in the encoder's prologue fails those tests.
constexpr char kHeader[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

// The top-level keys are inserted out of order and chosen to tell orderings apart. By unsigned
// bytes they come out as B (0x42), _ (0x5F), a (0x61), list (0x6C), é (first byte 0xC3). Ignoring
// case would put a before B, and comparing signed chars would put é first.
PlistValue Sample() {
  PlistDict inner;
  // Mixes characters that are escaped (<, >, &) with ones that pass through unchanged: double
  // quotes, a tab, a line feed and multi-byte UTF-8.
  inner["text"] = PlistValue{std::string("a <b> & \"c\"\ttab\nline é ✓")};
  inner["empty list"] = PlistValue{PlistArray{}};
  inner["empty dict"] = PlistValue{PlistDict{}};
  PlistDict top;
  top["a"] = PlistValue{true};
  top["B"] = PlistValue{false};
  // The smallest int64_t has to be computed: the literal 9223372036854775808 does not fit in
  // int64_t, and the minus sign is applied to it only afterwards.
  top["é"] = PlistValue{int64_t{-9223372036854775807 - 1}};
  top["_"] = PlistValue{int64_t{300}};
  // The reals sit on both sides of the points where the notation changes: 1e15 is written out as
  // 1000000000000000.0 but 1e16 as 1e+16, and 0.0001 stays positional while 1e-5 becomes 1e-05.
  // 1.0 must keep its fraction and -0.0 its sign, and 123456789012345678.0 needs 17 digits,
  // 1.2345678901234568e+17, to read back as the same double.
  top["list"] = PlistValue{PlistArray{PlistValue{std::string("")}, PlistValue{inner},
                                      PlistValue{0.1}, PlistValue{1e16}, PlistValue{1e-5},
                                      PlistValue{1.0}, PlistValue{-0.0}, PlistValue{0.0001},
                                      PlistValue{123456789012345678.0}, PlistValue{1e15}}};
  return PlistValue{top};
}

TEST(PlistTest, EncodesTheFixedLayout) {
  ASSERT_OK_AND_ASSIGN(std::string xml, EncodeXMLPlist(Sample()));
  // The empty string keeps an opening and a closing tag, unlike empty containers, which collapse
  // to one tag. The line break inside the text value is copied without indentation, since added
  // tabs would become part of the string.
  EXPECT_EQ(xml, std::string(kHeader) +
                     "<dict>\n"
                     "\t<key>B</key>\n\t<false/>\n"
                     "\t<key>_</key>\n\t<integer>300</integer>\n"
                     "\t<key>a</key>\n\t<true/>\n"
                     "\t<key>list</key>\n\t<array>\n"
                     "\t\t<string></string>\n"
                     "\t\t<dict>\n"
                     "\t\t\t<key>empty dict</key>\n\t\t\t<dict/>\n"
                     "\t\t\t<key>empty list</key>\n\t\t\t<array/>\n"
                     "\t\t\t<key>text</key>\n"
                     "\t\t\t<string>a &lt;b&gt; &amp; \"c\"\ttab\nline é ✓</string>\n"
                     "\t\t</dict>\n"
                     "\t\t<real>0.1</real>\n"
                     "\t\t<real>1e+16</real>\n"
                     "\t\t<real>1e-05</real>\n"
                     "\t\t<real>1.0</real>\n"
                     "\t\t<real>-0.0</real>\n"
                     "\t\t<real>0.0001</real>\n"
                     "\t\t<real>1.2345678901234568e+17</real>\n"
                     "\t\t<real>1000000000000000.0</real>\n"
                     "\t</array>\n"
                     "\t<key>é</key>\n\t<integer>-9223372036854775808</integer>\n"
                     "</dict>\n</plist>\n");
  // The root may be a container other than a dictionary, and an empty one still gets the header
  // and the closing plist tag.
  EXPECT_EQ(*EncodeXMLPlist(PlistValue{PlistArray{}}),
            std::string(kHeader) + "<array/>\n</plist>\n");
}

TEST(PlistTest, RefusesWhatXMLCannotCarry) {
  // One array wrapped 70 times gives 71 levels, past the limit of 64.
  PlistValue deep{PlistArray{}};
  for (int i = 0; i < 70; ++i) deep = PlistValue{PlistArray{deep}};
  struct Case {
    std::string name;
    PlistValue value;
    std::string error;
  };
  // The string cases cover separate rules: U+0001 is not an XML character, a carriage return would
  // be turned into a line feed by an XML parser, the byte 0xFF cannot occur in UTF-8, and EF BF BE
  // is well-formed UTF-8 for the noncharacter U+FFFE. Keys are held to the text rules as values
  // are, and a failing member's error starts with its key, as in "outer: ".
  const std::vector<Case> cases = {
      {"control character", PlistValue{std::string("a\x01")}, "control character U+0001"},
      {"carriage return", PlistValue{std::string("a\r\nb")}, "U+000D"},
      {"invalid UTF-8", PlistValue{std::string("\xff")}, "not valid UTF-8"},
      {"noncharacter", PlistValue{std::string("\xef\xbf\xbe")}, "noncharacter"},
      {"NaN", PlistValue{std::nan("")}, "finite"},
      {"infinity", PlistValue{std::numeric_limits<double>::infinity()}, "finite"},
      {"bad key", PlistValue{PlistDict{{"k\x02", PlistValue{true}}}}, "control character"},
      {"bad member names its key",
       PlistValue{PlistDict{{"outer", PlistValue{std::string("\x03")}}}}, "outer: "},
      {"too deep", deep, "nests too deeply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto xml = EncodeXMLPlist(c.value);
    // Stops the test here on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(xml.has_value());
    EXPECT_THAT(xml.error().Message(), HasSubstr(c.error));
  }
}

TEST(PlistTest, FromJSON) {
  // The value of big is 2^64 - 1, above the int64_t maximum of 2^63 - 1, so it becomes a real and
  // is rounded to 1.8446744073709552e+19. The member n disappears, as does the null in the list,
  // while the object holding just a null stays as an empty dictionary. The list therefore goes
  // from three elements to two.
  const auto json = lib::json::Value::parse(
      R"({"n": null, "i": 300, "neg": -2, "big": 18446744073709551615, "f": 1.5, "s": "x",
          "b": true, "l": [1, null, {"z": null}], "o": {}})");
  ASSERT_OK_AND_ASSIGN(PlistValue v, PlistFromJSON(json));
  ASSERT_OK_AND_ASSIGN(std::string xml, EncodeXMLPlist(v));
  EXPECT_EQ(xml,
            std::string(kHeader) +
                "<dict>\n"
                "\t<key>b</key>\n\t<true/>\n"
                "\t<key>big</key>\n\t<real>1.8446744073709552e+19</real>\n"
                "\t<key>f</key>\n\t<real>1.5</real>\n"
                "\t<key>i</key>\n\t<integer>300</integer>\n"
                "\t<key>l</key>\n\t<array>\n\t\t<integer>1</integer>\n\t\t<dict/>\n\t</array>\n"
                "\t<key>neg</key>\n\t<integer>-2</integer>\n"
                "\t<key>o</key>\n\t<dict/>\n"
                "\t<key>s</key>\n\t<string>x</string>\n"
                "</dict>\n</plist>\n");
  // Here the conversion itself must refuse the depth, before any encoding. Each enclosing object
  // adds its key to the front of the message, which is why the prefix repeats as "k: k: ".
  lib::json::Value deep = lib::json::Value::array();
  for (int i = 0; i < 70; ++i) deep = lib::json::Value::object({{"k", deep}});
  auto too_deep = PlistFromJSON(deep);
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_THAT(too_deep.error().Message(), HasSubstr("k: k: "));
}

// The outside readers: Python's plistlib writes the same bytes back, the
// GNUstep plist DTD accepts it, and libplist's binary form reads back equal.
// Returns the failure's output, "" when all agree.
std::string OutsideReaders(const std::string& xml) {
  TempDir dir;
  WriteFile(dir.Path() / "p.plist", xml);
  const std::string p = (dir.Path() / "p.plist").string();
  // With set -e the first failing step ends the script with its own status; without it, the status
  // of the last command alone would count. Status 3 means plistlib wrote different bytes, and 4
  // means the values changed on the way through the binary form. The path arrives as a quoted $1,
  // so the shell does not split it or interpret characters in it.
  const std::string script =
      "set -e\n"
      "python3 -c 'import plistlib,sys; d=open(sys.argv[1],\"rb\").read(); "
      "sys.exit(0 if plistlib.dumps(plistlib.loads(d), sort_keys=True) == d else 3)' \"$1\"\n"
      "xmllint --nonet --noout --dtdvalid /usr/share/xml/gnustep/plist-0_9.dtd \"$1\"\n"
      "plistutil -i \"$1\" -f bin -o \"$1.bin\"\n"
      "plistutil -i \"$1.bin\" -f xml -o \"$1.back\"\n"
      "python3 -c 'import plistlib,sys; a=plistlib.load(open(sys.argv[1],\"rb\")); "
      "b=plistlib.load(open(sys.argv[2],\"rb\")); sys.exit(0 if a == b else 4)' "
      "\"$1\" \"$1.back\"\n";
  // After -c and the script, the shell takes the next argument as $0 and the one after as $1, so
  // the extra "sh" is needed for the path to land in $1. The caller's environment is passed on so
  // that PATH can find python3, xmllint and plistutil.
  lib::proc::Command cmd{
      .path = "/bin/sh", .args = {"/bin/sh", "-c", script, "sh", p}, .env = lib::proc::Environ()};
  // One limit of 60 seconds covers the whole script, so a hanging tool cannot hold up the test run
  // indefinitely.
  auto [ctx, cancel] =
      lib::base::WithTimeout(lib::base::Context::Background(), std::chrono::seconds(60));
  auto r = lib::proc::Run(ctx, cmd);
  // A run that gives no result is reported apart from a script that ran and failed, because the
  // exit status can be read only from a result.
  if (!r) return r.error().Message();
  // xmllint --nonet warns that it may not fetch the document's own DTD.
  if (!r->ExitStatus().has_value()) return r->ExitStatus().error().Message() + ": " + r->err.data;
  return "";
}

// Uses the same sample as the layout test, so the outside tools meet the extreme integer, the
// signed zero, the escaped text and the empty containers too.
TEST(PlistTest, OutsideReadersAgree) {
  ASSERT_OK_AND_ASSIGN(std::string xml, EncodeXMLPlist(Sample()));
  EXPECT_EQ(OutsideReaders(xml), "");
}

// ---- The managed profile ---------------------------------------------------

constexpr char kLauncher[] = "/Library/Application Support/Kestrova/bin/kestrova";

// Folders is left out and so starts empty; the workspace test fills it in per case. The one egress
// host matters for presets that list hosts, and the key table test expects it back unchanged.
ClaudeDesktopManagedParams Params(runtimecaps::RuntimeCapabilities caps) {
  return {.Port = 47566,
          .Launcher = kLauncher,
          .ServeArgs = {"--product", "kestrova", "--env", "prod", "serve"},
          .Settings = std::move(caps),
          .EgressHosts = {"api.example.com"}};
}

// Passes through the dumped text, so the assertions see what a reader of the written JSON would
// see, not the in-memory form ToJSON returns.
lib::json::Value ProfileJSON(const ClaudeDesktopProfile& p) {
  return lib::json::Value::parse(p.ToJSON().dump());
}

TEST(ClaudeDesktopManagedTest, CarriesTheKeyTable) {
  const lib::json::Value v =
      ProfileJSON(ClaudeDesktopManagedProfile(Params(runtimecaps::LockedDown())));
  EXPECT_EQ(v["inferenceProvider"], "gateway");
  EXPECT_EQ(v["inferenceGatewayBaseUrl"], "http://127.0.0.1:47566");
  EXPECT_EQ(v["inferenceGatewayAuthScheme"], "bearer");
  // The launcher path serves twice: here as the credential helper and below as the command of the
  // MCP server. The path contains a space and is expected unquoted, with the arguments in a list
  // of their own.
  EXPECT_EQ(v["inferenceCredentialHelper"], kLauncher);
  EXPECT_EQ(v["inferenceCredentialHelperArgs"],
            lib::json::Value::parse(R"(["zurare-daduroz-evuridi", "credential"])"));
  EXPECT_EQ(v["inferenceCredentialHelperTtlSec"], 300);
  EXPECT_EQ(v["inferenceCredentialHelperTimeoutSec"], 10);
  EXPECT_EQ(v["inferenceCredentialHelperSilentRefreshEnabled"], true);
  EXPECT_EQ(v["modelDiscoveryEnabled"], true);
  // ServeArgs must arrive as the server's args in the same order, with nothing added. The whole
  // list is compared, so a second server or an extra member would fail too.
  EXPECT_EQ(v["managedMcpServers"], lib::json::Value::parse(R"([{
      "name": "kestrova", "transport": "stdio",
      "command": "/Library/Application Support/Kestrova/bin/kestrova",
      "args": ["--product", "kestrova", "--env", "prod", "serve"],
      "env": {"KESTROVA_DESKTOP_STATIC_PROFILE": "1"}, "toolPolicy": {"*": "allow"}}])"));
  EXPECT_EQ(v["isLocalDevMcpEnabled"], false);
  // These three stay on even for the locked-down preset used here.
  for (const char* tab : {"chatTabEnabled", "isClaudeCodeForDesktopEnabled", "coworkTabEnabled"})
    EXPECT_EQ(v[tab], true) << tab;
  EXPECT_EQ(v["coworkEgressAllowedHosts"], lib::json::Value::parse(R"(["api.example.com"])"));
  EXPECT_EQ(v["desktopHome"], "standard");
  EXPECT_EQ(v["disableDeploymentModeChooser"], true);
  EXPECT_EQ(v["banner"], lib::json::Value::parse(
                             R"({"enabled": true, "text": "Claude on this Mac is provided through )"
                             R"(Kestrova. Open it from the Kestrova menu-bar app."})"));
  // Absence is tested, not emptiness: an unset value must leave no key in the profile.
  for (const char* absent :
       {"inferenceGatewayApiKey", "inferenceSessionLifetimeSec", "inferenceModels"})
    EXPECT_FALSE(v.contains(absent)) << absent;
}

TEST(ClaudeDesktopManagedTest, WorkspaceFolders) {
  using runtimecaps::RuntimeCapabilities;
  const RuntimeCapabilities locked = runtimecaps::LockedDown();
  // This check and the one on the readable preset guard the table below. If a preset's Filesystem
  // value changed, the cases would no longer test what their names say, so the test stops first.
  ASSERT_EQ(locked.Filesystem, "disabled");
  RuntimeCapabilities readable = locked;
  readable.Filesystem = runtimecaps::GuardedDevelopment().Filesystem;
  ASSERT_NE(readable.Filesystem, "disabled");
  struct Case {
    std::string name;
    RuntimeCapabilities caps;
    std::vector<ClaudeDesktopAllowedFolder> folders;
    std::string want;  // the allowedWorkspaceFolders JSON, "" for none
  };
  // With the filesystem disabled, the list holds /var/empty even when the caller gives /a, so the
  // preset wins over the parameter. With a readable filesystem, an empty list falls back to the
  // home directory, preselected. The client default leaves the key out although a folder was
  // given.
  const std::vector<Case> cases = {
      {"filesystem disabled",
       locked,
       {},
       R"([{"path": "/var/empty", "isDefaultSelected": false}])"},
      {"filesystem disabled, folders given",
       locked,
       {{"/a", true}},
       R"([{"path": "/var/empty", "isDefaultSelected": false}])"},
      {"no folder", readable, {}, R"([{"path": "~", "isDefaultSelected": true}])"},
      {"two folders",
       readable,
       {{"/a", true}, {"/b", false}},
       R"([{"path": "/a", "isDefaultSelected": true}, {"path": "/b", "isDefaultSelected": false}])"},
      {"tier without folder limits", runtimecaps::ClientDefault(), {{"/a", true}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClaudeDesktopManagedParams params = Params(c.caps);
    params.Folders = c.folders;
    const lib::json::Value v = ProfileJSON(ClaudeDesktopManagedProfile(params));
    if (c.want.empty()) {
      EXPECT_FALSE(v.contains("allowedWorkspaceFolders"));
    } else {
      EXPECT_EQ(v["allowedWorkspaceFolders"], lib::json::Value::parse(c.want));
    }
  }
}

TEST(ClaudeDesktopManagedTest, Mobileconfig) {
  const ClaudeDesktopProfile p = ClaudeDesktopManagedProfile(Params(runtimecaps::LockedDown()));
  ASSERT_OK_AND_ASSIGN(std::string xml, ClaudeDesktopManagedMobileconfig(p));
  // Rendering twice must give equal bytes; the payload UUIDs are constant strings, so nothing in
  // the output varies between runs.
  ASSERT_OK_AND_ASSIGN(std::string again, ClaudeDesktopManagedMobileconfig(p));
  EXPECT_EQ(xml, again);
  EXPECT_EQ(OutsideReaders(xml), "");
  // The payload's own keys and the profile's keys share one dictionary. Uppercase P sorts before
  // the lowercase profile keys, so the Payload entries form one unbroken block at the start, which
  // this text relies on.
  EXPECT_THAT(xml, HasSubstr("<dict>\n"
                             "\t<key>PayloadContent</key>\n"
                             "\t<array>\n"
                             "\t\t<dict>\n"
                             "\t\t\t<key>PayloadDisplayName</key>\n"
                             "\t\t\t<string>Claude Desktop Preferences</string>\n"
                             "\t\t\t<key>PayloadIdentifier</key>\n"
                             "\t\t\t<string>com.anthropic.claudefordesktop</string>\n"
                             "\t\t\t<key>PayloadType</key>\n"
                             "\t\t\t<string>com.anthropic.claudefordesktop</string>\n"
                             "\t\t\t<key>PayloadUUID</key>\n"
                             "\t\t\t<string>__UUID_DESKTOP__</string>\n"
                             "\t\t\t<key>PayloadVersion</key>\n"
                             "\t\t\t<integer>1</integer>\n"));
  // The lifetime has to stay an integer through the JSON step; a real would be written as 300.0 in
  // a different element.
  EXPECT_THAT(xml, HasSubstr("\t\t\t<key>inferenceCredentialHelperTtlSec</key>\n"
                             "\t\t\t<integer>300</integer>\n"));
  EXPECT_THAT(xml, HasSubstr("\t</array>\n"
                             "\t<key>PayloadDescription</key>\n"
                             "\t<string>Runs Claude Desktop on this Mac only through Kestrova, "
                             "with the inference gateway, tools and sign-in fixed by your "
                             "organization.</string>\n"
                             "\t<key>PayloadDisplayName</key>\n"
                             "\t<string>Claude Desktop (Kestrova managed)</string>\n"
                             "\t<key>PayloadIdentifier</key>\n"
                             "\t<string>ai.kestrova.mdm.claude-desktop</string>\n"
                             "\t<key>PayloadOrganization</key>\n"
                             "\t<string>Kestrova</string>\n"
                             "\t<key>PayloadScope</key>\n"
                             "\t<string>System</string>\n"
                             "\t<key>PayloadType</key>\n"
                             "\t<string>Configuration</string>\n"
                             "\t<key>PayloadUUID</key>\n"
                             "\t<string>__UUID_TOP__</string>\n"
                             "\t<key>PayloadVersion</key>\n"
                             "\t<integer>1</integer>\n"
                             "</dict>\n</plist>\n"));
  // A text XML cannot carry fails the encoding, named.
  ClaudeDesktopProfile bad = p;
  bad.DesktopHome = "a\x01";
  // The profile sits inside the payload array, so the path in the message begins with the
  // outermost key, PayloadContent, after the prefix that says what was being encoded.
  auto failed = ClaudeDesktopManagedMobileconfig(bad);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().Message(),
              HasSubstr("encode Claude Desktop managed profile: PayloadContent"));
}

}  // namespace
}  // namespace kestrova::cli::claudedesktop

namespace kestrova::cli::claudedesktop {
namespace {

// Runs the real command tree against a configuration held in cfg_. Print passes the arguments to
// testkit::RunTree, and when the command asks the config seam for its configuration it gets the
// current cfg_, so a test may edit that member between runs.
class ClaudeDesktopManagedRenderTest : public ::testing::Test {
 protected:
  ClaudeDesktopManagedRenderTest() {
    cfg_.Product = "kestrova";
    cfg_.Environment = "prod";
    // Uppercase letters, a port and a path are there on purpose: the egress hint must reduce this
    // to api.example.com.
    cfg_.Platform.APIURL = "https://API.example.com:8443/api";
    cfg_.Platform.PolicyURL = "https://policy.example.com";
    cfg_.Auth.KeycloakRealmURL = "https://auth.example.com/realms/org";
    // Surrounding spaces, dots at both ends and capitals must all go, leaving
    // <org-slug>.tools.example.com in the hint.
    cfg_.Platform.MCPDomain = " .Tools.Example.com. ";
  }
  std::string Caps(const runtimecaps::RuntimeCapabilities& caps) {
    return PutCaps(runtimecaps::ToJSON(caps));
  }
  // Takes raw text so that tests can write envelopes the serializer would not produce, such as a
  // list or an unknown field.
  std::string PutCaps(const std::string& text) {
    // The counter gives each call its own name, caps1.json, caps2.json and so on, so paths
    // returned earlier in a test keep their contents.
    const std::filesystem::path p = root_.Path() / fmt::format("caps{}.json", ++files_);
    WriteFile(p, text);
    return p.string();
  }
  struct Ran {
    lib::base::Status status;
    std::string out, err;
  };
  Ran Print(std::vector<std::string> args) {
    // The arguments were taken by value, so adding the command words in front leaves the caller's
    // table entry as it was for the trace message.
    args.insert(args.begin(), {"claude-policy", "print", "--desktop-managed"});
    testkit::Ran ran = testkit::RunTree(args);
    return {ran.ok ? lib::base::Ok() : lib::base::Fail(ran.message), ran.out, ran.stream};
  }

  // Declaration order matters from here down: env_ reads root_ while it is being initialised, so
  // root_ must come first. cfg_seam_ comes after cfg_ and is therefore destroyed before the object
  // its lambda reads.
  TempDir root_;
  ScopedEnv env_{{{"KESTROVA_TEST_ROOT", root_.Path().string()}}};
  int files_ = 0;
  config::Config cfg_;
  ScopedOverride<std::function<config::Config()>> cfg_seam_{ClaudeDesktopManagedConfigSeam(),
                                                            [this] { return cfg_; }};
};

TEST_F(ClaudeDesktopManagedRenderTest, RefusesBadFlagsAndEnvelopes) {
  const std::string locked = Caps(runtimecaps::LockedDown());
  // Sets one flag and nothing else. The command must still call such an envelope empty, as it does
  // for "{}".
  runtimecaps::RuntimeCapabilities only_unreviewed;
  only_unreviewed.UnreviewedDesktopBuilds = true;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The port cases give no egress host either, yet the port is what gets reported, so that check
  // comes before the host requirement. The folder case does pass a host, so the missing-host error
  // cannot hide the one it wants. In the last case the three known hosts appear in alphabetical
  // order, followed by the organisation's tool host.
  const std::vector<Case> cases = {
      {{}, "--desktop-managed needs --capabilities <file> (the org's Desktop tier)"},
      {{"--capabilities", locked, "--port", "0"}, "--port 0 is not a TCP port"},
      {{"--capabilities", locked, "--port", "65536"}, "--port 65536 is not a TCP port"},
      {{"--capabilities", locked, "--launcher", ""}, "--launcher \"\" must be an absolute path"},
      {{"--capabilities", locked, "--launcher", "bin/kestrova"},
       "--launcher \"bin/kestrova\" must be an absolute path"},
      {{"--capabilities", (root_.Path() / "none.json").string()}, "read --capabilities: "},
      {{"--capabilities", PutCaps(R"({"preset": "locked_down", "colour": "red"})")},
       "parse --capabilities: unknown field \"colour\""},
      {{"--capabilities", PutCaps("[1]")}, "parse --capabilities: "},
      {{"--capabilities", PutCaps("{}")}, "--capabilities is empty; pass the tier's full"},
      {{"--capabilities", Caps(only_unreviewed)}, "--capabilities is empty"},
      {{"--capabilities", PutCaps(R"({"preset": "no_such_tier"})")}, "--capabilities: "},
      {{"--capabilities", locked, "--egress-host", "h", "--folder", " "},
       "--folder must not be empty"},
      {{"--capabilities", locked},
       "the locked_down tier's network is \"" + runtimecaps::LockedDown().Network +
           "\", so the profile must list the Cowork egress hosts the Kestrova MCP server needs; "
           "pass each with --egress-host: api.example.com, auth.example.com, policy.example.com, "
           "<org-slug>.tools.example.com (the API, policy and Keycloak hosts and the org's Tool "
           "Router host)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Ran r = Print(c.args);
    ASSERT_FALSE(r.status.has_value());
    EXPECT_THAT(r.status.error().Message(), HasSubstr(c.error));
    // A refusal must write nothing to standard output, where a caller may be redirecting the
    // profile into a file.
    EXPECT_EQ(r.out, "");
    // The error line alone: no notice and no usage text.
    EXPECT_EQ(r.err, "Error: " + r.status.error().Message() + "\n");
  }
  // With no MCP domain configured, the hint shows a marker for the domain instead of a name that
  // ends in a bare dot.
  cfg_.Platform.MCPDomain = "";
  EXPECT_THAT(ClaudeDesktopEgressHostHint(cfg_), HasSubstr("<org-slug>.<mcp-domain> ("));
}

TEST_F(ClaudeDesktopManagedRenderTest, Renders) {
  const std::string locked = Caps(runtimecaps::LockedDown());
  // These are the two ends of the accepted range; the refusal test covers 0 and 65536 just outside
  // it.
  for (const char* port : {"1", "65535"}) {
    Ran r = Print({"--capabilities", locked, "--port", port, "--egress-host", "h.example.com"});
    ASSERT_OK(r.status);
    // The notice goes to the error stream and is compared whole, so the profile on standard output
    // stays free of other text.
    EXPECT_EQ(r.err, fmt::format("kestrova: rendering the Claude Desktop managed profile for "
                                 "product=kestrova env=prod port={}\n",
                                 port));
    EXPECT_THAT(r.out, HasSubstr(fmt::format("<string>http://127.0.0.1:{}</string>", port)));
  }
  // Four hosts go in and two come out. " B.example.com " is trimmed and lowercased, which makes it
  // a duplicate of the third value, the empty one is dropped, and the rest are sorted into a, b.
  Ran a = Print({"--capabilities", locked, "--egress-host", " B.example.com ", "--egress-host",
                 "a.example.com", "--egress-host", "b.example.com", "--egress-host", ""});
  ASSERT_OK(a.status);
  EXPECT_THAT(a.out, HasSubstr("\t\t\t<key>coworkEgressAllowedHosts</key>\n\t\t\t<array>\n"
                               "\t\t\t\t<string>a.example.com</string>\n"
                               "\t\t\t\t<string>b.example.com</string>\n\t\t\t</array>\n"));
  // The default launcher is the governed one, under the test root too.
  EXPECT_THAT(a.out, HasSubstr("<string>" + lib::platform::GovernedLauncher() + "</string>"));
  Ran again = Print({"--capabilities", locked, "--egress-host", " B.example.com ", "--egress-host",
                     "a.example.com", "--egress-host", "b.example.com", "--egress-host", ""});
  EXPECT_EQ(a.out, again.out);
  // Checks the command's complete standard output, so a stray line before or after the document
  // would fail here as well.
  EXPECT_EQ(OutsideReaders(a.out), "");

  runtimecaps::RuntimeCapabilities native = runtimecaps::ClientDefault();
  // The wildcard expected below depends on this preset having a native network, so a changed
  // preset stops the test here.
  ASSERT_EQ(native.Network, "native");
  Ran n = Print({"--capabilities", Caps(native), "--egress-host", "ignored.example.com"});
  ASSERT_OK(n.status);
  // For a native network the list is the single entry "*", and the host given on the command line
  // is accepted but left out of the profile.
  EXPECT_THAT(n.out, HasSubstr("<key>coworkEgressAllowedHosts</key>\n\t\t\t<array>\n"
                               "\t\t\t\t<string>*</string>\n\t\t\t</array>\n"));
  EXPECT_THAT(n.out, Not(HasSubstr("ignored.example.com")));
}

}  // namespace
}  // namespace kestrova::cli::claudedesktop
