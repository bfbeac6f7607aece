/*
 * Checks the packaging report by printing it into a string stream and comparing the text.
 * TwoPlatforms supplies a filled Result; one test pins the whole output for it, the next strips
 * and alters it to reach the fallback branches, and the last covers the version rule behind
 * --min-cli. The tests that look at platform keys first install kMacNames through TargetSeam, so
 * their expectations hold on a Linux build too. ShellQuote has a table of its own.
 */
#include "internal/mcppackage/summary.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/mcppackage/target.h"

namespace kestrova::mcppackage {
namespace {

using ::testing::HasSubstr;

// The second row holds every punctuation mark that may stay bare; the rows after it each need
// quotes for a different reason: empty, blank, single quote, redirection signs, dollar sign.
TEST(ShellQuoteTest, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"dist/darwin-arm64/server", "dist/darwin-arm64/server"},
      {"a-_./=:,@+Z9", "a-_./=:,@+Z9"},
      {"", "''"},
      {"my dist/x", "'my dist/x'"},
      {"it's", "'it'\\''s'"},
      {"<X.Y.Z>", "'<X.Y.Z>'"},
      {"$HOME", "'$HOME'"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShellQuote(c.in), c.want) << c.in;
}

// The expectations name platforms as a macOS build does.
const Target kMacNames{.system = "darwin", .rosetta = true};

// The sizes test the rounding to one decimal: 10485760 / 1048576 is 10.0, and 209715 / 1048576 is
// just under 0.2 and prints as 0.2. Tests can change their own copy, as the Result is returned by
// value.
Result TwoPlatforms() {
  Result r;
  r.Name = "server-everything";
  r.Toolchain = "bun 1.4.2";
  r.Binaries = {{.Platform = {.GOARCH = "amd64"},
                 .Path = "X/darwin-amd64/server-everything",
                 .Size = 10485760},
                {.Platform = {.GOARCH = "arm64"},
                 .Path = "X/darwin-arm64/server-everything",
                 .Size = 209715}};
  r.ToolsFile = "X/tools.json";
  r.Tools.resize(3);
  r.Server = {.Name = "everything", .Version = "1.0.0"};
  r.Rewrites = {"darwin/amd64: node_modules/a/index.js: inlined ../package.json"};
  return r;
}

TEST(PrintPackageSummaryTest, SummaryAndSevenLineSignCommand) {
  base::ScopedOverride target(TargetSeam(), &kMacNames);
  std::ostringstream out;
  PrintPackageSummary(
      out, {.Ecosystem = Ecosystem::kNPM, .Name = "@m/server-everything", .Version = "2026.8.31"},
      {}, {"run", "--read-only"}, TwoPlatforms(), "v0.1.300");
  EXPECT_EQ(out.str(),
            "Packaged npm:@m/server-everything@2026.8.31 as server-everything (bun 1.4.2).\n"
            "  darwin/amd64  X/darwin-amd64/server-everything  (10.0 MB)\n"
            "  darwin/arm64  X/darwin-arm64/server-everything  (0.2 MB)\n"
            "  tools         X/tools.json  (3 tools)\n"
            "Each binary answered initialize as \"everything\" 1.0.0 and listed the same tools.\n"
            "  rewrote darwin/amd64: node_modules/a/index.js: inlined ../package.json\n"
            "\n"
            "Next, sign it (fill in the <...> values):\n"
            "\n"
            "  kestrova local-mcp sign \\\n"
            "    darwin/amd64=X/darwin-amd64/server-everything "
            "darwin/arm64=X/darwin-arm64/server-everything \\\n"
            "    --ref-name server-everything --version 2026.8.31 \\\n"
            "    --url-template "
            "'https://<your-release-host>/server-everything/{version}/{platform}/{executable}' \\\n"
            "    --key <publisher-key-dir> --args=run --args=--read-only \\\n"
            "    --env-allowlist PATH,HOME --tools-from X/tools.json \\\n"
            "    --out signed/server-everything-2026.8.31\n");
}

TEST(PrintPackageSummaryTest, PrereleaseNoRefNameQuotedPathsAndEnvironment) {
  base::ScopedOverride target(TargetSeam(), &kMacNames);
  Result r = TwoPlatforms();
  // No ref name can be drawn from this, which brings in the <ref-name> placeholder.
  r.Name = "___";
  r.Binaries.resize(1);
  // The blank and the single quote force quoting of the path; the platform key and = stay outside
  // the quotes.
  r.Binaries[0].Path = "my out/it's/___";
  // An empty server name leaves out the line about initialize.
  r.Server = {};
  r.Rewrites.clear();
  std::ostringstream out;
  PrintPackageSummary(out, {.Ecosystem = Ecosystem::kNPM, .Name = "x", .Version = "0.1.0-beta.19"},
                      {{"TOKEN", "secret-value"}, {"API_URL", "http://x"}}, {}, r, "0.1.185");
  const std::string s = out.str();
  EXPECT_THAT(s, ::testing::Not(HasSubstr("Each binary answered")));
  EXPECT_THAT(s, HasSubstr("    darwin/amd64='my out/it'\\''s/___' \\\n"));
  EXPECT_THAT(s, HasSubstr("    --ref-name <ref-name> --version <X.Y.Z> \\\n"));
  EXPECT_THAT(s, HasSubstr("'https://<your-release-host>/<ref-name>/{version}/{platform}/"
                           "{executable}'"));
  EXPECT_THAT(s, HasSubstr("    --key <publisher-key-dir> \\\n"));
  // Matching the end also fixes the order: command, version note, environment note, with the keys
  // sorted although TOKEN was given first.
  EXPECT_THAT(s, ::testing::EndsWith(
                     "    --out 'signed/<ref-name>-<X.Y.Z>'\n"
                     "\n"
                     "--version must be X.Y.Z, and 0.1.0-beta.19 is not. Choose one that sorts "
                     "above your earlier releases of this server (e.g. fold a prerelease number "
                     "into the patch: 0.1.0-beta.19 -> 0.1.19).\n"
                     "\n"
                     "The smoke test set API_URL, TOKEN. A launched server gets only "
                     "--env-allowlist variables, so add them there or bind them per user with "
                     "--credential-schema.\n"));
  EXPECT_THAT(s, ::testing::Not(HasSubstr("secret-value")));
}

// The suggested command asks for no newer a program than the one that
// packaged the server: a dev build (v0.1.0) would refuse to launch what sign
// writes by default.
TEST(PrintPackageSummaryTest, MinimumCLINoNewerThanTheRunningProgram) {
  // The rows place the default above 0.1.184 and no higher than 0.1.185. A leading v is dropped
  // from the result, and dev, the empty string and v0.1 do not parse, so they give no flag.
  struct Case {
    std::string running, want;
  } cases[] = {
      {"v0.1.0", "0.1.0"}, {"0.1.184", "0.1.184"}, {"0.0.9", "0.0.9"}, {"v0.1.185", ""},
      {"0.1.343", ""},     {"1.0.0", ""},          {"dev", ""},        {"", ""},
      {"v0.1", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SuggestedMinCLI(c.running), c.want) << c.running;

  std::ostringstream out;
  // Runs the same rule through the printed command, where the flag must follow the version on one
  // line.
  PrintPackageSummary(out, {.Ecosystem = Ecosystem::kNPM, .Name = "x", .Version = "1.2.3"}, {}, {},
                      TwoPlatforms(), "v0.1.0");
  EXPECT_THAT(out.str(),
              HasSubstr("    --ref-name server-everything --version 1.2.3 --min-cli 0.1.0 \\\n"));
}

}  // namespace
}  // namespace kestrova::mcppackage
