#include "cli/desktop_context_credential.h"

#include <unistd.h>

#include <optional>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/desktop_context.h"
#include "internal/appdirs/appdirs.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::cli {
namespace {

using lib::base::ScopedOverride;
using lib::cmdline::Command;
using ::testing::HasSubstr;

// A root with the global switches the command reads and an upkeep
// pre-run the command must not run.
class DesktopCredentialCmdTest : public ::testing::Test {
 protected:
  DesktopCredentialCmdTest()
      : exit_(DesktopCredentialExitSeam(), [this](int code) { exit_code_ = code; }) {
    root_ = std::make_unique<Command>(lib::cmdline::CommandSpec{
        .use = "kestrova",
        .persistent_pre_run = [this](Command&, const lib::cmdline::Args&) -> lib::base::Status {
          upkeep_ran_ = true;
          return lib::base::Ok();
        },
    });
    root_->PersistentFlags().BoolVar(&debug_, "debug", false, "");
    root_->PersistentFlags().BoolVar(&verbose_, "verbose", false, "").Short('v');
    root_->AddCommand(NewDesktopCredentialCmd());
    root_->SetOut(&out_);
    root_->SetErr(&err_);
  }
  // Where the command looks: the runtime folder under the test's HOME.
  std::string Sock() const {
    auto path = appdirs::Runtime({kDesktopContextSocketName});
    EXPECT_TRUE(path.has_value());
    return path.value_or("");
  }

  std::optional<int> exit_code_;
  ScopedOverride<std::function<void(int)>> exit_;
  std::unique_ptr<Command> root_;
  bool debug_ = false, verbose_ = false, upkeep_ran_ = false;
  std::ostringstream out_, err_;
};

TEST_F(DesktopCredentialCmdTest, PrintsTheSessionsToken) {
  DesktopContextServer server(Sock(), "kvds_abc", std::nullopt);
  ASSERT_OK(server.Start(lib::base::Context::Background()));
  server.SetDesktopPID(::getpid());
  ASSERT_OK(root_->Execute({"zurare-daduroz-evuridi", "credential"}));
  EXPECT_EQ(out_.str(), "{\"token\":\"kvds_abc\"}\n");
  EXPECT_FALSE(exit_code_.has_value());
  EXPECT_FALSE(upkeep_ran_);
}

TEST_F(DesktopCredentialCmdTest, OutsideASessionPrintsTheNoticeAndExits) {
  struct Case {
    std::vector<std::string> args;
    bool details;
  } cases[] = {
      {{"zurare-daduroz-evuridi", "credential"}, false},
      {{"zurare-daduroz-evuridi", "credential", "--debug"}, true},
      {{"zurare-daduroz-evuridi", "credential", "-v"}, true},
  };
  for (const Case& c : cases) {
    err_.str("");
    out_.str("");
    exit_code_.reset();
    debug_ = verbose_ = false;
    EXPECT_FALSE(root_->Execute(c.args).has_value());
    EXPECT_EQ(exit_code_, 1);
    EXPECT_EQ(out_.str(), "");
    std::string want = std::string(kDesktopOutsideKestrovaNotice) + "\n";
    if (c.details) want += "kestrova: no Kestrova Claude Desktop session is running: ";
    EXPECT_THAT(err_.str(), ::testing::StartsWith(want)) << c.args.back();
    if (!c.details) {
      EXPECT_EQ(err_.str(), want);
    }
  }
}

TEST_F(DesktopCredentialCmdTest, TakesOnlyTheCredentialArgument) {
  auto st = root_->Execute({"zurare-daduroz-evuridi", "token"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "expected: credential");
  EXPECT_THAT(err_.str(), Not(HasSubstr("Usage:")));
  EXPECT_FALSE(exit_code_.has_value());

  st = root_->Execute({"zurare-daduroz-evuridi"});
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), HasSubstr("accepts 1 arg(s), received 0"));
}

}  // namespace
}  // namespace kestrova::cli
