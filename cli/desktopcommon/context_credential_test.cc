/*
 * Checks the credential command at two levels. The fixture runs it inside the test process under a
 * small root command, with the exit seam replaced by a recorder, so the failure path can be
 * observed without ending the test. The last test runs the built program under two shells that
 * differ only in which one is registered as the desktop.
 */
#include "cli/desktopcommon/context_credential.h"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/desktopcommon/context.h"
#include "internal/appdirs/appdirs.h"
#include "lib/proc/process.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::cli::desktopcommon {
namespace {

using lib::base::ScopedOverride;
using lib::cmdline::Command;
using ::testing::HasSubstr;

// A root with the global switches the command reads and an upkeep
// pre-run the command must not run.
class DesktopCredentialCmdTest : public ::testing::Test {
 protected:
  // The exit override lasts as long as the fixture, so a failing command records its code in
  // exit_code_ and goes on to return its error.
  DesktopCredentialCmdTest()
      : exit_(DesktopCredentialExitSeam(), [this](int code) { exit_code_ = code; }) {
    root_ = std::make_unique<Command>(lib::cmdline::CommandSpec{
        .use = "kestrova",
        .persistent_pre_run = [this](Command&, const lib::cmdline::Args&) -> lib::base::Status {
          // Set only if the root's pre-run is called; the command's own persistent pre-run has to
          // take its place.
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

  // Empty means the exit seam was not called, which is different from a recorded code of 0.
  std::optional<int> exit_code_;
  ScopedOverride<std::function<void(int)>> exit_;
  std::unique_ptr<Command> root_;
  bool debug_ = false, verbose_ = false, upkeep_ran_ = false;
  std::ostringstream out_, err_;
};

TEST_F(DesktopCredentialCmdTest, PrintsTheSessionsToken) {
  DesktopContextServer server(Sock(), "kvds_abc", std::nullopt);
  ASSERT_OK(server.Start(lib::base::Context::Background()));
  // The command runs in this process, so the test's own pid has to be the desktop's for the server
  // to answer.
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
    // One root serves all the cases, so output, exit code and switches are reset each time;
    // otherwise the true left by --debug would carry over into the -v case.
    err_.str("");
    out_.str("");
    exit_code_.reset();
    debug_ = verbose_ = false;
    EXPECT_FALSE(root_->Execute(c.args).has_value());
    EXPECT_EQ(exit_code_, 1);
    EXPECT_EQ(out_.str(), "");
    std::string want = std::string(kDesktopOutsideKestrovaNotice) + "\n";
    // Only the start is compared when details are on, as the text after the last colon depends on
    // why the connection failed.
    if (c.details) want += "kestrova: no Kestrova Claude Desktop session is running: ";
    EXPECT_THAT(err_.str(), ::testing::StartsWith(want)) << c.args.back();
    // Without a switch the notice must be the whole output, with no error detail behind it.
    if (!c.details) {
      EXPECT_EQ(err_.str(), want);
    }
  }
}

TEST_F(DesktopCredentialCmdTest, TakesOnlyTheCredentialArgument) {
  // One argument passes the count check, so this error comes from the run function, before any
  // socket is asked and without the exit seam.
  auto st = root_->Execute({"zurare-daduroz-evuridi", "token"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "expected: credential");
  EXPECT_THAT(err_.str(), Not(HasSubstr("Usage:")));
  EXPECT_FALSE(exit_code_.has_value());

  // With no argument the count check fails first, so the run function can read args[0] without
  // testing the size.
  st = root_->Execute({"zurare-daduroz-evuridi"});
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), HasSubstr("accepts 1 arg(s), received 0"));
}

// The real program, run by a shell that plays Claude Desktop, and by a
// shell beside it.
TEST(DesktopCredentialProgramTest, AnswersOnlyUnderTheLaunchedDesktop) {
  const std::string bin =
      (std::filesystem::path(KESTROVA_BINARY_DIR) / "cmd" / "kestrova" / "kestrova").string();
  auto sock = appdirs::Runtime({kDesktopContextSocketName});
  ASSERT_TRUE(sock.has_value());
  DesktopContextServer server(*sock, "kvds_e2e", std::nullopt);
  ASSERT_OK(server.Start(lib::base::Context::Background()));
  // Each shell blocks in `read go` until the test writes to it, which leaves time to register a
  // pid before the program asks. The binary path arrives as $0, stderr is merged into stdout so
  // the notice is captured too, and the final echo reports the exit code.
  auto start = [&]() {
    lib::proc::Command cmd{
        .path = "/bin/sh",
        .args = {"sh", "-c", "read go; \"$0\" zurare-daduroz-evuridi credential 2>&1; echo rc=$?",
                 bin},
        .env = lib::proc::Environ(),
        .std_in = lib::proc::Stdio::Pipe(),
        .std_out = lib::proc::Stdio::Pipe()};
    auto p = lib::proc::Process::Start(cmd);
    EXPECT_TRUE(p.has_value());
    return std::move(*p);
  };
  auto desktop = start();
  auto beside = start();
  // Has to come before the first "go", or the desktop's own child would be refused as well.
  server.SetDesktopPID(desktop->Pid());
  std::map<lib::proc::Process*, std::string> out;
  for (auto* p : {desktop.get(), beside.get()}) {
    ASSERT_EQ(::write(p->Stdin().Get(), "go\n", 3), 3);
    // Closing our end of stdin leaves the shell nothing more to wait for; the read loop then runs
    // until the child's stdout is closed.
    p->Stdin().Reset();
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p->Stdout().Get(), buf, sizeof(buf))) > 0) out[p].append(buf, n);
    p->Wait();
  }
  EXPECT_EQ(out[desktop.get()], "{\"token\":\"kvds_e2e\"}\nrc=0\n");
  EXPECT_EQ(out[beside.get()], std::string(kDesktopOutsideKestrovaNotice) + "\nrc=1\n");
}

}  // namespace
}  // namespace kestrova::cli::desktopcommon
