// The workspace path checks of the Codex Desktop guard: which paths a file
// method of the app-server may name.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/codexdesktop/guard.h"
#include "lib/base/quote.h"

namespace kestrova::cli::codexdesktop {
namespace {

using lib::base::Error;
using lib::base::Fail;
using lib::base::Ok;
using lib::base::Result;
using lib::base::Status;
namespace json = ::kestrova::lib::json;

constexpr char kCodexHome[] = "codex-home";

Result<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    return Fail("realpath " + path + ": " + std::strerror(errno));
  }
  return std::string(buf);
}

// `path` is `folder` or lies below it; both are resolved, absolute and clean.
bool Within(std::string_view path, std::string_view folder) {
  if (folder == "/") return true;
  return path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
}

std::string Join(std::string base, const std::deque<std::string>& tail) {
  for (const std::string& part : tail) {
    if (!base.ends_with('/')) base += '/';
    base += part;
  }
  return base;
}

std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// `path` lies strictly below `folder`.
bool Below(std::string_view path, std::string_view folder) {
  return path != folder && Within(path, folder);
}

// Where a protected member sits: the runtime folder, its Codex home (which may
// be a link to a history folder) or the workspace.
enum class Base { kRuntime, kHome, kWorkspace };

// A member of those folders that a request may not reach. A path that is the
// member or holds it is refused for changes, and for reads too unless
// `read_ok`; a path below it is refused for reads when `below_read` and for
// changes when `below_change`.
struct ProtectedMember {
  Base base;
  std::string_view name;  // empty: the base folder itself
  bool read_ok;
  bool below_read;
  bool below_change;
};
constexpr ProtectedMember kProtectedMembers[] = {
    // The runtime folder whole: copied out, listed or removed it gives away
    // what follows; its other members stay reachable.
    {Base::kRuntime, "", false, false, false},
    // The broker secret.
    {Base::kRuntime, "broker-token", false, true, true},
    // The folder holding the link that runs this program.
    {Base::kRuntime, "proxy", false, true, true},
    // The Codex home: Codex reads its configuration, rules and skills from it;
    // its history stays readable.
    {Base::kHome, "", false, false, true},
    {Base::kHome, "config.toml", false, true, true},
    // The folders Codex reads from the workspace as a project layer.
    {Base::kWorkspace, ".codex", true, false, true},
    {Base::kWorkspace, ".agents", true, false, true},
};

// The resolved places of a base folder: the folder as named below its parent
// and, when it resolves elsewhere, the resolved folder.
std::vector<std::string> Places(const std::string& parent, std::string_view name) {
  std::vector<std::string> out;
  if (name.empty()) {
    out.push_back(parent);
    return out;
  }
  std::string named = parent + "/" + std::string(name);
  if (auto resolved = RealPath(named); resolved && *resolved != named) {
    out.push_back(*resolved);
  }
  out.push_back(std::move(named));
  return out;
}

// Why the resolved `target` may not be reached, or none.
std::optional<std::string> ProtectedReach(const CodexDesktopRPCGuard& g, const std::string& target,
                                          CodexDesktopPathUse use) {
  std::vector<std::string> runtime, home, workspace;
  if (!g.RuntimeDir.empty()) {
    if (auto rt = RealPath(g.RuntimeDir)) {
      runtime.push_back(*rt);
      home = Places(*rt, kCodexHome);
    }
  }
  if (auto ws = RealPath(g.Workspace)) workspace.push_back(*ws);
  const bool change = use == CodexDesktopPathUse::kChange;
  for (const ProtectedMember& m : kProtectedMembers) {
    const auto& bases = m.base == Base::kRuntime ? runtime
                        : m.base == Base::kHome  ? home
                                                 : workspace;
    for (const std::string& base : bases) {
      for (const std::string& place : Places(base, m.name)) {
        if (Within(place, target) && (change || !m.read_ok)) {
          return "path reaches " + place;
        }
        if (Below(target, place) && (change ? m.below_change : m.below_read)) {
          return "path lies inside " + place;
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace

bool IsCleanAbsolutePath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path == "/") return true;
  if (path.back() == '/') return false;
  std::string_view rest = path.substr(1);
  while (true) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

Status CodexDesktopRPCGuard::ValidateWorkspacePath(const std::string& path, bool allow_missing,
                                                   CodexDesktopPathUse use) const {
  if (!IsCleanAbsolutePath(path)) return Fail("path must be absolute and cleaned");
  std::string current = path;
  std::deque<std::string> missing;  // the parts below `current` that do not exist
  while (true) {
    struct stat st;
    if (::lstat(current.c_str(), &st) == 0) break;
    if (errno != ENOENT)
      return Fail(std::string("inspect path: lstat ") + current + ": " + std::strerror(errno));
    if (!allow_missing) return Fail("path does not exist: " + path);
    std::string parent = Parent(current);
    if (parent == current) return Fail("path has no existing ancestor: " + path);
    missing.push_front(current.substr(current.rfind('/') + 1));
    current = parent;
  }
  ASSIGN_OR_RETURN(std::string resolved, RealPath(current), "resolve path");
  const std::string target = Join(resolved, missing);
  if (auto reach = ProtectedReach(*this, target, use)) return Fail(*reach + ": " + path);
  for (const std::string* folder : {&Workspace, &RuntimeDir}) {
    if (folder->empty()) continue;
    auto root = RealPath(*folder);
    if (root && Within(target, *root)) return Ok();
  }
  return Fail("path escapes allowed directories: " + path);
}

Status CodexDesktopRPCGuard::ValidatePathArray(const json::RawObject& params,
                                               std::string_view member, bool required,
                                               bool nullable, bool allow_missing) const {
  auto it = params.members.find(std::string(member));
  if (it == params.members.end()) {
    if (required) {
      return Fail("protected Codex app-server request requires path array " +
                  lib::base::Quote(member));
    }
    return Ok();
  }
  if (json::IsNull(it->second)) {
    if (nullable) return Ok();
    return Fail("protected Codex app-server request path array " + lib::base::Quote(member) +
                " cannot be null");
  }
  const std::string not_texts = "protected Codex app-server request field " +
                                lib::base::Quote(member) + " must be a string array";
  if (json::KindOf(it->second) != json::RawKind::kArray) return Fail(not_texts);
  auto elements = json::RawElements(it->second);
  if (!elements) return Fail(not_texts);
  std::vector<std::string> paths;
  for (std::string_view element : *elements) {
    // A null element reads as the empty text, which no check passes.
    if (json::IsNull(element)) {
      paths.emplace_back();
      continue;
    }
    auto value = json::KindOf(element) == json::RawKind::kString ? json::ParseValue(element)
                                                                 : Result<json::Value>(Fail(""));
    if (!value || !value->is_string()) return Fail(not_texts);
    paths.push_back(value->get<std::string>());
  }
  for (const std::string& path : paths) {
    Status checked = ValidateWorkspacePath(path, allow_missing);
    if (checked) continue;
    const std::string text = "validate Codex app-server path field " + std::string(member) + ": " +
                             checked.error().Message();
    return Fail(Error::WithCauses(
        text, {checked.error(),
               Error::WithPayload(text, CodexDesktopPathError{.Field = std::string(member)})}));
  }
  return Ok();
}

Status CodexDesktopRPCGuard::ValidateRichClientPaths(std::string_view method,
                                                     const json::RawObject& params) const {
  if (method == "fuzzyFileSearch" || method == "fuzzyFileSearch/sessionStart") {
    return ValidatePathArray(params, "roots", true, false, false);
  }
  if (method == "skills/extraRoots/set") {
    return ValidatePathArray(params, "extraRoots", true, false, false);
  }
  for (std::string_view other :
       {"hooks/list", "plugin/list", "plugin/read", "skills/list", "plugin/search",
        "plugin/installed", "externalAgentConfig/detect"}) {
    if (method == other) return Ok();
  }
  return Fail("unsupported rich-client path method " + lib::base::Quote(method));
}

}  // namespace kestrova::cli::codexdesktop
