// Where the companion asks whether a newer build of itself exists: a
// channel's manifest when the administrator manages it or it runs from an
// application bundle, else the release index.
//
//   auto src = gui::ResolveUpdateSource(base, prefs_present, channel, bundled);
//   // src.url == base + "/mdm/edge/latest.json", src.version_key == "version"
#ifndef KESTROVA_INTERNAL_GUI_STALENESS_H_
#define KESTROVA_INTERNAL_GUI_STALENESS_H_

#include <chrono>
#include <string>
#include <string_view>

#include "internal/gui/report.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/seam.h"
#include "lib/net/http_client.h"

namespace kestrova::gui {

// When the companion first asks after start, and how often after that.
inline constexpr std::chrono::seconds kStalenessFirstDelay{30};
inline constexpr std::chrono::hours kStalenessPeriod{6};
// The clock those waits run on; tests put a fake one here.
lib::base::Replaceable<const lib::base::Clock*>& StalenessClockSeam();

// "edge" for " Edge " and the like, "stable" for anything else.
std::string NormalizeChannel(std::string_view channel);
std::string ManifestURL(std::string_view base, std::string_view channel);

struct UpdateSource {
  std::string channel;  // empty for the release index
  std::string url;
  std::string version_key;  // "version" or "latest"
};
UpdateSource ResolveUpdateSource(std::string_view base, bool prefs_present,
                                 std::string_view channel, bool bundled);

// One check: asks the resolved source and compares its version with
// `version` ("dev" is never stale). Failures write one diagnostic line and
// give a result that is not stale. A null client uses one with a 10 s limit.
StalenessResult CheckStaleness(const lib::base::Context& ctx, std::string_view version,
                               bool prefs_present, std::string_view channel, bool bundled,
                               std::string_view base, const lib::net::Client* client = nullptr);

// The installer of the latest companion on the release download service.
std::string PackageDownloadURL();

// The six fields in order, booleans as true or false, zero bytes between.
std::string StalenessFingerprint(const StalenessResult& r);

}  // namespace kestrova::gui

#endif  // KESTROVA_INTERNAL_GUI_STALENESS_H_
