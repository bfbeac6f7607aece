/*
 * Checks the exact wording that reports send to stderr and to a real State's inbox. Hook joins the
 * global report hooks to one State, and TearDown puts the silent defaults back, so each test
 * starts unhooked. The last test covers StalenessNote alone and then through State::VersionNote.
 */
#include "internal/gui/report.h"

#include <gtest/gtest.h>

#include "internal/gui/state.h"
#include "lib/testing/testing.h"

namespace kestrova::gui {
namespace {

// Points the reports at a state for one test and back at nothing after.
class ReportTest : public ::testing::Test {
 protected:
  // The environment is set before a test makes its State. The releases address shows up again in
  // the package case of VersionNote.
  void SetUp() override {
    env_.Set("HOME", home_.Path().string());
    env_.Set("KESTROVA_TEST_PLATFORM_RELEASES_URL", "https://releases.test/");
  }
  // The lambdas hold the shared_ptr, so the State lives until TearDown replaces them, even after
  // the test's own pointer is gone.
  void Hook(const std::shared_ptr<State>& st) {
    VersionNoteSource = [st] { return st->VersionNote(); };
    PostMessage = [st](InboxMessage m) { st->Inbox().Post(std::move(m)); };
  }
  // The hooks are globals: without this reset the next test would report into this one's State.
  void TearDown() override {
    VersionNoteSource = [] { return std::string(); };
    PostMessage = [](InboxMessage) {};
  }
  lib::testing::TempDir home_;
  lib::testing::ScopedEnv env_{{}};
};

TEST_F(ReportTest, ErrorGoesToTheLogAndTheInboxWithTheVersionNote) {
  auto st = State::New("1.4.2");
  Hook(st);
  ::testing::internal::CaptureStderr();
  ReportError("launch Codex Desktop", lib::base::Error("boom"));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "kestrova-gui: launch Codex Desktop: boom [version 1.4.2]\n");
  auto msgs = st->Inbox().View().first;
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].level, "error");
  EXPECT_EQ(msgs[0].title, "Couldn't launch Codex Desktop");
  EXPECT_EQ(msgs[0].text, "boom");
  EXPECT_EQ(msgs[0].note, "version 1.4.2");
}

TEST_F(ReportTest, NoticeHasNoNoteAndMayHaveNoTitle) {
  auto st = State::New("1.4.2");
  Hook(st);
  ::testing::internal::CaptureStderr();
  ReportNotice("", "restart it");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "kestrova-gui: notice: restart it\n");
  auto msgs = st->Inbox().View().first;
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].level, "info");
  EXPECT_EQ(msgs[0].title, "");
  EXPECT_EQ(msgs[0].note, "");
  // An empty title is left out of the JSON altogether, not sent as an empty string.
  EXPECT_FALSE(ToJSON(msgs[0]).contains("Title"));
}

// Hook is not called here, so this passes only while the hooks hold their defaults: no brackets
// follow the message.
TEST_F(ReportTest, BeforeTheStateReportsCarryNoNote) {
  ::testing::internal::CaptureStderr();
  ReportError("sync", lib::base::Error("down"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "kestrova-gui: sync: down\n");
}

TEST_F(ReportTest, VersionNote) {
  struct Case {
    std::string version;
    StalenessResult result;
    std::string note;
  };
  // A version of only whitespace counts as blank, while " v1 " is kept as it is, which gives two
  // spaces after "version". Being stale without a latest version, or having one without being
  // stale, adds nothing.
  const Case cases[] = {
      {"1.4.2", {}, "version 1.4.2"},
      {"", {}, "version unknown"},
      {" \t", {}, "version unknown"},
      {" v1 ", {}, "version  v1 "},
      {"1.4.2", {.stale = true}, "version 1.4.2"},
      {"1.4.2", {.stale = false, .latest_version = "1.5.0"}, "version 1.4.2"},
      {"1.4.2",
       {.stale = true, .latest_version = "1.5.0", .updates_managed = true},
       "version 1.4.2 (out of date; 1.5.0 is available and your organization's device "
       "management will install it)"},
      {"1.4.2",
       {.stale = true, .latest_version = "1.5.0"},
       "version 1.4.2 (out of date; 1.5.0 is available, run 'kestrova update-gui')"},
      {"1.4.2",
       {.stale = true, .latest_version = "1.5.0", .from_package = true},
       "version 1.4.2 (out of date; 1.5.0 is available, download "
       "https://releases.test/kestrova-gui/latest/Kestrova.pkg)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StalenessNote(c.version, c.result), c.note) << "[" << c.version << "]";
  }
  // The same wording has to come out when the State joins its own version to a stored result.
  auto st = State::New("1.4.2");
  st->SetStaleness({.stale = true, .latest_version = "1.5.0"});
  EXPECT_EQ(st->VersionNote(),
            "version 1.4.2 (out of date; 1.5.0 is available, run 'kestrova update-gui')");
}

}  // namespace
}  // namespace kestrova::gui
