#include "internal/gui/staleness.h"

#include <cctype>

#include "internal/updater/updater.h"

namespace kestrova::gui {
namespace {

std::string_view DropOneSlash(std::string_view base) {
  if (base.ends_with('/')) base.remove_suffix(1);
  return base;
}

}  // namespace

std::string NormalizeChannel(std::string_view channel) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = channel.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "stable";
  channel = channel.substr(b, channel.find_last_not_of(kSpace) - b + 1);
  std::string lower(channel);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "edge" ? "edge" : "stable";
}

std::string ManifestURL(std::string_view base, std::string_view channel) {
  return std::string(DropOneSlash(base)) +
         (channel == "edge" ? "/mdm/edge/latest.json" : "/mdm/latest.json");
}

UpdateSource ResolveUpdateSource(std::string_view base, bool prefs_present,
                                 std::string_view channel, bool bundled) {
  if (prefs_present) {
    std::string ch = NormalizeChannel(channel);
    std::string url = ManifestURL(base, ch);
    return {std::move(ch), std::move(url), "version"};
  }
  if (bundled) return {"stable", ManifestURL(base, "stable"), "version"};
  return {"", std::string(DropOneSlash(base)) + "/index.json", "latest"};
}

std::string PackageDownloadURL() {
  return std::string(DropOneSlash(updater::ReleaseServiceURL())) +
         "/kestrova-gui/latest/Kestrova.pkg";
}

std::string StalenessFingerprint(const StalenessResult& r) {
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  std::string fp = b(r.stale);
  for (const std::string& part :
       {r.latest_version, r.channel, r.source_url, b(r.updates_managed), b(r.from_package)}) {
    fp += '\0';
    fp += part;
  }
  return fp;
}

}  // namespace kestrova::gui
