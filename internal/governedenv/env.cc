/*
 * Decides which environment entries a child process receives, by rewriting lists of "NAME=value"
 * strings. Filter picks the treatment from two control variables: the list unchanged, launch
 * secrets blanked, or only an allowlist kept. Scrub and ScrubDesktop apply the allowlists, and
 * BlankLaunchSecrets and its in-process counterpart share one list of secret names. Kept entries
 * stay in their original order.
 */
#include "internal/governedenv/env.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>

#include "fmt/format.h"
#include "lib/base/log.h"
#include "lib/base/quote.h"
#include "lib/platform/system.h"

namespace kestrova::governedenv {
namespace {

// Being an allowlist, it drops a variable nobody thought of by default. Names must match exactly,
// including case.
constexpr std::array<std::string_view, 9> kAllowed = {"HOME",  "LANG", "LC_ALL", "LC_CTYPE", "PATH",
                                                      "SHELL", "TERM", "TMPDIR", "USER"};

constexpr std::array<std::string_view, 8> kDesktop = {"DISPLAY",
                                                      "XAUTHORITY",
                                                      "WAYLAND_DISPLAY",
                                                      "XDG_RUNTIME_DIR",
                                                      "DBUS_SESSION_BUS_ADDRESS",
                                                      "XDG_CURRENT_DESKTOP",
                                                      "XDG_SESSION_TYPE",
                                                      "XDG_SESSION_DESKTOP"};

// Cuts at the first '=', so "USER=me=you" gives "USER"; an entry without one is all name. The
// result points into the entry and must not outlive it.
std::string_view NameOf(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

template <size_t N>
bool In(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

bool IsGoverned() { return lib::platform::Getenv("KESTROVA_GOVERNED_RUN") == "1"; }

Env Scrub(const Env& env) {
  Env out;
  for (const std::string& e : env) {
    if (In(kAllowed, NameOf(e))) out.push_back(e);
  }
  return out;
}

Env ScrubDesktop(const Env& env) {
  if (lib::platform::SystemName() != "linux") return Scrub(env);
  Env out;
  for (const std::string& e : env) {
    std::string_view n = NameOf(e);
    if (In(kAllowed, n) || In(kDesktop, n)) out.push_back(e);
  }
  return out;
}

const std::vector<std::string>& LaunchSecretNames() {
  // Allocated once and deliberately never freed, so the reference stays valid even while static
  // objects are being destroyed at exit.
  static const std::vector<std::string>* names = new std::vector<std::string>{
      "ANTHROPIC_AUTH_TOKEN",         "ANTHROPIC_CUSTOM_HEADERS",  "CLAUDE_CODE_OAUTH_TOKEN",
      "KESTROVA_RUN_GATEWAY_API_KEY", "KESTROVA_RUN_BROKER_TOKEN",
  };
  return *names;
}

Env BlankLaunchSecrets(const Env& env) {
  const std::vector<std::string>& secrets = LaunchSecretNames();
  Env out;
  // Holds views into env, which outlives this set. A repeated secret fails the insert and is
  // dropped, so "T=a", "T=b" becomes a single "T=".
  std::set<std::string_view> blanked;
  for (const std::string& e : env) {
    std::string_view n = NameOf(e);
    if (std::find(secrets.begin(), secrets.end(), n) == secrets.end()) {
      out.push_back(e);
    } else if (blanked.insert(n).second) {
      out.push_back(std::string(n) + "=");
    }
  }
  return out;
}

void BlankLaunchSecretsInProcess() {
  for (const std::string& name : LaunchSecretNames()) {
    // An unset name stays unset; only a non-empty value is overwritten.
    if (const char* v = ::getenv(name.c_str()); v != nullptr && *v != '\0')
      ::setenv(name.c_str(), "", 1);
  }
}

Env Filter(const Env& env) {
  // Checked first, so outside a governed run the mode has no effect and even launch secrets pass
  // through.
  if (!IsGoverned()) return env;
  std::string mode = lib::platform::Getenv("KESTROVA_RUNTIME_ENVIRONMENT_MODE");
  if (mode == "inherit") return BlankLaunchSecrets(env);
  if (mode != "scrubbed") {
    // An unknown mode fails closed; say so once per process.
    static std::once_flag once;
    std::call_once(once, [&] {
      lib::base::Logf(
          "[governedenv] governed run without a known {} ({}); scrubbing the child "
          "environment",
          "KESTROVA_RUNTIME_ENVIRONMENT_MODE", lib::base::Quote(mode));
    });
  }
  // Neither control variable is on the allowlist, so Scrub removes any incoming copy and the two
  // lines below leave exactly one of each. A child that calls Filter itself then scrubs as well.
  Env out = Scrub(env);
  out.push_back("KESTROVA_GOVERNED_RUN=1");
  out.push_back("KESTROVA_RUNTIME_ENVIRONMENT_MODE=scrubbed");
  return out;
}

}  // namespace kestrova::governedenv
