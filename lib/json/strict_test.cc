/*
 * Pins down how DecodeStrict and DecodeOrdered treat declared, unknown, null, repeated and wrongly
 * typed members, and the exact error text for each refusal. Two shapes feed the tests: bundleShape
 * is read mostly with the strict defaults, replyShape mostly with Lenient(). Tables of inputs and
 * messages cover the refusals, and separate checks cover the size cap and what may follow the
 * value. Since messages are compared in full, renaming a type or member in a shape means changing
 * the expected texts too.
 */
#include "lib/json/strict.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kestrova::lib::json {
namespace {

// Uses every kind of shape at least once and places records directly in a record, in an array and
// in a map, so the tests can reach a nested record by each route.
Shape bundleShape() {
  Shape runtime =
      Shape::Record("cache.RuntimeDef", {{"kind", Shape::String()}, {"ref", Shape::String()}});
  Shape tool =
      Shape::Record("cache.ToolDef", {{"name", Shape::String()}, {"input_schema", Shape::Any()}});
  Shape platform = Shape::Record("cache.PlatformBinary", {{"download_url", Shape::String()}});
  Shape server = Shape::Record("cache.ServerDef", {
                                                      {"runtime", runtime},
                                                      {"configuration", Shape::Object()},
                                                      {"slug", Shape::String()},
                                                      {"enabled", Shape::Bool()},
                                                      {"weight", Shape::Number()},
                                                      {"tools", Shape::ArrayOf(tool)},
                                                      {"platforms", Shape::MapOf(platform)},
                                                  });
  return Shape::Record("cache.ConfigBundle", {{"principal_scope", Shape::String()},
                                              {"version", Shape::Integer()},
                                              {"servers", Shape::ArrayOf(server)}});
}

TEST(DecodeStrictTest, AcceptsDeclaredMembersUnderTheirDeclaredNames) {
  // `Version` and `SLUG` differ from the declared names in case only, and the two blanks after the
  // value check that white space is not taken for trailing content.
  const std::string in = R"({"Version":3,"servers":[{"SLUG":"a","runtime":{"kind":"remote"},
      "configuration":{"anything":{"goes":[1]}},"tools":[{"name":"t","input_schema":{"type":"object","x":1}}],
      "platforms":{"darwin/arm64":{"download_url":"u"}},"enabled":true,"weight":1.5},
      {"slug":null}],"principal_scope":"p"}  )";
  auto v = DecodeStrict(in, bundleShape());
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ((*v)["version"], 3);
  // The spelling in the text leaves no second entry beside the declared one.
  EXPECT_FALSE(v->contains("Version"));
  EXPECT_EQ((*v)["servers"][0]["slug"], "a");
  // `configuration` is an Object shape, so its contents are taken as they are; in a record,
  // `anything` would be refused as undeclared.
  EXPECT_EQ((*v)["servers"][0]["configuration"]["anything"]["goes"][0], 1);
  EXPECT_EQ((*v)["servers"][0]["platforms"]["darwin/arm64"]["download_url"], "u");
  // The strict defaults keep a null, so the member is present and holds null instead of being left
  // out.
  EXPECT_TRUE((*v)["servers"][1]["slug"].is_null());

  // Too small for a float64 reads as zero.
  auto tiny = DecodeStrict(R"({"servers":[{"weight":1e-400}]})", bundleShape());
  ASSERT_TRUE(tiny.has_value()) << tiny.error().Message();
  EXPECT_EQ((*tiny)["servers"][0]["weight"], 0.0);

  // The later spelling of one member wins.
  auto dup = DecodeStrict(R"({"version":1,"VERSION":3})", bundleShape());
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ((*dup)["version"], 3);
}

TEST(DecodeStrictTest, RefusesWhatTheRecordDoesNotDeclare) {
  struct Case {
    std::string in;
    StrictOptions options;
    std::string err;
  };
  // Only the matching rule differs from the defaults; unknown members are still refused, which is
  // what turns `Version` into an error.
  const StrictOptions exact{.match = NameMatch::kExact};
  // Unknown members are reported by name alone, whatever their depth, while type errors give the
  // innermost record and the path from the top. A wrong kind is called just `number`, but a number
  // that does not fit is quoted: 9223372036854775808 is one above the largest signed 64-bit value.
  // In `ver\nsion` the escape is decoded to a line break when the name is read and escaped again
  // when it is quoted in the message.
  const Case cases[] = {
      {R"({"version":3,"extra":1})", {}, R"(json: unknown field "extra")"},
      {R"({"servers":[{"slug":"a"},{"runtime":{"kind":"remote","image":"x"}}]})",
       {},
       R"(json: unknown field "image")"},
      {R"({"servers":[{"tools":[{"name":"t","Annotations":{}}]}]})",
       {},
       R"(json: unknown field "Annotations")"},
      {R"({"servers":[{"platforms":{"linux/amd64":{"sha":"1"}}}]})",
       {},
       R"(json: unknown field "sha")"},
      {R"({"Version":3})", exact, R"(json: unknown field "Version")"},
      {R"({"ver\nsion":3})", {}, R"(json: unknown field "ver\nsion")"},
      // The first failure in document order.
      {R"({"extra":1,"version":"x"})", {}, R"(json: unknown field "extra")"},
      {R"({"version":"x","extra":1})",
       {},
       "json: cannot unmarshal string into Go struct field ConfigBundle.version of type int64"},
      // Syntax is checked over the whole value first.
      {R"({"extra":1,)", {}, "unexpected end of JSON input"},
      {R"({"servers":[{"slug":5}]})",
       {},
       "json: cannot unmarshal number into Go struct field ServerDef.servers.slug of type string"},
      {R"({"servers":[{"runtime":{"kind":["remote"]}}]})",
       {},
       "json: cannot unmarshal array into Go struct field RuntimeDef.servers.runtime.kind of type "
       "string"},
      {R"({"servers":{}})",
       {},
       "json: cannot unmarshal object into Go struct field ConfigBundle.servers of type "
       "[]cache.ServerDef"},
      {R"({"servers":[{"configuration":[]}]})",
       {},
       "json: cannot unmarshal array into Go struct field ServerDef.servers.configuration of type "
       "map[string]interface {}"},
      {R"({"servers":[{"enabled":"yes"}]})",
       {},
       "json: cannot unmarshal string into Go struct field ServerDef.servers.enabled of type bool"},
      {R"({"version":3.5})",
       {},
       "json: cannot unmarshal number 3.5 into Go struct field ConfigBundle.version of type int64"},
      {R"({"version":9223372036854775808})",
       {},
       "json: cannot unmarshal number 9223372036854775808 into Go struct field "
       "ConfigBundle.version of "
       "type int64"},
      {R"({"servers":[{"weight":-1e400}]})",
       {},
       "json: cannot unmarshal number -1e400 into Go struct field ServerDef.servers.weight of type "
       "float64"},
      {"[]", {}, "json: cannot unmarshal array into Go value of type cache.ConfigBundle"},
  };
  for (const auto& c : cases) {
    auto got = DecodeStrict(c.in, bundleShape(), c.options);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.err) << c.in;
  }
  auto unknown = DecodeStrict(R"({"servers":[{"Image":1}]})", bundleShape());
  ASSERT_FALSE(unknown.has_value());
  // The payload lets a caller get at the name without taking the message apart. It keeps the
  // capital letter of the text, since no declared name was found to replace it.
  ASSERT_NE(unknown.error().As<UnknownField>(), nullptr);
  EXPECT_EQ(unknown.error().As<UnknownField>()->name, "Image");

  // Turning off reject_unknown alone is enough to skip a member, its nested object included.
  auto lenient =
      DecodeStrict(R"({"version":3,"extra":{"a":1}})", bundleShape(), {.reject_unknown = false});
  ASSERT_TRUE(lenient.has_value());
  EXPECT_FALSE(lenient->contains("extra"));
}

// A tool-router reply: what Lenient() is for.
Shape replyShape() {
  // The `int` given here changes only the type named in errors; the accepted range is still that
  // of a signed 64-bit integer.
  Shape candidate = Shape::Record("toolrouter.Candidate", {{"type", Shape::String()},
                                                           {"rank", Shape::Integer("int")},
                                                           {"annotations", Shape::Object()}});
  Shape data = Shape::Record("toolrouter.SearchData", {{"candidates", Shape::ArrayOf(candidate)},
                                                       {"total", Shape::Integer("int")},
                                                       {"scores", Shape::MapOf(Shape::Number())}});
  return Shape::Record(
      "toolrouter.Response",
      {{"success", Shape::Bool()}, {"version", Shape::String()}, {"result", data}});
}

TEST(DecodeLenientTest, IgnoresUnknownMembersReadsNullAsAbsentKeepsOrder) {
  // Holds unknown members at three levels, a null in the candidates array, null members, and a
  // repeated key in `scores`, so that one comparison covers how these rules combine.
  const std::string in = R"({"trace":{"deep":[1,{"x":null}]},"Success":true,"version":null,
      "result":{"candidates":[{"rank":2,"type":"tool","extra":"x","annotations":{"z":1,"a":[2]}},
                              null,{"rank":null,"annotations":null}],
                "scores":{"b":1,"a":0.5,"b":2},"total":3,"next":"c"}})";
  auto v = DecodeOrdered(in, replyShape(), Lenient());
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  // `trace`, `extra` and `next` are gone, and so is the null `version`. `rank` stays ahead of
  // `type` as in the text, although the shape declares them the other way round. A null candidate
  // and one with only null members both end as `{}`. `scores` alone is sorted, with the second `b`
  // winning.
  EXPECT_EQ(*Marshal(*v),
            R"({"success":true,"result":{"candidates":[{"rank":2,"type":"tool",)"
            R"("annotations":{"z":1,"a":[2]}},{},{}],"scores":{"a":0.5,"b":2},"total":3}})");
  EXPECT_TRUE(v->value("success", false));
  // The fallback is used because the member was left out. Had the null been kept, value() would
  // find it and throw on converting it to a string.
  EXPECT_EQ(v->value("version", "none"), "none");

  // A null reply is a record with every member absent; so is a null member.
  auto null = DecodeOrdered(" null ", replyShape(), Lenient());
  ASSERT_TRUE(null.has_value());
  EXPECT_EQ(*Marshal(*null), "{}");
  EXPECT_FALSE(null->value("success", false));
  // The null arrives under another spelling but removes the value set before it, so the member
  // ends up absent instead of keeping `1`.
  auto undone = DecodeStrict(R"({"version":"1","VERSION":null})", replyShape(), Lenient());
  ASSERT_TRUE(undone.has_value());
  EXPECT_FALSE(undone->contains("version"));

  // The default keeps nulls, as before.
  auto kept = DecodeStrict(R"({"version":null})", replyShape(), {.reject_unknown = false});
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(kept->at("version").is_null());
}

TEST(DecodeLenientTest, WrongTypesFailWithTheMemberPath) {
  struct Case {
    std::string in;
    std::string err;
  };
  // The record named is the one that declares the failing member: a bad `candidates` belongs to
  // SearchData, a bad `rank` to Candidate. Positions are not shown, so the second candidate's
  // `rank` reads the same as the first's, and the key `a` under `scores` is left out. The broken
  // list under `unknown` fails although that member would be skipped, because syntax is checked
  // before any member is matched.
  const Case cases[] = {
      {R"({"result":{"candidates":[{"rank":1},{"rank":"2"}]}})",
       "json: cannot unmarshal string into Go struct field Candidate.result.candidates.rank of "
       "type int"},
      {R"({"result":{"candidates":[{"rank":1.5}]}})",
       "json: cannot unmarshal number 1.5 into Go struct field Candidate.result.candidates.rank of "
       "type int"},
      {R"({"result":{"candidates":[{"annotations":"x"}]}})",
       "json: cannot unmarshal string into Go struct field Candidate.result.candidates.annotations "
       "of type "
       "map[string]interface {}"},
      {R"({"result":{"candidates":{}}})",
       "json: cannot unmarshal object into Go struct field SearchData.result.candidates of type "
       "[]toolrouter.Candidate"},
      {R"({"result":{"scores":{"a":"1"}}})",
       "json: cannot unmarshal string into Go struct field SearchData.result.scores of type "
       "float64"},
      {R"({"success":"yes"})",
       "json: cannot unmarshal string into Go struct field Response.success of type bool"},
      {R"({"result":[]})",
       "json: cannot unmarshal array into Go struct field Response.result of type "
       "toolrouter.SearchData"},
      {"[true]", "json: cannot unmarshal array into Go value of type toolrouter.Response"},
      // Skipped members are still JSON, and nothing may follow the value.
      {R"({"unknown":[1,}})", "invalid character '}' looking for beginning of value"},
      {R"({"success":true} {})", "invalid character '{' after top-level value"},
  };
  for (const auto& c : cases) {
    auto got = DecodeOrdered(c.in, replyShape(), Lenient());
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.err) << c.in;
  }
  StrictOptions decoder = Lenient();
  // With this off, the second object is left unread and the first one is returned; the same text
  // is an error in the table above.
  decoder.reject_trailing = false;
  auto first = DecodeOrdered(R"({"success":true} {})", replyShape(), decoder);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_TRUE(first->value("success", false));
}

TEST(DecodeStrictTest, SizeCapAndTrailingContent) {
  const std::string body = R"({"version":3})";  // 13 bytes
  // The cap equals the length of the body, so 13 bytes pass, while the added blank below makes 14
  // and fails. A blank is harmless as JSON, which shows that the limit counts every byte.
  StrictOptions capped{.max_bytes = body.size(),
                       .size_message = "sync bundle exceeds size limit",
                       .trailing_message = "trailing sync bundle content"};
  EXPECT_TRUE(DecodeStrict(body, bundleShape(), capped).has_value());
  auto over = DecodeStrict(body + " ", bundleShape(), capped);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(), "sync bundle exceeds size limit");

  struct Case {
    std::string in;
    std::string custom;  // with trailing_message
    std::string go;      // without
  };
  // Each text is decoded twice, with and without a message of its own. The unfinished `{` is still
  // reported as trailing content, since only the first byte that is not blank is looked at and no
  // second value is read.
  const Case cases[] = {
      {body + " {}", "trailing sync bundle content", "invalid character '{' after top-level value"},
      {body + "x", "trailing sync bundle content", "invalid character 'x' after top-level value"},
      {body + " {", "trailing sync bundle content", "invalid character '{' after top-level value"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        DecodeStrict(c.in, bundleShape(), {.trailing_message = "trailing sync bundle content"})
            .error()
            .Message(),
        c.custom);
    EXPECT_EQ(DecodeStrict(c.in, bundleShape()).error().Message(), c.go);
  }
  // Zero lifts the cap; at the old limit of 13 this text of 17 bytes would fail on size before its
  // trailing white space was considered.
  capped.max_bytes = 0;
  EXPECT_TRUE(DecodeStrict(body + " \n\t\r", bundleShape(), capped).has_value());
  // What follows the value here is not even JSON, which shows that the syntax check ends with the
  // first value.
  auto unexamined = DecodeStrict(body + " garbage", bundleShape(), {.reject_trailing = false});
  ASSERT_TRUE(unexamined.has_value());
  EXPECT_EQ((*unexamined)["version"], 3);
}

}  // namespace
}  // namespace kestrova::lib::json
