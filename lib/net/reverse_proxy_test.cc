/*
 * Checks the proxy helpers against literal inputs and results, with no network or shared fixture.
 * URL parsing runs from a table of good and bad addresses, and path joining from slash
 * combinations. The header tests feed the names taken from Connection headers into the hop-by-hop
 * check, then replace and remove a header spelled in several cases.
 */
#include "lib/net/reverse_proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrova::lib::net {
namespace {

using ::testing::ElementsAre;

TEST(ReverseProxyTest, ParseProxyTarget) {
  struct Case {
    std::string url;
    std::string scheme, host, path, query, error;
  };
  const Case cases[] = {
      {"https://gw.example:8443/api/llm?x=1#frag", "https", "gw.example:8443", "/api/llm", "x=1",
       ""},
      {"http://127.0.0.1:9", "http", "127.0.0.1:9", "", "", ""},
      {"https://h#only-fragment", "https", "h", "", "", ""},
      {"://h/p", "", "", "", "", "parse \"://h/p\": missing protocol scheme"},
      {"h/p", "", "", "", "", "parse \"h/p\": missing protocol scheme"},
      {"ftp://h/p", "", "", "", "", "parse \"ftp://h/p\": unsupported protocol scheme"},
      {"https:///p", "", "", "", "", "parse \"https:///p\": missing host"},
  };
  for (const Case& c : cases) {
    auto t = ParseProxyTarget(c.url);
    if (!c.error.empty()) {
      ASSERT_FALSE(t.has_value()) << c.url;
      EXPECT_EQ(t.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(t.has_value()) << c.url << ": " << t.error().Message();
    EXPECT_EQ(t->scheme, c.scheme) << c.url;
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->path, c.path) << c.url;
    EXPECT_EQ(t->query, c.query) << c.url;
  }
}

TEST(ReverseProxyTest, JoinURLPathPutsOneSlash) {
  EXPECT_EQ(JoinURLPath("/api/", "/v1"), "/api/v1");
  EXPECT_EQ(JoinURLPath("/api", "v1"), "/api/v1");
  EXPECT_EQ(JoinURLPath("/api/", "v1"), "/api/v1");
  EXPECT_EQ(JoinURLPath("", "/v1"), "/v1");
}

TEST(ReverseProxyTest, HeadersThatEndAtThisHop) {
  // Blanks and empty items are dropped while order and spelling stay: the first value gives two
  // names, the second adds x-other.
  std::vector<Header> headers = {
      {"connection", " keep-alive, X-Private ,,"}, {"Connection", "x-other"}, {"X-Kept", "1"}};
  std::vector<std::string> named = ConnectionNamedHeaders(headers);
  EXPECT_THAT(named, ElementsAre("keep-alive", "X-Private", "x-other"));
  // The first three are standard names; the last two match only through named, whatever their
  // case.
  for (const char* hop : {"Transfer-Encoding", "te", "UPGRADE", "x-private", "X-Other"}) {
    EXPECT_TRUE(IsHopByHopHeader(hop, named)) << hop;
  }
  for (const char* kept : {"X-Kept", "Content-Type", "Authorization"}) {
    EXPECT_FALSE(IsHopByHopHeader(kept, named)) << kept;
  }
}

TEST(ReverseProxyTest, SetHeaderReplacesEveryCase) {
  std::vector<Header> headers = {{"authorization", "a"}, {"X", "1"}, {"Authorization", "b"}};
  SetHeader(headers, "Authorization", "Bearer t");
  // The new header lands at the end, after X, not where the first old one stood.
  EXPECT_THAT(headers, ElementsAre(Header{"X", "1"}, Header{"Authorization", "Bearer t"}));
  RemoveHeader(headers, "AUTHORIZATION");
  EXPECT_THAT(headers, ElementsAre(Header{"X", "1"}));
  Response r = PlainTextResponse(403, "no");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "no\n");
  EXPECT_EQ(r.GetHeader("x-content-type-options"), "nosniff");
}

}  // namespace
}  // namespace kestrova::lib::net
