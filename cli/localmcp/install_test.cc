// The configuration checks of `local-mcp install` as tables: pairs, file
// values and schemas in, the configuration or the refusal out.
#include "cli/localmcp/install.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"

namespace kestrova::cli::localmcp {
namespace {

using Json = nlohmann::json;

// Feeds tables of pairs, file values and schemas through parseConfigPairs and buildConfig, and
// compares either the resulting JSON or the exact refusal. Most tables share this schema, whose
// properties each bring out one rule, such as equal minimum and maximum lengths, the same enum
// under two number types, or limits on a property without a type. RunCases does the comparing for
// the three table tests, while the last test calls parseConfigPairs and pickInstallation directly.
constexpr char kSchema[] = R"({
  "type": "object",
  "properties": {
    "count": {"type": "integer", "minimum": 1, "maximum": 10},
    "ratio": {"type": "number", "minimum": 0.5, "maximum": 1e21},
    "on": {"type": "boolean"},
    "name": {"type": "string", "minLength": 3, "maxLength": 3},
    "level": {"type": "integer", "enum": [1, 2, 3]},
    "weight": {"type": "number", "enum": [1, 2, 3]},
    "mode": {"type": "string", "enum": ["a", "b"]},
    "blob": {"type": "object", "enum": [1], "maximum": 0},
    "free": {"minLength": 99},
    "zone": {"type": "string"}
  },
  "required": ["zone", "name"]
})";

// One row. An empty `schema` stands for an entry without one, and an empty `file` differs from
// "{}": the first gives a null value, the second an empty object.
struct Case {
  std::string name;
  std::string schema;
  std::string file;  // empty: no file
  std::vector<std::string> pairs;
  std::string want;  // the configuration's JSON, or "error: " and the text
};

// Takes each row along the path of the command: split the pairs, build the configuration, compare.
// A failed ASSERT leaves the function and skips the remaining rows; a failed EXPECT goes on to the
// next row.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK_AND_ASSIGN(std::vector<ConfigPair> pairs, parseConfigPairs(c.pairs));
    // A default-constructed value is null, which buildConfig takes as "no file".
    const lib::json::Value file = c.file.empty() ? lib::json::Value() : Json::parse(c.file);
    auto got = buildConfig(c.schema, file, pairs);
    // The prefix "error: " is 7 characters long, so substr(7) leaves the message, which must match
    // in full.
    if (c.want.starts_with("error: ")) {
      // The dump is evaluated only if the assertion fails, which is when `got` does hold a value
      // to print.
      ASSERT_FALSE(got.has_value()) << got->dump();
      EXPECT_EQ(got.error().Message(), c.want.substr(7));
      continue;
    }
    ASSERT_OK(got);
    // Compared as text, so the kind of a number counts too: 3 and 3.0 would differ. Keys come out
    // sorted, whatever their order in the file.
    ASSERT_OK_AND_ASSIGN(std::string text, lib::json::Marshal(*got));
    EXPECT_EQ(text, c.want);
  }
}

// How text from pairs and values from the file become the declared types, and how a wrong kind is
// reported.
TEST(InstallConfigTest, ConversionsAndKinds) {
  // Holds both required keys, with a name of exactly three characters, so that a row fails for
  // nothing but the key it adds.
  const std::string base = R"({"zone":"z","name":"abc"})";
  // Pairs are read as text and file values as JSON, so `count=3.0` is refused while 3.0 in the
  // file passes and comes out as 3. 9223372036854775808 is 2^63, one more than a signed 64-bit
  // integer holds. NaN and infinity are refused because JSON cannot write them. With count 9 in
  // the file and the pairs 2 and 5, the last pair wins. `k=a=b` splits at the first "=", giving
  // the value `a=b`, and `e=` gives an empty string.
  RunCases({
      {"integer pair", kSchema, base, {"count=3"}, R"({"count":3,"name":"abc","zone":"z"})"},
      {"3.0 as a pair is no integer",
       kSchema,
       base,
       {"count=3.0"},
       "error: config key \"count\": expected an integer"},
      {"3.0 in the file is one",
       kSchema,
       R"({"zone":"z","name":"abc","count":3.0})",
       {},
       R"({"count":3,"name":"abc","zone":"z"})"},
      {"2.5 in the file",
       kSchema,
       R"({"zone":"z","name":"abc","count":2.5})",
       {},
       "error: config key \"count\": expected integer, got number"},
      {"NaN", kSchema, base, {"ratio=NaN"}, "error: config key \"ratio\": expected a number"},
      {"1e400", kSchema, base, {"ratio=1e400"}, "error: config key \"ratio\": expected a number"},
      {"Inf", kSchema, base, {"ratio=+Inf"}, "error: config key \"ratio\": expected a number"},
      {"number", kSchema, base, {"ratio=0.75"}, R"({"name":"abc","ratio":0.75,"zone":"z"})"},
      {"plus sign", kSchema, base, {"count=+4"}, R"({"count":4,"name":"abc","zone":"z"})"},
      {"integer overflow",
       kSchema,
       base,
       {"count=9223372036854775808"},
       "error: config key \"count\": expected an integer"},
      {"boolean T", kSchema, base, {"on=T"}, R"({"name":"abc","on":true,"zone":"z"})"},
      {"boolean False", kSchema, base, {"on=False"}, R"({"name":"abc","on":false,"zone":"z"})"},
      {"boolean yes", kSchema, base, {"on=yes"}, "error: config key \"on\": expected a boolean"},
      {"string from the file as a number",
       kSchema,
       R"({"zone":"z","name":"abc","on":"true"})",
       {},
       "error: config key \"on\": expected boolean, got string"},
      {"null for a number",
       kSchema,
       R"({"zone":"z","name":"abc","ratio":null})",
       {},
       "error: config key \"ratio\": expected number, got null"},
      {"array for a string",
       kSchema,
       R"({"zone":"z","name":["a"]})",
       {},
       "error: config key \"name\": expected string, got array"},
      {"the pair beats the file and an earlier pair",
       kSchema,
       R"({"zone":"z","name":"abc","count":9})",
       {"count=2", "count=5"},
       R"({"count":5,"name":"abc","zone":"z"})"},
      {"value with '='", "", "", {"k=a=b", "e="}, R"({"e":"","k":"a=b"})"},
  });
}

// The limits of the schema: allowed values, lengths counted in code points, and inclusive number
// ranges.
TEST(InstallConfigTest, EnumsLengthsAndRanges) {
  const std::string base = R"({"zone":"z","name":"abc"})";
  // Lengths count code points, not bytes: `äöü` is six bytes but three characters and fits a
  // maximum of 3, while four euro signs do not. Each invalid byte counts as one and comes out as
  // U+FFFD. `blob` and `free` have limits that their values would break, yet pass, because no
  // limit is applied for the type object or without a type. `weight=2` matches the enum's integer
  // 2 although its type is number.
  RunCases({
      {"enum file 2 for integer",
       kSchema,
       R"({"zone":"z","name":"abc","level":2})",
       {},
       R"({"level":2,"name":"abc","zone":"z"})"},
      {"enum pair 2 for integer",
       kSchema,
       base,
       {"level=2"},
       R"({"level":2,"name":"abc","zone":"z"})"},
      {"enum pair 2 for number",
       kSchema,
       base,
       {"weight=2"},
       R"({"name":"abc","weight":2,"zone":"z"})"},
      {"enum pair 4",
       kSchema,
       base,
       {"level=4"},
       "error: config key \"level\": not one of the allowed values (1, 2, 3)"},
      {"enum text",
       kSchema,
       base,
       {"mode=c"},
       "error: config key \"mode\": not one of the allowed values (a, b)"},
      {"object type switches checks off",
       kSchema,
       R"({"zone":"z","name":"abc","blob":{"x":1}})",
       {},
       R"({"blob":{"x":1},"name":"abc","zone":"z"})"},
      {"no type switches checks off",
       kSchema,
       base,
       {"free=x"},
       R"({"free":"x","name":"abc","zone":"z"})"},
      {"three code points",
       kSchema,
       R"({"zone":"z"})",
       {"name=äöü"},
       R"({"name":"äöü","zone":"z"})"},
      {"two",
       kSchema,
       R"({"zone":"z"})",
       {"name=ab"},
       "error: config key \"name\": shorter than minLength 3"},
      {"four",
       kSchema,
       R"({"zone":"z"})",
       {"name=€€€€"},
       "error: config key \"name\": longer than maxLength 3"},
      {"invalid bytes count one each",
       kSchema,
       R"({"zone":"z"})",
       {"name=a\xff\xfe"},
       R"({"name":"a\ufffd\ufffd","zone":"z"})"},
      {"below minimum", kSchema, base, {"count=0"}, "error: config key \"count\": below minimum 1"},
      {"above maximum",
       kSchema,
       base,
       {"count=11"},
       "error: config key \"count\": above maximum 10"},
      {"float bound",
       kSchema,
       base,
       {"ratio=0.25"},
       "error: config key \"ratio\": below minimum 0.5"},
      {"bound with exponent",
       kSchema,
       base,
       {"ratio=2e21"},
       "error: config key \"ratio\": above maximum 1e+21"},
  });
}

// Which keys are accepted, the order in which errors are found, and which schemas count as none.
TEST(InstallConfigTest, KeysAndSchemas) {
  // Declares b before a, so the refusals that list "a, b" show that the declared keys are sorted.
  const std::string strict =
      R"({"type":"object","properties":{"b":{"type":"string"},"a":{"type":"string"}},"additionalProperties":false})";
  const std::string open =
      R"({"type":"object","properties":{"a":{"type":"string"}},"additionalProperties":true})";
  // additionalProperties lets an undeclared key through from the file, but never from a pair,
  // where it may be a typing mistake. With b and a both wrong, the error names a, since present
  // keys are checked in sorted order. A count of 0 is reported before the missing required keys,
  // and of those `zone` comes first because the schema lists it first. The rows for unusable
  // schemas keep `a=x` or `a=1` as text.
  RunCases({
      {"undeclared pair",
       strict,
       "",
       {"c=1"},
       "error: config key \"c\" is not declared by this catalog entry; declared keys: a, b"},
      {"undeclared pair with additionalProperties",
       open,
       "",
       {"c=1"},
       "error: config key \"c\" is not declared by this catalog entry; declared keys: a"},
      {"undeclared file key with additionalProperties", open, R"({"c":1})", {}, R"({"c":1})"},
      {"undeclared file key without",
       strict,
       R"({"c":1})",
       {},
       "error: config key \"c\" is not declared by this catalog entry; declared keys: a, b"},
      {"no properties",
       R"({"type":"object"})",
       "",
       {"c=1"},
       "error: config key \"c\" is not declared by this catalog entry; declared keys: (none)"},
      {"sorted order names a",
       strict,
       R"({"b":1,"a":2})",
       {},
       "error: config key \"a\": expected string, got integer"},
      {"required only after present keys pass",
       kSchema,
       R"({"count":0})",
       {},
       "error: config key \"count\": below minimum 1"},
      {"required in the schema's order",
       kSchema,
       R"({})",
       {},
       "error: config key \"zone\" is required by this catalog entry"},
      // No schema: pairs stay text and nothing is checked.
      {"minLength 1.5 is no schema",
       R"({"type":"object","properties":{"a":{"type":"integer","minLength":1.5}}})",
       "",
       {"a=x", "z=1"},
       R"({"a":"x","z":"1"})"},
      {"type not object", R"({"type":"array","required":["q"]})", "", {"a=1"}, R"({"a":"1"})"},
      {"null schema", "null", "", {"a=1"}, R"({"a":"1"})"},
      {"empty schema", "", "", {"a=1"}, R"({"a":"1"})"},
      {"additionalProperties not a boolean",
       R"({"type":"object","additionalProperties":{}})",
       "",
       {"a=1"},
       R"({"a":"1"})"},
  });
  // A schema nested beyond any a person writes is no schema.
  const std::string deep = R"({"type":"object","properties":{"a":{"type":"integer"}},"x":)" +
                           std::string(100, '[') + std::string(100, ']') + "}";
  // The schema declares `a` an integer, so `a=x` would be refused if it were used. A hundred
  // nested arrays are enough to have it count as no schema, and the pair stays text.
  RunCases({{"deep schema", deep, "", {"a=x"}, R"({"a":"x"})"}});
  // Called without buildConfig, the check gives the same message for a missing key.
  EXPECT_THAT(validateConfig(kSchema, Json::object()).error().Message(),
              "config key \"zone\" is required by this catalog entry");
  // Without a schema nothing is required, so an empty object passes.
  EXPECT_OK(validateConfig("", Json::object()));
}

// Malformed pairs, then the choice among installations.
TEST(InstallConfigTest, PairsAndPicking) {
  // The message tells what is wrong with the argument but does not repeat it, since it could hold
  // a value.
  EXPECT_EQ(parseConfigPairs({"novalue"}).error().Message(),
            "--config must be key=value (a --config argument has no '=')");
  EXPECT_EQ(parseConfigPairs({"=v"}).error().Message(),
            "--config must be key=value (a --config argument has an empty key)");
  // "alpha" stands second, so finding it shows a match by slug and not by position, and the error
  // must sort the slugs to name alpha first.
  std::vector<Installation> list = {{.ID = "1", .Slug = "zeta"}, {.ID = "2", .Slug = "alpha"}};
  EXPECT_EQ(pickInstallation(list, "", "notes").error().Message(),
            "catalog entry \"notes\" has 2 installations (alpha, zeta); pass --slug to choose one");
  ASSERT_OK_AND_ASSIGN(auto by_slug, pickInstallation(list, "alpha", "notes"));
  EXPECT_EQ(by_slug->ID, "2");
  // Slugs are compared with case. A slug that matches nothing is no error but an empty result,
  // which makes the command create an installation.
  ASSERT_OK_AND_ASSIGN(auto none, pickInstallation(list, "Alpha", "notes"));
  EXPECT_FALSE(none.has_value());
  // A single installation is taken without a slug.
  ASSERT_OK_AND_ASSIGN(auto only, pickInstallation({list[0]}, "", "notes"));
  EXPECT_EQ(only->ID, "1");
  // No installations and no slug also means create, not an error.
  ASSERT_OK_AND_ASSIGN(auto empty, pickInstallation({}, "", "notes"));
  EXPECT_FALSE(empty.has_value());
}

}  // namespace
}  // namespace kestrova::cli::localmcp
