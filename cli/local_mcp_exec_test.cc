// The audit summary of a `local-mcp exec` run: the setup command and option
// names stay, every value is counted and left out.
#include "cli/local_mcp_exec.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrova::cli {
namespace {

TEST(ExecAuditTest, ValuesNeverReachTheToolName) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"init"}, "init"},
      {{"init", "--token=abc", "--profile", "work", "-"},
       "init --token --profile (3 values omitted)"},
      {{"init", "-pS3cret"}, "init -p (1 value omitted)"},
      {{"init", "-p=S3cret"}, "init -p (1 value omitted)"},
      {{"init", "-p", "S3cret"}, "init -p (1 value omitted)"},
      {{"init", "--", "--x=1", "pos"}, "init -- --x (2 values omitted)"},
      {{"init", "--read-only", "--no-interaction"}, "init --read-only --no-interaction"},
      {{"session=secret"}, "session=secret"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(execAuditArgs(c.args), c.want);
  }
  EXPECT_EQ(execAuditToolName("1.2.0", {"init", "--token=abc", "--profile", "work", "-"}),
            "local-mcp exec 1.2.0: init --token --profile (3 values omitted)");
}

}  // namespace
}  // namespace kestrova::cli
