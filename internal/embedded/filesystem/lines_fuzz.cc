// File content through the line reader, as read_text_file and grep_files
// read it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/embedded/filesystem/lines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = ::kestrova::embedded::filesystem;
  int fd = ::memfd_create("lines", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, data, size) != ssize_t(size) || ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return 0;
  }
  fs::LineReader reader(fd);
  std::string line;
  size_t total = 0;
  while (reader.Next(&line)) {
    // A returned line has lost its newline and stays below kMaxLine.
    if (line.find('\n') != std::string::npos || line.size() >= fs::kMaxLine) __builtin_trap();
    total += line.size();
  }
  ::close(fd);
  // Cutting only removes bytes, so the lines add up to at most the input. Without an error all of
  // it must be consumed: "a\r\n" gives a line of 1 byte and a count of 3.
  if (total > size || reader.Consumed() > size) __builtin_trap();
  if (!reader.Err() && reader.Consumed() != size) __builtin_trap();
  return 0;
}
