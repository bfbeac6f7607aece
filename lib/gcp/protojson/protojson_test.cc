/*
 * Checks both writers, GoName and both parsers against the generated Sample message. Full() builds
 * one message with nearly every kind of field, and the two writer tests compare their whole output
 * for it, so that order, spacing and number forms are all pinned. Tables of small cases then cover
 * presence, where each case sets fields on a fresh Sample and compares the exact text. The last
 * tests cover names and what each parser accepts or refuses.
 */
#include "lib/gcp/protojson/protojson.h"

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/gcp/protojson/testdata/sample.pb.h"
#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"

namespace kestrova::lib::gcp::protojson {
namespace {

using test::protojson::GREEN;
using test::protojson::RED;
using test::protojson::Sample;
using ::testing::HasSubstr;

// The values are picked to tell right from nearly right: map entries go in out of order, keys 10
// and 9 sort differently as numbers and as texts, and 0.1f shows extra digits if it is printed as
// a double.
Sample Full() {
  Sample s;
  s.set_directory_customer_id("C123");
  s.set_display_name("a<b>&c");
  s.set_id(9007199254740993);  // above 2^53
  s.set_plain_count(-7);
  s.set_color(RED);
  s.set_flag(true);
  s.set_ratio(0.25);
  s.set_small(0.1f);
  s.set_big(18446744073709551615ull);
  // The length is passed because the first byte is zero and would end a C string; the two bytes
  // encode to "AP8=".
  s.set_blob("\x00\xff", 2);
  s.mutable_create_time()->set_seconds(1767225600);
  s.mutable_create_time()->set_nanos(5000000);
  // Both parts are negative, as a duration below zero requires; together they make -1.5 seconds.
  s.mutable_ttl()->set_seconds(-1);
  s.mutable_ttl()->set_nanos(-500000000);
  s.add_tags("x");
  s.add_tags("y");
  (*s.mutable_labels())["zeta"] = "1";
  (*s.mutable_labels())["alpha"] = "2";
  (*s.mutable_by_id())[10].set_n(1);
  (*s.mutable_by_id())[9].set_label("nine");
  s.mutable_inner()->set_label("in");
  s.add_items()->set_n(3);
  return s;
}

// Maps come out sorted, "alpha" before "zeta" and 9 before 10, though they were filled the other
// way round. The characters <, > and & stay unescaped in this form.
TEST(WriteCanonicalTest, DeclarationOrderTwoBlanksAndTheMapping) {
  ASSERT_OK_AND_ASSIGN(std::string text, WriteCanonical(Full()));
  EXPECT_EQ(text, R"({
  "directory_customer_id": "C123",
  "display_name": "a<b>&c",
  "id": "9007199254740993",
  "plain_count": "-7",
  "color": "RED",
  "flag": true,
  "ratio": 0.25,
  "small": 0.1,
  "big": "18446744073709551615",
  "blob": "AP8=",
  "create_time": "2026-01-01T00:00:00.005Z",
  "ttl": "-1.500s",
  "tags": [
    "x",
    "y"
  ],
  "labels": {
    "alpha": "2",
    "zeta": "1"
  },
  "by_id": {
    "9": {
      "label": "nine"
    },
    "10": {
      "n": 1
    }
  },
  "inner": {
    "label": "in"
  },
  "items": [
    {
      "n": 3
    }
  ]
})");
}

// Separates fields that vanish at their default from those that are written once set, even to zero
// or empty. It also covers the fraction digits of durations and the texts for numbers JSON cannot
// hold.
TEST(WriteCanonicalTest, PresenceAtZero) {
  struct Case {
    std::function<void(Sample&)> set;
    std::string want;
  };
  const Case cases[] = {
      {[](Sample&) {}, "{}"},
      // Implicit presence at its default is unset.
      {[](Sample& s) {
         s.set_plain_count(0);
         s.set_color(test::protojson::COLOR_UNSPECIFIED);
       },
       "{}"},
      // Explicit presence is written at zero, as are oneof members.
      {[](Sample& s) { s.set_id(0); }, "{\n  \"id\": \"0\"\n}"},
      {[](Sample& s) { s.set_description(""); }, "{\n  \"description\": \"\"\n}"},
      {[](Sample& s) { s.set_opt_color(test::protojson::COLOR_UNSPECIFIED); },
       "{\n  \"opt_color\": \"COLOR_UNSPECIFIED\"\n}"},
      {[](Sample& s) { s.set_directory_customer_id(""); },
       "{\n  \"directory_customer_id\": \"\"\n}"},
      {[](Sample& s) { s.mutable_owner_inner(); }, "{\n  \"owner_inner\": {}\n}"},
      {[](Sample& s) { s.mutable_create_time(); },
       "{\n  \"create_time\": \"1970-01-01T00:00:00Z\"\n}"},
      {[](Sample& s) { s.mutable_ttl()->set_seconds(3); }, "{\n  \"ttl\": \"3s\"\n}"},
      {[](Sample& s) { s.mutable_ttl()->set_nanos(1); }, "{\n  \"ttl\": \"0.000000001s\"\n}"},
      // An enum number without a name stays a number.
      {[](Sample& s) { s.set_color(static_cast<test::protojson::Color>(42)); },
       "{\n  \"color\": 42\n}"},
      {[](Sample& s) { s.set_ratio(NAN); }, "{\n  \"ratio\": \"NaN\"\n}"},
      {[](Sample& s) { s.set_ratio(-INFINITY); }, "{\n  \"ratio\": \"-Infinity\"\n}"},
      {[](Sample& s) { s.set_ratio(1e21); }, "{\n  \"ratio\": 1e+21\n}"},
  };
  for (const Case& c : cases) {
    Sample s;
    c.set(s);
    ASSERT_OK_AND_ASSIGN(std::string text, WriteCanonical(s));
    EXPECT_EQ(text, c.want);
  }
}

TEST(WriteCanonicalTest, OutOfRangeTimesAreErrors) {
  Sample s;
  // One second past 9999-12-31T23:59:59Z, the last value that is accepted.
  s.mutable_create_time()->set_seconds(253402300800);
  auto got = WriteCanonical(s);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), HasSubstr("invalid google.protobuf.Timestamp"));
  Sample d;
  d.mutable_ttl()->set_seconds(1);
  // Each part is in range by itself; only the opposite signs make this duration invalid.
  d.mutable_ttl()->set_nanos(-1);
  EXPECT_FALSE(WriteCanonical(d).has_value());
}

TEST(PlainValueTest, RecordForm) {
  ASSERT_OK_AND_ASSIGN(nlohmann::ordered_json v, PlainValue(Full()));
  ASSERT_OK_AND_ASSIGN(std::string text, json::Marshal(v));
  EXPECT_EQ(text,
            R"({"Owner":{"DirectoryCustomerId":"C123"},"display_name":"a\u003cb\u003e\u0026c",)"
            R"("id":9007199254740993,"plain_count":-7,"color":1,"flag":true,"ratio":0.25,)"
            R"("small":0.1,"big":18446744073709551615,"blob":"AP8=",)"
            R"("create_time":{"seconds":1767225600,"nanos":5000000},)"
            R"("ttl":{"seconds":-1,"nanos":-500000000},"tags":["x","y"],)"
            R"("labels":{"alpha":"2","zeta":"1"},"by_id":{"10":{"n":1},"9":{"label":"nine"}},)"
            R"("inner":{"label":"in"},"items":[{"n":3}]})");
}

// "Owner" shows up in each case because a oneof without a member is written as null, whereas other
// unset fields are left out.
TEST(PlainValueTest, PresenceAndOneofs) {
  struct Case {
    std::function<void(Sample&)> set;
    std::string want;
  };
  const Case cases[] = {
      {[](Sample&) {}, R"({"Owner":null})"},
      {[](Sample& s) {
         s.set_id(0);
         s.set_opt_color(test::protojson::COLOR_UNSPECIFIED);
       },
       R"({"Owner":null,"id":0,"opt_color":0})"},
      {[](Sample& s) { s.set_directory_customer_id(""); },
       R"({"Owner":{"DirectoryCustomerId":""}})"},
      {[](Sample& s) { s.mutable_owner_inner(); }, R"({"Owner":{"OwnerInner":{}}})"},
      // A set but empty message is written; zero seconds and nanos are not.
      {[](Sample& s) { s.mutable_create_time(); }, R"({"Owner":null,"create_time":{}})"},
      {[](Sample& s) {
         s.set_color(GREEN);
         s.set_flag(false);
       },
       R"({"Owner":null,"color":2})"},
  };
  for (const Case& c : cases) {
    Sample s;
    c.set(s);
    ASSERT_OK_AND_ASSIGN(nlohmann::ordered_json v, PlainValue(s));
    ASSERT_OK_AND_ASSIGN(std::string text, json::Marshal(v));
    EXPECT_EQ(text, c.want);
  }
  // PlainValue itself succeeds on NaN; the error comes only when the record is turned into text.
  Sample nan;
  nan.set_ratio(NAN);
  ASSERT_OK_AND_ASSIGN(nlohmann::ordered_json v, PlainValue(nan));
  auto text = json::Marshal(v);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().Message(), "json: unsupported value: NaN");
}

TEST(GoNameTest, Names) {
  EXPECT_EQ(GoName("directory_customer_id"), "DirectoryCustomerId");
  EXPECT_EQ(GoName("owner"), "Owner");
  EXPECT_EQ(GoName("ipv6_access_type"), "Ipv6AccessType");
  EXPECT_EQ(GoName("a_1"), "A_1");
  EXPECT_EQ(GoName("_x"), "XX");
}

// The reply uses lowerCamelCase names and a quoted 64-bit id, and its unknown member holds a
// nested object that must be skipped as a whole.
TEST(ParseTest, LenientSkipsUnknownMembersStrictRefuses) {
  const std::string reply =
      R"({"displayName":"n","id":"12","createTime":"2026-01-01T00:00:00Z","newField":{"a":1}})";
  Sample lenient;
  ASSERT_OK(ParseLenient(reply, &lenient));
  EXPECT_EQ(lenient.display_name(), "n");
  EXPECT_EQ(lenient.id(), 12);
  EXPECT_EQ(lenient.create_time().seconds(), 1767225600);

  struct Case {
    std::string text;
    std::string error;  // part of the parser's own words
  };
  // Each text is matched by a part of the message, so a refusal for some other reason fails the
  // test. Trailing and cut-off text is reported in the words of json::Check, which runs before
  // libprotobuf sees the input.
  const Case refused[] = {
      {R"({"display_name":"n","nope":1})", "nope"},
      {R"({"display_name":"n"} x)", "invalid character 'x' after top-level value"},
      {R"({"display_name":"n"}{})", "after top-level value"},
      {R"({"id":"x"})", "id"},
      {R"({"color":"PURPLE"})", "PURPLE"},
      {R"({"display_name":)", "unexpected end of JSON input"},
  };
  for (const Case& c : refused) {
    Sample s;
    auto st = ParseStrict(c.text, &s);
    ASSERT_FALSE(st.has_value()) << c.text;
    EXPECT_THAT(st.error().Message(), HasSubstr(c.error)) << c.text;
  }
  Sample ok;
  // Blanks around the value are not trailing text, so the strict form accepts them. The map key
  // "9" is read back as the integer 9.
  ASSERT_OK(ParseStrict(R"( {"display_name":"n","by_id":{"9":{"n":1}}} )", &ok));
  EXPECT_EQ(ok.by_id().at(9).n(), 1);
}

}  // namespace
}  // namespace kestrova::lib::gcp::protojson
