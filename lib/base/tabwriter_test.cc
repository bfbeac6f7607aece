/*
 * Lays out small tables and compares the text exactly, blanks included. One test uses the one-shot
 * AlignColumns over several option sets; the other keeps one TabWriter across several writes and
 * flushes.
 */
#include "lib/base/tabwriter.h"

#include <gtest/gtest.h>

namespace kestrova::lib::base {
namespace {

TEST(TabWriterTest, LaysOutAsGo) {
  // Dots make the padding visible: with a minimum width of 8, "a" is followed by seven dots and
  // "bbb" by five.
  const TabWriterOptions dots{.min_width = 8, .tab_width = 0, .padding = 1, .pad_char = '.'};
  const TabWriterOptions plain{.min_width = 0, .tab_width = 8, .padding = 1, .pad_char = ' '};
  // Column widths round up to tab stops: 8 runes plus 1 padding is 9, rounded to 16, so "a" needs
  // two tabs and the eight-letter cell one.
  const TabWriterOptions tabs{.min_width = 0, .tab_width = 8, .padding = 1, .pad_char = '\t'};
  struct Case {
    const char* name;
    TabWriterOptions opts;
    const char* in;
    const char* want;
  } cases[] = {
      {"empty", dots, "", ""},
      {"only breaks", dots, "\n\n\n", "\n\n\n"},
      {"no tabs", dots, "a\nb\nc", "a\nb\nc"},
      {"lone tab is no column", dots, "\t", ""},
      {"empty cell padded", dots, "\tb", "........b"},
      {"min width", dots, "a\tb\tc\naa\tbbb\tcccc\naaa\tbbbb\n",
       "a.......b.......c\naa......bbb.....cccc\naaa.....bbbb\n"},
      {"widest plus padding", plain, "a\tb\nlonger\tc\n", "a      b\nlonger c\n"},
      {"line without tab ends the block", plain, "a\tb\nlong-line-without-tab\nccc\td\n",
       "a b\nlong-line-without-tab\nccc d\n"},
      {"nested blocks", plain, "a\tb\tc\naa\tbb\n\taaaa\tx\n", "a  b c\naa bb\n   aaaa x\n"},
      {"runes, not bytes", plain, "\u00e9\tx\nab\ty\n", "\u00e9  x\nab y\n"},
      {"unfinished last line", plain, "a\tb", "a b"},
      {"empty last cell keeps padding", plain, "x\t\nyy\t\n", "x  \nyy \n"},
      {"vertical tab ends a cell", plain, "a\vb\nccc\vd\n", "a   b\nccc d\n"},
      {"tab padding", tabs, "a\tx\naaaaaaaa\ty\n", "a\t\tx\naaaaaaaa\ty\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AlignColumns(c.in, c.opts), c.want) << c.name;
  }
}

// The skills table: minimum width 0, tab width 4, two blanks, no flags.
TEST(TabWriterTest, CommandTableAcrossWrites) {
  TabWriter tw({.min_width = 0, .tab_width = 4, .padding = 2, .pad_char = ' '});
  tw.Write("NAME\tCATEGORY\tTIER\n");
  // This write stops after a tab, mid-line; the next one supplies the last cell, so state must
  // carry over between calls.
  tw.Write("security-review\tcode\t");
  tw.Write("2\nx\tdocs\t10\n");
  // The first column is 17 wide, from the 15 runes of "security-review" plus 2; the second is 10,
  // from "CATEGORY" plus 2.
  EXPECT_EQ(tw.Flush(),
            "NAME             CATEGORY  TIER\n"
            "security-review  code      2\n"
            "x                docs      10\n");
  // The writer starts afresh after a flush.
  tw.Write("a\tb\n");
  // Two blanks, not sixteen: the earlier column widths are gone.
  EXPECT_EQ(tw.Flush(), "a  b\n");
  EXPECT_EQ(tw.Flush(), "");
}

}  // namespace
}  // namespace kestrova::lib::base
