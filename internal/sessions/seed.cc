#include "internal/sessions/seed.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/fsutil/fsutil.h"
#include "internal/sessions/hostimport.h"
#include "internal/sessions/internal.h"
#include "internal/sessions/sessions.h"
#include "lib/base/hex.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"

namespace kestrova::sessions {

namespace fs = std::filesystem;
namespace json = ::kestrova::lib::json;
using base::Fail;

namespace {

std::ostream& Out(std::ostream* warn) { return warn ? *warn : std::cerr; }

bool IsFolder(const std::string& path) {  // following links
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool IsLinkedFolder(const std::string& dir, const std::string& name) {  // the entry itself
  struct stat st;
  return ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

base::Status SeedEntry(const std::string& src, const std::string& dst, bool copy) {
  struct stat st;
  // Seeding never replaces an entry, a dangling link included.
  if (::lstat(dst.c_str(), &st) == 0) return base::Ok();
  RETURN_IF_ERROR(fsutil::MkdirAll(fs::path(dst).parent_path().string(), 0700));
  if (!copy) {
    if (::symlink(src.c_str(), dst.c_str()) != 0)
      return Fail(fmt::format("symlink {} {}: {}", src, dst, std::strerror(errno)));
    return base::Ok();
  }
  if (::stat(src.c_str(), &st) != 0) return Fail(fsutil::PathError("stat", src, errno));
  if (S_ISDIR(st.st_mode)) return CopyDir(src, dst);
  return internal::CopyFile(src, dst, st.st_mode & 07777);
}

base::Status SeedProjectMemories(const std::string& shared, const std::string& home, bool copy) {
  const std::string projects = shared + "/projects";
  auto names = internal::SortedNames(projects);
  if (!names) {
    if (fsutil::IsNotExist(names.error())) return base::Ok();
    return Fail(base::Wrap(names.error(), "read shared projects dir"));
  }
  std::vector<base::Error> failures;
  for (const std::string& n : *names) {
    if (!IsLinkedFolder(projects, n)) continue;
    const std::string src = projects + "/" + n + "/memory";
    if (!IsFolder(src)) continue;
    const std::string parent = home + "/projects/" + n;
    if (auto m = fsutil::MkdirAll(parent, 0700); !m) {
      failures.push_back(base::Wrap(m.error(), fmt::format("seed memory parent {}", n)));
      continue;
    }
    if (auto s = SeedEntry(src, parent + "/memory", copy); !s)
      failures.push_back(base::Wrap(s.error(), fmt::format("seed memory {}", n)));
  }
  if (failures.empty()) return base::Ok();
  return Fail(base::Error::Join(std::move(failures)));
}

}  // namespace

base::Status SeedClaudeHome(const std::string& home, std::ostream* warn) {
  const std::string shared = SharedClaudeDir();
  auto names = internal::SortedNames(shared);
  if (!names) {
    if (fsutil::IsNotExist(names.error())) return base::Ok();
    return Fail(base::Wrap(names.error(), "read shared claude dir"));
  }
  const bool copy = SeedMode() == "copy";
  std::vector<base::Error> failures;
  for (const std::string& n : *names) {
    if (n == ".seed-mode" || n == "settings.json") continue;
    if (n == "projects") {
      if (auto s = SeedProjectMemories(shared, home, copy); !s) failures.push_back(s.error());
      continue;
    }
    if (auto s = SeedEntry(shared + "/" + n, home + "/" + n, copy); !s)
      failures.push_back(base::Wrap(s.error(), fmt::format("seed {}", n)));
  }
  for (const base::Error& e : failures)
    Out(warn) << "[sessions] seed claude home: " << e.Message() << "\n";
  return base::Ok();
}

base::Result<int> RetroLinkSessions(std::ostream* warn) {
  const std::string root = SessionsRoot();
  auto names = internal::SortedNames(root);
  if (!names) {
    if (fsutil::IsNotExist(names.error())) return 0;
    return Fail(base::Wrap(names.error(), "read sessions root"));
  }
  int count = 0;
  for (const std::string& n : *names) {
    if (!IsLinkedFolder(root, n)) continue;
    const std::string home = root + "/" + n + "/claude-home";
    if (!IsFolder(home)) continue;
    if (auto s = SeedClaudeHome(home, warn); !s) {
      Out(warn) << "[sessions] retro-link " << n << ": " << s.error().Message() << "\n";
      continue;
    }
    ++count;
  }
  return count;
}

base::Status MarkClaudeOnboarded(const std::string& home, const std::string& workspace) {
  std::string key = workspace;
  std::error_code ec;
  fs::path resolved = fs::canonical(workspace, ec);
  if (!ec) key = resolved.string();
  if (auto m = fsutil::MkdirAll(home, 0700); !m)
    return Fail(base::Wrap(m.error(), "create claude home"));
  const std::string path = home + "/.claude.json";
  json::Value state = json::Value::object();
  auto text = fsutil::ReadRegularFile(path, size_t{64} << 20);
  if (!text && !fsutil::IsNotExist(text.error()))
    return Fail(base::Wrap(text.error(), fmt::format("read {}", path)));
  if (text) {
    auto v = json::Parse(*text);
    if (!v) return Fail(base::Wrap(v.error(), fmt::format("parse {}", path)));
    if (v->is_null()) {
      state = json::Value::object();
    } else if (!v->is_object()) {
      return Fail(
          fmt::format("parse {}: json: cannot unmarshal {} into Go value of type "
                      "map[string]interface {{}}",
                      path,
                      v->is_array()     ? "array"
                      : v->is_string()  ? "string"
                      : v->is_boolean() ? "bool"
                                        : "number"));
    } else {
      state = std::move(*v);
    }
  }
  auto is_true = [](const json::Value& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_boolean() && it->get<bool>();
  };
  if (is_true(state, "hasCompletedOnboarding")) {
    auto p = state.find("projects");
    if (p != state.end() && p->is_object()) {
      auto w = p->find(key);
      if (w != p->end() && w->is_object() && is_true(*w, "hasTrustDialogAccepted"))
        return base::Ok();
    }
  }
  state["hasCompletedOnboarding"] = true;
  if (!state["projects"].is_object()) state["projects"] = json::Value::object();
  json::Value& projects = state["projects"];
  if (!projects[key].is_object()) projects[key] = json::Value::object();
  projects[key]["hasTrustDialogAccepted"] = true;
  // Generic values re-encode as a generic decoder leaves them (numbers as
  // float64); keys sorted.
  auto bytes = json::Write(state, {.float64_numbers = true});
  if (!bytes) return Fail(base::Wrap(bytes.error(), "marshal claude state"));
  RETURN_IF_ERROR(fsutil::WriteFileAtomicWithTempPrefix(path, *bytes, 0600, ".claude.json.tmp-"),
                  fmt::format("replace {}", path));
  return base::Ok();
}

}  // namespace kestrova::sessions
