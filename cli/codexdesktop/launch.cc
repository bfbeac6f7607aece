// The runtime folder and the model-route environment of a Codex Desktop launch.
#include "cli/codexdesktop/launch.h"

#include <sys/stat.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "internal/fsutil/fsutil.h"
#include "lib/base/hex.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"

namespace kestrova::cli::codexdesktop {

using lib::base::Error;
using lib::base::Fail;
using lib::base::Result;
namespace json = lib::json;

namespace {

// Makes the private folder a launch lives in and hands the model routes to the application as one
// JSON environment variable. The two functions share no state.
constexpr char kRoutesVar[] = "KESTROVA_CODEX_DESKTOP_MODEL_ROUTES";
constexpr size_t kRandomBytes = 8;
// A clash of 64 random bits is not expected even once.
constexpr int kAttempts = 4;

}  // namespace

Result<std::string> CreateCodexDesktopRuntime() {
  for (int i = 0;; ++i) {
    ASSIGN_OR_RETURN(std::string random, lib::crypto::RandomBytes(kRandomBytes),
                     "create managed Codex Desktop runtime");
    // Eight random bytes become 16 hexadecimal digits.
    const std::string path = "/tmp/kvcd-" + lib::base::HexEncode(random);
    // mkdir refuses a name that already exists, even a symbolic link, so the folder returned is
    // one made by this call.
    if (::mkdir(path.c_str(), 0700) == 0) {
      // The umask may have taken bits the folder must not lack.
      if (::chmod(path.c_str(), 0700) != 0) {
        // Saved first because rmdir may overwrite errno.
        const int err = errno;
        ::rmdir(path.c_str());
        return Fail(Error::Wrap(fsutil::PathError("chmod", path, err),
                                "create managed Codex Desktop runtime"));
      }
      return path;
    }
    // Only a name clash is tried again. With four attempts, a clash at i = 3 is returned as the
    // error.
    if (errno != EEXIST || i + 1 == kAttempts) {
      return Fail(Error::Wrap(fsutil::PathError("mkdir", path, errno),
                              "create managed Codex Desktop runtime"));
    }
  }
}

Result<CodexDesktopEnv> WithCodexDesktopModelRoutes(
    CodexDesktopEnv env, const std::vector<gatewaycred::CodexRouteModel>& routes) {
  const std::string prefix = std::string(kRoutesVar) + "=";
  // The "=" in the prefix spares variables whose names merely begin the same. An inherited value
  // goes even when there are no routes.
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
  if (routes.empty()) return env;
  json::OrderedValue list = json::OrderedValue::array();
  for (const gatewaycred::CodexRouteModel& r : routes) {
    json::OrderedValue v = json::OrderedValue::object();
    v["alias"] = r.alias;
    // Unset fields are left out: a route with only an alias becomes an object with that single
    // key.
    if (!r.upstream_model.empty()) v["upstream_model"] = r.upstream_model;
    if (r.context_window != 0) v["context_window"] = r.context_window;
    list.push_back(std::move(v));
  }
  ASSIGN_OR_RETURN(std::string text, json::Marshal(list),
                   "encode managed Codex Desktop model routes");
  env.push_back(prefix + text);
  return env;
}

}  // namespace kestrova::cli::codexdesktop
