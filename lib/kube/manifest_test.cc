/*
 * Runs the manifest reader over tables of small inputs and compares the dumped JSON text or the
 * error text with what is expected. YAMLToJSON is tested alone on single values and keys, and
 * DecodeManifest on whole streams, where document numbering and separators matter too. Comparing
 * dumps pins the spelling of numbers and the difference between a string and a number. The last
 * two tests feed inputs that are small or simple to write but costly to expand or descend into,
 * and expect a plain error.
 */
#include "lib/kube/manifest.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/testing/status_matchers.h"

namespace kestrova::lib::kube {
namespace {

using base::Result;

// What `kubectl patch --local --type merge -p '{}' -o json` makes of each
// plain scalar (YAML 1.1 as kubectl resolves it).
TEST(YAMLToJSONTest, ScalarsResolveAsKubectl) {
  // The wanted text is a JSON dump, so quotes carry the type: v: 012 is octal and gives 10, while
  // v: '012' gives "012" with its quotes.
  struct Case {
    std::string yaml;
    std::string want;
  };
  const Case cases[] = {
      {"v: y", "true"},
      {"v: on", "true"},
      {"v: No", "false"},
      {"v: OFF", "false"},
      {"v: 012", "10"},
      {"v: 0x1F", "31"},
      {"v: 1_000", "1000"},
      {"v: ~", "null"},
      {"v:", "null"},
      {"v: 2001-12-14", "\"2001-12-14\""},
      {"v: 08", "8"},
      {"v: 1.5", "1.5"},
      {"v: 1e3", "1000"},
      {"v: -0x1F", "-31"},
      {"v: 0o17", "15"},
      {"v: 0b101", "5"},
      {"v: +12", "12"},
      {"v: '012'", "\"012\""},
      {"v: \"on\"", "\"on\""},
      {"v: !!str 12", "\"12\""},
      {"v: 18446744073709551615", "1.8446744073709552e+19"},  // kubectl: 18446744073709552000
      {"v: 1e21", "1e+21"},
      {"v: 0.0000001", "1e-07"},
      {"v: -0", "0"},
      {"v: 1.0.0", "\"1.0.0\""},
      {"v: -x", "\"-x\""},
      {"v: .5", "0.5"},
      {"on: 1", "1"},  // the key, below
  };
  // The key is not compared here, so the row "on: 1" checks just the value 1. What the key turns
  // into is checked after the loop.
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(json::Value got, YAMLToJSON(c.yaml));
    ASSERT_TRUE(got.is_object()) << c.yaml;
    // One member exactly, which also makes begin() below valid to dereference.
    ASSERT_EQ(got.size(), 1u) << c.yaml;
    EXPECT_EQ(got.begin().value().dump(), c.want) << c.yaml;
  }
  // Keys resolve like values and are then written as strings: on becomes "true", 0x1F "31" and 1e3
  // "1000". The dump is in byte order, not input order, which puts "1.5" before "1000" because '.'
  // sorts before '0'.
  ASSERT_OK_AND_ASSIGN(json::Value keys, YAMLToJSON("on: 1\n12: a\n1.5: c\n0x1F: d\n1e3: e\n"));
  EXPECT_EQ(keys.dump(), R"({"1.5":"c","1000":"e","12":"a","31":"d","true":1})");
  // A null key has no string form, so the conversion fails instead of inventing one such as
  // "null".
  Result<json::Value> null_key = YAMLToJSON("~: b\n");
  ASSERT_FALSE(null_key.has_value());
  EXPECT_TRUE(null_key.error().Message().starts_with(
      "error converting YAML to JSON: unsupported map key of type: %!s(<nil>)"));
}

TEST(YAMLToJSONTest, UnrepresentableFloatsFail) {
  // JSON has no spelling for infinity or NaN. The comparison stops before the value itself, so its
  // rendering is not pinned.
  for (const char* yaml : {"v: .inf", "v: -.Inf", "v: .nan"}) {
    Result<json::Value> got = YAMLToJSON(yaml);
    ASSERT_FALSE(got.has_value()) << yaml;
    EXPECT_TRUE(got.error().Message().starts_with(
        "error converting YAML to JSON: json: unsupported value: "))
        << got.error().Message();
  }
}

TEST(DecodeManifestTest, StreamsAndTheirErrors) {
  struct Case {
    std::string text;
    std::string want;  // documents as JSON lines, or the error
  };
  // Rows with documents must match in full, one dump and a newline for each. Error rows hold a
  // prefix, since parser detail may follow it.
  const Case cases[] = {
      {"a: 1\n---\nb: 2\n", "{\"a\":1}\n{\"b\":2}\n"},
      {"---\n# only a comment\n---\n\n--- # trailing\na: 1\n", "{\"a\":1}\n"},
      {"---\n# nothing\n---\n", "manifest contains no documents"},
      {"", "manifest contains no documents"},
      {"{}", "manifest contains no documents"},
      {"  {\"a\":1}\n{\"b\":[1,2]} {\"c\":\"}\"}", "{\"a\":1}\n{\"b\":[1,2]}\n{\"c\":\"}\"}\n"},
      // The first document is empty and not counted.
      {"---\n---\na: [1\n", "failed to parse manifest document 1: "},
      {"a: 1\n---\n- x\n",
       "failed to parse manifest document 2: json: cannot unmarshal array into Go value of type "
       "map[string]interface {}"},
      {"a: 1\n--- b\n", "failed to parse manifest document 2: invalid Yaml document separator: b"},
      {"{\"a\":1} {\"b\":", "failed to parse manifest document 2: unexpected end of JSON input"},
      {"{\"a\":1} [1]",
       "failed to parse manifest document 2: json: cannot unmarshal array into Go value of type "
       "map[string]interface {}"},
  };
  for (const Case& c : cases) {
    Result<std::vector<json::Value>> got = DecodeManifest(c.text);
    // An error is checked against the prefix, and a row that wanted documents is reported as well.
    // A success on an error row fails further down, because dumped lines cannot equal an error
    // text.
    if (!got) {
      EXPECT_TRUE(got.error().Message().starts_with(c.want))
          << c.text << "\ngot: " << got.error().Message();
      EXPECT_FALSE(c.want.starts_with("{")) << c.text << ": " << got.error().Message();
      continue;
    }
    std::string lines;
    for (const json::Value& d : *got) lines += d.dump() + "\n";
    EXPECT_EQ(lines, c.want) << c.text;
  }
}

// A few lines of nested aliases stand for 9^12 nodes; the reader stops.
TEST(DecodeManifestTest, NestedAliasesAreBounded) {
  std::string text = "a: &a [x,x,x,x,x,x,x,x,x]\n";
  std::string prev = "a";
  for (char c = 'b'; c <= 'm'; ++c) {
    std::string name(1, c);
    // Each round adds one line with nine aliases of the line before, so the text grows evenly
    // while its expansion grows ninefold: a stands for 9 scalars, b for 81, c for 729.
    text += name + ": &" + name + " [*" + prev + ",*" + prev + ",*" + prev + ",*" + prev + ",*" +
            prev + ",*" + prev + ",*" + prev + ",*" + prev + ",*" + prev + "]\n";
    prev = name;
  }
  Result<std::vector<json::Value>> got = DecodeManifest(text);
  ASSERT_FALSE(got.has_value());
  // The whole message is compared, so the input must be stopped by the aliasing bound and not by
  // some other failure.
  EXPECT_EQ(got.error().Message(),
            "failed to parse manifest document 1: yaml: document contains excessive aliasing");
}

TEST(DecodeManifestTest, DeepNestingIsBounded) {
  const std::string kDepthError =
      "failed to parse manifest document 1: error converting YAML to JSON: yaml: exceeded max "
      "depth of 400";
  struct Case {
    std::string text;
    std::string want;
  };
  // Brackets and braces are balanced in these rows, which leaves depth as the reason to fail. The
  // last row starts with a brace and is expected to fail with the JSON reader's wording, not the
  // YAML one.
  const Case cases[] = {
      // Past yaml-cpp's own guard, and past ours but within yaml-cpp's.
      {"a: " + std::string(100000, '[') + std::string(100000, ']') + "\n", kDepthError},
      {"a: " + std::string(450, '[') + std::string(450, ']') + "\n", kDepthError},
      {[] {
         std::string deep;
         for (int i = 0; i < 20000; ++i) deep += "{\"a\":";
         return deep + "1" + std::string(20000, '}');
       }(),
       "failed to parse manifest document 1: invalid character '{' exceeded max depth"},
  };
  for (const Case& c : cases) {
    Result<std::vector<json::Value>> got = DecodeManifest(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // Nesting within the bound is read.
  std::string ok = "a: " + std::string(300, '[') + std::string(300, ']') + "\n";
  // 300 levels stay below the 400 named in the error, so the bound must not refuse ordinary
  // nesting.
  EXPECT_OK(DecodeManifest(ok));
}

}  // namespace
}  // namespace kestrova::lib::kube
