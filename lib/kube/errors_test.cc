/*
 * Checks the Error that FromResponse builds: its text, reason, identity and payload. The first
 * test sends a table of answers, with and without a Status body, through one and the same request;
 * the second checks that wrapping the Error loses neither identity nor reason.
 */
#include "lib/kube/errors.h"

#include <gtest/gtest.h>

namespace kestrova::lib::kube {
namespace {

TEST(FromResponseTest, StatusBodyKeepsServerTextAndReason) {
  struct Case {
    int code;
    std::string body;
    std::string want_text;
    Reason want_reason;
    // Null where the reason has no identity, as for 418; the positive Is() check is then skipped.
    const Error* identity;
  };
  const Case cases[] = {
      {404,
       R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"pods \"web\" not found","reason":"NotFound","details":{"name":"web","kind":"pods"},"code":404})",
       R"(pods "web" not found)", Reason::kNotFound, &kErrNotFound},
      {409,
       R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"Operation cannot be fulfilled on configmaps \"c\": the object has been modified; please apply your changes to the latest version and try again","reason":"Conflict","code":409})",
       R"(Operation cannot be fulfilled on configmaps "c": the object has been modified; please apply your changes to the latest version and try again)",
       Reason::kConflict, &kErrConflict},
      {429,
       R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"slow down","reason":"TooManyRequests","code":429})",
       "slow down", Reason::kTooManyRequests, &kErrTooManyRequests},
      // A Status without a reason takes its code's.
      {409,
       R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"Apply failed with 1 conflict","code":409})",
       "Apply failed with 1 conflict", Reason::kConflict, &kErrConflict},
      // Not a Status: the generic text for the code, with the request.
      {404, "404 page not found", "the server could not find the requested resource (get pods web)",
       Reason::kNotFound, &kErrNotFound},
      {500, "boom",
       R"(an error on the server ("boom") has prevented the request from succeeding (get pods web))",
       Reason::kInternalError, &kErrInternalError},
      {418, "",
       "the server responded with the status code 418 but did not return more information (get "
       "pods web)",
       Reason::kUnknown, nullptr},
  };
  for (const Case& c : cases) {
    // The request is the same for each row, so the generic texts must end in "(get pods web)" and
    // the Status texts must not.
    Error err = FromResponse(c.code, c.body, {.verb = "get", .resource = "pods", .name = "web"});
    EXPECT_EQ(err.Message(), c.want_text);
    EXPECT_EQ(ReasonOf(err), c.want_reason) << c.want_text;
    if (c.identity) {
      EXPECT_TRUE(err.Is(*c.identity)) << c.want_text;
    }
    // Tries an identity the error must not have: Conflict for the NotFound rows, NotFound for the
    // rest.
    EXPECT_FALSE(err.Is(c.identity == &kErrNotFound ? kErrConflict : kErrNotFound)) << c.want_text;
    ASSERT_NE(err.As<StatusError>(), nullptr);
    EXPECT_EQ(err.As<StatusError>()->code, c.code);
  }
}

TEST(FromResponseTest, WrappedErrorKeepsIdentity) {
  // An empty body is not JSON, so the generic text is used, and without a name its suffix has just
  // the verb and the resource.
  Error err =
      base::Wrap(FromResponse(404, "", {.verb = "get", .resource = "nodes"}), "failed to get");
  EXPECT_TRUE(err.Is(kErrNotFound));
  EXPECT_EQ(ReasonOf(err), Reason::kNotFound);
  EXPECT_EQ(err.Message(),
            "failed to get: the server could not find the requested resource (get nodes)");
}

}  // namespace
}  // namespace kestrova::lib::kube
