// What no tool changes, whatever its roots: the files a launch wrote to
// govern its agent, and the configuration of outside programs that names
// programs for them to run.
#include <fmt/format.h>

#include "internal/embedded/filesystem/confine.h"
#include "internal/embedded/filesystem/filesystem.h"
#include "internal/embedded/filesystem/internal.h"
#include "internal/embedded/pathx/pathx.h"
#include "lib/base/env.h"
#include "lib/base/quote.h"
#include "lib/platform/paths.h"

namespace kestrova::embedded::filesystem {
namespace {

using internal::IsUnder;

// `p` made absolute (a relative one is none of these) and resolved.
std::string resolvedForm(const std::string& p) {
  std::string e = pathx::Expand(p);
  if (!e.starts_with("/")) return "";
  return ResolveLinks(pathx::Clean(e));
}

// The first element of `path` below `folder` ("" for the folder itself).
std::string firstBelow(const std::string& path, const std::string& folder) {
  if (path == folder) return "";
  std::string rest = path.substr(folder == "/" ? 1 : folder.size() + 1);
  return rest.substr(0, rest.find('/'));
}

bool listed(std::string_view names, std::string_view name) {
  while (!names.empty()) {
    size_t blank = names.find(' ');
    if (names.substr(0, blank) == name) return true;
    if (blank == std::string_view::npos) break;
    names.remove_prefix(blank + 1);
  }
  return false;
}

// What in the launch folder `folder`, made from `f`, governs the agent.
// Returns the governing entry `resolved` lies in or, with `holds`, holds.
std::string governingIn(const std::string& folder, std::string_view governing,
                        const std::string& resolved, bool holds) {
  if (holds && IsUnder(folder, resolved)) return folder;
  if (!IsUnder(resolved, folder)) return "";
  if (governing.empty()) return folder;
  std::string name = firstBelow(resolved, folder);
  if (name.empty() || !listed(governing, name)) return "";
  return folder + "/" + name;
}

const LaunchFolder* familyOf(std::string_view name) {
  for (const LaunchFolder& f : kLaunchFolders) {
    if (name.starts_with(f.prefix) && name.size() > std::string_view(f.prefix).size()) return &f;
  }
  return nullptr;
}

// The launch file or folder `resolved` is (or lies in, or with `holds`
// holds), or "".
std::string launchGoverned(const std::string& resolved, bool holds) {
  for (const std::string& t : TemporaryFolders()) {
    std::string temp = resolvedForm(t);
    if (temp.empty()) continue;
    if (holds && IsUnder(temp, resolved)) return temp;
    if (!IsUnder(resolved, temp) || resolved == temp) continue;
    std::string name = firstBelow(resolved, temp);
    if (const LaunchFolder* f = familyOf(name)) {
      std::string folder = (temp == "/" ? "" : temp) + "/" + name;
      if (std::string g = governingIn(folder, f->governing, resolved, holds); !g.empty()) return g;
    }
  }
  // The folders this gateway's own launch named, wherever they lie: a
  // session folder the launch made is governed as its kind is, any other
  // as a whole.
  if (std::string session = resolvedForm(base::Getenv("KESTROVA_SESSION_DIR")); !session.empty()) {
    const LaunchFolder* f = familyOf(session.substr(session.rfind('/') + 1));
    std::string_view governing = f != nullptr ? f->governing : "";
    if (std::string g = governingIn(session, governing, resolved, holds); !g.empty()) return g;
  }
  if (auto desktop = lib::platform::UnderHome(lib::platform::kHomeClaudeDesktop3pData); desktop) {
    std::string d = resolvedForm(*desktop);
    if (!d.empty() && (IsUnder(resolved, d) || (holds && IsUnder(d, resolved)))) return d;
  }
  return "";
}

// An outside program whose configuration names programs it runs, and where
// that configuration lies: the variables that move it, else its place in
// the home folder.
struct ProgramConfig {
  const char* program;
  std::vector<std::string> paths;
};

std::vector<std::string> envPaths(const char* name, char sep = '\0') {
  std::vector<std::string> out;
  std::string v = base::Getenv(name);
  size_t i = 0;
  while (i <= v.size() && !v.empty()) {
    size_t j = sep == '\0' ? std::string::npos : v.find(sep, i);
    if (j == std::string::npos) j = v.size();
    if (j > i) out.push_back(v.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string envOr(const char* name, const std::string& fallback) {
  std::string v = base::Getenv(name);
  return v.empty() ? fallback : v;
}

std::vector<ProgramConfig> programConfigs() {
  std::vector<ProgramConfig> out;
  // Aliases (a "!" one runs a shell) and credential_process, in the config
  // and the credentials file alike.
  ProgramConfig aws{.program = "the aws CLI", .paths = {"~/.aws"}};
  for (const char* name : {"AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE"}) {
    for (std::string& p : envPaths(name)) aws.paths.push_back(std::move(p));
  }
  out.push_back(std::move(aws));
  // A user's exec plugin runs at every connection.
  ProgramConfig kube{.program = "kubectl and the Kubernetes tools", .paths = {"~/.kube"}};
  for (std::string& p : envPaths("KUBECONFIG", ':')) kube.paths.push_back(std::move(p));
  out.push_back(std::move(kube));
  // credsStore, credHelpers and the cli-plugins folder name programs.
  out.push_back({.program = "docker", .paths = {envOr("DOCKER_CONFIG", "~/.docker")}});
  ProgramConfig tf{.program = "terraform", .paths = {"~/.terraformrc", "~/.terraform.d"}};
  for (std::string& p : envPaths("TF_CLI_CONFIG_FILE")) tf.paths.push_back(std::move(p));
  out.push_back(std::move(tf));
  out.push_back({.program = "gcloud", .paths = {envOr("CLOUDSDK_CONFIG", "~/.config/gcloud")}});
  return out;
}

}  // namespace

base::Status CheckNotGoverning(const std::string& shown, const std::string& resolved, bool holds) {
  if (std::string g = launchGoverned(resolved, holds); !g.empty()) {
    return base::Fail(fmt::format(
        "path {} {} {}, which governs a launched agent; no tool changes it", base::Quote(shown),
        resolved == g || IsUnder(resolved, g) ? "is inside" : "holds", g));
  }
  for (const ProgramConfig& c : programConfigs()) {
    for (const std::string& p : c.paths) {
      std::string r = resolvedForm(p);
      if (r.empty()) continue;
      if (IsUnder(resolved, r) || (holds && IsUnder(r, resolved))) {
        return base::Fail(
            fmt::format("path {} {} the configuration of {} ({}), which names programs it runs; "
                        "no tool changes it",
                        base::Quote(shown), IsUnder(resolved, r) ? "is" : "holds", c.program, r));
      }
    }
  }
  return base::Ok();
}

}  // namespace kestrova::embedded::filesystem
