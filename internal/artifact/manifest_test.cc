/*
 * Holds the manifest reader and writer to exact messages and exact bytes. Most tests start from
 * one valid manifest, alter a copy, and feed it through Parse as base64 or through
 * ParseManifestBytes as raw text. Raw text is used where the JSON builder could not express the
 * input, such as a member named twice. The encoding tests read, write, read and write again, and
 * require the two written forms to be identical.
 */
#include "internal/artifact/manifest.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/artifact/digest.h"
#include "lib/base/base64.h"
#include "lib/json/json.h"
#include "lib/platform/system.h"
#include "lib/testing/status_matchers.h"

namespace kestrova::artifact {

namespace json = ::kestrova::lib::json;

namespace {

// The baseline that other tests alter. It sits on some limits on purpose: size_bytes is exactly
// kMaxSizeBytes, the minimum version is 0.0.0 and the URL carries a port, so the tests that accept
// it cover those edges too.
json::OrderedValue GoodManifest() {
  // nlohmann/json turns a braced list into an object only when every element is a pair starting
  // with a string; otherwise it becomes an array. So {{"type", "stdio"}} is an object and
  // {"NOTES_TOKEN"} a one-element array.
  return {{"schema", 1},
          {"ref", "com.kestrova.mcp.notes"},
          {"version", "1.2.0"},
          {"transport", {{"type", "stdio"}}},
          {"platforms",
           {{"darwin/amd64",
             {{"download_url", "https://dl.example.com:8443/notes"},
              {"sha256", std::string(64, 'a')},
              {"size_bytes", 536870912},
              {"executable", "bin/notes"}}}}},
          {"args_template", json::OrderedValue::array()},
          {"env_allowlist", {"NOTES_TOKEN"}},
          {"minimum_cli_version", "0.0.0"},
          {"setup_commands", {"login"}}};
}

// No signature is needed, since Parse does not check one.
std::string Encode(const json::OrderedValue& m) { return lib::base::Base64Encode(m.dump()); }

TEST(ManifestTest, ParsesAValidManifest) {
  auto m = Parse(Encode(GoodManifest()));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Ref, "com.kestrova.mcp.notes");
  ASSERT_TRUE(m->PlatformFor("darwin", "amd64"));
  EXPECT_EQ(m->PlatformFor("darwin", "amd64")->Executable, "bin/notes");
  EXPECT_TRUE(m->AllowsSetupCommand("login"));
  EXPECT_FALSE(m->AllowsSetupCommand("logout"));
}

// A server packaged on this host is signed with the host's own system word;
// a build for the system the program behaves as still comes first.
TEST(ManifestTest, PlatformOnThisHost) {
  const std::string host = lib::platform::HostSystemName();
  // On such a host both lookups would use the same key, so there is no fallback to observe.
  if (host == "darwin") GTEST_SKIP() << "the host is the system the program behaves as";
  json::OrderedValue own = GoodManifest();
  // Copied before the erase below, which removes its source. Only the host's own entry is left,
  // and its different executable shows which entry was picked.
  own["platforms"][host + "/amd64"] = own["platforms"]["darwin/amd64"];
  own["platforms"][host + "/amd64"]["executable"] = "bin/host-notes";
  own["platforms"].erase("darwin/amd64");
  auto m = Parse(Encode(own));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_FALSE(m->PlatformFor("darwin", "amd64"));
  ASSERT_TRUE(m->PlatformOnThisHost("darwin", "amd64"));
  EXPECT_EQ(m->PlatformOnThisHost("darwin", "amd64")->Executable, "bin/host-notes");
  // The fallback changes the system word only: with arm64 asked for, neither key exists.
  EXPECT_FALSE(m->PlatformOnThisHost("darwin", "arm64"));

  // With both entries present the requested system wins, so the answer is "bin/notes" and not the
  // host's "bin/host-notes".
  json::OrderedValue two = GoodManifest();
  two["platforms"][host + "/amd64"] = own["platforms"][host + "/amd64"];
  auto both = Parse(Encode(two));
  ASSERT_TRUE(both) << both.error().Message();
  EXPECT_EQ(both->PlatformOnThisHost("darwin", "amd64")->Executable, "bin/notes");
}

TEST(ManifestTest, RefusalTable) {
  // Nearly every case breaks a single rule of the good manifest, so the message shows which check
  // fired. Note that "1.02.0" and "v1.2.0" are refused as manifest versions, although
  // VersionAtLeast accepts leading zeros and a leading "v". The size 536870913 is one above the
  // limit.
  struct Case {
    std::string name;
    std::function<void(json::OrderedValue&)> change;
    std::string want;
  } cases[] = {
      {"unknown top-level", [](auto& m) { m["extra"] = 1; },
       "artifact manifest uses a field this CLI does not understand: \"extra\""},
      {"unknown in transport", [](auto& m) { m["transport"]["port"] = 1; },
       "artifact manifest uses a field this CLI does not understand: \"port\""},
      {"unknown in platform", [](auto& m) { m["platforms"]["darwin/amd64"]["mode"] = "x"; },
       "artifact manifest uses a field this CLI does not understand: \"mode\""},
      {"schema", [](auto& m) { m["schema"] = 2; }, "unsupported artifact manifest schema 2"},
      {"version leading zero", [](auto& m) { m["version"] = "1.02.0"; },
       "invalid artifact manifest version"},
      {"version with v", [](auto& m) { m["version"] = "v1.2.0"; },
       "invalid artifact manifest version"},
      {"transport", [](auto& m) { m["transport"]["type"] = "http"; },
       "unsupported artifact transport \"http\""},
      {"no platforms", [](auto& m) { m["platforms"] = json::OrderedValue::object(); },
       "artifact manifest declares no platforms"},
      {"platform key",
       [](auto& m) { m["platforms"]["Darwin/amd64"] = m["platforms"]["darwin/amd64"]; },
       "invalid artifact platform key \"Darwin/amd64\""},
      {"size", [](auto& m) { m["platforms"]["darwin/amd64"]["size_bytes"] = 536870913; },
       "artifact platform darwin/amd64: invalid size_bytes"},
      {"executable parent",
       [](auto& m) { m["platforms"]["darwin/amd64"]["executable"] = "a/../b"; },
       "artifact platform darwin/amd64: executable must be a relative path inside the artifact "
       "cache directory"},
      {"http url",
       [](auto& m) { m["platforms"]["darwin/amd64"]["download_url"] = "http://dl.example.com/x"; },
       "artifact platform darwin/amd64: download_url must be a well-formed https URL"},
      {"setup duplicate",
       [](auto& m) {
         // Both names are well formed, so only the repeat can cause the refusal.
         m["setup_commands"] = {"a", "a"};
       },
       "invalid or duplicate artifact setup_commands entry \"a\""},
      {"env entry", [](auto& m) { m["env_allowlist"] = {"lower"}; },
       "invalid artifact env_allowlist entry \"lower\""},
      {"unknown in credential schema",
       [](auto& m) {
         // The undeclared member sits inside an array element of the nested schema, which shows
         // that the shape check reaches that deep. It is reported as an unknown manifest field,
         // not as a credential schema failure.
         m["credential_schema"] = {
             {"fields", {{{"name", "k"}, {"location", "env"}, {"env_var", "K"}, {"x", 1}}}}};
       },
       "artifact manifest uses a field this CLI does not understand: \"x\""},
      {"schema breaks its own rule",
       [](auto& m) {
         // An empty array fits the shape, so the refusal comes from the schema's own reader. That
         // is why the text carries the "invalid artifact manifest" prefix, which failures from
         // ValidateManifest do not have.
         m["credential_schema"] = {{"fields", json::OrderedValue::array()}};
       },
       "invalid artifact manifest: credential schema must declare 1 to 64 fields"},
      // The collision is judged before the schema number.
      {"schema env var in allowlist",
       [](auto& m) {
         // Two faults at once: schema 2 is unsupported, and NOTES_TOKEN is already in the good
         // manifest's env_allowlist. The expected text fixes which one is reported.
         m["schema"] = 2;
         m["credential_schema"] = {
             {"fields", {{{"name", "k"}, {"location", "env"}, {"env_var", "NOTES_TOKEN"}}}}};
       },
       "invalid, unsafe, or duplicate credential environment target"},
      {"17 setup commands",
       [](auto& m) {
         // Builds c0 to c16, all well formed and distinct, so only the count of 17 against the
         // limit of 16 can fail.
         m["setup_commands"] = json::OrderedValue::array();
         for (int i = 0; i < 17; ++i) m["setup_commands"].push_back("c" + std::to_string(i));
       },
       "artifact manifest setup_commands too large"},
      {"zero size", [](auto& m) { m["platforms"]["darwin/amd64"]["size_bytes"] = 0; },
       "artifact platform darwin/amd64: invalid size_bytes"},
      {"url without host",
       [](auto& m) { m["platforms"]["darwin/amd64"]["download_url"] = "https:///x"; },
       "artifact platform darwin/amd64: download_url must be a well-formed https URL"},
      {"absolute executable",
       [](auto& m) { m["platforms"]["darwin/amd64"]["executable"] = "/bin/sh"; },
       "artifact platform darwin/amd64: executable must be a relative path inside the artifact "
       "cache directory"},
      {"backslash executable",
       [](auto& m) { m["platforms"]["darwin/amd64"]["executable"] = "\\x"; },
       "artifact platform darwin/amd64: executable must be a relative path inside the artifact "
       "cache directory"},
      {"two slashes in key",
       [](auto& m) { m["platforms"]["darwin/amd64/x"] = m["platforms"]["darwin/amd64"]; },
       "invalid artifact platform key \"darwin/amd64/x\""},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so one change cannot leak into the next.
    auto m = GoodManifest();
    c.change(m);
    auto got = Parse(Encode(m));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
    // The text alone would not prove that callers can recognise the failure; the cause has to be
    // attached too.
    if (c.want.starts_with("artifact manifest uses")) {
      EXPECT_TRUE(got.error().Is(ErrUnknownManifestField));
    }
  }
  // A value of the wrong type fails in the decoder. Only the prefix is compared, because the rest
  // is the decoder's own wording.
  auto bad_json = Parse(lib::base::Base64Encode("{\"schema\": \"one\"}"));
  ASSERT_FALSE(bad_json);
  EXPECT_TRUE(bad_json.error().Message().starts_with("invalid artifact manifest: "));
}

// The same member twice could be read as the first by one reader and as the
// last by another, under one signature.
TEST(ManifestTest, RepeatedMembersAreRefused) {
  // The dump starts with "{", so substr(1) drops the brace and lets a case put its own "{" and an
  // extra member in front. The result holds ref twice, with the foreign value first.
  std::string good = GoodManifest().dump();
  struct Case {
    std::string name, bytes, want;
  } cases[] = {
      {"top level", "{\"ref\":\"com.kestrova.mcp.evil\"," + good.substr(1),
       "invalid artifact manifest: repeated member \"ref\""},
      {"other case", "{\"Ref\":\"com.kestrova.mcp.evil\"," + good.substr(1),
       "invalid artifact manifest: repeated member \"ref\""},
      {"escaped name", "{\"r\\u0065f\":\"com.kestrova.mcp.evil\"," + good.substr(1),
       "invalid artifact manifest: repeated member \"ref\""},
      {"inside a platform",
       R"({"schema":1,"ref":"com.kestrova.mcp.notes","version":"1.2.0","transport":{"type":"stdio"},)"
       R"("platforms":{"darwin/amd64":{"download_url":"https://a.example/x","download_url":"https://b.example/x",)"
       R"("sha256":")" +
           std::string(64, 'a') +
           R"(","size_bytes":1,"executable":"x"}},)"
           R"("args_template":[],"env_allowlist":[],"minimum_cli_version":"0.0.0"})",
       "invalid artifact manifest: repeated member \"download_url\""},
      {"platform key twice",
       R"({"schema":1,"ref":"com.kestrova.mcp.notes","version":"1.2.0","transport":{"type":"stdio"},)"
       R"("platforms":{"darwin/amd64":{},"darwin/amd64":{"download_url":"https://a.example/x",)"
       R"("sha256":")" +
           std::string(64, 'a') +
           R"(","size_bytes":1,"executable":"x"}},)"
           R"("args_template":[],"env_allowlist":[],"minimum_cli_version":"0.0.0"})",
       "invalid artifact manifest: repeated member \"darwin/amd64\""},
  };
  for (const Case& c : cases) {
    auto got = ParseManifestBytes(c.bytes);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
  // A repeat hidden behind text the record reader takes but a stricter
  // reader cannot (invalid UTF-8) is refused too.
  std::string hidden =
      "{\"args_template\":[\"\xff\"],\"ref\":\"com.kestrova.mcp.evil\"," + good.substr(1);
  // Only the refusal is asserted here, not its text, so it does not matter which check stops the
  // input first.
  EXPECT_FALSE(ParseManifestBytes(hidden));
  // The control: the same manifest without the extra member is accepted, so the repeats are what
  // the table's first cases are refused for.
  EXPECT_OK(ParseManifestBytes(good));
  // What follows the manifest's value is not read.
  EXPECT_OK(ParseManifestBytes(good + "{\"ref\":1} trailing"));
}

TEST(ManifestTest, EncodingIsCompactOrderedAndStable) {
  json::OrderedValue j = GoodManifest();
  j["platforms"]["linux/arm64"] = j["platforms"]["darwin/amd64"];
  j["platforms"]["linux/arm64"]["download_url"] = "https://dl.example.com/a?x=<&>";
  ASSERT_OK_AND_ASSIGN(Manifest m, ParseManifestBytes(j.dump()));
  ASSERT_OK_AND_ASSIGN(std::string bytes, EncodeManifest(m));
  EXPECT_EQ(
      bytes,
      R"({"schema":1,"ref":"com.kestrova.mcp.notes","version":"1.2.0","transport":{"type":"stdio"},)"
      R"("platforms":{"darwin/amd64":{"download_url":"https://dl.example.com:8443/notes","sha256":")" +
          std::string(64, 'a') +
          R"(","size_bytes":536870912,"executable":"bin/notes"},"linux/arm64":{"download_url":)"
          R"("https://dl.example.com/a?x=\u003c\u0026\u003e","sha256":")" +
          std::string(64, 'a') +
          R"(","size_bytes":536870912,"executable":"bin/notes"}},"args_template":[],)"
          R"("env_allowlist":["NOTES_TOKEN"],"minimum_cli_version":"0.0.0","setup_commands":["login"]})");
  // The escapes must decode to the original characters on reading; otherwise the second encoding
  // would differ from the first.
  ASSERT_OK_AND_ASSIGN(Manifest again, ParseManifestBytes(bytes));
  ASSERT_OK_AND_ASSIGN(std::string bytes2, EncodeManifest(again));
  EXPECT_EQ(bytes, bytes2);
}

// A schema read from a laid-out file keeps its member order and escapes
// but loses its white space: the signed bytes have none between tokens.
TEST(ManifestTest, SplicedSchemaIsCompacted) {
  std::string file =
      "{\n  \"fields\": [\n    {\"env_var\": \"API_KEY\", \"name\": \"api_key\",\n"
      "     \"label\": \"Key \\u00e9 <x>\", \"location\": \"env\"}\n  ]\n}\n";
  ASSERT_OK_AND_ASSIGN(CredentialSchema schema, ParseCredentialSchema(file));
  ASSERT_OK_AND_ASSIGN(Manifest m, ParseManifestBytes(GoodManifest().dump()));
  // Set on an already parsed record, so the combination is first validated when the encoded bytes
  // are read back below. API_KEY is not in the env_allowlist, so it does not collide.
  m.CredentialSchema = schema;
  ASSERT_OK_AND_ASSIGN(std::string bytes, EncodeManifest(m));
  EXPECT_TRUE(bytes.starts_with(
      R"({"credential_schema":{"fields":[{"env_var":"API_KEY","name":"api_key","label":"Key \u00e9 \u003cx\u003e","location":"env"}]},"schema":1,)"))
      << bytes;
  ASSERT_OK_AND_ASSIGN(Manifest back, ParseManifestBytes(bytes));
  ASSERT_TRUE(back.CredentialSchema);
  // The field holds decoded text, although the encoded schema keeps its escapes.
  EXPECT_EQ(back.CredentialSchema->Fields[0].Label, "Key \u00e9 <x>");
  // Writing the read manifest again gives the same bytes.
  ASSERT_OK_AND_ASSIGN(std::string again, EncodeManifest(back));
  EXPECT_EQ(again, bytes);
}

TEST(ManifestTest, SizeLimitAndDigest) {
  std::string at_limit(kMaxManifestTextSize, 'A');
  // The limit is inclusive. Text of exactly kMaxManifestTextSize characters gets past the size
  // check and fails for some other reason, while one more character trips it.
  EXPECT_NE(Parse(at_limit).error().Message(), "artifact manifest exceeds size limit");
  EXPECT_EQ(Parse(at_limit + "A").error().Message(), "artifact manifest exceeds size limit");
  // The digest is taken over the decoded bytes: the expected value is the well-known SHA-256 of
  // "abc", not that of its base64 text.
  auto d = ManifestDigest(lib::base::Base64Encode("abc"));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace kestrova::artifact
