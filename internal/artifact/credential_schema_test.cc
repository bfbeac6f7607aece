/*
 * Exercises the credential schema from JSON text to process environment: what the reader refuses,
 * what it accepts and writes back, and how platform values are bound to variables. The two helpers
 * assemble schema text from small pieces, so each refusal case differs from a valid schema in one
 * respect. Refusals are matched by error text, which makes the wording part of what these tests
 * fix.
 */
#include "internal/artifact/credential_schema.h"

#include <gtest/gtest.h>

#include "lib/testing/status_matchers.h"

namespace kestrova::artifact {
namespace {

// The `extra` text goes in just before the closing brace, so it must be empty or begin with a
// comma. With the defaults and an empty `extra` the result is a complete, valid field.
std::string Field(const std::string& extra, const std::string& env = "API_KEY",
                  const std::string& name = "api_key") {
  return R"({"name":")" + name + R"(","location":"env","env_var":")" + env + "\"" + extra + "}";
}
std::string Schema(const std::string& fields) { return R"({"fields":[)" + fields + "]}"; }

TEST(CredentialSchemaTest, ReaderRefusals) {
  std::string many;
  // 65 fields is one above the limit. Names and variables are numbered so that no duplicate can be
  // reported in place of the count.
  for (int i = 0; i < 65; ++i) {
    if (i > 0) many += ",";
    many += Field("", "E" + std::to_string(i), "n" + std::to_string(i));
  }
  // Each é takes two bytes in UTF-8. This label is one character too long, while the 256-character
  // label accepted in the next test already takes 512 bytes, so the limit counts characters and
  // not bytes.
  std::string label257;
  for (int i = 0; i < 257; ++i) label257 += "é";
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"undeclared member", Schema(Field(R"(,"hint":"x")")), "json: unknown field \"hint\""},
      {"null label", Schema(Field(R"(,"label":null)")), "null credential field property label"},
      {"empty type", Schema(Field(R"(,"type":"")")), "credential type must be password"},
      {"no fields", Schema(""), "credential schema must declare 1 to 64 fields"},
      {"65 fields", Schema(many), "credential schema must declare 1 to 64 fields"},
      {"long label", Schema(Field(R"(,"label":")" + label257 + "\"")),
       "invalid credential field metadata"},
      {"location", R"({"fields":[{"name":"a","location":"file","env_var":"A"}]})",
       "invalid credential field metadata"},
      {"bad name", Schema(Field("", "API_KEY", "Api")),
       "invalid or duplicate credential field name"},
      {"same name", Schema(Field("", "A") + "," + Field("", "B")),
       "invalid or duplicate credential field name"},
      {"same env", Schema(Field("", "A", "a") + "," + Field("", "A", "b")),
       "invalid, unsafe, or duplicate credential environment target"},
      {"PATH", Schema(Field("", "PATH")),
       "invalid, unsafe, or duplicate credential environment target"},
      {"LD_", Schema(Field("", "LD_PRELOAD")),
       "invalid, unsafe, or duplicate credential environment target"},
      {"NODE_", Schema(Field("", "NODE_OPTIONS")),
       "invalid, unsafe, or duplicate credential environment target"},
      {"repeated member", Schema(Field(R"(,"env_var":"OTHER")")), "repeated member \"env_var\""},
      {"trailing object", Schema(Field("")) + "{}", "invalid trailing credential schema data"},
  };
  for (const Case& c : cases) {
    auto got = ParseCredentialSchema(c.text);
    ASSERT_FALSE(got) << c.name;
    // Matches a substring, because the reader may put context around the broken rule's text.
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos)
        << c.name << ": " << got.error().Message();
  }
}

TEST(CredentialSchemaTest, AcceptsAndKeepsItsText) {
  std::string label256;
  for (int i = 0; i < 256; ++i) label256 += "é";
  std::string many;
  // 64 fields is the upper bound itself and must pass.
  for (int i = 0; i < 64; ++i) {
    if (i > 0) many += ",";
    many += Field("", "E" + std::to_string(i), "n" + std::to_string(i));
  }
  for (const std::string& ok :
       {Schema(Field("")), Schema(Field(R"(,"label":")" + label256 + "\"")), Schema(many),
        Schema(Field(R"(,"type":"password","required":false)"))}) {
    // The appended blank and newline show that white space after the document is allowed, unlike
    // the second object refused above.
    EXPECT_OK(ParseCredentialSchema(ok + " \n"));
  }
  // The members stand in a different order from the one a schema built in memory is written in, so
  // equality here proves that the original text is returned and not a fresh encoding.
  std::string text = R"({"fields":[{"env_var":"K","location":"env","name":"k"}]})";
  ASSERT_OK_AND_ASSIGN(CredentialSchema s, ParseCredentialSchema(text));
  EXPECT_EQ(s.MarshalJSON().value(), text);
  // Built in memory: record order, empty members left out.
  CredentialSchema built;
  built.Fields.push_back({.Name = "k", .Location = "env", .EnvVar = "K"});
  EXPECT_EQ(built.MarshalJSON().value(),
            R"({"fields":[{"name":"k","location":"env","env_var":"K"}]})");
  // K is used by one field only; the clash comes from the reserved set passed in.
  EXPECT_EQ(s.Validate({"K"}).error().Message(),
            "invalid, unsafe, or duplicate credential environment target");
}

TEST(CredentialSchemaTest, BindEnvironment) {
  ASSERT_OK_AND_ASSIGN(
      CredentialSchema s,
      ParseCredentialSchema(Schema(Field("", "TOKEN", "token") + "," +
                                   Field(R"(,"required":false)", "REGION", "region"))));
  // `region` is optional and has no value, so REGION is missing from the result altogether instead
  // of being set to an empty string.
  ASSERT_OK_AND_ASSIGN(auto env, s.BindEnvironment({{"token", "t0"}}));
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"TOKEN", "t0"}}));
  // An empty string counts as missing for a required field. The explicit length 3 keeps the NUL
  // inside the value; an environment entry ends at its first NUL, so such a value could not be
  // delivered whole.
  struct Case {
    std::map<std::string, std::string> values;
    std::string want;
  } cases[] = {
      {{{"token", ""}}, "required credential is missing; connect first"},
      {{{"token", "t"}, {"other", "x"}}, "undeclared credential returned"},
      {{{"token", std::string("a\0b", 3)}}, "invalid credential value"},
      // A missing required value is reported before an undeclared one.
      {{{"other", "x"}}, "required credential is missing; connect first"},
  };
  for (const Case& c : cases) {
    auto got = s.BindEnvironment(c.values);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_EQ(got.error().Message().find("t0"), std::string::npos);
  }
  // Without a schema, no values bind to an empty environment, but a single value is already an
  // undeclared one.
  EXPECT_TRUE(BindEnvironment(std::nullopt, {})->empty());
  EXPECT_EQ(BindEnvironment(std::nullopt, {{"a", "b"}}).error().Message(),
            "undeclared credential returned");
}

}  // namespace
}  // namespace kestrova::artifact
