// The line reader of the filesystem tools: a file cut at every "\n", a
// carriage return before the cut removed, and the piece after the last "\n"
// a line only when it is not empty. A line of 1 MiB or more (its "\n" not
// counted) fails the whole read, as does a read error.
//
//   LineReader lines(fd.Get());
//   std::string line;
//   while (lines.Next(&line)) ...
//   if (lines.Err()) return ...;
//
// One reader per descriptor and thread.
#ifndef KESTROVA_INTERNAL_EMBEDDED_FILESYSTEM_LINES_H_
#define KESTROVA_INTERNAL_EMBEDDED_FILESYSTEM_LINES_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace kestrova::embedded::filesystem {

namespace base = ::kestrova::lib::base;

inline constexpr size_t kMaxLine = size_t{1} << 20;

class LineReader {
 public:
  // `prefix`: bytes already read from the descriptor, taken first.
  explicit LineReader(int fd, std::string prefix = "");

  // The next line; false at the end or after a failure (see Err).
  bool Next(std::string* line);
  const std::optional<base::Error>& Err() const { return err_; }
  // Bytes consumed so far.
  size_t Consumed() const { return consumed_; }

 private:
  bool fill();

  int fd_;
  std::string buf_;
  size_t start_ = 0;
  bool eof_ = false;
  size_t consumed_ = 0;
  std::optional<base::Error> err_;
};

// Every line of the descriptor; fails on a read error, a line too long, or
// more than `max_bytes` read in all.
base::Result<std::vector<std::string>> ReadLines(int fd, size_t max_bytes);

}  // namespace kestrova::embedded::filesystem

#endif  // KESTROVA_INTERNAL_EMBEDDED_FILESYSTEM_LINES_H_
