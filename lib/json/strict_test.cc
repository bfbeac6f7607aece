#include "lib/json/strict.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kestrova::lib::json {
namespace {

Shape bundleShape() {
  Shape runtime = Shape::Record("cache.RuntimeDef", {{"kind", Shape::String()}, {"ref", Shape::String()}});
  Shape tool = Shape::Record("cache.ToolDef", {{"name", Shape::String()}, {"input_schema", Shape::Any()}});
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
  const std::string in = R"({"Version":3,"servers":[{"SLUG":"a","runtime":{"kind":"remote"},
      "configuration":{"anything":{"goes":[1]}},"tools":[{"name":"t","input_schema":{"type":"object","x":1}}],
      "platforms":{"darwin/arm64":{"download_url":"u"}},"enabled":true,"weight":1.5},
      {"slug":null}],"principal_scope":"p"}  )";
  auto v = DecodeStrict(in, bundleShape());
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ((*v)["version"], 3);
  EXPECT_FALSE(v->contains("Version"));
  EXPECT_EQ((*v)["servers"][0]["slug"], "a");
  EXPECT_EQ((*v)["servers"][0]["configuration"]["anything"]["goes"][0], 1);
  EXPECT_EQ((*v)["servers"][0]["platforms"]["darwin/arm64"]["download_url"], "u");
  EXPECT_TRUE((*v)["servers"][1]["slug"].is_null());

  // Too small for a float64 reads as zero, as Go's decoder reads it.
  auto tiny = DecodeStrict(R"({"servers":[{"weight":1e-400}]})", bundleShape());
  ASSERT_TRUE(tiny.has_value()) << tiny.error().Message();
  EXPECT_EQ((*tiny)["servers"][0]["weight"], 0.0);

  // The later spelling of one member wins, as in Go.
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
  const StrictOptions exact{.match = NameMatch::kExact};
  const Case cases[] = {
      {R"({"version":3,"extra":1})", {}, R"(json: unknown field "extra")"},
      {R"({"servers":[{"slug":"a"},{"runtime":{"kind":"remote","image":"x"}}]})", {}, R"(json: unknown field "image")"},
      {R"({"servers":[{"tools":[{"name":"t","Annotations":{}}]}]})", {}, R"(json: unknown field "Annotations")"},
      {R"({"servers":[{"platforms":{"linux/amd64":{"sha":"1"}}}]})", {}, R"(json: unknown field "sha")"},
      {R"({"Version":3})", exact, R"(json: unknown field "Version")"},
      {R"({"ver\nsion":3})", {}, R"(json: unknown field "ver\nsion")"},
      // The first failure in document order.
      {R"({"extra":1,"version":"x"})", {}, R"(json: unknown field "extra")"},
      {R"({"version":"x","extra":1})", {},
       "json: cannot unmarshal string into Go struct field cache.ConfigBundle.version of type int64"},
      // Syntax is checked over the whole value first.
      {R"({"extra":1,)", {}, "unexpected end of JSON input"},
      {R"({"servers":[{"slug":5}]})", {},
       "json: cannot unmarshal number into Go struct field cache.ServerDef.servers.slug of type string"},
      {R"({"servers":[{"runtime":{"kind":["remote"]}}]})", {},
       "json: cannot unmarshal array into Go struct field cache.RuntimeDef.servers.runtime.kind of type string"},
      {R"({"servers":{}})", {},
       "json: cannot unmarshal object into Go struct field cache.ConfigBundle.servers of type []cache.ServerDef"},
      {R"({"servers":[{"configuration":[]}]})", {},
       "json: cannot unmarshal array into Go struct field cache.ServerDef.servers.configuration of type "
       "map[string]interface {}"},
      {R"({"servers":[{"enabled":"yes"}]})", {},
       "json: cannot unmarshal string into Go struct field cache.ServerDef.servers.enabled of type bool"},
      {R"({"version":3.5})", {},
       "json: cannot unmarshal number 3.5 into Go struct field cache.ConfigBundle.version of type int64"},
      {R"({"version":9223372036854775808})", {},
       "json: cannot unmarshal number 9223372036854775808 into Go struct field cache.ConfigBundle.version of "
       "type int64"},
      {R"({"servers":[{"weight":-1e400}]})", {},
       "json: cannot unmarshal number -1e400 into Go struct field cache.ServerDef.servers.weight of type float64"},
      {"[]", {}, "json: cannot unmarshal array into Go value of type cache.ConfigBundle"},
  };
  for (const auto& c : cases) {
    auto got = DecodeStrict(c.in, bundleShape(), c.options);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.err) << c.in;
  }
  auto unknown = DecodeStrict(R"({"servers":[{"Image":1}]})", bundleShape());
  ASSERT_FALSE(unknown.has_value());
  ASSERT_NE(unknown.error().As<UnknownField>(), nullptr);
  EXPECT_EQ(unknown.error().As<UnknownField>()->name, "Image");

  auto lenient = DecodeStrict(R"({"version":3,"extra":{"a":1}})", bundleShape(), {.reject_unknown = false});
  ASSERT_TRUE(lenient.has_value());
  EXPECT_FALSE(lenient->contains("extra"));
}

TEST(DecodeStrictTest, SizeCapAndTrailingContent) {
  const std::string body = R"({"version":3})";  // 13 bytes
  StrictOptions capped{.max_bytes = body.size(), .size_message = "sync bundle exceeds size limit",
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
  const Case cases[] = {
      {body + " {}", "trailing sync bundle content", "invalid character '{' after top-level value"},
      {body + "x", "trailing sync bundle content", "invalid character 'x' after top-level value"},
      {body + " {", "trailing sync bundle content", "invalid character '{' after top-level value"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeStrict(c.in, bundleShape(), {.trailing_message = "trailing sync bundle content"})
                  .error()
                  .Message(),
              c.custom);
    EXPECT_EQ(DecodeStrict(c.in, bundleShape()).error().Message(), c.go);
  }
  capped.max_bytes = 0;
  EXPECT_TRUE(DecodeStrict(body + " \n\t\r", bundleShape(), capped).has_value());
  auto unexamined = DecodeStrict(body + " garbage", bundleShape(), {.reject_trailing = false});
  ASSERT_TRUE(unexamined.has_value());
  EXPECT_EQ((*unexamined)["version"], 3);
}

}  // namespace
}  // namespace kestrova::lib::json
