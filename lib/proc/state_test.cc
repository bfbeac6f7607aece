/*
 * Checks the endings on two kinds of status: words built by hand, and those of real shells that
 * exit or signal themselves. The second kind also checks that ExitStatus fails with the same text
 * that String gives.
 */
#include "lib/proc/state.h"

#include <gtest/gtest.h>

#include "lib/proc/run.h"
#include "lib/proc/test_util.h"

namespace kestrova::lib::proc {
namespace {

TEST(ProcessStateTest, TextsAsGo) {
  struct Case {
    ProcessState st;
    std::string text;
    bool exited;
    int code;
    int sig;
  };
  // Covers the edges: 255 is the largest code that fits the byte, 40 lies past the name table, and
  // the last case sets the core bit, which must not leak into the signal number.
  const Case cases[] = {
      {ProcessState::Exit(0), "exit status 0", true, 0, 0},
      {ProcessState::Exit(3), "exit status 3", true, 3, 0},
      {ProcessState::Exit(255), "exit status 255", true, 255, 0},
      {ProcessState::Signal(9), "signal: killed", false, -1, 9},
      {ProcessState::Signal(15), "signal: terminated", false, -1, 15},
      {ProcessState::Signal(2), "signal: interrupt", false, -1, 2},
      {ProcessState::Signal(13), "signal: broken pipe", false, -1, 13},
      {ProcessState::Signal(40), "signal: signal 40", false, -1, 40},
      {ProcessState::FromWaitStatus(11 | 0x80), "signal: segmentation fault (core dumped)", false,
       -1, 11},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.st.String(), c.text);
    EXPECT_EQ(c.st.Exited(), c.exited) << c.text;
    EXPECT_EQ(c.st.ExitCode(), c.code) << c.text;
    EXPECT_EQ(c.st.TermSignal(), c.sig) << c.text;
    // Only the first case may succeed, and its text singles it out.
    EXPECT_EQ(c.st.Success(), c.text == "exit status 0") << c.text;
  }
}

TEST(ProcessStateTest, RealChildrenEndings) {
  struct Case {
    std::string script;
    std::string text;
  };
  // `$$` is the shell's own pid, so the shell itself dies by the signal and the status is a
  // signaled one, not an exit code.
  const Case cases[] = {
      {"exit 0", "exit status 0"},         {"exit 42", "exit status 42"},
      {"kill -KILL $$", "signal: killed"}, {"kill -TERM $$", "signal: terminated"},
      {"kill -HUP $$", "signal: hangup"},
  };
  for (const Case& c : cases) {
    auto r = proc::Run(base::Context::Background(), testutil::Sh(c.script));
    // A child that ends badly is still a completed run; the bad ending shows in ExitStatus below.
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->state.String(), c.text) << c.script;
    if (c.text == "exit status 0") {
      EXPECT_TRUE(r->ExitStatus().has_value());
    } else {
      ASSERT_FALSE(r->ExitStatus().has_value());
      EXPECT_EQ(r->ExitStatus().error().Message(), c.text);
    }
  }
}

}  // namespace
}  // namespace kestrova::lib::proc
