/*
 * Pins the launch half of the package to exact outcomes: version comparison, argument expansion,
 * environment selection and the combined gate. The first three are called as plain functions. The
 * last signs a small manifest with a freshly generated key, trusts that key through a
 * StaticTrustSource, and then changes one argument per call from a passing baseline. Error texts
 * are compared whole, so rewording a message breaks these tests.
 */
#include "internal/artifact/launch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/base/base64.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::artifact {

namespace json = ::kestrova::lib::json;

namespace {

TEST(LaunchTest, VersionAtLeast) {
  // Parts compare as numbers: 1.10.0 beats 1.9.9, although "1.10" sorts below "1.9" as text. The
  // last required value starts with 2^64, one past the unsigned 64-bit range; it has to count as
  // unparsable, because wrapped to 0.0.0 it would be satisfied by 1.2.3.
  struct Case {
    std::string running, required;
    bool want;
  } cases[] = {
      {"v1.10.0", "1.9.9", true}, {"1.2.3", "1.2.3", true},
      {"1.2.3", "1.2.4", false},  {"2.0.0", "1.99.99", true},
      {"1.2", "1.0.0", false},    {"1.2.3", "1.2.3-rc1", false},
      {"1.2.3", "", false},       {"01.002.3", "1.2.3", true},
      {"V1.2.3", "1.2.3", false}, {"1.2.3", "18446744073709551616.0.0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VersionAtLeast(c.running, c.required), c.want) << c.running << " vs " << c.required;
  }
}

TEST(LaunchTest, ExpandArgs) {
  auto config = json::Value::parse(
      R"({"port":8080,"ratio":1.5,"big":15000000.5,"on":true,"name":"x","obj":{},"list":[],"nil":null})");
  // A placeholder counts only when it is the whole entry, so "--p={{config.port}}" passes through
  // untouched. Large fractions take exponent form: 15000000.5 becomes 1.50000005e+07.
  ASSERT_OK_AND_ASSIGN(
      auto args, ExpandArgs({"--port", "{{config.port}}", "{{config.ratio}}", "{{config.big}}",
                             "{{config.on}}", "{{config.name}}", "--p={{config.port}}"},
                            config));
  EXPECT_EQ(args, (std::vector<std::string>{"--port", "8080", "1.5", "1.50000005e+07", "true", "x",
                                            "--p={{config.port}}"}));
  // A key that is present but null is a different failure from a key that is missing, and the two
  // texts keep them apart.
  struct Case {
    std::string entry, want;
  } cases[] = {
      {"{{config.obj}}",
       "configuration key \"obj\": unsupported non-scalar configuration value "
       "(map[string]interface {})"},
      {"{{config.list}}",
       "configuration key \"list\": unsupported non-scalar configuration value ([]interface {})"},
      {"{{config.nil}}",
       "configuration key \"nil\": unsupported non-scalar configuration value (<nil>)"},
      {"{{config.missing}}", "args_template references undeclared configuration key \"missing\""},
  };
  for (const Case& c : cases) {
    auto got = ExpandArgs({c.entry}, config);
    ASSERT_FALSE(got) << c.entry;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // A capital letter in the key makes the entry no placeholder at all: the answer is the empty
  // text, not an error.
  EXPECT_EQ(PlaceholderKey("{{config.Port}}"), "");
  EXPECT_EQ(PlaceholderKey("{{config.port}}"), "port");
}

TEST(LaunchTest, BuildEnv) {
  // ART_EMPTY and ART_UNSET differ only in being set, so the lookup must tell an empty value from
  // an absent one.
  lib::testing::ScopedEnv env({{"ART_SET", "v"}, {"ART_EMPTY", ""}, {"ART_UNSET", std::nullopt}});
  EXPECT_EQ(BuildEnv({"ART_SET", "ART_EMPTY", "ART_UNSET"}),
            (std::map<std::string, std::string>{{"ART_EMPTY", ""}, {"ART_SET", "v"}}));
}

TEST(LaunchTest, VerifyForLaunch) {
  // Dumped once, because the signature covers these exact bytes and the manifest argument is their
  // base64 form.
  std::string bytes = json::OrderedValue{
      {"schema", 1},
      {"ref", "com.kestrova.mcp.notes"},
      {"version", "1.2.0"},
      {"transport", {{"type", "stdio"}}},
      {"platforms",
       {{"darwin/amd64",
         {{"download_url", "https://dl.example.com/notes"},
          {"sha256", std::string(64, 'a')},
          {"size_bytes", 10},
          {"executable", "notes"}}}}},
      {"args_template", json::OrderedValue::array()},
      {"env_allowlist", json::OrderedValue::array()},
      {"minimum_cli_version",
       "0.5.0"}}.dump();
  auto key = lib::crypto::GenerateEd25519Key().value();
  std::string sig = lib::base::Base64Encode(lib::crypto::Ed25519Sign(key.seed, bytes).value());
  std::string man = lib::base::Base64Encode(bytes);
  StaticTrustSource src(
      {{"k", TrustedKey{.PublicKey = key.public_key, .AllowedHosts = {"dl.example.com"}}}});

  // Running 0.5.0 equals the manifest's minimum, so the gate is inclusive.
  EXPECT_OK(
      VerifyForLaunch(&src, nullptr, "0.5.0", "com.kestrova.mcp.notes", "0.1.0", "k", man, sig));
  auto got =
      VerifyForLaunch(&src, nullptr, "0.5.0", "com.kestrova.mcp.other", "0.1.0", "k", man, sig);
  EXPECT_EQ(got.error().Message(), "artifact manifest ref does not match runtime ref");

  // 0.4.9 meets the caller's 0.1.0 but not the manifest's 0.5.0, hence FromManifest.
  got = VerifyForLaunch(&src, nullptr, "0.4.9", "com.kestrova.mcp.notes", "0.1.0", "k", man, sig);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "artifact requires CLI 0.5.0 (running 0.4.9)");
  ASSERT_TRUE(got.error().As<CLIVersionError>());
  EXPECT_TRUE(got.error().As<CLIVersionError>()->FromManifest);

  // An empty requirement does not parse, so no running version meets it; the message shows two
  // spaces where the version would stand.
  got = VerifyForLaunch(&src, nullptr, "0.5.0", "com.kestrova.mcp.notes", "", "k", man, sig);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "requires CLI  (running 0.5.0)");
  ASSERT_TRUE(got.error().As<CLIVersionError>());
  EXPECT_FALSE(got.error().As<CLIVersionError>()->FromManifest);
  EXPECT_EQ(got.error().As<CLIVersionError>()->Required, "");
}

}  // namespace
}  // namespace kestrova::artifact
