// A column aligner that lays text out in aligned columns: cells end
// with a tab, a line's last cell is no column, and each column of a block of
// consecutive lines is as wide as its widest cell plus the padding (at least
// the minimum width). A line without tabs ends the block. Widths count
// runes. Padding is with the pad character, or with tabs to the next
// multiple of the tab width when the pad character is '\t'.
//
//   TabWriter tw({.min_width = 0, .tab_width = 4, .padding = 2});
//   tw.Write("NAME\tSTATUS\n"); tw.Write("git\tactive\n");
//   out << tw.Flush();
//
// Not thread-safe.
#ifndef KESTROVA_LIB_BASE_TABWRITER_H_
#define KESTROVA_LIB_BASE_TABWRITER_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::lib::base {

struct TabWriterOptions {
  int min_width = 0;
  int tab_width = 8;
  int padding = 1;
  char pad_char = ' ';
};

class TabWriter {
 public:
  explicit TabWriter(TabWriterOptions options = {});

  void Write(std::string_view text);
  // Aligns all that is buffered and returns the whole output since the last
  // Flush; text after the last line break is written without one.
  std::string Flush();

 private:
  struct Cell {
    std::size_t size = 0;   // bytes
    std::size_t width = 0;  // runes
  };
  using Line = std::vector<Cell>;

  void TerminateCell();
  void FlushBlock();
  std::size_t Format(std::size_t pos, std::size_t line0, std::size_t line1);
  std::size_t WriteLines(std::size_t pos, std::size_t line0, std::size_t line1);
  void WritePadding(std::size_t text_width, std::size_t cell_width);

  TabWriterOptions options_;
  std::string buf_;  // the text of the buffered cells
  Cell cell_;        // the cell being read
  std::vector<Line> lines_;
  std::vector<std::size_t> widths_;  // of the columns being laid out
  std::string out_;
};

// One-shot form: aligns `text` as a TabWriter would and returns it.
std::string AlignColumns(std::string_view text, TabWriterOptions options = {});

}  // namespace kestrova::lib::base

#endif  // KESTROVA_LIB_BASE_TABWRITER_H_
