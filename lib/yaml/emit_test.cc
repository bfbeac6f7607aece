/*
 * Checks the YAML writer from both ends: exact output text for single scalars and one mixed
 * document, and a round trip through a real parser. The table test pins down the quoting choice
 * for each kind of text, and the layout test fixes indentation and flow sequences byte for byte.
 * The round trip needs no expected YAML, because PyYAML's reading is compared with the same
 * document written as JSON.
 */
#include "lib/yaml/emit.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::lib::yaml {
namespace {

using Json = json::OrderedValue;

// The rows fall into groups by output style: double quotes for text that resolves to another type
// or needs escapes, single quotes for indicators, and blocks for line breaks. YAML 1.1 explains
// the less obvious ones: 1:30 is a base 60 integer there (90), and 012 is octal (10). In a block,
// a first line that starts with a space needs an explicit indent, so " indented\nnext" begins with
// |2-.
TEST(ScalarTest, Styles) {
  struct Case {
    // The text is a std::string so that a row can hold a NUL byte, which takes an explicit length.
    std::string text, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"héllo wörld ✓", "héllo wörld ✓"},
      {"", "\"\""},
      // Words and numbers a reader would take for another type.
      {"true", "\"true\""},
      {"yes", "\"yes\""},
      {"Off", "\"Off\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"123", "\"123\""},
      {"1_000", "\"1_000\""},
      {"0x1F", "\"0x1F\""},
      {"012", "\"012\""},
      {"1.5e3", "\"1.5e3\""},
      {".inf", "\".inf\""},
      {"1:30", "\"1:30\""},
      {"2001-12-14", "\"2001-12-14\""},
      {"<<", "\"<<\""},
      // Indicators: single quotes where they are enough.
      {"- item", "'- item'"},
      {"key: value", "'key: value'"},
      {"a #comment", "'a #comment'"},
      {"#tag", "'#tag'"},
      {"*alias", "'*alias'"},
      {"it's", "it's"},
      {"'quoted'", "'''quoted'''"},
      {" leading", "' leading'"},
      {"---", "'---'"},
      {"a:b", "a:b"},
      {"https://x.test/a?b=c", "https://x.test/a?b=c"},
      // Characters only double quotes can carry.
      {"tab\there", "\"tab\\there\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"bell\a", "\"bell\\a\""},
      {"\x7f", "\"\\x7F\""},
      {"\xff", "\"\\xFF\""},
      // Line breaks: a literal block, kept exactly by its chomping hint.
      {"one\ntwo", "|-\n  one\n  two"},
      {"one\ntwo\n", "|\n  one\n  two"},
      {"one\n\n", "|+\n  one\n"},
      {" indented\nnext", "|2-\n   indented\n  next"},
      {"space \nbreak", "\"space \\nbreak\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Scalar(c.text), c.want) << "text: " << c.text;
  }
}

TEST(MarshalTest, LayoutOfMappingsSequencesAndFlow) {
  // Member order matters in this literal, since the expected text lists the keys in the same
  // order.
  Json doc = Json::parse(R"({
    "list": [{"name": "a", "tags": ["x", "w"], "empty": {}}, "s", [], [1, 2]],
    "nested": {"m": 1, "f": 1.5, "big": 1e6, "tiny": 1e-7, "neg": -0.25, "b": false, "z": null},
    "deployment": {"core": ["local", "ci"], "trial": []},
    "text": "line1\nline2"
  })");
  // The path for "core" is {"deployment", "core"}, so it goes on one line. The "tags" list also
  // has a path of two keys, {"list", "tags"}, but its first key differs, so it stays in block
  // style.
  auto flow = [](const std::vector<std::string>& path) {
    return path.size() == 2 && path[0] == "deployment";
  };
  ASSERT_OK_AND_ASSIGN(std::string got, Marshal(doc, {.flow = flow}));
  EXPECT_EQ(got,
            "list:\n"
            "  - name: a\n"
            "    tags:\n"
            "      - x\n"
            "      - w\n"
            "    empty: {}\n"
            "  - s\n"
            "  - []\n"
            "  - - 1\n"
            "    - 2\n"
            "nested:\n"
            "  m: 1\n"
            "  f: 1.5\n"
            "  big: 1e+06\n"
            "  tiny: 1e-07\n"
            "  neg: -0.25\n"
            "  b: false\n"
            "  z: null\n"
            "deployment:\n"
            "  core: [local, ci]\n"
            "  trial: []\n"
            "text: |-\n"
            "  line1\n"
            "  line2\n");
}

TEST(MarshalTest, DepthIsBounded) {
  Json deep = Json::array();
  Json* at = &deep;
  // Each round adds two levels, an object and the array under its "k", so 1500 rounds give about
  // 3000 levels, well past the limit of 1000.
  for (int i = 0; i < 1500; ++i) {
    at->push_back(Json::object({{"k", Json::array()}}));
    at = &(*at)[0]["k"];
  }
  at->push_back(1);
  EXPECT_FALSE(Marshal(Json::object({{"v", deep}})).has_value());
}

// Every text, however hostile, reads back as itself to PyYAML (YAML 1.1).
TEST(MarshalTest, HostileTextsReadBackUnchanged) {
  // These are C strings, so none can hold a NUL byte; ScalarTest covers that one.
  Json texts = Json::array();
  for (const char* t : {"",          "true",       "no",          "ON",
                        "0o17",      "0b101",      "+1",          "-.5",
                        "1e5",       "1_0.5",      "190:20:30",   "2024-01-02 10:00:00",
                        "=",         "? q",        ": c",         "- d",
                        "[a, b]",    "{a: b}",     "a, b",        "x #y",
                        "x# y",      "%YAML",      "@at",         "`tick",
                        "!tag",      "&anchor",    "|pipe",       ">fold",
                        "\"dq\"",    "trailing ",  "\ttab",       "multi\nline\n\n",
                        "\nlead",    "crlf\r\nx",  "é ü 🚀",       "...",
                        "null\n",    "a: b\nc: d", "back\\slash", "quote\"in",
                        "u\u2028sep"}) {
    texts.push_back(t);
  }
  Json doc = Json::object({{"texts", texts}, {"keys", Json::object()}});
  // Each text also becomes a mapping key, so keys must survive the round trip as well as values.
  for (const auto& t : texts) doc["keys"][t.get<std::string>()] = t;
  ASSERT_OK_AND_ASSIGN(std::string text, Marshal(doc));
  testing::TempDir dir;
  testing::WriteFile(dir.Path() / "doc.yaml", text);
  testing::WriteFile(dir.Path() / "want.json", doc.dump());
  // The shell gets the script in single quotes, so the Python code may use only double quotes. On
  // a mismatch, print returns None and "or 1" makes the exit status 1.
  std::string cmd =
      "python3 -c 'import json,sys,yaml; got=yaml.safe_load(open(sys.argv[1],encoding=\"utf-8\"));"
      "want=json.load(open(sys.argv[2],encoding=\"utf-8\"));"
      "sys.exit(0 if got==want else print(json.dumps(got,ensure_ascii=False)) or 1)' " +
      (dir.Path() / "doc.yaml").string() + " " + (dir.Path() / "want.json").string();
  EXPECT_EQ(std::system(cmd.c_str()), 0) << "python3 with yaml must be on PATH; text:\n" << text;
}

}  // namespace
}  // namespace kestrova::lib::yaml
