// What goes wrong in an action the user started, and what the user should
// know after it, goes to the diagnostic log and to the inbox at once. Every
// error report carries the version note, so it tells which build made it.
//
//   gui::ReportError("launch Codex Desktop", err);
//   // log: "kestrova-gui: launch Codex Desktop: boom [version 1.4.2]"
//   // inbox: "Couldn't launch Codex Desktop", "boom", note "version 1.4.2"
//   gui::ReportNotice("Restart Claude Desktop", "...");
#ifndef KESTROVA_INTERNAL_GUI_REPORT_H_
#define KESTROVA_INTERNAL_GUI_REPORT_H_

#include <functional>
#include <string>
#include <string_view>

#include "internal/gui/inbox.h"
#include "lib/base/error.h"

namespace kestrova::gui {

// What the last update check found.
struct StalenessResult {
  bool stale = false;
  std::string latest_version;
  std::string channel;
  std::string source_url;
  bool updates_managed = false;
  bool from_package = false;
};

// "version <v>" ("unknown" for a blank one), with how a newer build
// arrives when the result is stale and names it.
std::string StalenessNote(std::string_view version, const StalenessResult& result);

// The note for reports; empty until the entry points it at the state.
extern std::function<std::string()> VersionNoteSource;
// Hands a message to the inbox; the entry points it at the state's.
extern std::function<void(InboxMessage)> PostMessage;

void ReportError(std::string_view action, const lib::base::Error& err);
void ReportNotice(std::string_view title, std::string_view text);

}  // namespace kestrova::gui

#endif  // KESTROVA_INTERNAL_GUI_REPORT_H_
