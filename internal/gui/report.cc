/*
 * Builds the text of a report and leaves its delivery to Diag and two replaceable hooks.
 * VersionNoteSource supplies the note that ReportError adds, and PostMessage takes the inbox
 * message. Both hooks are process-wide and start out doing nothing, so a report made before they
 * are set still reaches the log.
 */
#include "internal/gui/report.h"

#include <fmt/format.h>

#include "internal/gui/diag.h"
#include "internal/gui/staleness.h"

namespace kestrova::gui {

std::function<std::string()> VersionNoteSource = [] { return std::string(); };
std::function<void(InboxMessage)> PostMessage = [](InboxMessage) {};

std::string StalenessNote(std::string_view version, const StalenessResult& result) {
  std::string note = "version ";
  note += version.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos
              ? std::string_view("unknown")
              : version;
  // A stale result that names no newer version has nothing to offer, so the note stays plain.
  if (!result.stale || result.latest_version.empty()) return note;
  // Managed updates are tested before the package case: a managed package install is told to wait,
  // not to download.
  if (result.updates_managed) {
    return note + fmt::format(
                      " (out of date; {} is available and your organization's device "
                      "management will install it)",
                      result.latest_version);
  }
  if (!result.from_package) {
    return note + fmt::format(" (out of date; {} is available, run 'kestrova update-gui')",
                              result.latest_version);
  }
  return note + fmt::format(" (out of date; {} is available, download {})", result.latest_version,
                            PackageDownloadURL());
}

void ReportError(std::string_view action, const lib::base::Error& err) {
  std::string line = fmt::format("kestrova-gui: {}: {}", action, err.Message());
  // Calling an empty std::function throws, so both hooks are tested first.
  std::string note = VersionNoteSource ? VersionNoteSource() : "";
  if (!note.empty()) line += " [" + note + "]";
  Diag(line + "\n");
  if (PostMessage) {
    PostMessage({.level = "error",
                 .title = fmt::format("Couldn't {}", action),
                 .text = err.Message(),
                 .note = note});
  }
}

void ReportNotice(std::string_view title, std::string_view text) {
  Diag(fmt::format("kestrova-gui: notice: {}\n", text));
  if (PostMessage) {
    PostMessage({.level = "info", .title = std::string(title), .text = std::string(text)});
  }
}

}  // namespace kestrova::gui
