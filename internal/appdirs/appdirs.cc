/*
 * Picks a base folder from the system name, the XDG variables and the home folder, then appends
 * the caller's parts and cleans the joined path. Runtime uses its own XDG base when that is usable
 * and otherwise hands over to Data, which holds the one fallback chain. The home folder is looked
 * up last, so a failure to find it surfaces only when no XDG base applies.
 */
#include "internal/appdirs/appdirs.h"

#include <optional>

#include "lib/base/utf8.h"
#include "lib/platform/system.h"
#include "lib/proc/lookpath.h"

namespace kestrova::appdirs {
namespace {

using lib::base::Result;

std::string Join(std::string base, const std::vector<std::string>& parts) {
  for (const std::string& p : parts) base += "/" + p;
  return lib::proc::CleanPath(base);
}

// An XDG variable counts when, trimmed, it is an absolute path.
std::optional<std::string> UsableXdg(const char* name) {
  // Trimming comes before the test, so a blank value counts as unset and "  /data//x/ " yields
  // "/data/x".
  std::string v(lib::base::TrimSpace(lib::platform::Getenv(name)));
  if (v.empty() || v[0] != '/') return std::nullopt;
  return lib::proc::CleanPath(v);
}

Result<std::string> HomeOrFail() {
  auto home = lib::platform::Home();
  if (!home) return lib::base::Fail(lib::base::Wrap(home.error(), "resolve home directory"));
  return *home;
}

}  // namespace

Result<std::string> Data(const std::vector<std::string>& parts) {
  if (lib::platform::SystemName() == lib::platform::kDarwin) {
    ASSIGN_OR_RETURN(std::string home, HomeOrFail());
    std::vector<std::string> all = {"Library", "Application Support", "Kestrova"};
    all.insert(all.end(), parts.begin(), parts.end());
    return Join(home, all);
  }
  if (auto xdg = UsableXdg("XDG_DATA_HOME")) {
    std::vector<std::string> all = {"kestrova"};
    all.insert(all.end(), parts.begin(), parts.end());
    return Join(*xdg, all);
  }
  ASSIGN_OR_RETURN(std::string home, HomeOrFail());
  std::vector<std::string> all = {".local", "share", "kestrova"};
  all.insert(all.end(), parts.begin(), parts.end());
  return Join(home, all);
}

Result<std::string> Runtime(const std::vector<std::string>& parts) {
  if (lib::platform::SystemName() != lib::platform::kDarwin) {
    if (auto xdg = UsableXdg("XDG_RUNTIME_DIR")) {
      std::vector<std::string> all = {"kestrova"};
      all.insert(all.end(), parts.begin(), parts.end());
      return Join(*xdg, all);
    }
  }
  // Runtime({"a.sock"}) becomes Data({"run", "a.sock"}), which keeps sockets apart from
  // application data.
  std::vector<std::string> all = {"run"};
  all.insert(all.end(), parts.begin(), parts.end());
  return Data(all);
}

}  // namespace kestrova::appdirs
