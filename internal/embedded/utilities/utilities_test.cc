/*
 * Checks the provider's tools through its public calls, with exact output texts. Most cases sit in
 * tables of tool, arguments and expected result, run by one loop through a helper that flattens
 * the reply. Tokens are put together by a small encoder in this file, and a fixed clock makes the
 * expiry answers repeatable. The final tests cover previews, status changes, the manifest and the
 * tool listing.
 */
#include "internal/embedded/utilities/utilities.h"
#include "lib/json/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrova::embedded::utilities {

namespace json = ::kestrova::lib::json;

namespace {

using OJson = json::OrderedValue;
using ::testing::ElementsAre;
using Clock = std::chrono::system_clock;

// 2023-11-14T22:13:20Z
const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1700000000));

// A tool reply reduced to what the tables compare: the error flag and the text of its single
// content item.
struct Out {
  bool is_error;
  std::string text;
};

// These tools report bad input inside a successful Result, so a failed one is itself a test
// failure here. It is still turned into an error reply, which lets the remaining rows run.
Out Call(Provider& p, const std::string& tool, const OJson& args) {
  auto r = p.CallTool(base::Context::Background(), {.name = tool, .arguments = args});
  EXPECT_TRUE(r.has_value()) << tool;
  if (!r) return {true, r.error().Message()};
  EXPECT_EQ(r->content.size(), 1u);
  // Using at() makes an empty content list throw instead of reading past its end.
  return {r->is_error, r->content.at(0).text};
}

// Unpadded base64url, the form token parts use. It is written out here so that expected tokens do
// not depend on the library the provider decodes with.
std::string B64Url(const std::string& s) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // The bound is written as i + 2 < size because size() - 2 would wrap around for inputs shorter
  // than two bytes.
  for (; i + 2 < s.size(); i += 3) {
    // The casts matter where char is signed: a byte like 0xff would otherwise be negative and
    // spill ones into the upper bits.
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
    for (int sh : {18, 12, 6, 0}) out += k[(v >> sh) & 63];
  }
  // One leftover byte gives two characters and two leftover bytes give three, with no "=" added.
  // "{}" has two bytes and becomes "e30".
  if (s.size() - i == 1) {
    unsigned v = (unsigned char)s[i] << 16;
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
  } else if (s.size() - i == 2) {
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
    for (int sh : {18, 12, 6}) out += k[(v >> sh) & 63];
  }
  return out;
}

// The signature is a fixed text that matches no key, which works because jwt_decode does not
// verify it.
std::string Token(const std::string& header, const std::string& payload) {
  return B64Url(header) + "." + B64Url(payload) + ".sig";
}

// Rows are grouped by tool, and the refusals for missing, empty and mistyped arguments come first.
// The bytes ff fe 3f encode to "//4/", which tells the standard alphabet from the URL one.
// Uppercase "SHA256" is refused, while an empty algorithm falls back to sha256. For json_format
// the text "true" does not switch on compact mode.
TEST(Utilities, ToolsByTable) {
  // The clock stands at second 1700000000. An expiry of 1699999999.9 is cut to 1699999999 and
  // counts as past, while one of exactly 1700000000 does not.
  Provider p(nullptr, [] { return kNow; });
  struct Case {
    std::string tool;
    // The ordered JSON type is used for the arguments in each row; the calls take it as it is.
    OJson args;
    bool is_error;
    std::string want;
  } cases[] = {
      // Required arguments.
      {"base64_encode", OJson::object(), true, "missing required argument: input"},
      {"base64_encode", {{"input", ""}}, true, "argument input must be a non-empty string"},
      {"url_decode", {{"input", 5}}, true, "argument input must be a non-empty string"},
      {"json_format", {{"input", nullptr}}, true, "argument input must be a non-empty string"},
      {"hash", OJson::object(), true, "missing required argument: input"},
      {"jwt_decode", OJson::object(), true, "missing required argument: token"},
      {"jwt_decode", {{"token", 1}}, true, "argument token must be a non-empty string"},
      // base64.
      {"base64_encode", {{"input", "abc"}}, false, "YWJj"},
      {"base64_encode", {{"input", "a"}}, false, "YQ=="},
      {"base64_encode", {{"input", "\xff\xfe?"}}, false, "//4/"},
      {"base64_decode",
       {{"input", "YQ"}},
       true,
       "failed to decode base64: illegal base64 data at input byte 0"},
      {"base64_decode", {{"input", "YW\r\nJj"}}, false, "abc"},
      {"base64_decode",
       {{"input", "YW*j"}},
       true,
       "failed to decode base64: illegal base64 data at input byte 2"},
      // URL query escaping.
      {"url_encode", {{"input", "a b&c/d~-_.é"}}, false, "a+b%26c%2Fd~-_.%C3%A9"},
      {"url_decode", {{"input", "a+b%2f%C3%A9"}}, false, "a b/é"},
      {"url_decode",
       {{"input", "100%zz"}},
       true,
       "failed to URL-decode: invalid URL escape \"%zz\""},
      // Hashes.
      {"hash",
       {{"input", "abc"}},
       false,
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"hash",
       {{"input", "abc"}, {"algorithm", ""}},
       false,
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"hash", {{"input", "abc"}, {"algorithm", "md5"}}, false, "900150983cd24fb0d6963f7d28e17f72"},
      {"hash",
       {{"input", "abc"}, {"algorithm", "sha1"}},
       false,
       "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"hash",
       {{"input", "abc"}, {"algorithm", "SHA256"}},
       true,
       "unsupported algorithm: SHA256 (supported: md5, sha1, sha256, sha512)"},
      // JSON formatting keeps order, duplicates and number texts.
      {"json_format",
       {{"input", R"( {"b":[1,{"x":[]}],"a":1.50,"a":{}} )"}},
       false,
       "{\n  \"b\": [\n    1,\n    {\n      \"x\": []\n    }\n  ],\n  \"a\": 1.50,\n  \"a\": "
       "{}\n}"},
      {"json_format",
       {{"input", "{ \"z\" : 1e3 ,\n \"y\":[ 1 , 2 ] }"}, {"compact", true}},
       false,
       R"({"z":1e3,"y":[1,2]})"},
      {"json_format", {{"input", "[1]"}, {"compact", "true"}}, false, "[\n  1\n]"},
      {"json_format",
       {{"input", "{} x"}},
       true,
       "invalid JSON: invalid character 'x' after top-level value"},
      {"json_format", {{"input", "\"<&>\""}, {"compact", true}}, false, "\"<&>\""},
      // JWT.
      {"jwt_decode", {{"token", "a.b"}}, true, "invalid JWT: expected 3 dot-separated parts"},
      {"jwt_decode", {{"token", "a.b.c.d"}}, true, "invalid JWT: expected 3 dot-separated parts"},
      {"jwt_decode",
       {{"token", "abcde.e30.x"}},
       true,
       "failed to decode header: invalid base64url length"},
      {"jwt_decode",
       {{"token", Token("{}", "[1]")}},
       true,
       "failed to decode payload: JSON parse failed: json: cannot unmarshal array into Go value "
       "of type map[string]interface {}"},
      {"jwt_decode", {{"token", "e30.e30.x"}}, false, "{\n  \"header\": {},\n  \"payload\": {}\n}"},
      {"jwt_decode",
       {{"token",
         Token(R"({"alg":"HS256"})",
               R"({"exp":1699999999.9,"iat":1.0e9,"s":"<a>","big":12345678901234567890})")}},
       false,
       "{\n  \"expired\": true,\n  \"expires_at\": \"2023-11-14T22:13:19Z\",\n  \"header\": {\n    "
       "\"alg\": \"HS256\"\n  },\n  \"issued_at\": \"2001-09-09T01:46:40Z\",\n  \"payload\": {\n   "
       " "
       "\"big\": 12345678901234567000,\n    \"exp\": 1699999999.9,\n    \"iat\": 1000000000,\n    "
       "\"s\": \"\\u003ca\\u003e\"\n  }\n}"},
      // At the exact instant it is not yet expired; a text exp is ignored.
      {"jwt_decode",
       {{"token", Token("{}", R"({"exp":1700000000})")}},
       false,
       "{\n  \"expired\": false,\n  \"expires_at\": \"2023-11-14T22:13:20Z\",\n  \"header\": {},\n"
       "  \"payload\": {\n    \"exp\": 1700000000\n  }\n}"},
      {"jwt_decode",
       {{"token", Token("{}", R"({"exp":"1700000000"})")}},
       false,
       "{\n  \"header\": {},\n  \"payload\": {\n    \"exp\": \"1700000000\"\n  }\n}"},
      {"jwt_decode",
       {{"token", Token("null", "{}")}},
       false,
       "{\n  \"header\": null,\n  \"payload\": {}\n}"},
  };
  // Only EXPECT is used in the loop, so one failing row does not hide the ones after it. The tool
  // and arguments are printed to identify the row.
  for (const Case& c : cases) {
    Out o = Call(p, c.tool, c.args);
    EXPECT_EQ(o.is_error, c.is_error) << c.tool << " " << c.args.dump();
    EXPECT_EQ(o.text, c.want) << c.tool << " " << c.args.dump();
  }
}

// Expiry and issue times anywhere in the 64-bit range: the real UTC time
// within RFC 3339's years 0000 to 9999, an out-of-range text beyond them.
TEST(Utilities, JwtTimesFarFromNow) {
  Provider p(nullptr, [] { return kNow; });
  // The rows come in pairs around each limit: 253402300799 is the last second that can be written
  // and 253402300800 is already out of range, and likewise at year 0000. The extremes of int64_t
  // and 1e300 go further still. -0.5 is cut to zero and shows as the epoch.
  struct Case {
    // Kept as text and pasted into the payload, so the parser under test sees the exact spelling;
    // a C++ number would be reformatted on the way.
    std::string claim;  // JSON number text of "exp"
    std::string expires_at;
    bool expired;
  } cases[] = {
      {"32503680000", "3000-01-01T00:00:00Z", false},
      {"253402300799", "9999-12-31T23:59:59Z", false},
      {"253402300800", "after 9999-12-31T23:59:59Z (out of RFC 3339 range)", false},
      {"9223372036854775807", "after 9999-12-31T23:59:59Z (out of RFC 3339 range)", false},
      {"1e300", "after 9999-12-31T23:59:59Z (out of RFC 3339 range)", false},
      {"-62167219200", "0000-01-01T00:00:00Z", true},
      {"-62167219201", "before 0000-01-01T00:00:00Z (out of RFC 3339 range)", true},
      {"-9223372036854775808", "before 0000-01-01T00:00:00Z (out of RFC 3339 range)", true},
      {"-1e300", "before 0000-01-01T00:00:00Z (out of RFC 3339 range)", true},
      {"-0.5", "1970-01-01T00:00:00Z", true},
  };
  for (const Case& c : cases) {
    // The same number serves as both claims, which shows that the two times are formatted alike.
    Out o = Call(p, "jwt_decode",
                 {{"token", Token("{}", "{\"exp\":" + c.claim + ",\"iat\":" + c.claim + "}")}});
    // An error text is not JSON, so parsing it below would throw; stopping here prints the tool's
    // message instead.
    ASSERT_FALSE(o.is_error) << c.claim << ": " << o.text;
    OJson out = OJson::parse(o.text);
    EXPECT_EQ(out["expires_at"], c.expires_at) << c.claim;
    EXPECT_EQ(out["issued_at"], c.expires_at) << c.claim;
    EXPECT_EQ(out["expired"], c.expired) << c.claim;
  }
}

// Previews work without the required arguments, as the empty objects here show.
TEST(Utilities, Previews) {
  Provider p(nullptr);
  auto ctx = base::Context::Background();
  EXPECT_EQ(p.PreviewTool(ctx, "hash", OJson::object()),
            "Will generate a sha256 hash of the input");
  // The algorithm is repeated as given, without checking that the hash tool supports it.
  EXPECT_EQ(p.PreviewTool(ctx, "hash", {{"algorithm", "SHA256"}}),
            "Will generate a SHA256 hash of the input");
  EXPECT_EQ(p.PreviewTool(ctx, "json_format", {{"compact", true}}), "Will compact JSON input");
  // The number 1 does not count as true, the same rule the call itself follows.
  EXPECT_EQ(p.PreviewTool(ctx, "json_format", {{"compact", 1}}), "Will pretty-print JSON input");
  EXPECT_EQ(p.PreviewTool(ctx, "jwt_decode", OJson::object()),
            "Will decode a JWT token and return header and payload");
}

TEST(Utilities, ManifestAndListing) {
  auto p = New(nullptr);
  // A new provider reports "stopped" until Start is called, and returns to that state after Stop.
  EXPECT_EQ(p->Status().State, "stopped");
  ASSERT_TRUE(p->Start(base::Context::Background()));
  EXPECT_EQ(p->Status().State, "running");
  ASSERT_TRUE(p->Stop(base::Context::Background()));
  EXPECT_EQ(p->Status().State, "stopped");
  embedded::Manifest m = p->Manifest();
  EXPECT_EQ(m.Slug, "utilities");
  EXPECT_EQ(m.Name, "Utilities");
  EXPECT_EQ(m.Provider, "custom");
  EXPECT_EQ(m.Description,
            "Stateless transformation tools \u2014 JWT decode, base64, URL encode/decode, JSON "
            "format, hashing.");
  // Collected in manifest order, which has to match the order of the registration table.
  std::vector<std::string> names;
  for (const ToolDef& t : m.Meta.CLIConfig.Tools) {
    names.push_back(t.Name);
    // Neither flag is set by the table, so both must stay false for all the tools.
    EXPECT_FALSE(t.Destructive) << t.Name;
    EXPECT_FALSE(t.ReadOnly) << t.Name;
  }
  EXPECT_THAT(names, ElementsAre("jwt_decode", "base64_encode", "base64_decode", "url_encode",
                                 "url_decode", "json_format", "hash"));
  auto tools = p->ListTools(base::Context::Background());
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->size(), 7u);
  // Index 6 is hash, the last entry. Its listed description is the provider's instructions, a
  // space, then the tool's own text.
  EXPECT_EQ((*tools)[6].description,
            "Utilities provides stateless transformation tools \u2014 JWT decoding, base64\n"
            "encoding/decoding, URL encoding/decoding, JSON formatting, and hashing. These tools "
            "have no\nside effects and require no authentication. Use them for inspecting tokens, "
            "encoding data,\nor formatting output. Generate a hash of the input string. Supports "
            "md5, sha1, sha256, and sha512.");
  // With neither flag set, the listing leaves annotations out altogether.
  EXPECT_FALSE((*tools)[6].annotations.has_value());
  // Index 5 is json_format: its schema also declares compact, but only input is required.
  EXPECT_EQ((*tools)[5].input_schema["required"], json::Value::array({"input"}));
}

}  // namespace
}  // namespace kestrova::embedded::utilities
