// The process-wide logger: one line per call on standard error, prefixed
// with the local date and time, year first, and a space
// ("2006/01/02 15:04:05 "). Diagnostic lines carry a bracketed component
// tag:
//
//   Logf("[serve] listening on {}", addr);  // 2025/03/04 10:20:30 [serve] listening on ...
//   LogTagf("[sync]", "fetched {} servers", n);
//
// The logger writes what it is given and nothing else: callers never pass
// secrets to it. Thread-safe; each line is written with one write, so lines
// of concurrent callers never mix. Tests replace the output (SetLogOutput)
// and the time source (SetLogClock).
#ifndef KESTROVA_LIB_BASE_LOG_H_
#define KESTROVA_LIB_BASE_LOG_H_

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace kestrova::lib::base {

class Clock;

// Receives each finished line, prefix and line break included.
using LogSink = std::function<void(std::string_view line)>;

// Sends lines to `sink` (an empty sink means standard error) and returns
// the previous sink.
LogSink SetLogOutput(LogSink sink);
// Sends lines to `out` (nullptr: standard error again). `out` must outlive
// its use; writes to it are serialised by the logger.
void SetLogOutputForTest(std::ostream* out);
// The prefix's time source; nullptr for the system clock. The clock must
// outlive its use.
void SetLogClock(const Clock* clock);

// Writes the prefix, the text, and a line break unless the text
// ends with one.
void LogLine(std::string_view text);
// "<tag> <message>", e.g. "[sync] fetched 3 servers".
void Log(std::string_view tag, std::string_view message);

// LogLine of the formatted text; the tag is part of the format ("[serve] ...").
template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// "<tag> " and the formatted message.
template <typename... Args>
void LogTagf(std::string_view tag, fmt::format_string<Args...> format, Args&&... args) {
  Log(tag, fmt::format(format, std::forward<Args>(args)...));
}

// Captures the logger's output for the life of the object (for tests).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const;

 private:
  struct State;
  State* state_;
  LogSink previous_;
};

}  // namespace kestrova::lib::base

#endif  // KESTROVA_LIB_BASE_LOG_H_
