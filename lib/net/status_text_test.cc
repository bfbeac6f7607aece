#include "lib/net/status_text.h"

#include <gtest/gtest.h>

namespace kestrova::lib::net {
namespace {

// Codes at each end of the table and the ones our clients' messages print
// most, with the texts those messages carry.
TEST(StatusTextTest, NamesStandardCodes) {
  const struct {
    int code;
    std::string_view text;
  } kCases[] = {
      {100, "Continue"},
      {200, "OK"},
      {204, "No Content"},
      {401, "Unauthorized"},
      {404, "Not Found"},
      {413, "Request Entity Too Large"},
      {418, "I'm a teapot"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {503, "Service Unavailable"},
      {511, "Network Authentication Required"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(StatusText(c.code), c.text) << c.code;
    EXPECT_EQ(StatusCodeText(c.code), std::to_string(c.code) + " " + std::string(c.text));
  }
}

// A code without a phrase has no text, and the code alone stands for it.
TEST(StatusTextTest, UnknownCodesHaveNoText) {
  for (int code : {0, -1, 99, 209, 306, 419, 509, 599, 1000}) {
    EXPECT_EQ(StatusText(code), "") << code;
    EXPECT_EQ(StatusCodeText(code), std::to_string(code));
  }
}

}  // namespace
}  // namespace kestrova::lib::net
