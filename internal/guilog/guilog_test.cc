/*
 * Checks the log through real files in a temporary home directory with a fixed clock, so that
 * whole file contents can be compared byte for byte. The cases cover names and permissions,
 * folding and trimming, cutting, the exact size at which rotation happens, and reading the end
 * across both files.
 */
#include "internal/guilog/guilog.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "lib/base/timefmt.h"
#include "lib/platform/system.h"
#include "lib/testing/testing.h"

namespace kestrova::guilog {
namespace {

namespace fs = std::filesystem;
using lib::testing::ReadFile;
using lib::testing::TempDir;
using lib::testing::WriteFile;

// The last three digits are the milliseconds, which is what the check for ".123" relies on.
const lib::base::WallTime kT = lib::base::WallTime(std::chrono::milliseconds(1767225600123));

// Redirects the home directory, from which Dir builds its path, to home_. That member is declared
// before home_override_, so it exists before the override that reads it and is destroyed after it.
class GuiLogTest : public ::testing::Test {
 protected:
  GuiLogTest()
      : home_override_(lib::platform::HomeSeam(),
                       [this] { return lib::base::Result<std::string>(home_.Path().string()); }) {}

  std::unique_ptr<Writer> Open(std::string_view name = "gui.log", std::string_view source = "") {
    auto w = OpenNamed(name, source);
    EXPECT_TRUE(w) << w.error().Message();
    (*w)->SetClockForTesting([] { return kT; });
    return std::move(*w);
  }
  fs::path LogDir() const { return home_.Path() / "Library/Logs/Kestrova"; }
  // Uses the same formatter and local zone as writeRecord, so the expected text matches wherever
  // the test runs.
  static std::string Stamp() {
    return lib::base::FormatRFC3339Milli(kT, lib::base::TimeZone::Local());
  }
  static std::string Line(const std::string& text) { return Stamp() + " " + text + "\n"; }

  TempDir home_;
  lib::platform::ScopedOverride<lib::platform::HomeFunc> home_override_;
};

TEST_F(GuiLogTest, OpenNamedChecksTheName) {
  for (std::string bad : {"", "logs/gui.log", "/tmp/gui.log"}) {
    auto w = OpenNamed(bad, "x");
    ASSERT_FALSE(w) << bad;
    EXPECT_EQ(w.error().Message(), "log file name \"" + bad + "\" must be a bare file name");
  }
  auto w = Open();
  EXPECT_EQ(w->Path(), (LogDir() / "gui.log").string());
  EXPECT_EQ(*Path(), w->Path());
  struct stat st;
  ASSERT_EQ(stat(LogDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(w->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(GuiLogTest, RecordsTrimmedFoldedAndTimeStamped) {
  auto w = Open("gui.log", "");
  // Nine is the full input length, five letters and four line-end bytes, though only "hello" is
  // stored. The lone line feed below trims to nothing and still reports its one byte.
  EXPECT_EQ(*w->Write("hello\r\n\r\n"), 9u);
  EXPECT_EQ(*w->Write("\n"), 1u);
  // The first "same" is written and the next two are only counted; the count of 2 reaches the file
  // when "other" arrives.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w->Write("same\n"));
  ASSERT_TRUE(w->Write("other"));
  ASSERT_TRUE(w->Write("other"));
  // Only the end of a record is trimmed, so the inner line feed stays and the record takes two
  // lines in the file.
  ASSERT_TRUE(w->Write("multi\nline"));
  ASSERT_TRUE(w->Write("x"));
  ASSERT_TRUE(w->Write("x"));
  ASSERT_TRUE(w->Write("x"));
  // No further record follows the last "x", so it is Close that writes its count.
  ASSERT_TRUE(w->Close());
  ASSERT_TRUE(w->Close());
  EXPECT_EQ(w->Write("late").error().Message(), "guilog: write to closed log");
  EXPECT_EQ(ReadFile(w->Path()),
            Line("hello") + Line("same") + Line("kestrova-gui: last message repeated 2 times") +
                Line("other") + Line("kestrova-gui: last message repeated 1 time") +
                Line("multi\nline") + Line("x") +
                Line("kestrova-gui: last message repeated 2 times"));
  // Milliseconds always three digits.
  EXPECT_NE(Stamp().find(".123"), std::string::npos);
}

TEST_F(GuiLogTest, LongRecordsAreCut) {
  auto w = Open("codex.log", "codex-guard");
  ASSERT_TRUE(w->Write(std::string(10000, 'a')));
  // Exactly at the limit: the record is kept whole and gets no marker.
  ASSERT_TRUE(w->Write(std::string(8192, 'b')));
  // "é" is two bytes; the limit falls on its second byte.
  ASSERT_TRUE(w->Write(std::string(8191, 'c') + "é" + "tail"));
  ASSERT_TRUE(w->Close());
  EXPECT_EQ(ReadFile(w->Path()),
            Line(std::string(8192, 'a') + "… [truncated, 10000 bytes total]") +
                Line(std::string(8192, 'b')) +
                Line(std::string(8191, 'c') + "… [truncated, 8197 bytes total]"));
}

TEST_F(GuiLogTest, RotationBeforeOneMiB) {
  fs::create_directories(LogDir());
  const fs::path log = LogDir() / "gui.log";
  const fs::path old = LogDir() / "gui.log.1";
  const size_t prefix = Stamp().size() + 2;  // stamp, blank, line feed

  // 1,048,500 bytes: a 76-byte line fits exactly, the next line rotates.
  WriteFile(log, std::string(1048500, 'z'));
  WriteFile(old, "older copy\n");
  auto w = Open();
  ASSERT_TRUE(w->Write(std::string(76 - prefix, 'f')));
  EXPECT_EQ(fs::file_size(log), 1048576u);
  EXPECT_EQ(ReadFile(old), "older copy\n");
  ASSERT_TRUE(w->Write("next"));
  EXPECT_EQ(fs::file_size(old), 1048576u);
  EXPECT_EQ(ReadFile(log), Line("next"));
  ASSERT_TRUE(w->Close());

  // 1,048,500 bytes and a 100-byte line: rotated first.
  WriteFile(log, std::string(1048500, 'z'));
  w = Open();
  ASSERT_TRUE(w->Write(std::string(100 - prefix, 'g')));
  // The old copy holds just the 1048500 bytes from before, which shows that the new line was not
  // split or written ahead of the rotation.
  EXPECT_EQ(fs::file_size(old), 1048500u);
  EXPECT_EQ(ReadFile(log), Line(std::string(100 - prefix, 'g')));
  ASSERT_TRUE(w->Close());

  // Exactly 1 MiB at open: rotated at once.
  WriteFile(log, std::string(1048576, 'y'));
  w = Open();
  // Rotation during opening leaves a newly created file, empty because nothing has been written
  // yet.
  EXPECT_EQ(fs::file_size(log), 0u);
  EXPECT_EQ(fs::file_size(old), 1048576u);
}

TEST_F(GuiLogTest, TailAcrossRotation) {
  EXPECT_EQ(*Tail(100), "");
  fs::create_directories(LogDir());
  WriteFile(LogDir() / "gui.log.1", "one\ntwo\nthree\n");
  WriteFile(LogDir() / "gui.log", "four\nfive\n");
  EXPECT_EQ(*Tail(1000), "one\ntwo\nthree\nfour\nfive\n");
  // The last 13 bytes are "ree\nfour\nfive\n" minus its first byte: the
  // partial first line goes.
  EXPECT_EQ(*Tail(13), "four\nfive\n");
  // The last 16 bytes are exactly three whole lines, but the cut always drops up to the first line
  // feed, so "three" goes. At 17 the piece starts with the line feed of "two\n", and only that is
  // lost.
  EXPECT_EQ(*Tail(16), "four\nfive\n");
  EXPECT_EQ(*Tail(17), "three\nfour\nfive\n");
  // Each file is first cut by itself, giving "three\n" and "five\n". Together they are 11 bytes,
  // so the last 8, "ee\nfive\n", are taken and cut to "five\n".
  EXPECT_EQ(*Tail(8), "five\n");
  // No count of bytes is no text, never a crash.
  for (int64_t n : {0, -1, -100}) EXPECT_EQ(*Tail(n), "") << n;

  // A real rotation by the writer: records on both sides of it.
  fs::remove(LogDir() / "gui.log.1");
  fs::remove(LogDir() / "gui.log");
  auto w = Open();
  // Below the 8192 limit, so no record is cut. The number added to each one keeps them different,
  // so none is folded as a repeat.
  const std::string big(8000, 'r');
  int i = 0;
  while (!fs::exists(LogDir() / "gui.log.1")) {
    // Lines of a little over 8000 bytes fill 1 MiB after about 130 records, so 200 only stops a
    // loop in which rotation never comes.
    ASSERT_LT(i, 200);
    ASSERT_TRUE(w->Write(big + std::to_string(i++)));
  }
  ASSERT_TRUE(w->Write(big + std::to_string(i++)));
  ASSERT_TRUE(w->Close());
  // The last record before the rotation sits in gui.log.1, the two after it
  // in gui.log.
  auto tail = Tail(3 * 8100);
  // 24300 bytes hold three of these lines but not four, so the broken fourth is dropped. Record i
  // - 2 caused the rotation and is the first in the new file.
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, Line(big + std::to_string(i - 3)) + Line(big + std::to_string(i - 2)) +
                       Line(big + std::to_string(i - 1)));
  EXPECT_EQ(ReadFile(LogDir() / "gui.log"),
            Line(big + std::to_string(i - 2)) + Line(big + std::to_string(i - 1)));
}

}  // namespace
}  // namespace kestrova::guilog
