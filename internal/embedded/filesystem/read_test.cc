/*
 * Calls the filesystem tools by name with JSON arguments and mostly compares their complete
 * answers, which fixes the wording, notes and separators along with the content. Tests that need
 * files write them first through the fixture's helpers, below its allowed root. Besides reading,
 * they cover listings, file details, size limits, previews and the tool table, so a changed
 * message or a reordered tool shows up here.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/embedded/filesystem/test_util.h"
#include "lib/json/json.h"

namespace kestrova::embedded::filesystem {

namespace json = ::kestrova::lib::json;

namespace {

class ReadTest : public FsTest {
 protected:
  // Line k reads "line" followed by k, so an expected window shows directly which lines were
  // chosen.
  std::string numbered(int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += "line" + std::to_string(i) + "\n";
    return s;
  }
};

TEST_F(ReadTest, ReadFileRangesAndWholeFiles) {
  Write(In("three.txt"), "a\nb\nc\n");
  Write(In("crlf.txt"), "one\r\ntwo\r\nthree\r\n");
  Write(In("empty.txt"), "");
  struct Case {
    std::string file;
    Json extra;
    std::string want;
  } cases[] = {
      {"three.txt", {{"offset", 5}}, "(file has 3 lines; offset 5 is past end)"},
      {"three.txt", {{"offset", 0}, {"limit", 2}}, "a\nb\n... (showing lines 1\u20132 of 3)"},
      {"three.txt", {{"offset", 2}, {"limit", 5}}, "b\nc"},
      {"three.txt", {{"offset", 2.9}, {"limit", "2"}}, "b\nc"},
      {"crlf.txt", {{"offset", 2}}, "two\nthree"},
      {"crlf.txt", Json::object(), "one\r\ntwo\r\nthree\r\n"},
      {"empty.txt", {{"limit", 1}}, "(file has 0 lines; offset 1 is past end)"},
  };
  for (const Case& c : cases) {
    Json args = c.extra;
    args["path"] = In(c.file);
    Out o = Call("read_file", args);
    EXPECT_FALSE(o.error) << args.dump() << ": " << o.text;
    EXPECT_EQ(o.text, c.want) << args.dump();
  }
  Out missing = Call("read_file", {{"path", In("nope")}});
  EXPECT_TRUE(missing.error);
  // A missing file below the root passes the path check and fails only at the open, hence "read
  // error" and not "security".
  EXPECT_EQ(missing.text, "read error: open " + In("nope") + ": no such file or directory");
}

TEST_F(ReadTest, ReadTextFileWindows) {
  Write(In("100.txt"), numbered(100));
  struct Case {
    Json extra;
    std::string want;
  } cases[] = {
      {{{"head", 5}}, "line1\nline2\nline3\nline4\nline5"},
      {{{"offset", 1}, {"limit", 5}},
       "line1\nline2\nline3\nline4\nline5\n... (showing 5 of 100 total lines)"},
      {{{"offset", 3}, {"limit", 5}, {"tail", 2}},
       "line6\nline7\n... (showing 2 of 100 total lines)"},
      {{{"head", 10}, {"tail", 3}}, "line8\nline9\nline10"},
      {{{"offset", 101}}, "(file has 100 lines; offset 101 is past end)"},
  };
  for (const Case& c : cases) {
    Json args = c.extra;
    args["path"] = In("100.txt");
    EXPECT_EQ(Call("read_text_file", args).text, c.want) << args.dump();
  }
}

TEST_F(ReadTest, LongLinesFailTheLineReader) {
  // The longest line that is accepted: kMaxLine - 1 bytes without its newline. One byte more, as
  // in long.txt, fails the read.
  Write(In("fits.txt"), std::string(kMaxLine - 1, 'x') + "\nend\n");
  Write(In("long.txt"), "a\n" + std::string(kMaxLine, 'x') + "\n");
  EXPECT_EQ(Call("read_text_file", {{"path", In("fits.txt")}, {"tail", 1}}).text, "end");
  Out o = Call("read_text_file", {{"path", In("long.txt")}});
  // The short first line was read without trouble, yet the answer holds only the error and no
  // partial content.
  EXPECT_TRUE(o.error);
  EXPECT_EQ(o.text, "scan error: bufio.Scanner: token too long");
  EXPECT_TRUE(Call("read_file", {{"path", In("long.txt")}, {"offset", 1}}).error);
  EXPECT_FALSE(Call("read_file", {{"path", In("long.txt")}}).error) << "a whole read has no lines";
}

TEST_F(ReadTest, WholeReadsAreCapped) {
  Write(In("big.bin"), std::string(kMaxReadBytes + 1, 'x'));
  // Half the limit plus one is 8388609 bytes. The first copy leaves 8388607, two too few for the
  // second, although each would pass alone.
  Write(In("half.bin"), std::string(kMaxReadBytes / 2 + 1, 'y'));
  Out o = Call("read_file", {{"path", In("big.bin")}});
  EXPECT_TRUE(o.error);
  EXPECT_EQ(o.text,
            "read error: " + In("big.bin") + " is larger than the 16777216-byte read limit");
  // This file is a single line, so here the line length fails first; the total limit needs the
  // many short lines below.
  EXPECT_TRUE(Call("read_text_file", {{"path", In("big.bin")}}).error);
  // Lines of 1000 bytes stay far below kMaxLine, so only their sum can fail: 16778 of them make
  // 16778000 bytes, past 16777216.
  std::string many_lines;
  while (many_lines.size() <= kMaxReadBytes) many_lines += std::string(999, 'l') + "\n";
  Write(In("lines.txt"), many_lines);
  // Asking for the last line alone does not help, since the tail is taken after all lines are
  // read.
  EXPECT_EQ(Call("read_text_file", {{"path", In("lines.txt")}, {"tail", 1}}).text,
            "scan error: file is larger than the 16777216-byte read limit");
  EXPECT_TRUE(Call("read_file", {{"path", In("lines.txt")}, {"offset", 2}}).error);
  EXPECT_TRUE(Call("edit_file", {{"path", In("big.bin")}, {"edits", {{{"oldText", "x"}}}}}).error);
  // Together too: the second half-size file passes what is left.
  Out many = Call("read_multiple_files", {{"paths", {In("half.bin"), In("half.bin")}}});
  // A file over the remaining budget is reported in its section, not as a failure of the call.
  EXPECT_FALSE(many.error);
  EXPECT_NE(many.text.find("error: " + In("half.bin") + " is larger than"), std::string::npos);
  // The 4096 bytes leave room for headings and messages on top of the content limit.
  EXPECT_LT(many.text.size(), kMaxReadBytes + 4096);
}

TEST_F(ReadTest, PipesAndFoldersFailInsteadOfBlocking) {
  // Nothing writes to this pipe, so a plain blocking open for reading would hang the test instead
  // of failing it.
  ASSERT_EQ(::mkfifo(In("fifo").c_str(), 0600), 0);
  Out o = Call("read_file", {{"path", In("fifo")}});
  EXPECT_TRUE(o.error);
  EXPECT_EQ(o.text, "read error: read " + In("fifo") + ": not a regular file");
  EXPECT_TRUE(Call("read_text_file", {{"path", In("fifo")}}).error);
  EXPECT_TRUE(Call("write_file", {{"path", In("fifo")}, {"content", "x"}}).error);
  EXPECT_EQ(Call("read_file", {{"path", In("")}}).text,
            "read error: read " + In("") + ": is a directory");
}

TEST_F(ReadTest, ReadMultipleFilesSections) {
  Write(In("a.txt"), "A");
  Write(In("b.txt"), "B\n");
  // The number and the empty string get no section but still count as positions, so the text
  // begins with a separator. The outside path and the missing file each put an error in their
  // section, and b.txt after them is still read.
  Out o = Call("read_multiple_files",
               {{"paths", {1, In("a.txt"), "", Out_("x"), In("none"), In("b.txt")}}});
  EXPECT_FALSE(o.error);
  EXPECT_EQ(o.text, "\n---\n# " + In("a.txt") + "\nA" +  //
                        "\n---\n# " + Out_("x") + "\nerror: security: path \"" + Out_("x") +
                        "\" is not under allowed directories: [" + root_.string() + "]\n" +
                        "\n---\n# " + In("none") + "\nerror: open " + In("none") +
                        ": no such file or directory\n" +  //
                        "\n---\n# " + In("b.txt") + "\nB\n");
  // An empty array, a plain string and null all get the same refusal.
  for (Json bad : {Json::array(), Json("a.txt"), Json()}) {
    Out r = Call("read_multiple_files", {{"paths", bad}});
    EXPECT_TRUE(r.error);
    EXPECT_EQ(r.text, "paths parameter is required and must be a non-empty array");
  }
}

TEST_F(ReadTest, ListDirectoryAndFileInfo) {
  Write(In("dir/b.txt"), "12345");
  stdfs::create_directories(In("dir/a"));
  // The link leads to a folder but is listed as [FILE], because the listing does not follow it.
  stdfs::create_symlink(In("dir/a"), In("dir/link"));
  stdfs::create_directories(In("dir/empty"));
  EXPECT_EQ(Call("list_directory", {{"path", In("dir")}}).text,
            "[DIR]  a\n[FILE] b.txt\n[DIR]  empty\n[FILE] link\n");
  EXPECT_EQ(Call("list_directory", {{"path", In("dir/empty")}}).text,
            "(empty directory: " + In("dir/empty") + ")");

  ::chmod(In("dir/b.txt").c_str(), 0644);
  // Made after the listings above, so it is not in their expected text. The size of 5 asked for
  // below is that of b.txt: the details follow the link, while "path" stays as given.
  stdfs::create_symlink(In("dir/b.txt"), In("dir/blink"));
  Out info = Call("get_file_info", {{"path", In("dir/blink")}});
  ASSERT_FALSE(info.error) << info.text;
  // An ordered parse keeps the keys as written, so the comparison below checks their order too.
  auto j = json::OrderedValue::parse(info.text);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "type", "size", "permissions", "modified"}));
  EXPECT_EQ(j["path"], In("dir/blink"));
  EXPECT_EQ(j["type"], "file");
  EXPECT_EQ(j["size"], 5);
  EXPECT_EQ(j["permissions"], "-rw-r--r--");
  EXPECT_TRUE(info.text.find("\n  \"type\"") != std::string::npos) << "two-blank indent";

  ::chmod(In("dir/a").c_str(), 01777);
  Out dir = Call("get_file_info", {{"path", In("dir/a")}});
  auto d = json::Value::parse(dir.text);
  EXPECT_EQ(d["type"], "directory");
  // The sticky bit shows as a "t" before the nine permission letters and replaces none of them.
  EXPECT_EQ(d["permissions"], "dtrwxrwxrwx");
  // The details are those of a link's target, so a link to nothing has to fail.
  stdfs::create_symlink(In("gone"), In("dangling"));
  Out dangling = Call("get_file_info", {{"path", In("dangling")}});
  EXPECT_TRUE(dangling.error);
  EXPECT_TRUE(dangling.text.starts_with("stat error: ")) << dangling.text;
}

TEST_F(ReadTest, HomeIsTheDefaultPath) {
  // HOME is set below the allowed root; otherwise the default path would be refused by the path
  // check.
  lib::testing::ScopedEnv env({{"HOME", In("home")}});
  Write(In("home/h.txt"), "h");
  EXPECT_EQ(Call("list_directory").text, "[FILE] h.txt\n");
  // With no path given, the preview names the home folder in full, whereas a path written with "~"
  // is shown as typed.
  EXPECT_EQ(p_->PreviewTool(lib::base::Context::Background(), "list_directory", Json::object()),
            "Will list directory: " + In("home"));
}

TEST_F(ReadTest, Previews) {
  auto preview = [&](const std::string& tool, Json args) {
    return p_->PreviewTool(lib::base::Context::Background(), tool, args);
  };
  EXPECT_EQ(preview("read_file", {{"path", "~/a"}, {"offset", 3}, {"limit", 2}}),
            "Will read lines 3\u20134 of: ~/a");
  EXPECT_EQ(preview("read_file", {{"path", "a"}, {"limit", 2}}), "Will read first 2 lines of: a");
  EXPECT_EQ(preview("read_file", {{"path", "a"}}), "Will read file: a");
  EXPECT_EQ(preview("read_text_file", {{"path", "a"}, {"tail", 4}}),
            "Will read last 4 lines of: a");
  EXPECT_EQ(preview("read_text_file", {{"path", "a"}, {"offset", 2}}),
            "Will read from line 2 of: a");
  EXPECT_EQ(preview("read_multiple_files", {{"paths", "x"}}), "Will read 0 files");
  EXPECT_EQ(preview("get_file_info", {{"path", "~/x"}}), "Will get info for: ~/x");
  EXPECT_EQ(preview("write_file", {{"path", "p"}, {"content", "\u00e9\u00e9"}}),
            "Will write 4 bytes to: p");
  EXPECT_EQ(preview("edit_file", {{"path", "p"}, {"edits", {1, 2}}, {"dryRun", true}}),
            "Will preview 2 edit(s) to: p (dry run)");
  EXPECT_EQ(preview("move_file", {{"source", "a"}, {"destination", "b"}}), "Will move a \u2192 b");
  EXPECT_EQ(preview("grep_files", {{"pattern", "a\"b"}, {"path", "/x"}}),
            "Will search for \"a\\\"b\" in /x");
}

TEST_F(ReadTest, ToolTableAndManifest) {
  auto tools = p_->Tools();
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t.Name);
  // Vectors compare by position, so the order of the table is fixed as well as its names.
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "read_file", "read_text_file", "read_multiple_files", "write_file", "edit_file",
                "delete_file", "create_directory", "list_directory", "directory_tree", "move_file",
                "search_files", "get_file_info", "list_allowed_directories", "grep_files"}));
  for (const auto& t : tools) {
    // The tool's name is printed with a mismatch, as one loop checks all of them.
    EXPECT_EQ(t.Destructive, t.Name == "delete_file") << t.Name;
    EXPECT_EQ(t.ReadOnly, t.Name == "directory_tree" || t.Name == "grep_files") << t.Name;
  }
  auto m = p_->Manifest();
  EXPECT_EQ(m.Slug, "filesystem");
  EXPECT_EQ(m.Name, "Filesystem");
  EXPECT_EQ(m.Description, "Read, write, and manage files on the local filesystem");
  EXPECT_EQ(m.Provider, "generic");
  EXPECT_FALSE(m.RequiresAuth);
  // The manifest has to list as many tools as the table above, so a new tool changes both
  // expectations.
  EXPECT_EQ(m.Meta.CLIConfig.Tools.size(), 14u);
  auto listed = p_->ListTools(lib::base::Context::Background());
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->at(0).description.starts_with("[Use your native file and edit tools"));
  // The closing bracket at index 289 makes the leading hint 290 bytes long, brackets included;
  // find returns a zero-based byte position.
  EXPECT_EQ(listed->at(0).description.find("] Read the complete"), 289u)
      << "290 bytes, then a blank";
  // The tools were listed above while the provider was still stopped; only Start changes the
  // state.
  EXPECT_EQ(p_->Status().State, "stopped");
  EXPECT_TRUE(p_->Start(lib::base::Context::Background()));
  EXPECT_EQ(p_->Status().State, "running");
}

}  // namespace
}  // namespace kestrova::embedded::filesystem
