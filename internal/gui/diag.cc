/*
 * Sends diagnostic text to standard error and then to a shared log writer when one is installed.
 * Diag, the install and the returned closer take the same mutex, so no line reaches the writer
 * while it is being swapped or closed.
 */
#include "internal/gui/diag.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

namespace kestrova::gui {
namespace {

std::mutex& SinkMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<guilog::Writer>& Sink() {
  static std::shared_ptr<guilog::Writer> sink;
  return sink;
}

bool WriteStderr(std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), stderr) == text.size() &&
         std::fflush(stderr) == 0;
}

}  // namespace

std::function<lib::base::Result<std::unique_ptr<guilog::Writer>>()> OpenLog = [] {
  return guilog::OpenNamed("gui.log", "kestrova-gui");
};

void Diag(std::string_view text) {
  std::lock_guard lock(SinkMu());
  // A line standard error refused is not passed on to the log either.
  if (!WriteStderr(text)) return;
  if (Sink()) (void)Sink()->Write(text);
}

std::function<void()> InstallLogSink(std::string_view version) {
  auto opened = OpenLog();
  if (!opened) {
    WriteStderr(fmt::format("kestrova-gui: diagnostics will not be written to a file: {}\n",
                            opened.error().Message()));
    return [] {};
  }
  std::shared_ptr<guilog::Writer> writer = std::move(*opened);
  {
    // The scope ends before the call to Diag below, which takes this same non-recursive mutex.
    std::lock_guard lock(SinkMu());
    Sink() = writer;
  }
  Diag(fmt::format("kestrova-gui: started version={} pid={} log={}\n", version, getpid(),
                   writer->Path()));
  // The closer keeps its own reference to the writer. The comparison before the reset leaves a log
  // installed later in place when an older closer runs.
  return [writer] {
    std::lock_guard lock(SinkMu());
    (void)writer->Close();
    if (Sink() == writer) Sink().reset();
  };
}

}  // namespace kestrova::gui
