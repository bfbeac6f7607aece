#include "lib/base/tabwriter.h"

namespace kestrova::lib::base {

namespace {

// Runes in `s`; each invalid byte counts as one.
std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (char ch : s) {
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

TabWriter::TabWriter(TabWriterOptions options) : options_(options) {
  // Negative settings make no sense; they count as zero.
  if (options_.min_width < 0) options_.min_width = 0;
  if (options_.tab_width < 0) options_.tab_width = 0;
  if (options_.padding < 0) options_.padding = 0;
  lines_.emplace_back();
}

void TabWriter::TerminateCell() {
  cell_.width = RuneCount(std::string_view(buf_).substr(buf_.size() - cell_.size));
  lines_.back().push_back(cell_);
  cell_ = Cell{};
}

void TabWriter::Write(std::string_view text) {
  for (char ch : text) {
    if (ch == '\t' || ch == '\v' || ch == '\n' || ch == '\f') {
      TerminateCell();
      if (ch == '\n' || ch == '\f') {
        const std::size_t ncells = lines_.back().size();
        lines_.emplace_back();
        // A line of one cell cannot widen any column below it, and a form
        // feed ends the block by definition: lay out what is buffered.
        if (ch == '\f' || ncells == 1) FlushBlock();
      }
    } else {
      buf_ += ch;
      ++cell_.size;
    }
  }
}

void TabWriter::FlushBlock() {
  if (cell_.size > 0) TerminateCell();
  Format(0, 0, lines_.size());
  buf_.clear();
  cell_ = Cell{};
  lines_.assign(1, Line{});
  widths_.clear();
}

std::string TabWriter::Flush() {
  FlushBlock();
  std::string out;
  out.swap(out_);
  return out;
}

std::size_t TabWriter::Format(std::size_t pos, std::size_t line0, std::size_t line1) {
  const std::size_t column = widths_.size();
  for (std::size_t i = line0; i < line1; ++i) {
    if (column + 1 >= lines_[i].size()) continue;
    // A cell in this column: lines above it are done, a block starts here.
    pos = WriteLines(pos, line0, i);
    line0 = i;
    std::size_t width = static_cast<std::size_t>(options_.min_width);
    for (; i < line1; ++i) {
      if (column + 1 >= lines_[i].size()) break;
      const std::size_t w = lines_[i][column].width + static_cast<std::size_t>(options_.padding);
      if (w > width) width = w;
    }
    widths_.push_back(width);
    pos = Format(pos, line0, i);
    widths_.pop_back();
    line0 = i;
    // Line i ended the block, so it has no cell here; the loop's ++i may
    // pass it by.
  }
  return WriteLines(pos, line0, line1);
}

std::size_t TabWriter::WriteLines(std::size_t pos, std::size_t line0, std::size_t line1) {
  for (std::size_t i = line0; i < line1; ++i) {
    const Line& line = lines_[i];
    for (std::size_t j = 0; j < line.size(); ++j) {
      const Cell& c = line[j];
      out_.append(buf_, pos, c.size);
      pos += c.size;
      if (j < widths_.size()) WritePadding(c.width, widths_[j]);
    }
    // The last line is the unfinished one: it gets no line break.
    if (i + 1 < lines_.size()) out_ += '\n';
  }
  return pos;
}

void TabWriter::WritePadding(std::size_t text_width, std::size_t cell_width) {
  if (options_.pad_char == '\t') {
    if (options_.tab_width <= 0) return;  // tabs without width pad nothing
    const auto tw = static_cast<std::size_t>(options_.tab_width);
    cell_width = (cell_width + tw - 1) / tw * tw;
    const std::size_t n = cell_width - text_width;
    out_.append((n + tw - 1) / tw, '\t');
    return;
  }
  out_.append(cell_width - text_width, options_.pad_char);
}

std::string AlignColumns(std::string_view text, TabWriterOptions options) {
  TabWriter tw(options);
  tw.Write(text);
  return tw.Flush();
}

}  // namespace kestrova::lib::base
