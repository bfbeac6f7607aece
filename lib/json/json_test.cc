/*
 * Pins down the exact bytes and error texts of the JSON writer and reader by comparing whole
 * strings. Tables of inputs and expected texts drive the quoting, number and error tests, and the
 * error table runs through both Parse and Check because their messages must agree. Parsed values
 * often go back through Marshal, which shows member order, number type and decoded strings at
 * once. Two tests reach further: one handles nesting 10,000 deep on a thread with a small stack,
 * the other has Python's json module rewrite a random document. The tests share no state, but the
 * Python one needs python3 and a writable temporary directory.
 */
#include "lib/json/json.h"

#include <pthread.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/testing/testing.h"

namespace kestrova::lib::json {
namespace {

TEST(QuoteTest, EscapesAsGoDoes) {
  struct Case {
    std::string in;
    std::string html;   // Marshal, escape_html
    std::string plain;  // escape_html = false
  };
  // A literal such as "a\xff" "b" is split because a hex escape takes all the hex digits that
  // follow it: "\xffb" would be one escape too large for a char. The input with a leading NUL
  // passes its length, since a std::string built from the bare pointer would stop at once.
  const Case cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")", R"("<a&b>")"},
      {"\"\\/", R"("\"\\/")", R"("\"\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\"",
       "\"\\u0000\\u0001\\u001f\x7f\""},
      // U+2028 and U+2029 are escaped in both modes.
      {"a\u2028b\u2029", R"("a\u2028b\u2029")", R"("a\u2028b\u2029")"},
      {"é€😀\u0085", "\"é€😀\u0085\"", "\"é€😀\u0085\""},
      // Each byte that starts no valid sequence becomes one \ufffd.
      {"a\xff"
       "b",
       R"("a\ufffdb")", R"("a\ufffdb")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xe2\x82"
       "a",
       R"("\ufffd\ufffda")", R"("\ufffd\ufffda")"},            // cut short
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},  // overlong
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    // Called without the second argument, so this also holds the default, HTML-safe escapes, in
    // place.
    EXPECT_EQ(Quote(c.in), c.html) << c.in;
    EXPECT_EQ(Quote(c.in, false), c.plain) << c.in;
  }
}

TEST(FormatFloatTest, MatchesGoFloat64Encoding) {
  struct Case {
    double in;
    const char* want;
  };
  // The pairs around each limit matter most: 1e20 is written out and 1e21 takes an exponent,
  // 0.000001 is written out and 1e-7 is not. Large values show the shortest digits padded with
  // zeros, so 12345678901234567890 ends in 67000.
  const Case cases[] = {
      {1.0, "1"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {12345678901234567890.0, "12345678901234567000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {8080, "8080"},
      {4611686018427387904.0, "4611686018427388000"},
      {123.0e-5, "0.00123"},
      {-1e-6, "-0.000001"},
      {9.999999999999999e20, "999999999999999900000"},
  };
  for (const auto& c : cases) {
    auto got = FormatFloat(c.in);
    ASSERT_TRUE(got.has_value()) << c.want;
    EXPECT_EQ(*got, c.want);
  }
  // There is no JSON text for these, so the call must return an error and not a word such as NaN.
  EXPECT_EQ(FormatFloat(std::nan("")).error().Message(), "json: unsupported value: NaN");
  EXPECT_EQ(FormatFloat(-std::numeric_limits<double>::infinity()).error().Message(),
            "json: unsupported value: -Inf");
}

TEST(MarshalTest, RecordOrderMapSortAndForms) {
  OrderedValue record;
  record["zeta"] = "<b>";
  // A sorted Value placed inside an ordered record keeps its own order: "B" (0x42) comes before
  // "b" (0x62) and "y", though it was listed last.
  record["alpha"] = Value{{"y", 2}, {"b", nullptr}, {"B", true}};
  // The two integer limits do not fit a float64 exactly, so they show that integers are written
  // from their own type. The 1.0 beside them loses its fraction and reads 1.
  record["list"] = OrderedValue::array(
      {1.0, 2.5, std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max()});
  record["empty"] = OrderedValue::object();
  record["none"] = OrderedValue::array();

  EXPECT_EQ(*Marshal(record),
            R"({"zeta":"\u003cb\u003e","alpha":{"B":true,"b":null,"y":2},)"
            R"("list":[1,2.5,-9223372036854775808,18446744073709551615],"empty":{},"none":[]})");
  // Sorting reaches the record's own members here, moving "zeta" from first to last, while array
  // elements stay where they are.
  EXPECT_EQ(*Write(record, {.escape_html = false, .sort_keys = true}),
            R"({"alpha":{"B":true,"b":null,"y":2},"empty":{},)"
            R"("list":[1,2.5,-9223372036854775808,18446744073709551615],"none":[],"zeta":"<b>"})");
  // Empty containers stay closed on one line even when indenting.
  EXPECT_EQ(*MarshalIndent(record), R"({
  "zeta": "\u003cb\u003e",
  "alpha": {
    "B": true,
    "b": null,
    "y": 2
  },
  "list": [
    1,
    2.5,
    -9223372036854775808,
    18446744073709551615
  ],
  "empty": {},
  "none": []
})");
  EXPECT_EQ(*Write(Value::array({1, "x"}), {.trailing_newline = true}), "[1,\"x\"]\n");
  EXPECT_EQ(*Write(Value::array({1}), {.indent = true, .trailing_newline = true}), "[\n  1\n]\n");
  // 9007199254740993 is 2^53 + 1, which has no float64 of its own; it lies halfway between two and
  // rounds to the even one, 2^53.
  EXPECT_EQ(*Write(Value(9007199254740993), {.float64_numbers = true}), "9007199254740992");
  EXPECT_EQ(*Write(Value(1e21), {.float64_numbers = true}), "1e+21");
  EXPECT_EQ(*Canonical(Value{{"k", "a\u2028&"}}), R"({"k":"a\u2028\u0026"})");
  // Keys are escaped like texts; invalid UTF-8 in them too.
  EXPECT_EQ(*Marshal(Value{{"<\xff>", 1}}), R"({"\u003c\ufffd\u003e":1})");

  // A NaN deep in a value fails the whole write; the 1 before it does not come back as partial
  // text.
  auto nan = Marshal(Value::array({1, std::nan("")}));
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().Message(), "json: unsupported value: NaN");
}

TEST(ParseTest, ErrorsReadAsGo) {
  struct Case {
    std::string in;
    std::string err;
  };
  // Input that ends between tokens or inside string text reports an unexpected end. Input that
  // ends inside a number, a literal or an escape reports a blank as the bad character, hence the '
  // ' in the rows for "-", "tru" and "\"\\". The row "01" fails after the value because a leading
  // zero is a complete number.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"{}{}", "invalid character '{' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-", "invalid character ' ' in numeric literal"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"fxlse", "invalid character 'x' in literal false (expecting 'a')"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {"\"\\", "invalid character ' ' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {"\xff", "invalid character 'ÿ' looking for beginning of value"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
      {"\x7f", "invalid character '\\x7f' looking for beginning of value"},
      {"\x85", "invalid character '\\u0085' looking for beginning of value"},
      {"\xad", "invalid character '\\u00ad' looking for beginning of value"},
      {"\xe9", "invalid character 'é' looking for beginning of value"},
      {"\"", "unexpected end of JSON input"},
      {"[\"", "unexpected end of JSON input"},
      {"\"\n\"", "invalid character '\\n' in string literal"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {std::string(10001, '[') + std::string(10001, ']'),
       "invalid character '[' exceeded max depth"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.err) << c.in;
    // Check keeps no values, yet it must stop at the same byte with the same message as Parse.
    EXPECT_EQ(Check(c.in).error().Message(), c.err) << c.in;
  }
  // Exactly at the limit; the last row of the table above has one bracket more and fails.
  std::string deep = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(Check(deep).has_value());
  // A reader's own bound: exactly max_depth passes, one more fails as Parse does.
  EXPECT_TRUE(CheckDepth(R"({"a":[1]})", 2).has_value());
  // The object is level 1 and the outer array level 2, so the second '[' would open level 3.
  EXPECT_EQ(CheckDepth(R"({"a":[[1]]})", 2).error().Message(),
            "invalid character '[' exceeded max depth");
  // A text within the bound still gets its ordinary syntax error.
  EXPECT_EQ(CheckDepth("[1", 2).error().Message(), "unexpected end of JSON input");
  // As deep as kMaxDepth allows: read and written without exhausting the stack.
  std::string deep_objects;
  // 9999 objects around one array make 10,000 levels, the same depth as the arrays above but with
  // a name at each object.
  for (int i = 0; i < 9999; ++i) deep_objects += "{\"a\":";
  deep_objects += "[]" + std::string(9999, '}');
  for (const std::string& text : {deep, deep_objects}) {
    auto v = Parse(text);
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    // Texts are compared, not values, because comparing two deep values recurses once per level.
    EXPECT_EQ(*Marshal(*v), text);
  }
}

// Deep values are read and written without recursion, so a thread with a
// small stack (a pool thread, a coroutine) handles them as well.
TEST(ParseTest, DeepValuesOnASmallStack) {
  std::string arrays = std::string(10000, '[') + std::string(10000, ']');
  std::string objects;
  for (int i = 0; i < 9999; ++i) objects += "{\"a\":";
  objects += "[1]" + std::string(9999, '}');
  // Input and results of one run. The new thread fills the strings, and the test reads them only
  // after joining it.
  struct Run {
    const std::string* in;
    std::string compact, indented, sorted;
  };
  Run runs[] = {{&arrays}, {&objects}};
  for (Run& r : runs) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // 128 KiB shared by 10,000 levels leaves about 13 bytes a level, less than any real call
    // frame, so code that recursed per level would overflow here.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 128 << 10), 0);
    pthread_t thread;
    // The lambda captures nothing, which lets it convert to the plain function pointer
    // pthread_create takes; its data comes in through arg.
    auto body = [](void* arg) -> void* {
      Run& run = *static_cast<Run*>(arg);
      // A failure leaves an empty string instead of asserting inside the thread; the comparisons
      // after the join then report it.
      if (auto v = Parse(*run.in)) run.compact = Marshal(*v).value_or("");
      if (auto v = ParseOrdered(*run.in)) {
        // Indentation grows with the square of the depth: 10,000 levels at two spaces each give
        // roughly 200 MB of text, so raising the depth costs far more than it seems.
        run.indented = MarshalIndent(*v).value_or("");
        run.sorted = Write(*v, {.sort_keys = true}).value_or("");
      }
      return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, &r), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(r.compact, *r.in);
    EXPECT_EQ(r.sorted, *r.in);
    // Removing the layout must give back the input, which checks the indented form without
    // spelling it out.
    EXPECT_EQ(*Compact(r.indented), *r.in);
  }
}

TEST(ParseTest, ValuesAsGoDecodesThem) {
  auto v = Parse(R"( {"b":[true,false,null],"a":"\ud83d\ude00\ud800\u0041","a":"last",)"
                 "\"s\":\"x\xffy\",\"i\":-12,\"u\":18446744073709551615,\"f\":1.50,\"e\":1E2} ");
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ((*v)["a"], "last");
  EXPECT_EQ((*v)["s"], "x\uFFFDy");
  // The number's type is checked apart from its value, since nlohmann treats -12 and -12.0 as
  // equal.
  EXPECT_TRUE((*v)["i"].is_number_integer());
  EXPECT_EQ((*v)["i"], -12);
  // 2^64 - 1 is above the int64 range, so it must be held as unsigned and not slip into a float64.
  EXPECT_TRUE((*v)["u"].is_number_unsigned());
  EXPECT_EQ((*v)["f"], 1.5);
  // An exponent makes the number a float even when its value is whole; Marshal still writes it as
  // 100.
  EXPECT_EQ((*v)["e"], 100.0);
  EXPECT_EQ(
      *Marshal(*v),
      "{\"a\":\"last\",\"b\":[true,false,null],\"e\":100,\"f\":1.5,\"i\":-12,\"s\":\"x\uFFFDy\","
      "\"u\":18446744073709551615}");  // the decoded U+FFFD is a valid rune

  auto surrogates = Parse(R"("\ud83d\ude00\ud800\u0041\udc00")");
  EXPECT_EQ(*surrogates, "😀\uFFFDA\uFFFD");

  auto ordered = ParseOrdered(R"({"z":1,"a":2,"m":{"y":1,"b":2}})");
  EXPECT_EQ(*Marshal(*ordered), R"({"z":1,"a":2,"m":{"y":1,"b":2}})");

  EXPECT_EQ(Parse("1e400").error().Message(),
            "json: cannot unmarshal number 1e400 into Go value of type float64");
  EXPECT_EQ(Parse("-1e400").error().Message(),
            "json: cannot unmarshal number -1e400 into Go value of type float64");
  // The whole text is checked first: a syntax error
  // after such a number is the one reported; of two such numbers, the first.
  EXPECT_EQ(Parse("[1e400,}").error().Message(),
            "invalid character '}' looking for beginning of value");
  EXPECT_EQ(ParseOrdered("1e400 x").error().Message(),
            "invalid character 'x' after top-level value");
  EXPECT_EQ(Parse(R"({"a":1e400,"b":-1e999})").error().Message(),
            "json: cannot unmarshal number 1e400 into Go value of type float64");
  // Too small for a float64: a zero of the number's sign.
  for (std::string_view tiny : {"1e-400", "2.4e-324", "0.000001e-99999999999"}) {
    // 2.4e-324 is just under half of the smallest subnormal, about 4.94e-324, so it rounds to
    // zero. The last input has an exponent far beyond what any float64 can hold and must still
    // read as zero, not as an error.
    auto z = Parse(tiny);
    ASSERT_TRUE(z.has_value()) << tiny << ": " << z.error().Message();
    EXPECT_EQ(*Marshal(*z), "0") << tiny;
  }
  EXPECT_EQ(*Marshal(*Parse("-1e-400")), "-0");
  // "-0" has no fraction or exponent, yet must not be read as an integer, which would lose the
  // sign. Plain 0 stays an integer.
  EXPECT_EQ(*Marshal(*ParseOrdered("[-0,0,-0.0]")), "[-0,0,-0]");
  // A subnormal is small but not zero, and has to come back with its one digit.
  EXPECT_EQ(*Marshal(*Parse("4e-320")), "4e-320");
}

// The reader takes ordinary bytes eight at a time: whatever ends a run
// (quote, escape, control byte, byte above 0x7F) must be seen at every
// offset within and across those words.
TEST(ParseTest, StringsAtEveryWordOffset) {
  struct Piece {
    std::string text;     // as written inside the literal
    std::string decoded;  // empty with err
    std::string err;
  };
  // An empty err marks a piece that must parse; the others must fail with that message wherever
  // they stand.
  const Piece pieces[] = {
      {"\\n", "\n", ""},
      {"\\u00e9\\ud83d\\ude00", "é😀", ""},
      {"é", "é", ""},
      {"\xff", "\uFFFD", ""},
      {"\xe2\x82", "\uFFFD\uFFFD", ""},
      {"<&>", "<&>", ""},
      {"\t", "", "invalid character '\\t' in string literal"},
      {"\\q", "", "invalid character 'q' in string escape code"},
  };
  for (const Piece& p : pieces) {
    // Scanning starts just after the opening quote, so this count is the piece's offset in it: 0
    // to 17 covers two whole words of eight and the start of a third.
    for (size_t before = 0; before <= 17; ++before) {
      // These lengths put the closing quote next to the piece and on either side of a word's edge.
      for (size_t after : {0, 1, 7, 8, 9}) {
        std::string head(before, 'a'), tail(after, 'z');
        std::string in = "\"" + head + p.text + tail + "\"";
        // The second form uses the same literal as a member name and as its value, so names go
        // through the same checks.
        for (std::string doc : {in, "{" + in + ":" + in + "}"}) {
          auto v = ParseOrdered(doc);
          if (!p.err.empty()) {
            ASSERT_FALSE(v.has_value()) << doc;
            EXPECT_EQ(v.error().Message(), p.err) << doc;
            EXPECT_EQ(Check(doc).error().Message(), p.err) << doc;
            continue;
          }
          ASSERT_TRUE(v.has_value()) << doc << ": " << v.error().Message();
          std::string want = head + p.decoded + tail;
          if (v->is_object()) {
            // One member proves that the name ended at its own closing quote.
            ASSERT_EQ(v->size(), 1u);
            EXPECT_EQ(v->begin().key(), want) << doc;
            EXPECT_EQ(v->begin().value(), want) << doc;
          } else {
            EXPECT_EQ(*v, want) << doc;
          }
          EXPECT_TRUE(Check(doc).has_value()) << doc;
        }
      }
    }
  }
  // A string cut short anywhere in a word.
  for (size_t n = 0; n <= 17; ++n) {
    // With fewer than eight bytes left, the scan must finish byte by byte and not read past the
    // end of the text.
    EXPECT_EQ(Parse("\"" + std::string(n, 'a')).error().Message(), "unexpected end of JSON input")
        << n;
  }
}

// A repeated name keeps the place of its first occurrence and the value of
// its last, in small objects and in large ones.
TEST(ParseTest, RepeatedNamesInOrderedObjects) {
  EXPECT_EQ(*Marshal(*ParseOrdered(R"({"b":1,"a":2,"b":3})")), R"({"b":3,"a":2})");
  // The sorted form has no place to keep, so only the rule that the last value wins shows here.
  EXPECT_EQ(*Marshal(*Parse(R"({"b":1,"a":2,"b":3})")), R"({"a":2,"b":3})");
  std::string big = "{";
  std::string want = "{";
  // Forty names are well past the eight up to which the parser compares names pair by pair, so
  // this takes its sorting route to find the repeat.
  for (int i = 0; i < 40; ++i) {
    // The comma after each member lets the repeated "k7" be appended directly as the last one.
    big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    want += std::string(i ? "," : "") + "\"k" + std::to_string(i) +
            "\":" + std::to_string(i == 7 ? 99 : i);
  }
  big += R"("k7":99})";
  want += "}";
  EXPECT_EQ(*Marshal(*ParseOrdered(big)), want);
  // Distinct names, many of them: kept in document order.
  std::string many = R"({"z":1,"y":2,"x":3,"w":4,"v":5,"u":6,"t":7,"s":8,"r":9,"q":[{"p":{}}]})";
  // The outer object has ten names in falling order, so it also takes the sorting route; the sort
  // used to find repeats must not change the order of the result.
  EXPECT_EQ(*Marshal(*ParseOrdered(many)), many);
}

TEST(CompactIndentTest, KeepOrderDuplicatesAndNumberText) {
  std::string in = " { \"b\" : 1.50 , \"a\":[ ], \"b\":\"<\u2028 x\" , \"c\": {\"d\" :[1,{}]} } ";
  // Compact works on the text, so 1.50 keeps its zero, both "b" members stay, and U+2028 is left
  // alone unless HTML escapes are asked for.
  EXPECT_EQ(*Compact(in), "{\"b\":1.50,\"a\":[],\"b\":\"<\u2028 x\",\"c\":{\"d\":[1,{}]}}");
  EXPECT_EQ(*Compact(in, true), R"({"b":1.50,"a":[],"b":"\u003c\u2028 x","c":{"d":[1,{}]}})");
  EXPECT_EQ(*Indent(in),
            "{\n"
            "  \"b\": 1.50,\n"
            "  \"a\": [],\n"
            "  \"b\": \"<\u2028 x\",\n"
            "  \"c\": {\n"
            "    \"d\": [\n"
            "      1,\n"
            "      {}\n"
            "    ]\n"
            "  }\n"
            "}");
  // The prefix starts every line but the first, and the indent follows it once per level, so the 2
  // stands behind ">" and two tabs.
  EXPECT_EQ(*Indent("[1,[2]]", ">", "\t"), "[\n>\t1,\n>\t[\n>\t\t2\n>\t]\n>]");
  // Braces, commas and an escaped quote inside a string must not be taken for structure.
  EXPECT_EQ(*Indent(R"("a\"{,")"), R"("a\"{,")");
  EXPECT_EQ(Compact("{} x").error().Message(), "invalid character 'x' after top-level value");
}

// Python's json module writes what Marshal writes for texts (without HTML
// escapes), integers and floats from 1e-4 up to 1e16, so random documents of
// those must come out byte for byte the same from both.
TEST(MarshalTest, AgreesWithPython) {
  // A fixed seed makes each run build the same document, so a mismatch can be reproduced.
  std::mt19937_64 rng(20240601);
  // U+2028 and invalid UTF-8 are left out on purpose of the comparison: this writer escapes the
  // first while Python, with ensure_ascii off, writes it raw.
  const std::vector<std::string> pieces = {"a",      "Z",      " ",   "\"", "\\",
                                           "/",      "<",      ">",   "&",  "\n",
                                           "\t",     "\b",     "\f",  "\r", std::string(1, '\x01'),
                                           "\x1f",   "\x7f",   "é",   "€",  "😀",
                                           "\u0085", "\u00ad", "key", "0"};
  auto text = [&] {
    std::string s;
    for (int n = rng() % 8; n > 0; --n) s += pieces[rng() % pieces.size()];
    return s;
  };
  // A std::function, because the lambda has to call itself by name.
  std::function<Value(int)> gen = [&](int depth) -> Value {
    // Below depth 3 only the five scalar cases can be drawn, which bounds the nesting.
    switch (rng() % (depth > 3 ? 5 : 7)) {
      case 0: return nullptr;
      case 1: return rng() % 2 == 0;
      case 2: return static_cast<int64_t>(rng());
      case 3: {
        double d;
        do {
          // The shift leaves 53 random bits, which a double holds exactly, and ldexp scales them
          // by a power of two without rounding. Whole numbers are drawn again because Python
          // writes 1.0 where Marshal writes 1.
          d = std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 60));
        } while (d < 1e-4 || d >= 1e16 || d == std::floor(d));
        return rng() % 2 ? d : -d;
      }
      case 4: return text();
      case 5: {
        Value a = Value::array();
        for (int n = rng() % 5; n > 0; --n) a.push_back(gen(depth + 1));
        return a;
      }
      default: {
        Value o = Value::object();
        // Equal random names merge in the value itself, so the text has no repeats. The value
        // sorts names by byte and Python by code point, which is the same order for valid UTF-8.
        for (int n = rng() % 5; n > 0; --n) o[text()] = gen(depth + 1);
        return o;
      }
    }
  };
  Value doc = Value::array();
  for (int i = 0; i < 300; ++i) doc.push_back(gen(0));
  std::string compact = *Write(doc, {.escape_html = false});
  std::string indented = *Write(doc, {.escape_html = false, .indent = true});

  testing::TempDir dir;
  testing::WriteFile(dir.Path() / "in.json", compact);
  // The Python program sits in single shell quotes, so it may use only double quotes itself. It
  // writes both forms from one load, the compact one with separators that carry no spaces.
  std::string cmd =
      "python3 -c 'import json,sys; v=json.load(open(sys.argv[1], encoding=\"utf-8\"));"
      "open(sys.argv[2],\"w\",encoding=\"utf-8\").write(json.dumps(v,ensure_ascii=False,"
      "separators=(\",\",\":\"),sort_keys=True));"
      "open(sys.argv[3],\"w\",encoding=\"utf-8\").write(json.dumps(v,ensure_ascii=False,"
      "indent=2,sort_keys=True))' " +
      (dir.Path() / "in.json").string() + " " + (dir.Path() / "c.json").string() + " " +
      (dir.Path() / "i.json").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "python3 must be on PATH";
  EXPECT_EQ(testing::ReadFile(dir.Path() / "c.json"), compact);
  EXPECT_EQ(testing::ReadFile(dir.Path() / "i.json"), indented);
}

}  // namespace
}  // namespace kestrova::lib::json
