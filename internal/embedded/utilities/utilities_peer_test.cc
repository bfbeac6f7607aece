// The tools against the programs people check them with: coreutils' base64
// and digests, Python's URL quoting and PyJWT.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/embedded/utilities/utilities.h"
#include "lib/json/json.h"
#include "lib/proc/process.h"
#include "lib/proc/run.h"

namespace kestrova::embedded::utilities {

namespace json = ::kestrova::lib::json;

namespace {

using OJson = json::OrderedValue;
namespace proc = ::kestrova::lib::proc;

// Standard output of argv with `input` on standard input.
std::string RunPeer(const std::vector<std::string>& argv, const std::string& input) {
  // The first element is both the program to run and its own argument zero. The child inherits
  // this process's environment.
  proc::Command cmd{.path = argv[0], .args = argv, .env = proc::Environ()};
  auto r = proc::Run(base::Context::Background(), cmd, {.input = input});
  EXPECT_TRUE(r) << argv[0];
  // EXPECT does not end the function, so this return keeps a failed run from being dereferenced
  // below.
  if (!r) return "";
  EXPECT_TRUE(r->state.Success()) << argv[0] << ": " << r->err.data;
  // Only newlines at the very end are removed; those inside the output stay, and two of the tests
  // rely on them.
  std::string out = r->out.data;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// An error result fails the test, yet its text is still returned, so the caller's comparison shows
// it as well.
std::string Tool(Provider& p, const std::string& tool, const OJson& args) {
  auto r = p.CallTool(base::Context::Background(), {.name = tool, .arguments = args});
  EXPECT_TRUE(r && !r->is_error) << tool << " " << args.dump();
  return r && !r->content.empty() ? r->content[0].text : "";
}

// Lengths 1, 2 and 3 cover the three base64 padding cases. The others bring in reserved URL
// characters, multi-byte text, control characters and a long run. They must be valid UTF-8, since
// the Python script decodes them.
const std::vector<std::string> kInputs = {
    "a",
    "ab",
    "abc",
    "hello, world",
    "a b&c=d/e?f#g%h+i~j",
    "\xc3\xa9t\xc3\xa9 \xe2\x82\xac",
    "line1\nline2\r\n\t",
    std::string(1000, 'z') + "!",
};

TEST(UtilitiesPeers, Base64AndDigestsAgreeWithCoreutils) {
  Provider p(nullptr);
  for (const std::string& in : kInputs) {
    // Wrapping is turned off because the tool writes its output on one line.
    std::string b64 = RunPeer({"/usr/bin/base64", "-w0"}, in);
    EXPECT_EQ(Tool(p, "base64_encode", {{"input", in}}), b64) << in;
    EXPECT_EQ(Tool(p, "base64_decode", {{"input", b64}}), in) << in;
    for (const char* algo : {"md5", "sha1", "sha256", "sha512"}) {
      std::string sum = RunPeer({std::string("/usr/bin/") + algo + "sum"}, in);
      // The programs print the digest, then a space and a file name, so the text is cut at the
      // first space.
      sum = sum.substr(0, sum.find(' '));
      EXPECT_EQ(Tool(p, "hash", {{"input", in}, {"algorithm", algo}}), sum) << algo << " " << in;
    }
  }
  // base64 -w76 breaks lines; the decoder skips them.
  std::string long_in(200, 'q');
  // 200 bytes encode to 268 characters, which wrap into four lines. The check below makes sure a
  // break is really there.
  std::string wrapped = RunPeer({"/usr/bin/base64"}, long_in);
  ASSERT_NE(wrapped.find('\n'), std::string::npos);
  EXPECT_EQ(Tool(p, "base64_decode", {{"input", wrapped}}), long_in);
}

TEST(UtilitiesPeers, UrlQuotingAgreesWithPython) {
  Provider p(nullptr);
  const std::string script =
      "import sys, urllib.parse\n"
      "s = sys.stdin.buffer.read().decode('utf-8')\n"
      "q = urllib.parse.quote_plus(s, safe='')\n"
      "sys.stdout.write(q + '\\n' + urllib.parse.unquote_plus(q))\n";
  for (const std::string& in : kInputs) {
    std::string out = RunPeer({"/usr/bin/python3", "-c", script}, in);
    // The first newline ends the quoted text even for inputs with line breaks, as quoting turns
    // those into %0A.
    std::string quoted = out.substr(0, out.find('\n'));
    EXPECT_EQ(Tool(p, "url_encode", {{"input", in}}), quoted) << in;
    EXPECT_EQ(Tool(p, "url_decode", {{"input", quoted}}), in) << in;
  }
}

// The expiry is set 60 seconds back, so the provider can run on the real clock and still be
// certain of the answer.
TEST(UtilitiesPeers, ExpiredTokenFromPyJWT) {
  const std::string script =
      "import jwt, time\n"
      "now = int(time.time())\n"
      "print(jwt.encode({'sub': 'ana', 'exp': now - 60, 'iat': now - 120, 'roles': ['a', 'b']},"
      " 'not-a-real-secret', algorithm='HS256', headers={'kid': 'k1'}))\n";
  std::string token = RunPeer({"/usr/bin/python3", "-c", script}, "");
  // A signed token has exactly two dots, so a failed script is caught here, before decoding.
  ASSERT_EQ(std::count(token.begin(), token.end(), '.'), 2) << token;
  Provider p(nullptr);
  OJson out = OJson::parse(Tool(p, "jwt_decode", {{"token", token}}));
  EXPECT_EQ(out["expired"], true);
  EXPECT_EQ(out["header"]["alg"], "HS256");
  EXPECT_EQ(out["header"]["kid"], "k1");
  EXPECT_EQ(out["payload"]["sub"], "ana");
  EXPECT_EQ(out["payload"]["roles"], OJson::array({"a", "b"}));
  std::string expires = out["expires_at"];
  EXPECT_EQ(expires.size(), 20u) << expires;
  EXPECT_EQ(expires.back(), 'Z');
  EXPECT_TRUE(out.contains("issued_at"));
}

}  // namespace
}  // namespace kestrova::embedded::utilities
