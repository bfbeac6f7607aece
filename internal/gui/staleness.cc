/*
 * Finds out whether a newer companion has been published. CheckStaleness picks one source through
 * ResolveUpdateSource, fetches its JSON, reads the version under that source's key and compares it
 * with the running one. Each failure writes a diagnostic and returns the result as filled so far,
 * with the source but no latest version. StalenessFingerprint flattens a result into one string
 * for comparing.
 */
#include "internal/gui/staleness.h"

#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/gui/diag.h"
#include "internal/updater/updater.h"

namespace kestrova::gui {
namespace {

// Removes one slash at most: "x/" gives "x", "x//" gives "x/", and an empty base stays empty.
std::string_view DropOneSlash(std::string_view base) {
  if (base.ends_with('/')) base.remove_suffix(1);
  return base;
}

}  // namespace

lib::base::Replaceable<const lib::base::Clock*>& StalenessClockSeam() {
  static lib::base::Replaceable<const lib::base::Clock*> seam(&lib::base::SystemClock());
  return seam;
}

std::string NormalizeChannel(std::string_view channel) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = channel.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "stable";
  // A non-space character exists here, so the second search cannot fail. For " Edge " b is 1 and
  // the last is 4, giving length 4.
  channel = channel.substr(b, channel.find_last_not_of(kSpace) - b + 1);
  std::string lower(channel);
  // The cast to unsigned char is needed: tolower is undefined for negative values other than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "edge" ? "edge" : "stable";
}

std::string ManifestURL(std::string_view base, std::string_view channel) {
  // Compares exactly, so "Edge" would get the stable path; pass a channel that NormalizeChannel
  // has returned.
  return std::string(DropOneSlash(base)) +
         (channel == "edge" ? "/mdm/edge/latest.json" : "/mdm/latest.json");
}

UpdateSource ResolveUpdateSource(std::string_view base, bool prefs_present,
                                 std::string_view channel, bool bundled) {
  // Managed preferences come before the bundle, so a bundled build follows the administrator's
  // channel.
  if (prefs_present) {
    std::string ch = NormalizeChannel(channel);
    std::string url = ManifestURL(base, ch);
    return {std::move(ch), std::move(url), "version"};
  }
  if (bundled) return {"stable", ManifestURL(base, "stable"), "version"};
  // The empty channel marks the release index; CheckStaleness also takes its name in diagnostics
  // from that.
  return {"", std::string(DropOneSlash(base)) + "/index.json", "latest"};
}

StalenessResult CheckStaleness(const lib::base::Context& ctx, std::string_view version,
                               bool prefs_present, std::string_view channel, bool bundled,
                               std::string_view base, const lib::net::Client* client) {
  UpdateSource src = ResolveUpdateSource(base, prefs_present, channel, bundled);
  StalenessResult r{
      .channel = src.channel, .source_url = src.url, .from_package = bundled && !prefs_present};
  // Follows no redirect, so never one to a plain address.
  static const lib::net::Client kUpdateCheckClient(
      lib::net::ClientOptions{.timeout = std::chrono::seconds(10), .max_body_bytes = 1 << 20});
  const lib::net::Client& c = client ? *client : kUpdateCheckClient;
  auto res = c.Do(ctx, {.method = "GET", .url = src.url});
  if (!res) {
    Diag(fmt::format("kestrova-gui: version check: {}\n", res.error().Message()));
    return r;
  }
  const std::string name = src.channel.empty() ? "release index" : src.channel + " manifest";
  if (res->status != 200) {
    Diag(fmt::format("kestrova-gui: version check: {}: HTTP {}\n", name, res->status));
    return r;
  }
  nlohmann::json doc = nlohmann::json::parse(res->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    Diag(fmt::format("kestrova-gui: version check: decode {}: {}\n", name,
                     doc.is_discarded() ? "invalid JSON" : "not an object"));
    return r;
  }
  std::string latest;
  // A version that is not a string is treated like a missing one.
  if (auto it = doc.find(src.version_key); it != doc.end() && it->is_string()) latest = *it;
  if (latest.empty()) {
    Diag(fmt::format("kestrova-gui: version check: {} has no version\n", name));
    return r;
  }
  r.latest_version = latest;
  // A "dev" build still reports the latest version but skips the comparison.
  if (version != "dev") r.stale = updater::IsNewerVersion(latest, version);
  return r;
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
    // Appended as a char, since the literal "\0" would add nothing. The separator keeps "ab", "c"
    // distinct from "a", "bc".
    fp += '\0';
    fp += part;
  }
  return fp;
}

}  // namespace kestrova::gui
