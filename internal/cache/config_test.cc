/*
 * Pins down the exact error texts, limits and output bytes of the bundle code. The validation
 * tests start from a valid bundle or a closed schema, alter one thing per case and compare the
 * message, where an empty text means success. The decoding tests work on a bundle read from the
 * test data directory and on edited copies of it, and the token tests build their own claims. The
 * last tests compare canonical JSON byte by byte and check the lookup helpers for binaries and
 * servers.
 */
#include "internal/cache/config.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "lib/base/base64.h"
#include "lib/json/json.h"
#include "lib/json/strict.h"
#include "lib/testing/testing.h"

namespace kestrova::cache {

namespace json = ::kestrova::lib::json;

namespace {

using json::Value;

// Fits the digest pattern, which wants exactly 64 lower-case hex digits; the tests only need the
// form, so it is not the hash of anything.
const std::string kDigest(64, 'a');

// A minimal embedded server that passes Validate: a "cli." reference, no artifact, and a closed
// schema with an empty configuration. Dropping the schema would make the valid cases fail, because
// embedded runtimes go through ValidateConfiguration.
ServerDef Embedded(const std::string& slug, const std::string& id) {
  ServerDef s;
  s.Runtime.Kind = "embedded";
  s.Runtime.Ref = "com.kestrova.cli.git";
  s.ConfigurationSchema = Value{{"type", "object"}, {"additionalProperties", false}};
  s.Configuration = Value::object();
  s.BindingDigest = kDigest;
  s.ID = id;
  s.Slug = slug;
  s.Name = slug;
  return s;
}

// Leaves the name empty and the configuration and schema null, which Validate accepts for the
// remote kind. CanonicalTest relies on these gaps to show how empty members are written.
ServerDef Remote(const std::string& slug, const std::string& id) {
  ServerDef s;
  s.Runtime.Kind = "remote";
  s.BindingDigest = kDigest;
  s.ID = id;
  s.Slug = slug;
  return s;
}

ConfigBundle Bundle(std::vector<ServerDef> servers) {
  ConfigBundle b;
  b.Version = 3;
  b.Servers = std::move(servers);
  return b;
}

// Gives an empty text for success, so a single comparison covers both the valid and the failing
// cases.
std::string ErrorOf(const Status& st) { return st ? "" : st.error().Message(); }

// Index 0 is the embedded server "git" and index 1 the remote server "remote-one"; the expected
// messages quote these slugs. Each case breaks one rule, so the message shows which check caught
// it.
TEST(ValidateTest, Messages) {
  struct Case {
    std::string name;
    std::function<void(ConfigBundle&)> mutate;
    std::string want;  // "" = valid
  };
  // The limits are tested just past the edge: the slug of "a" and 100 more letters has 101
  // characters where 100 are allowed, and the tool name has 129 where 128 are allowed. In the
  // duplicate ID case the message names "remote-one", the second holder of the ID.
  const std::vector<Case> cases = {
      {"no servers", [](ConfigBundle& b) { b.Servers.clear(); }, ""},
      {"valid", [](ConfigBundle&) {}, ""},
      {"version 2", [](ConfigBundle& b) { b.Version = 2; },
       "version 3 sync required; run 'kestrova sync' with a compatible registry"},
      {"empty id", [](ConfigBundle& b) { b.Servers[0].ID = ""; },
       "invalid or reserved installation identity"},
      {"reserved slug", [](ConfigBundle& b) { b.Servers[0].Slug = "skills"; },
       "invalid or reserved installation identity"},
      {"upper-case slug", [](ConfigBundle& b) { b.Servers[0].Slug = "Git"; },
       "invalid or reserved installation identity"},
      {"101-char slug", [](ConfigBundle& b) { b.Servers[0].Slug = "a" + std::string(100, 'b'); },
       "invalid or reserved installation identity"},
      {"duplicate id", [](ConfigBundle& b) { b.Servers[1].ID = b.Servers[0].ID; },
       "duplicate installation slug or ID: remote-one"},
      {"duplicate slug", [](ConfigBundle& b) { b.Servers[1].Slug = b.Servers[0].Slug; },
       "duplicate installation slug or ID: git"},
      {"upper-case digest",
       [](ConfigBundle& b) { b.Servers[0].BindingDigest = std::string(64, 'A'); },
       "missing or invalid binding digest for git"},
      {"legacy type", [](ConfigBundle& b) { b.Servers[0].Type = "stdio"; },
       "legacy execution inputs rejected for git"},
      {"legacy binaries", [](ConfigBundle& b) { b.Servers[1].Binaries.push_back({}); },
       "legacy execution inputs rejected for remote-one"},
      {"remote with minimum version",
       [](ConfigBundle& b) { b.Servers[1].Runtime.MinimumCLIVersion = "1.2.3"; },
       "invalid remote runtime"},
      {"remote with bad schema accepted",
       [](ConfigBundle& b) {
         // The same schema on index 0 would fail, as only the local kinds have their configuration
         // checked.
         b.Servers[1].ConfigurationSchema = Value{{"type", "array"}};
       },
       ""},
      {"unknown kind", [](ConfigBundle& b) { b.Servers[0].Runtime.Kind = "docker"; },
       "unknown runtime kind for git"},
      {"bad ref", [](ConfigBundle& b) { b.Servers[0].Runtime.Ref = "com.other.cli.git"; },
       "invalid runtime reference or version for git"},
      {"two-part version", [](ConfigBundle& b) { b.Servers[0].Runtime.MinimumCLIVersion = "1.2"; },
       "invalid runtime reference or version for git"},
      {"v version", [](ConfigBundle& b) { b.Servers[0].Runtime.MinimumCLIVersion = "v1.2.3"; },
       "invalid runtime reference or version for git"},
      {"leading zero version",
       [](ConfigBundle& b) { b.Servers[0].Runtime.MinimumCLIVersion = "1.02.3"; },
       "invalid runtime reference or version for git"},
      {"embedded mcp package",
       [](ConfigBundle& b) { b.Servers[0].Runtime.Ref = "com.kestrova.mcp.github"; },
       "invalid embedded runtime"},
      {"embedded with artifact",
       [](ConfigBundle& b) { b.Servers[0].Runtime.Artifact = SignedArtifact{}; },
       "invalid embedded runtime"},
      {"unsigned managed",
       [](ConfigBundle& b) {
         b.Servers[0].Runtime.Kind = "managed_local_mcp";
         // The reference is a well-formed tenant one, so the case gets past the pattern and fails
         // only because no artifact is set.
         b.Servers[0].Runtime.Ref = "com.kestrova.tenant.5b0f7a52-3c1e-4d7a-9f2b-8e6c1a4d2f90.tool";
       },
       "unsigned managed runtime"},
      {"signed managed",
       [](ConfigBundle& b) {
         b.Servers[0].Runtime.Kind = "managed_local_mcp";
         b.Servers[0].Runtime.Ref = "com.kestrova.mcp.github";
         // With an artifact set, the check moves on to the configuration, where the closed schema
         // and empty object left by Embedded pass.
         b.Servers[0].Runtime.Artifact = SignedArtifact{"k", "m", "s"};
       },
       ""},
      {"open schema",
       [](ConfigBundle& b) { b.Servers[0].ConfigurationSchema.erase("additionalProperties"); },
       "invalid configuration for git: configuration schema must be closed"},
      {"tool with confirmation suffix",
       [](ConfigBundle& b) { b.Servers[1].Tools = {ToolDef{.Name = "push_with_confirmation"}}; },
       "invalid or duplicate canonical tool in remote-one"},
      {"129-char tool",
       [](ConfigBundle& b) { b.Servers[1].Tools = {ToolDef{.Name = std::string(129, 't')}}; },
       "invalid or duplicate canonical tool in remote-one"},
      {"duplicate tool",
       [](ConfigBundle& b) {
         // A dot is allowed in tool names, so the first entry is valid and the error comes from
         // the repetition.
         b.Servers[1].Tools = {ToolDef{.Name = "a.b"}, ToolDef{.Name = "a.b"}};
       },
       "invalid or duplicate canonical tool in remote-one"},
      {"command template",
       [](ConfigBundle& b) {
         // The name alone would pass; the filled CommandTemplate is what is refused.
         b.Servers[1].Tools = {ToolDef{.Name = "x", .CommandTemplate = "ls"}};
       },
       "invalid or duplicate canonical tool in remote-one"},
      {"same tool on two servers",
       [](ConfigBundle& b) {
         // 128 characters is the longest name allowed, and the repetition passes because names are
         // collected per server.
         b.Servers[0].Tools = {ToolDef{.Name = std::string(128, 't')}};
         b.Servers[1].Tools = {ToolDef{.Name = std::string(128, 't')}};
       },
       ""},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so that one mutation cannot leak into the next.
    ConfigBundle b = Bundle({Embedded("git", "id-1"), Remote("remote-one", "id-2")});
    c.mutate(b);
    EXPECT_EQ(ErrorOf(b.Validate()), c.want) << c.name;
  }
}

// Calls ValidateConfiguration directly, so the messages lack the "invalid configuration for git"
// prefix that Validate puts in front. Cases about the schema mostly pass an empty configuration,
// which shows that a schema is judged before any setting is looked at.
TEST(ValidateConfigurationTest, Messages) {
  const Value closed = {{"type", "object"}, {"additionalProperties", false}};
  // Makes a closed schema with the given properties and merges extra over it at the top level; the
  // cases use this to add "required" or an unsupported key.
  auto with = [&](Value props, Value extra = Value::object()) {
    Value s = closed;
    s["properties"] = std::move(props);
    s.update(extra);
    return s;
  };
  struct Case {
    std::string name;
    Value schema, config;
    std::string want;
  };
  // Some neighbouring cases mark the two sides of a rule. Three two-byte characters pass a
  // maxLength of 3 although they take six bytes, and four fail. For the integer type 2.0 passes
  // and 2.5 fails, and a value equal to its maximum of 10 passes. The null for a required field
  // counts as present and so fails on its type. The description of 16400 characters exceeds the
  // limit of 16384 bytes by itself.
  const std::vector<Case> cases = {
      {"empty closed", closed, Value::object(), ""},
      {"null config", closed, nullptr, ""},
      {"no additionalProperties",
       {{"type", "object"}},
       Value::object(),
       "configuration schema must be closed"},
      {"additionalProperties true",
       {{"type", "object"}, {"additionalProperties", true}},
       Value::object(),
       "configuration schema must be closed"},
      {"extra schema key", with(Value::object(), {{"$id", "x"}}), Value::object(),
       "unsupported configuration schema"},
      {"properties list", with(Value::array()), Value::object(), "invalid properties"},
      {"properties null", with(nullptr), Value::object(), ""},
      {"reserved name", with({{"token", {{"type", "string"}}}}), Value::object(),
       "reserved configuration property"},
      {"bad name", with({{"Region", {{"type", "string"}}}}), Value::object(),
       "reserved configuration property"},
      {"scalar not object", with({{"region", "string"}}), Value::object(), "invalid scalar schema"},
      {"unsupported constraint", with({{"region", {{"type", "string"}, {"pattern", "x"}}}}),
       Value::object(), "unsupported scalar constraint"},
      {"object type", with({{"region", {{"type", "object"}}}}), Value::object(),
       "unsupported property type"},
      {"maxLength 1.5", with({{"region", {{"type", "string"}, {"maxLength", 1.5}}}}),
       Value::object(), "invalid scalar constraint"},
      {"maxLength -1", with({{"region", {{"type", "string"}, {"maxLength", -1}}}}), Value::object(),
       "invalid scalar constraint"},
      {"minimum text", with({{"n", {{"type", "number"}, {"minimum", "1"}}}}), Value::object(),
       "invalid scalar constraint"},
      {"empty enum", with({{"region", {{"type", "string"}, {"enum", Value::array()}}}}),
       Value::object(), "invalid enum"},
      {"required null", with({{"region", {{"type", "string"}}}}, {{"required", nullptr}}),
       Value::object(), "invalid required properties"},
      {"required undeclared", with({{"region", {{"type", "string"}}}}, {{"required", {"zone"}}}),
       Value::object(), "invalid required property"},
      {"required twice",
       with({{"region", {{"type", "string"}}}}, {{"required", {"region", "region"}}}),
       {{"region", "x"}},
       "invalid required property"},
      {"required missing", with({{"region", {{"type", "string"}}}}, {{"required", {"region"}}}),
       Value::object(), "required configuration missing"},
      {"required null value passes required, fails type",
       with({{"region", {{"type", "string"}}}}, {{"required", {"region"}}}),
       {{"region", nullptr}},
       "configuration does not match scalar schema"},
      {"undeclared field", closed, {{"x", 1}}, "undeclared configuration field"},
      {"integer 2.5",
       with({{"n", {{"type", "integer"}}}}),
       {{"n", 2.5}},
       "configuration does not match scalar schema"},
      {"integer 2.0", with({{"n", {{"type", "integer"}}}}), {{"n", 2.0}}, ""},
      {"integer as text",
       with({{"n", {{"type", "integer"}}}}),
       {{"n", "2"}},
       "configuration does not match scalar schema"},
      {"above maximum",
       with({{"n", {{"type", "number"}, {"maximum", 10}}}}),
       {{"n", 10.5}},
       "configuration does not match scalar schema"},
      {"bound inclusive",
       with({{"n", {{"type", "number"}, {"minimum", 1}, {"maximum", 10}}}}),
       {{"n", 10}},
       ""},
      {"boolean",
       with({{"b", {{"type", "boolean"}}}}),
       {{"b", "true"}},
       "configuration does not match scalar schema"},
      {"three two-byte characters",
       with({{"s", {{"type", "string"}, {"maxLength", 3}}}}),
       {{"s", "äöü"}},
       ""},
      {"four two-byte characters",
       with({{"s", {{"type", "string"}, {"maxLength", 3}}}}),
       {{"s", "äöüß"}},
       "configuration does not match scalar schema"},
      {"outside enum",
       with({{"r", {{"type", "string"}, {"enum", {"eu", "us"}}}}}),
       {{"r", "ap"}},
       "configuration is outside allowed values"},
      {"enum number equality",
       with({{"n", {{"type", "integer"}, {"enum", {1, 2}}}}}),
       {{"n", 2.0}},
       ""},
      {"too large", with({{"s", {{"type", "string"}, {"description", std::string(16400, 'd')}}}}),
       Value::object(), "configuration exceeds supported bounds"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf(ValidateConfiguration(c.schema, c.config)), c.want) << c.name;
  }
  Value many = Value::object();
  // Gives p0 to p64, one more than the 64 allowed. The names are valid and the schema stays near
  // 1600 bytes, far below the size limit, so the count is the rule that fails.
  for (int i = 0; i < 65; ++i) many["p" + std::to_string(i)] = {{"type", "string"}};
  EXPECT_EQ(ErrorOf(ValidateConfiguration(with(many), Value::object())), "too many properties");
}

// Reads the file again on each call, so a test can edit its copy freely. KESTROVA_TESTDATA_DIR has
// to be a string literal set by the build, as it is joined to the file name at compile time.
std::string BundleJSON() { return lib::testing::ReadFile(KESTROVA_TESTDATA_DIR "/bundle.json"); }

// Depends on the content of the data file: one remote server with slug "gh", whose first tool has
// an object schema, and the texts that are searched for below written without spaces.
TEST(DecodeStrictTest, ReadsAndRefuses) {
  ConfigBundle b;
  ASSERT_TRUE(DecodeStrict(BundleJSON(), &b));
  ASSERT_EQ(b.Servers.size(), 1u);
  EXPECT_EQ(b.Servers[0].Slug, "gh");
  EXPECT_EQ(b.Servers[0].Tools[0].InputSchema, Value({{"type", "object"}}));
  EXPECT_TRUE(b.Validate());

  // Case-insensitive member names, as the standard record reader matches them.
  ASSERT_TRUE(DecodeStrict(R"({"VERSION":3,"Servers":[]})", &b));
  EXPECT_EQ(b.Version, 3);
  // White space after the value is allowed, in contrast to the second value and the stray letter
  // in the cases below.
  EXPECT_TRUE(DecodeStrict(BundleJSON() + " \n\t", &b));

  struct Case {
    std::string name, input, want;
  };
  std::string in_runtime = BundleJSON();
  // Replaces the 15 characters of "kind":"remote" with the same text plus a member the shape
  // lacks. If the data file were reformatted, find would return npos and replace would throw.
  in_runtime.replace(in_runtime.find(R"("kind":"remote")"), 15, R"("kind":"remote","image":"x")");
  std::string in_tool = BundleJSON();
  // The tool record has a field for this, but BundleShape does not list it, so the decoder treats
  // the name as unknown.
  in_tool.replace(in_tool.find(R"("name":"search")"), 15,
                  R"("name":"search","command_template":"ls")");
  const std::vector<Case> cases = {
      {"second value", BundleJSON() + "{}", "trailing sync bundle content"},
      {"garbage", BundleJSON() + " x", "trailing sync bundle content"},
      {"unknown top-level", R"({"version":3,"extra":1})", R"(json: unknown field "extra")"},
      {"unknown in runtime", in_runtime, R"(json: unknown field "image")"},
      {"in-memory member", in_tool, R"(json: unknown field "command_template")"},
  };
  for (const Case& c : cases) {
    // Reusing b is harmless, as a failed decode does not write to it.
    EXPECT_EQ(ErrorOf(DecodeStrict(c.input, &b)), c.want) << c.name;
  }
}

TEST(DecodeStrictTest, SizeCap) {
  // {"version":3,"principal_scope":"xxx…"} padded to exactly 32 MiB.
  std::string head = R"({"version":3,"principal_scope":")";
  std::string tail = R"("})";
  // The head has 32 characters and the tail 2, so 33554398 filler characters bring the text to
  // exactly 33554432 bytes.
  std::string exact = head + std::string(kMaxBundleBytes - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), kMaxBundleBytes);
  ConfigBundle b;
  EXPECT_TRUE(DecodeStrict(exact, &b));
  // A trailing space is otherwise accepted, so this error shows that the limit counts the raw
  // bytes, white space included.
  EXPECT_EQ(ErrorOf(DecodeStrict(exact + " ", &b)), "sync bundle exceeds size limit");
}

// Builds a three-part token around the given claims. The first and last parts are fixed text,
// because ScopeFromToken decodes only the middle one.
std::string Token(const Value& claims, lib::base::Base64Encoding enc = lib::base::kBase64RawURL) {
  return "eyJhbGciOiJub25lIn0." + lib::base::Base64Encode(claims.dump(), enc) + ".sig";
}

TEST(ScopeFromTokenTest, ClaimsAndErrors) {
  Value claims = {{"iss", "https://auth/realms/k"},
                  {"sub", "u1"},
                  {"azp", "kestrova-cli"},
                  {"internal_organization_id", "org-1"}};
  auto a = ScopeFromToken(Token(claims));
  ASSERT_TRUE(a) << a.error().Message();
  // A SHA-256 digest has 32 bytes, which gives 64 hex digits.
  EXPECT_EQ(a->size(), 64u);
  Value more = claims;
  more["exp"] = 123;
  more["organization_name"] = "acme";
  // Claims outside the four that are hashed leave the scope unchanged, so tokens of one principal
  // with different expiry times share a scope.
  EXPECT_EQ(*ScopeFromToken(Token(more)), *a);
  Value other = claims;
  other["sub"] = "u2";
  // A different subject has to give a different scope, even with the other three claims equal.
  EXPECT_NE(*ScopeFromToken(Token(other)), *a);

  // Payload {"sub":"x"} padded: "eyJzdWIiOiJ4In0=" holds one "=".
  EXPECT_EQ(ScopeFromToken("a.eyJzdWIiOiJ4In0=.c").error().Message(), "invalid token scope");
  EXPECT_EQ(ScopeFromToken("a.b").error().Message(), "invalid token scope");
  // The extra part makes four, which is refused although the claims themselves are valid.
  EXPECT_EQ(ScopeFromToken(Token(claims) + ".x").error().Message(), "invalid token scope");
  Value numeric = claims;
  numeric["sub"] = 7;
  // A number is not converted to text; the claim is reported as missing.
  EXPECT_EQ(ScopeFromToken(Token(numeric)).error().Message(), "missing token scope claim sub");
  Value no_azp = claims;
  no_azp["azp"] = "";
  // An empty claim is treated like an absent one.
  EXPECT_EQ(ScopeFromToken(Token(no_azp)).error().Message(), "missing token scope claim azp");
}

TEST(CanonicalTest, DeclarationOrderSortedMapsHTMLSafe) {
  ServerDef s = Remote("gh", "i1");
  // The keys are given in reverse order to show that they come out sorted, and the text holds the
  // characters that must be escaped: the angle brackets, the ampersand and the line separator
  // U+2028.
  s.Configuration = Value{{"zeta", 1}, {"alpha", "<&>\u2028"}};
  s.Description = "a<b";
  s.Credentials = CredentialBundle{{{"b", "2"}, {"a", "1"}}};
  // The empty annotations object must vanish from the output, while the unset input schema must
  // appear as null.
  s.Tools = {ToolDef{.Name = "t", .Annotations = Value::object()}};
  auto text = CanonicalJSON(s);
  ASSERT_TRUE(text);
  // Fixes the member order and the rule for empty members: "ref" is left out, whereas "name" stays
  // as an empty text and "configuration_schema" as null. A difference here means that stored
  // fingerprints would no longer match.
  EXPECT_EQ(
      *text,
      R"({"runtime":{"kind":"remote"},"configuration":{"alpha":"\u003c\u0026\u003e\u2028","zeta":1},)"
      R"("configuration_schema":null,"binding_digest":")" +
          kDigest +
          R"(","id":"i1","slug":"gh","name":"","description":"a\u003cb",)"
          R"("tools":[{"name":"t","description":"","input_schema":null}],)"
          R"("credentials":{"additional_fields":{"a":"1","b":"2"}}})");
  EXPECT_EQ(s.Fingerprint().size(), 64u);
  ServerDef t = s;
  t.Description = "a<c";
  // Changing one letter of a written field is enough to change the fingerprint.
  EXPECT_NE(t.Fingerprint(), s.Fingerprint());

  ConfigBundle empty;
  empty.Version = 3;
  // The empty scope is left out, and the empty server list is written as null.
  EXPECT_EQ(*CanonicalJSON(empty), R"({"version":3,"servers":null})");

  // Decoding the canonical form and encoding again gives the same bytes.
  ConfigBundle b = Bundle({s});
  ConfigBundle again;
  // The text holds null for "configuration_schema" and "input_schema", so this also shows that the
  // strict decoder accepts null where the shape asks for an object.
  ASSERT_TRUE(DecodeStrict(*CanonicalJSON(b), &again));
  EXPECT_EQ(*CanonicalJSON(again), *CanonicalJSON(b));
}

TEST(BinaryDefTest, ResolveAndHelpers) {
  // The darwin/amd64 entry has a digest but no URL, which sets up the fallback case below.
  BinaryDef d{.Name = "x",
              .Version = "host",
              .DownloadURL = "https://top",
              .SHA256 = "t",
              .Platforms = {{"darwin/arm64", {"https://arm", "a"}}, {"darwin/amd64", {"", "e"}}}};
  auto arm = d.Resolve("darwin", "arm64");
  EXPECT_TRUE(arm.found);
  EXPECT_EQ(arm.url, "https://arm");
  auto amd = d.Resolve("darwin", "amd64");
  EXPECT_EQ(amd.url, "https://top");
  // The digest is the top-level "t" and not the entry's own "e", so it belongs to the URL that was
  // chosen.
  EXPECT_EQ(amd.sha256, "t");
  // With neither a platform entry nor a top-level URL, the result is empty and found stays false.
  EXPECT_FALSE(BinaryDef{}.Resolve("linux", "amd64").found);
  EXPECT_TRUE(d.IsHostBinary());

  ServerDef s;
  EXPECT_TRUE(s.AllBinaries().empty());
  s.Binary = d;
  EXPECT_EQ(s.AllBinaries().size(), 1u);
  s.Binaries = {d, d};
  // Binary is still set at this point, so the count of two and not three shows that the list
  // replaces it.
  EXPECT_EQ(s.AllBinaries().size(), 2u);

  ConfigBundle b = Bundle({Remote("a", "1"), Embedded("b", "2"), Remote("c", "3")});
  auto remotes = b.ServersByRuntimeKind("remote");
  ASSERT_EQ(remotes.size(), 2u);
  // The embedded server between the two remote ones is skipped and the order is kept, so the third
  // server becomes the second result.
  EXPECT_EQ(remotes[1].Slug, "c");
}

}  // namespace
}  // namespace kestrova::cache
