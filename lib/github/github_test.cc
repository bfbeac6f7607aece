/*
 * Pins the address, Link, header and error-text helpers by exact result, without sending a
 * request. Most cases call a public function with literal input; the endpoint test also feeds the
 * output of ResolveEndpoints into GraphQLURL, as a program would. The error texts are compared in
 * full, so a change of wording in github.cc has to be made here as well.
 */
#include "lib/github/github.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/quote.h"
#include "lib/testing/status_matchers.h"

namespace kestrova::lib::github {
namespace {

// The row with "/api/v3/" in its base shows that the upload address is built from the given path
// and not from the REST one: "api/uploads/" follows "api/v3/" there.
TEST(EndpointsTest, PublicAndEnterpriseBases) {
  struct Case {
    std::string base_url, api, upload, graphql;
  } cases[] = {
      {"", "https://api.github.com/", "https://uploads.github.com/",
       "https://api.github.com/graphql"},
      {"https://ghe.example.com", "https://ghe.example.com/api/v3/",
       "https://ghe.example.com/api/uploads/", "https://ghe.example.com/api/graphql"},
      {"https://ghe.example.com/api/v3/", "https://ghe.example.com/api/v3/",
       "https://ghe.example.com/api/v3/api/uploads/", "https://ghe.example.com/api/graphql"},
      {"https://ghe.example.com/prefix", "https://ghe.example.com/prefix/api/v3/",
       "https://ghe.example.com/prefix/api/uploads/", "https://ghe.example.com/prefix/api/graphql"},
      // An API host only gains the trailing "/".
      {"https://api.ghe.example.com", "https://api.ghe.example.com/",
       "https://api.ghe.example.com/", "https://api.ghe.example.com/graphql"},
      {"http://x.api.example.com:8443/v", "http://x.api.example.com:8443/v/",
       "http://x.api.example.com:8443/v/", "http://x.api.example.com:8443/v/graphql"},
  };
  for (const auto& c : cases) {
    ASSERT_OK_AND_ASSIGN(Endpoints ep, ResolveEndpoints(c.base_url));
    EXPECT_EQ(ep.api_base, c.api) << c.base_url;
    EXPECT_EQ(ep.upload_base, c.upload) << c.base_url;
    // The input is the resolved REST base, so this covers the cut of "/v3" too: "/prefix/api/v3/"
    // becomes "/prefix/api/graphql".
    EXPECT_EQ(GraphQLURL(ep.api_base), c.graphql) << c.base_url;
  }
  EXPECT_EQ(GraphQLURL(""), "https://api.github.com/graphql");
  // The leading colon makes ParseURL fail with a missing scheme, which leads to the public
  // fallback.
  EXPECT_EQ(GraphQLURL("::not a url"), "https://api.github.com/graphql");
}

// The rows fail at different stages. Those whose error starts with "parse" are refused by
// ParseURL; the others parse and are refused by ResolveEndpoints. "ghe.example.com" is such a
// case: without "//" it is a relative path, so it has neither scheme nor host.
TEST(EndpointsTest, BadBaseAddresses) {
  struct Case {
    std::string base_url, error;
  } cases[] = {
      {"https://ghe\x7f.example.com",
       "parse \"https://ghe\\x7f.example.com\": net/url: invalid control character in URL"},
      {"://ghe", "parse \"://ghe\": missing protocol scheme"},
      {"https://ghe:x/", "parse \"https://ghe:x/\": invalid port \":x\" after host"},
      {"ghe.example.com", "\"ghe.example.com\" is not an absolute http or https address"},
      {"ftp://ghe.example.com",
       "\"ftp://ghe.example.com\" is not an absolute http or https address"},
      // The paths would be appended after these.
      {"https://ghe.example.com/x?a=1",
       "\"https://ghe.example.com/x?a=1\" has a query or fragment, which a base address cannot "
       "have"},
      {"https://ghe.example.com/#f",
       "\"https://ghe.example.com/#f\" has a query or fragment, which a base address cannot "
       "have"},
      {"https://ghe.exams{\"a\"\"}https{x}api.githu\\.com/o?x",
       "parse \"https://ghe.exams{\\\"a\\\"\\\"}https{x}api.githu\\\\.com/o?x\": invalid "
       "character \"{\" in host name"},
  };
  for (const auto& c : cases) {
    auto r = ResolveEndpoints(c.base_url);
    ASSERT_FALSE(r) << c.base_url;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

// An address means one thing: the host our parser finds is the host curl,
// which makes the request, finds, or the address is refused.
TEST(URLTest, HostAsTheHTTPClientReadsIt) {
  // An empty error means the address must parse. In the first row the last "@" ends the user part,
  // backslash included. "0443" shows that host keeps the zeros, which are dropped only for the
  // comparison with curl. The escape in "?\?/" stands for a plain question mark and avoids
  // spelling a trigraph.
  struct Case {
    std::string url;
    std::string host;  // when it parses
    std::string error;
  } cases[] = {
      {"https://evil.example\\@api.github.com/x", "api.github.com", ""},
      {"https://Host.example:0443/x", "Host.example:0443", ""},
      {"http://[::1]:8080/x", "[::1]:8080", ""},
      {"//api.github.com/x", "api.github.com", ""},
      {"mailto:someone@example.com", "", ""},
      {"/relative/path?x=1", "", ""},
      {"https://w;eapi?\?/v>>;", "", "invalid character \";\" in host name"},
      {"https://a b/", "", "invalid character \" \" in host name"},
      {"https://a@b@api.github.com/", "", "invalid authority \"a@b@api.github.com\""},
      {"https://ex%61mple.com/", "", "invalid character \"%\" in host name"},
  };
  for (const Case& c : cases) {
    auto u = ParseURL(c.url);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a result that holds a value.
      ASSERT_TRUE(u.has_value()) << c.url << ": " << u.error().Message();
      EXPECT_EQ(u->host, c.host) << c.url;
    } else {
      ASSERT_FALSE(u.has_value()) << c.url;
      // The rows hold just the reason; the prefix with the quoted address is the same for each and
      // is added here.
      EXPECT_EQ(u.error().Message(), "parse " + base::Quote(c.url) + ": " + c.error);
    }
  }
}

// "per_page" stands before "page" in some links and after it in others, so a match on part of the
// key would give 2 instead of the page. "page=x" is no number and reads as 0, and the trailing
// "garbage" has no angle brackets and is skipped.
TEST(LinksTest, PagesOfEachRelation) {
  Links l = ParseLinks(
      "<https://api.github.com/repositories/1/issues?per_page=2&page=3>; rel=\"next\", "
      "<https://api.github.com/repositories/1/issues?page=1&per_page=2>; rel=\"prev\", "
      "<https://api.github.com/repositories/1/issues?per_page=2&page=9>; rel=\"last\", "
      "<https://api.github.com/repositories/1/issues?page=x>; rel=\"first\", garbage");
  EXPECT_EQ(l.next, 3);
  EXPECT_EQ(l.prev, 1);
  EXPECT_EQ(l.last, 9);
  EXPECT_EQ(l.first, 0);
  EXPECT_EQ(l.next_url, "https://api.github.com/repositories/1/issues?per_page=2&page=3");
  EXPECT_EQ(ParseLinks("").next, 0);
}

TEST(ErrorTextTest, PinnedForm) {
  EXPECT_EQ(
      ErrorText(
          {.method = "GET", .url = "https://h/repos/o/r", .status = 404, .message = "Not Found"}),
      "GET https://h/repos/o/r: 404 Not Found");
  // An empty field keeps its label, hence "Message:" right before the closing brace.
  EXPECT_EQ(ErrorText({.method = "POST",
                       .url = "https://h/l",
                       .status = 422,
                       .message = "Validation Failed",
                       .details = {"{Resource:Label Field:color Code:invalid Message:}"}}),
            "POST https://h/l: 422 Validation Failed [{Resource:Label Field:color Code:invalid "
            "Message:}]");
  // With no message the reason phrase of 502 takes its place.
  EXPECT_EQ(ErrorText({.method = "GET", .url = "https://h/", .status = 502}),
            "GET https://h/: 502 Bad Gateway");
  EXPECT_EQ(ErrorText({.method = "GET",
                       .url = "https://h/",
                       .status = 403,
                       .message = "API rate limit exceeded",
                       .rate_reset = "2026-01-01T00:00:00Z"}),
            "GET https://h/: 403 API rate limit exceeded [rate reset at 2026-01-01T00:00:00Z]");
}

TEST(HeaderTest, RefusesLineBreaksAndNul) {
  EXPECT_OK(CheckHeaderValue("Authorization", "Bearer abc def"));
  // The string with the NUL is given its length, 3; without it the string would end after "a" and
  // the check would rightly pass.
  for (std::string v : {std::string("Bearer a\r\nX-Evil: 1"), std::string("a\n"),
                        std::string("a\0b", 3), std::string("\r")}) {
    auto st = CheckHeaderValue("Authorization", v);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "invalid header value for \"Authorization\"");
  }
}

TEST(DropNullsTest, NestedObjectsAndArrays) {
  auto v = nlohmann::ordered_json::parse(
      R"({"a":null,"b":{"c":null,"d":1},"e":[{"f":null},null],"g":"x"})");
  DropNulls(v);
  // The object {"f":null} loses its member and stays as {}, while the null beside it in the array
  // is kept. The text can be compared directly because ordered_json keeps the order of insertion.
  EXPECT_EQ(v.dump(), R"({"b":{"d":1},"e":[{},null],"g":"x"})");
}

// Each part differs from the others, so a mix-up between fields would show. The last check joins
// them again and expects the input unchanged, including the capital in the host.
TEST(URLTest, SplitsAndJoins) {
  ASSERT_OK_AND_ASSIGN(URL u, ParseURL("https://user@Host.example:8443/a/b?x=1#f"));
  EXPECT_EQ(u.scheme, "https");
  EXPECT_EQ(u.user, "user");
  EXPECT_EQ(u.host, "Host.example:8443");
  EXPECT_EQ(u.Hostname(), "Host.example");
  EXPECT_EQ(u.path, "/a/b");
  EXPECT_EQ(u.raw_query, "x=1");
  EXPECT_EQ(u.fragment, "f");
  EXPECT_EQ(u.String(), "https://user@Host.example:8443/a/b?x=1#f");
}

TEST(BearerTest, OnlyTheAPIHost) {
  // The capitals in the base check that letter case is ignored, as the request address below is in
  // lower case.
  auto a = BearerAuthorizer("tok", "https://API.github.com/");
  base::Context ctx = base::Context::Background();
  ASSERT_OK_AND_ASSIGN(URL api, ParseURL("https://api.github.com/repos"));
  ASSERT_OK_AND_ASSIGN(URL other, ParseURL("https://codeload.github.com/x"));
  ASSERT_OK_AND_ASSIGN(auto v1, a->Authorize(ctx, api));
  ASSERT_OK_AND_ASSIGN(auto v2, a->Authorize(ctx, other));
  // v1 is an optional, so this comparison also fails if no header value was given.
  EXPECT_EQ(v1, "Bearer tok");
  EXPECT_EQ(v2, std::nullopt);
}

}  // namespace
}  // namespace kestrova::lib::github
