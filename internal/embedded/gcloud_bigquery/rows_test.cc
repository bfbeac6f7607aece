/*
 * Feeds hand-built schemas and rows through DecodePage, Decoder and ExactDecimal and compares the
 * compact JSON text that comes back. The value tables wrap a single cell in a one-column, one-row
 * page, so schema reading and row decoding are exercised together. Accepted values are compared as
 * exact text, while most refusals are matched by a fragment of the message. The remaining tests
 * call Decoder directly for schema shape, key order and row limits. No test shares state with
 * another.
 */
#include "internal/embedded/gcloud_bigquery/rows.h"

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"

namespace kestrova::embedded::gcloud_bigquery::rows {

namespace json = ::kestrova::lib::json;
namespace {

using json::Value;
using ::testing::HasSubstr;

// One column of `field` holding `v`, decoded; the value's compact text.
base::Result<std::string> One(const Value& field, const Value& v) {
  // The braces build {"schema":{"fields":[field]},"rows":[{"f":[{"v":v}]}]}, the shape of a
  // service reply.
  Value page = {{"schema", {{"fields", {field}}}}, {"rows", {{{"f", {{{"v", v}}}}}}}};
  ASSIGN_OR_RETURN(std::vector<OJ> rows, DecodePage(page));
  if (rows.size() != 1) return base::Fail("rows: " + std::to_string(rows.size()));
  // dump() keeps JSON quoting, so a decoded string and a decoded number stay distinguishable:
  // NUMERIC 7 gives "7" with quotes, INTEGER 42 gives 42 without.
  return rows[0][field.value("name", "")].dump();
}

Value Col(const char* type, const char* mode = "NULLABLE") {
  return {{"name", "c"}, {"type", type}, {"mode", mode}};
}

// NUMERIC 1.25 is 125/100, reduced to 5/4; the long BIGNUMERIC has 38 fraction digits ending in 7,
// so it stays over 10^38. TIME and DATETIME write a nonzero fraction with nine digits and drop a
// zero one, while TIMESTAMP trims trailing zeros: 1700000000123400 microseconds end in .1234Z. A
// leading minus in an INTERVAL covers its whole group, so -4:5:6 gives -4, -5 and -6.
TEST(RowsTest, ValuesByType) {
  Value range_ts = Col("RANGE");
  range_ts["rangeElementType"] = {{"type", "TIMESTAMP"}};
  Value range_date = Col("RANGE");
  range_date["rangeElementType"] = {{"type", "DATE"}};
  // The columns are declared z then a, so the expected {"a":null,"z":3} shows that nested records
  // are sorted too. No mode is given, and the column still decodes as a single value.
  Value record = {
      {"name", "c"},
      {"type", "RECORD"},
      {"fields", {{{"name", "z"}, {"type", "INTEGER"}}, {{"name", "a"}, {"type", "STRING"}}}}};
  // Here want is the full JSON text of the decoded value, quotes included.
  struct Case {
    Value field;
    Value v;
    const char* want;
  } cases[] = {
      {Col("STRING"), "héllo", R"("héllo")"},
      {Col("GEOGRAPHY"), "POINT(1 2)", "\"POINT(1 2)\""},
      {Col("JSON"), R"({"b":1, "a":2})", R"("{\"b\":1, \"a\":2}")"},
      {Col("INTEGER"), "-9223372036854775808", "-9223372036854775808"},
      {Col("INT64"), "42", "42"},
      {Col("FLOAT"), "1.5", "1.5"},
      {Col("FLOAT"), "-1e+308", "-1e+308"},
      {Col("BOOLEAN"), "true", "true"},
      {Col("BOOL"), "false", "false"},
      {Col("BYTES"), "aGk=", R"("aGk=")"},
      {Col("NUMERIC"), "1.25", R"("5/4")"},
      {Col("NUMERIC"), "7", R"("7")"},
      {Col("NUMERIC"), "7.000", R"("7")"},
      {Col("BIGNUMERIC"), "-0.125", R"("-1/8")"},
      {Col("BIGNUMERIC"),
       "578960446186580977117854925043439539266.34992332820282019728792003956564819967",
       R"("57896044618658097711785492504343953926634992332820282019728792003956564819967/100000000000000000000000000000000000000")"},
      {Col("DATE"), "2024-02-29", R"("2024-02-29")"},
      {Col("TIME"), "23:59:58.5", R"("23:59:58.500000000")"},
      {Col("TIME"), "01:02:03", R"("01:02:03")"},
      {Col("TIME"), "01:02:03.000000", R"("01:02:03")"},
      {Col("DATETIME"), "2024-01-02T03:04:05.123456", R"("2024-01-02T03:04:05.123456000")"},
      {Col("DATETIME"), "2024-01-02 03:04:05", R"("2024-01-02T03:04:05")"},
      {Col("TIMESTAMP"), "1700000000123400", R"("2023-11-14T22:13:20.1234Z")"},
      {Col("TIMESTAMP"), "0", R"("1970-01-01T00:00:00Z")"},
      {Col("TIMESTAMP"), "-1", R"("1969-12-31T23:59:59.999999Z")"},
      {Col("TIMESTAMP"), "253402300799999999", R"("9999-12-31T23:59:59.999999Z")"},
      {Col("TIMESTAMP"), "-62135596800000000", R"("0001-01-01T00:00:00Z")"},
      {Col("INTERVAL"), "1-2 3 4:5:6.789",
       R"({"Years":1,"Months":2,"Days":3,"Hours":4,"Minutes":5,"Seconds":6,"SubSecondNanos":789000000})"},
      {Col("INTERVAL"), "-1-2 -3 -4:5:6",
       R"({"Years":-1,"Months":-2,"Days":-3,"Hours":-4,"Minutes":-5,"Seconds":-6,"SubSecondNanos":0})"},
      {range_ts, "[1704067200000000, UNBOUNDED)", R"({"start":"2024-01-01T00:00:00Z","end":null})"},
      {range_date, "[UNBOUNDED, 2024-02-01)", R"({"start":null,"end":"2024-02-01"})"},
      {record, Value{{"f", {{{"v", "3"}}, {{"v", nullptr}}}}}, R"({"a":null,"z":3})"},
      {Col("INTEGER", "REPEATED"), Value::array(), "[]"},
      {Col("INTEGER", "REPEATED"), Value{{{"v", "1"}}, {{"v", "2"}}}, "[1,2]"},
      {Col("STRING", "REPEATED"), nullptr, "[]"},
      {Col("STRING"), nullptr, "null"},
      {Col("NUMERIC"), nullptr, "null"},
      {record, nullptr, "null"},
  };
  for (const Case& c : cases) {
    auto got = One(c.field, c.v);
    // The assertion must come before the dereference below, since a failed Result holds no text to
    // compare.
    ASSERT_TRUE(got.has_value()) << got.error().Message() << " " << c.field << " " << c.v;
    EXPECT_EQ(*got, c.want) << c.field << " " << c.v;
  }
}

// Several inputs sit just past a limit: 9223372036854775808 is one more than int64 holds, 2023 has
// no 29 February, and ten fraction digits exceed the nine a TIME can carry. The largest int64 does
// parse as a TIMESTAMP but lands far beyond year 9999, hence its different message. The first
// range fails only for the missing space after its comma.
TEST(RowsTest, BadValuesFail) {
  Value range = Col("RANGE");
  range["rangeElementType"] = {{"type", "DATE"}};
  // Here want is only a fragment of the error message, so added context around it does not break a
  // case.
  struct Case {
    Value field;
    Value v;
    const char* want;
  } cases[] = {
      {Col("INTEGER"), "9223372036854775808", "invalid INTEGER value"},
      {Col("INTEGER"), "1.5", "invalid INTEGER value"},
      {Col("FLOAT"), "x", "invalid FLOAT value"},
      {Col("BOOLEAN"), "yes", "invalid BOOLEAN value"},
      {Col("BYTES"), "a!==", "invalid BYTES value"},
      {Col("NUMERIC"), "1.2.3", "invalid NUMERIC value"},
      {Col("NUMERIC"), "1e999999999", "invalid NUMERIC value"},
      {Col("NUMERIC"), ".", "invalid NUMERIC value"},
      {Col("DATE"), "2023-02-29", "invalid DATE value"},
      {Col("DATE"), "24-01-01", "invalid DATE value"},
      {Col("TIME"), "24:00:00", "invalid TIME value"},
      {Col("TIME"), "01:02:03.1234567890", "invalid TIME value"},
      {Col("DATETIME"), "2024-01-02", "invalid DATETIME value"},
      {Col("TIMESTAMP"), "1.7e9", "invalid TIMESTAMP value"},
      {Col("TIMESTAMP"), "9223372036854775807", "outside years 0 to 9999"},
      {Col("INTERVAL"), "P1Y", "invalid INTERVAL value"},
      {range, "[2024-01-01,2024-02-01)", "invalid RANGE value"},
      {range, "[2024-01-01, 2024-13-01)", "invalid RANGE value"},
      {Col("STRING"), 5, "is not a text"},
      {Col("STRING", "REPEATED"), "x", "is not a list"},
      {Col("STRING", "REPEATED"), Value{{{"w", "x"}}}, "has no value"},
  };
  for (const Case& c : cases) {
    auto got = One(c.field, c.v);
    ASSERT_FALSE(got.has_value()) << c.field << " " << c.v << " gave " << *got;
    EXPECT_THAT(got.error().Message(), HasSubstr(c.want)) << c.field << " " << c.v;
  }
}

TEST(RowsTest, SchemaRefusals) {
  // The type is refused while the schema is read, before any row exists, and the message is
  // compared whole.
  EXPECT_EQ(Decoder::ForSchema({{"fields", {Col("UUID")}}}).error().Message(),
            "unrecognized type: UUID");
  Value range = Col("RANGE");
  // INTEGER is a valid column type but not a valid element type for a RANGE.
  range["rangeElementType"] = {{"type", "INTEGER"}};
  EXPECT_FALSE(Decoder::ForSchema({{"fields", {range}}}).has_value());
  // Records nested past what the service allows.
  Value f = Col("STRING");
  // Each pass wraps the previous field in another record, giving 20 records around one STRING.
  for (int i = 0; i < 20; ++i) f = {{"name", "r"}, {"type", "RECORD"}, {"fields", {f}}};
  EXPECT_THAT(Decoder::ForSchema({{"fields", {f}}}).error().Message(), HasSubstr("too deeply"));
  EXPECT_FALSE(Decoder::ForSchema(Value::array()).has_value());
}

TEST(RowsTest, KeysSortedAndRowShape) {
  // Byte order puts uppercase first, so B (0x42) precedes a (0x61) and b (0x62). Cells pair with
  // columns by position before sorting: x goes to b, 1 to a and y to B.
  ASSERT_OK_AND_ASSIGN(Decoder d, Decoder::ForSchema({{"fields",
                                                       {{{"name", "b"}, {"type", "STRING"}},
                                                        {{"name", "a"}, {"type", "INTEGER"}},
                                                        {{"name", "B"}, {"type", "STRING"}}}}}));
  ASSERT_OK_AND_ASSIGN(OJ row, d.Row({{"f", {{{"v", "x"}}, {{"v", "1"}}, {{"v", "y"}}}}}));
  EXPECT_EQ(row.dump(), R"({"B":"y","a":1,"b":"x"})");
  EXPECT_THAT(d.Row({{"f", {{{"v", "x"}}}}}).error().Message(),
              HasSubstr("1 values for 3 columns"));
  EXPECT_FALSE(d.Row(Value::array()).has_value());
  // The cell count is right here; the row fails because the third cell is a bare 7 instead of an
  // object.
  EXPECT_FALSE(d.Row({{"f", {{{"v", "x"}}, {{"v", "1"}}, 7}}}).has_value());
  // The limit stops the walk; no rows at all is an empty list.
  Value rows = Value::array();
  // Column a carries the row index, so with a limit of 2 the last row kept must hold 1.
  for (int i = 0; i < 5; ++i)
    rows.push_back({{"f", {{{"v", "x"}}, {{"v", std::to_string(i)}}, {{"v", "y"}}}}});
  ASSERT_OK_AND_ASSIGN(std::vector<OJ> two, d.Rows(rows, 2));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1]["a"], 1);
  ASSERT_OK_AND_ASSIGN(std::vector<OJ> none,
                       DecodePage({{"schema", {{"fields", Value::array()}}}}));
  EXPECT_TRUE(none.empty());
}

// The service writes non-finite floats as words; they stay non-finite, so
// whoever writes the row out sees them.
TEST(RowsTest, NonFiniteFloatsKept) {
  for (const char* v : {"NaN", "Infinity", "-Infinity"}) {
    Value page = {{"schema", {{"fields", {Col("FLOAT")}}}}, {"rows", {{{"f", {{{"v", v}}}}}}}};
    ASSERT_OK_AND_ASSIGN(std::vector<OJ> rows, DecodePage(page));
    // get<double>() also requires that the word became a JSON number and was not passed through as
    // a string.
    EXPECT_FALSE(std::isfinite(rows.at(0)["c"].get<double>())) << v;
  }
}

TEST(RowsTest, ExactDecimal) {
  // The sign of a zero is dropped, and exponents are applied before reducing: 25E-2 is 25/100, so
  // 1/4. The last value has 38 digits over 10^9 and ends in 9, so nothing cancels.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"0", "0"},
      {"-0.0", "0"},
      {"1.25", "5/4"},
      {"-0.125", "-1/8"},
      {"+3.50", "7/2"},
      {"1e3", "1000"},
      {"25E-2", "1/4"},
      {"0.1", "1/10"},
      {"99999999999999999999999999999.999999999",
       "99999999999999999999999999999999999999/1000000000"},
  };
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(std::string got, ExactDecimal(c.in));
    EXPECT_EQ(got, c.want) << c.in;
  }
  for (const char* bad : {"", "-", "1e", "1e+", "abc", "1..2", "--1", "1 "})
    EXPECT_FALSE(ExactDecimal(bad).has_value()) << bad;
  // Every character is a digit, so this text is refused for its length alone.
  EXPECT_FALSE(ExactDecimal(std::string(2000, '1')).has_value());
}

}  // namespace
}  // namespace kestrova::embedded::gcloud_bigquery::rows
