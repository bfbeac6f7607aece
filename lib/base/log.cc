/*
 * Stamps each text with the time and passes it as one line to a sink or to standard error. One
 * global state holds the sink, the clock and the mutex that guards both. LogCapture swaps its own
 * sink in and puts the old one back when it ends.
 */
#include "lib/base/log.h"

#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>

#include "lib/base/clock.h"
#include "lib/base/timefmt.h"

namespace kestrova::lib::base {

namespace {

struct LoggerState {
  std::mutex mu;
  LogSink sink;  // empty: standard error
  const Clock* clock = nullptr;
};

LoggerState& Global() {
  // Stays usable for code that logs while other static objects are being destroyed.
  static LoggerState* state = new LoggerState();  // never destroyed
  return *state;
}

void WriteStderr(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    // write may take only part of the line, so the loop goes on with the rest.
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

LogSink SetLogOutput(LogSink sink) {
  LoggerState& s = Global();
  std::lock_guard<std::mutex> lock(s.mu);
  LogSink previous = std::move(s.sink);
  s.sink = std::move(sink);
  return previous;
}

void SetLogOutputForTest(std::ostream* out) {
  if (out == nullptr) {
    SetLogOutput(nullptr);
    return;
  }
  SetLogOutput([out](std::string_view line) {
    out->write(line.data(), static_cast<std::streamsize>(line.size()));
    out->flush();
  });
}

void SetLogClock(const Clock* clock) {
  LoggerState& s = Global();
  std::lock_guard<std::mutex> lock(s.mu);
  s.clock = clock;
}

void LogLine(std::string_view text) {
  LoggerState& s = Global();
  // Held until the line is out, which keeps lines whole. A sink must therefore not log or call
  // SetLogOutput itself, as the mutex is not recursive.
  std::lock_guard<std::mutex> lock(s.mu);
  const WallTime now = s.clock ? s.clock->Now() : std::chrono::system_clock::now();
  std::string line = FormatLogTime(now);
  line += ' ';
  line += text;
  // The line holds at least the prefix and a space, so back() is valid even for an empty text.
  if (line.back() != '\n') line += '\n';
  if (s.sink) {
    s.sink(line);
  } else {
    WriteStderr(line);
  }
}

void Log(std::string_view tag, std::string_view message) {
  if (tag.empty()) {
    LogLine(message);
    return;
  }
  std::string text(tag);
  text += ' ';
  text += message;
  LogLine(text);
}

struct LogCapture::State {
  mutable std::mutex mu;
  std::string text;
};

LogCapture::LogCapture() : state_(new State()) {
  State* state = state_;
  previous_ = SetLogOutput([state](std::string_view line) {
    std::lock_guard<std::mutex> lock(state->mu);
    state->text += line;
  });
}

LogCapture::~LogCapture() {
  // Must come before the delete: it waits for the logger's mutex, so no line is still being added
  // to state_. Nested captures must end in reverse order, or an ended capture's sink would be put
  // back.
  SetLogOutput(std::move(previous_));
  delete state_;
}

std::string LogCapture::Text() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->text;
}

}  // namespace kestrova::lib::base
