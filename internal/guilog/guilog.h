// A small rotating diagnostic log for long-running processes without a
// terminal (the desktop companion writes "gui.log"). Each record is one
// line stamped with the local time; a record is cut at 8192 bytes, repeats
// of the last record are folded into a count, and the file is rotated to
// "<name>.1" before a line would take it past 1 MiB.
//
//   ASSIGN_OR_RETURN(auto log, guilog::OpenNamed("gui.log", "kestrova-gui"));
//   log->Write("tray icon ready\n");
//
// A Writer may be shared by many threads: one lock covers each Write and
// Close, rotation included. Tail reads without coordination.
#ifndef KESTROVA_INTERNAL_GUILOG_GUILOG_H_
#define KESTROVA_INTERNAL_GUILOG_GUILOG_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/base/clock.h"
#include "lib/base/result.h"

namespace kestrova::guilog {

using lib::base::Error;
using lib::base::Result;
using lib::base::Status;

inline constexpr int64_t kMaxBytes = 1048576;

// home/Library/Logs/Kestrova.
Result<std::string> Dir();
// Dir()/gui.log.
Result<std::string> Path();

class Writer {
 public:
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // The full input length on success, also when nothing was written.
  Result<size_t> Write(std::string_view data);
  // Flushes a pending repeat count; later calls do nothing.
  Status Close();
  const std::string& Path() const { return path_; }

  // Test seam for the time stamps.
  void SetClockForTesting(std::function<lib::base::WallTime()> now);

 private:
  friend Result<std::unique_ptr<Writer>> OpenNamed(std::string_view name, std::string_view source);
  Writer(std::string path, std::string source);

  Status openFile();
  Status rotate();
  Status writeRecord(const std::string& text);
  Status flushRepeats();
  int64_t recordLimit() const;

  std::mutex mu_;
  const std::string path_;
  int fd_ = -1;
  int64_t size_ = 0;
  const std::string rotatedPath_;
  const std::string source_;
  std::string lastRecord_;
  int64_t repeats_ = 0;
  bool closed_ = false;
  std::function<lib::base::WallTime()> now_;
  const int64_t maxBytes_ = kMaxBytes;
};

// Opens (creating 0600, folder 0700) Dir()/name for appending. `source`
// labels repeat records ("kestrova-gui" when empty).
Result<std::unique_ptr<Writer>> OpenNamed(std::string_view name, std::string_view source);

// The last n bytes of the companion's log across gui.log.1 and gui.log,
// starting at a whole line.
Result<std::string> Tail(int64_t n);

}  // namespace kestrova::guilog

#endif  // KESTROVA_INTERNAL_GUILOG_GUILOG_H_
