// The companion's diagnostic lines: standard error, and "gui.log" once the
// log sink is installed. Every line begins with "kestrova-gui: ".
//
//   auto close_log = gui::InstallLogSink(version);
//   gui::Diag(fmt::format("kestrova-gui: sync: {}\n", err.Message()));
//
// Thread-safe: writes and the sink's install and close are serialised.
#ifndef KESTROVA_INTERNAL_GUI_DIAG_H_
#define KESTROVA_INTERNAL_GUI_DIAG_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/guilog/guilog.h"
#include "lib/base/result.h"

namespace kestrova::gui {

// Writes to the diagnostic writer current at the time of the call.
void Diag(std::string_view text);

// Opens the log; replaceable so tests can make it fail.
extern std::function<lib::base::Result<std::unique_ptr<guilog::Writer>>()> OpenLog;

// Opens the log and tees diagnostics into it; the returned function closes
// it (safe to call twice). Without a log, diagnostics stay on standard error.
std::function<void()> InstallLogSink(std::string_view version);

}  // namespace kestrova::gui

#endif  // KESTROVA_INTERNAL_GUI_DIAG_H_
