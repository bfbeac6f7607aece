#include "internal/embedded/argwords.h"

#include <gtest/gtest.h>

namespace kestrova::embedded {
namespace {

std::string Same(std::string_view s) { return std::string(s); }

TEST(ReadsWordsPastOptionsTest, Table) {
  struct Case {
    std::vector<std::string> args, words;
    bool reads;
  };
  const Case cases[] = {
      {{"s3", "rm", "b"}, {"s3", "rm"}, true},
      {{"s3", "--region", "x", "rm"}, {"s3", "rm"}, true},  // option with a value
      {{"s3", "--dryrun", "rm"}, {"s3", "rm"}, true},       // option alone
      {{"--profile", "p", "s3", "rm"}, {"s3", "rm"}, true},
      {{"s3", "ls", "rm"}, {"s3", "rm"}, false},  // another word between
      {{"rm", "s3"}, {"s3", "rm"}, false},        // out of order
      {{"s3"}, {"s3", "rm"}, false},
      {{}, {"s3"}, false},
      {{"anything"}, {}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadsWordsPastOptions(c.args, c.words, Same), c.reads)
        << ::testing::PrintToString(c.args) << " / " << ::testing::PrintToString(c.words);
  }
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
  };
  EXPECT_TRUE(ReadsWordsPastOptions({"S3", "RM"}, {"s3", "rm"}, lower));
  EXPECT_FALSE(ReadsWordsPastOptions({"S3", "RM"}, {"s3", "rm"}, Same));
}

}  // namespace
}  // namespace kestrova::embedded
