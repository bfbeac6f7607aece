/*
 * Checks that texts, identity and payloads survive wrapping and joining, first on Error directly
 * and then through the Result macros. Parse, Twice and Check form a small call chain in which one
 * failure travels up from the bottom.
 */
#include "lib/base/error.h"

#include <gtest/gtest.h>

#include "lib/base/result.h"

namespace kestrova::lib::base {
namespace {

const Error kErrGone("gone");

struct HttpStatus {
  int code;
};

TEST(ErrorTest, WrapPrefixesActionAndKeepsIdentity) {
  Error e = Wrap(Wrap(kErrGone, "read token"), "sign in");
  EXPECT_EQ(e.Message(), "sign in: read token: gone");
  EXPECT_TRUE(e.Is(kErrGone));
  EXPECT_FALSE(e.Is(Error("gone")));  // same text, other identity
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Message(), "read token: gone");
}

TEST(ErrorTest, JoinJoinsTextsByNewlineAndMatchesAnyPart) {
  Error other("other");
  Error j = Error::Join({Error("first"), Wrap(kErrGone, "second"), other});
  EXPECT_EQ(j.Message(), "first\nsecond: gone\nother");
  EXPECT_TRUE(j.Is(kErrGone));
  EXPECT_TRUE(j.Is(other));
  // The search must pass through two levels here, the wrap and then the join.
  EXPECT_TRUE(Wrap(j, "outer").Is(other));
  // A join has parts but no single cause, so Cause stays null.
  EXPECT_EQ(j.Cause(), nullptr);
}

TEST(ErrorTest, WithCausesKeepsTextAndMatchesEachCause) {
  Error auth("cipher: message authentication failed");
  Error e = Error::WithCauses("decrypt: gone: " + auth.Message(), {kErrGone, auth});
  EXPECT_EQ(e.Message(), "decrypt: gone: cipher: message authentication failed");
  EXPECT_TRUE(e.Is(kErrGone));
  EXPECT_TRUE(Wrap(e, "open").Is(auth));
}

TEST(ErrorTest, AsFindsPayloadThroughChain) {
  // The payload sits in the second part of a join inside a wrap, so As must look past nodes that
  // hold none.
  Error e =
      Wrap(Error::Join({Error("x"), Error::WithPayload("http 404", HttpStatus{404})}), "call");
  const HttpStatus* s = e.As<HttpStatus>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->code, 404);
  EXPECT_EQ(Error("plain").As<HttpStatus>(), nullptr);
}

Result<int> Parse(bool ok) {
  if (!ok) return Fail(kErrGone);
  return 7;
}

Result<int> Twice(bool ok) {
  // The third argument becomes the prefix of a failure, giving "parse: gone".
  ASSIGN_OR_RETURN(int v, Parse(ok), "parse");
  return v * 2;
}

Status Check(bool ok) {
  RETURN_IF_ERROR(Twice(ok));
  // Compiles the form with an action. With ok false the line above has already returned, so
  // "never" must not appear in the message.
  RETURN_IF_ERROR(Twice(ok), std::string("never"));
  return Ok();
}

TEST(ResultTest, MacrosPropagateAndWrap) {
  EXPECT_EQ(Twice(true).value(), 14);
  auto r = Twice(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "parse: gone");
  EXPECT_TRUE(r.error().Is(kErrGone));
  EXPECT_TRUE(Check(true));
  auto s = Check(false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "parse: gone");
}

}  // namespace
}  // namespace kestrova::lib::base
