/*
 * Runs the writing tools by name through a real provider on a temporary folder, then compares both
 * the result text and what is on disk. Many checks match whole messages, so rewording an error or
 * result in the handlers means changing them here. The cases cover modes, links, failed writes,
 * edit ranges and paths outside the root. Each test starts with its own empty root, so the tests
 * do not depend on one another.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/embedded/filesystem/test_util.h"

namespace kestrova::embedded::filesystem {
namespace {

using lib::testing::ReadFile;

class WriteTest : public FsTest {
 protected:
  // Gives only the permission bits, with the file type masked off. stat follows links, so for a
  // link this is the mode of its target.
  mode_t modeOf(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Lists the names directly inside a folder. They are sorted because directory_iterator gives no
  // fixed order, and the tests compare whole lists.
  std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(WriteTest, WriteFileCreatesFoldersAndKeepsAModeItFinds) {
  Out o = Call("write_file", {{"path", In("a/b/c.txt")}, {"content", "\u00e9\u00e8"}});
  EXPECT_FALSE(o.error) << o.text;
  // Two letters of two bytes each in UTF-8 make 4 bytes.
  EXPECT_EQ(o.text, "wrote 4 bytes to " + In("a/b/c.txt"));
  EXPECT_EQ(ReadFile(In("a/b/c.txt")), "\u00e9\u00e8");
  // A new file gets 0644 less the bits in the process's umask; a umask of 027 would give 0640.
  // umask can be read only by setting it, so the lambda sets 0 and puts the old value straight
  // back.
  EXPECT_EQ(
      modeOf(In("a/b/c.txt")), 0644u & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());

  Write(In("secret.txt"), "old content that is longer");
  ::chmod(In("secret.txt").c_str(), 0751);
  // With content left out, the tool writes an empty file. The mode 0751 is unlike that of a new
  // file, so the check below shows that the old mode was carried over.
  EXPECT_EQ(Call("write_file", {{"path", In("secret.txt")}}).text,
            "wrote 0 bytes to " + In("secret.txt"));
  EXPECT_EQ(ReadFile(In("secret.txt")), "");
  EXPECT_EQ(modeOf(In("secret.txt")), 0751u);
  EXPECT_EQ(names(root_.string()), (std::vector<std::string>{"a", "secret.txt"}))
      << "no temporary file is left";

  // A plain file stands where a folder is needed, so the call fails while making folders, before
  // anything is written.
  Write(In("file"), "x");
  Out blocked = Call("write_file", {{"path", In("file/under")}, {"content", "x"}});
  EXPECT_TRUE(blocked.error);
  EXPECT_TRUE(blocked.text.starts_with("mkdir error: ")) << blocked.text;
}

// A write that fails part way leaves the old content whole: the new
// content goes to a file beside it that replaces it only when complete.
TEST_F(WriteTest, AFailedWriteLosesNothing) {
  const std::string original = "original content, longer than the limit below\n";
  Write(In("keep.txt"), original);
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the file size limit raises SIGXFSZ, which by default ends the process. Ignored, it
  // lets the write fail with EFBIG instead, which the tool can report.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit drops, to 16 bytes. The hard limit stays, since an unprivileged process
  // could not raise it again afterwards.
  struct rlimit small = {.rlim_cur = 16, .rlim_max = old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Both calls need to write at least 100 bytes against a limit of 16. Their results are kept and
  // checked once the limit and the signal handler are restored.
  Out w = Call("write_file", {{"path", In("keep.txt")}, {"content", std::string(100, 'n')}});
  Out e = Call("edit_file",
               {{"path", In("keep.txt")},
                {"edits", {{{"oldText", "original"}, {"newText", std::string(100, 'e')}}}}});
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(w.error);
  EXPECT_TRUE(w.text.starts_with("write error: write " + In("keep.txt") + ": file too large"))
      << w.text;
  EXPECT_TRUE(e.error);
  EXPECT_TRUE(e.text.starts_with("write error: ")) << e.text;
  EXPECT_EQ(ReadFile(In("keep.txt")), original);
  EXPECT_EQ(names(root_.string()), (std::vector<std::string>{"keep.txt"}))
      << "the partial file is removed";
}

TEST_F(WriteTest, WriteThroughALinkReplacesTheTargetInsideTheRoot) {
  Write(In("real.txt"), "old");
  stdfs::create_symlink(In("real.txt"), In("alias.txt"));
  // The write lands in real.txt, and alias.txt must still be a link afterwards, not a plain file
  // that took its place.
  EXPECT_FALSE(Call("write_file", {{"path", In("alias.txt")}, {"content", "new"}}).error);
  EXPECT_EQ(ReadFile(In("real.txt")), "new");
  EXPECT_TRUE(stdfs::is_symlink(In("alias.txt")));
}

TEST_F(WriteTest, EditFileModes) {
  const std::string abc = "a\nb\nc\n";
  struct Case {
    Json edits;
    std::string want;    // the file afterwards
    std::string result;  // the result text ("" for the applied text)
  } cases[] = {
      {{{{"startLine", 2}, {"newText", "X"}}}, "a\nX\nc\n", ""},
      {{{{"startLine", 3}, {"endLine", 10}, {"newText", "X"}}}, "a\nb\nX", ""},
      {{{{"startLine", 1}, {"endLine", 2}}}, "\nc\n", ""},
      {{{{"startLine", 2}, {"oldText", "zzz"}, {"newText", "L"}}}, "a\nL\nc\n", ""},
      {{{{"startLine", 5}, {"newText", "X"}}}, abc, "startLine 5 is past end of file (4 lines)"},
      {{{{"startLine", 3}, {"endLine", 2}, {"newText", "X"}}},
       abc,
       "startLine 3 is after endLine 2"},
      {{{{"newText", "X"}}},
       abc,
       "each edit must provide either oldText (exact match) or startLine (line range)"},
      {{{{"oldText", "b\nc"}, {"newText", "B"}}, {{"oldText", "nope"}, {"newText", ""}}},
       abc,
       "oldText not found in file: \"nope\""},
  };
  for (const Case& c : cases) {
    // Each case starts from the same text, so no case sees another's edit. In the last one the
    // first edit matches but the second does not, and the file must stay unchanged.
    Write(In("f.txt"), abc);
    Out o = Call("edit_file", {{"path", In("f.txt")}, {"edits", c.edits}});
    EXPECT_EQ(ReadFile(In("f.txt")), c.want) << c.edits.dump();
    if (c.result.empty()) {
      EXPECT_EQ(o.text, "applied 1 edit(s) to " + In("f.txt")) << c.edits.dump();
    } else {
      EXPECT_TRUE(o.error);
      EXPECT_EQ(o.text, c.result) << c.edits.dump();
    }
  }
}

TEST_F(WriteTest, EditFileCountsAndDryRuns) {
  Write(In("f.txt"), "x x x");
  // The 7 is not an object, so it is skipped and the count stays at 1.
  Out o = Call("edit_file",
               {{"path", In("f.txt")}, {"edits", {7, {{"oldText", "x"}, {"newText", "y"}}}}});
  EXPECT_EQ(o.text, "applied 1 edit(s) to " + In("f.txt"));
  EXPECT_EQ(ReadFile(In("f.txt")), "y x x") << "only the first occurrence";
  Out dry = Call(
      "edit_file",
      {{"path", In("f.txt")}, {"edits", {{{"oldText", "x"}, {"newText", "z"}}}}, {"dryRun", true}});
  EXPECT_EQ(dry.text, "dry run: 1 edit(s) would be applied to " + In("f.txt"));
  EXPECT_EQ(ReadFile(In("f.txt")), "y x x");
  // An oldText over 80 bytes is cut to its first 80 and marked with dots in the message.
  std::string long_text(100, 'q');
  Out missing = Call("edit_file", {{"path", In("f.txt")}, {"edits", {{{"oldText", long_text}}}}});
  EXPECT_EQ(missing.text, "oldText not found in file: \"" + std::string(80, 'q') + "...\"");
  EXPECT_EQ(Call("edit_file", {{"path", In("f.txt")}}).text,
            "edits parameter is required and must be a non-empty array");
  // The edits array is empty too, yet the read error comes back, because the file is read before
  // the edits are checked.
  EXPECT_TRUE(Call("edit_file", {{"path", In("none")}, {"edits", Json::array()}})
                  .text.starts_with("read error: "))
      << "a missing file is told before a missing edit";
}

TEST_F(WriteTest, DeleteFile) {
  Write(In("t.txt"), "t");
  stdfs::create_symlink(In("t.txt"), In("link"));
  stdfs::create_directories(In("d"));
  stdfs::create_symlink(In("d"), In("dlink"));
  const std::string dirs =
      "delete_file cannot delete directories; move files out first or use the shell provider";
  EXPECT_EQ(Call("delete_file", {{"path", In("d")}}).text, dirs);
  // A link to a folder is refused just like the folder, since the type check follows the link.
  EXPECT_EQ(Call("delete_file", {{"path", In("dlink")}}).text, dirs);
  EXPECT_EQ(Call("delete_file", {{"path", In("link")}}).text, "deleted " + In("link"));
  EXPECT_TRUE(Exists(In("t.txt"))) << "the link goes, its target stays";
  EXPECT_FALSE(Exists(In("link")));
  Out gone = Call("delete_file", {{"path", In("none")}});
  EXPECT_EQ(gone.text, "stat error: stat " + In("none") + ": no such file or directory");

  // A link outside the roots that leads in is not ours to remove.
  stdfs::create_symlink(In("t.txt"), Out_("in"));
  Out foreign = Call("delete_file", {{"path", Out_("in")}});
  EXPECT_TRUE(foreign.error);
  EXPECT_TRUE(foreign.text.starts_with("security: ")) << foreign.text;
  EXPECT_TRUE(Exists(Out_("in")));
}

TEST_F(WriteTest, CreateDirectoryAndMoveFile) {
  EXPECT_EQ(Call("create_directory", {{"path", In("x/y")}}).text,
            "created directory: " + In("x/y"));
  // Creating a folder that already exists succeeds with the same text.
  EXPECT_EQ(Call("create_directory", {{"path", In("x/y")}}).text,
            "created directory: " + In("x/y"));
  EXPECT_TRUE(stdfs::is_directory(In("x/y")));
  Write(In("f"), "f");
  // f is a plain file, so no folder can be made below it.
  EXPECT_TRUE(Call("create_directory", {{"path", In("f/sub")}}).text.starts_with("mkdir error: "));

  Write(In("a.txt"), "A");
  Write(In("b.txt"), "B");
  // Moving onto an existing plain file replaces it, unlike moving onto a folder.
  EXPECT_EQ(Call("move_file", {{"source", In("a.txt")}, {"destination", In("b.txt")}}).text,
            "moved " + In("a.txt") + " \u2192 " + In("b.txt"));
  EXPECT_EQ(ReadFile(In("b.txt")), "A");
  Out onto = Call("move_file", {{"source", In("b.txt")}, {"destination", In("x")}});
  EXPECT_EQ(onto.text, "move error: rename " + In("b.txt") + " " + In("x") + ": file exists");
  stdfs::create_directories(In("emptydir"));
  EXPECT_TRUE(Call("move_file", {{"source", In("x")}, {"destination", In("emptydir")}}).error)
      << "not even an empty folder is replaced";
  // Nothing exists at z, so the folder check is passed over and the error comes from the rename
  // itself.
  Out missing = Call("move_file", {{"source", In("none")}, {"destination", In("z")}});
  EXPECT_EQ(missing.text,
            "move error: rename " + In("none") + " " + In("z") + ": no such file or directory");
  Out out = Call("move_file", {{"source", In("b.txt")}, {"destination", Out_("b.txt")}});
  EXPECT_TRUE(out.text.starts_with("security (destination): path \"" + Out_("b.txt"))) << out.text;
  EXPECT_TRUE(Exists(In("b.txt")));
  Out from = Call("move_file", {{"source", Out_("")}, {"destination", In("o")}});
  EXPECT_TRUE(from.text.starts_with("security (source): ")) << from.text;
  // The root cannot be moved: its entry sits in the folder above, which is outside the roots.
  Out root = Call("move_file", {{"source", root_.string()}, {"destination", In("r")}});
  EXPECT_TRUE(root.text.starts_with("security (source): ")) << root.text;
  EXPECT_TRUE(stdfs::is_directory(root_));
}

}  // namespace
}  // namespace kestrova::embedded::filesystem
