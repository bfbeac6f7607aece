#include "cli/kilo/desktop_session.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/kilo/desktop_install.h"
#include "internal/gatewaycred/gatewaycred.h"
#include "lib/base/seam.h"
#include "lib/testing/status_matchers.h"

namespace kestrova::cli::kilo {
namespace {

using lib::base::Fail;
using lib::base::Ok;
using lib::base::Status;

// The launch's own error comes first, then each failed step's, and every
// step runs, last armed first, even after one failed.
TEST(KiloCleanups, RunInReverseAndJoinFailures) {
  std::vector<std::string> ran;
  KiloCleanups c;
  c.Arm([&]() -> Status {
    ran.push_back("broker");
    return Fail("close broker");
  });
  c.Arm([&]() -> Status {
    ran.push_back("history");
    return Ok();
  });
  c.Arm([&]() -> Status {
    ran.push_back("runtime");
    return Fail("remove runtime");
  });
  Status st = c.Finish(Fail("VS Code exited: exit status 1"));
  EXPECT_EQ(ran, (std::vector<std::string>{"runtime", "history", "broker"}));
  ASSERT_FALSE(st.has_value());
  const std::string msg = st.error().Message();
  EXPECT_LT(msg.find("VS Code exited"), msg.find("remove runtime")) << msg;
  EXPECT_LT(msg.find("remove runtime"), msg.find("close broker")) << msg;

  // Each step runs once: Finish empties the list.
  EXPECT_OK(c.Finish(Ok()));
  EXPECT_EQ(ran.size(), 3u);
}

TEST(KiloCleanups, SuccessKeepsTheResultAndAnUnfinishedListRunsOnDestruction) {
  int ran = 0;
  {
    KiloCleanups c;
    c.Arm([&]() -> Status {
      ++ran;
      return Ok();
    });
    EXPECT_OK(c.Finish(Ok()));
    c.Arm([&]() -> Status {
      ++ran;
      return Ok();
    });
  }
  EXPECT_EQ(ran, 2);
}

// Kilo Desktop runs on macOS and Linux only: both run and the supervisor
// refuse another platform before looking for an install.
// The history's identity is the credential's own token; a credential that
// carries no token function has no sign-in to key the history by.
TEST(KiloDesktopSession, TheIdentityIsTheCredentialsToken) {
  std::unique_ptr<gatewaycred::Credential> fixed =
      gatewaycred::Credential::Fixed("gw-key", "http://127.0.0.1:9/llm-gateway");
  const lib::base::Context ctx = lib::base::Context::Background();
  auto identity = kiloSessionIdentity(*fixed, ctx);
  lib::base::Result<std::string> token = identity();
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().Message(), "the session has no Kestrova sign-in");
}

TEST(KiloDesktopSession, OtherPlatformsAreRefused) {
  lib::base::ScopedOverride platform(KiloDesktopPlatformSeam(),
                                     [] { return std::string("windows"); });
  std::ostringstream err;
  lib::cmdline::Command run_cmd(lib::cmdline::CommandSpec{.use = "run"});
  run_cmd.SetErr(&err);
  Status st = runKiloDesktop(run_cmd, "/tmp");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "kilo-desktop currently supports macOS and Linux only");

  std::unique_ptr<lib::cmdline::Command> session = NewKiloDesktopSessionCmd();
  session->SetErr(&err);
  session->SetOut(&err);
  st = session->Execute({"--workspace", "/tmp"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "kilo-desktop currently supports macOS and Linux only");
}

}  // namespace
}  // namespace kestrova::cli::kilo
