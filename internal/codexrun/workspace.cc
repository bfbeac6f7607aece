/*
 * Refuses a workspace that has Codex project configuration, and reads and queries the model
 * catalogue of the installed Codex. The configuration check first finds the Git root, then looks
 * for .codex/config.toml in each folder from the workspace up to that root. The catalogue side
 * runs the codex binary through a replaceable reader and returns its JSON as raw text. Callers
 * pass that text to the two query functions, each of which decodes it anew.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/codexrun/codexrun.h"
#include "lib/base/quote.h"
#include "lib/base/utf8.h"
#include "lib/json/json.h"
#include "lib/platform/system.h"
#include "lib/proc/process.h"
#include "lib/proc/run.h"

namespace kestrova::codexrun {

namespace json = ::kestrova::lib::json;

namespace {

namespace fs = std::filesystem;
using lib::base::Error;
using lib::base::Fail;
using lib::base::Quote;
using lib::base::Result;

// 0 when the entry exists, else the errno of the look-up.
int Lstat(const std::string& path, struct stat* st) {
  // lstat does not follow a symbolic link, so a link counts as an entry even when its target is
  // gone.
  return ::lstat(path.c_str(), st) == 0 ? 0 : errno;
}

Error Errno(int err) { return Error(std::strerror(err)); }

// Goes one folder up. At the top the result equals the input, both for "/" and for a one-part
// relative path such as "repo", whose parent is empty; the upward walks below end on that
// equality.
std::string Parent(const std::string& dir) {
  std::string p = fs::path(dir).parent_path().string();
  return p.empty() ? dir : p;
}

// The catalogue's entries: slug and supported_in_api, other members ignored.
struct Entry {
  std::string slug;
  bool supported = false;
};
// Strict about types, lenient about absence: a member of the wrong type fails the whole catalogue,
// while a missing or null one keeps its default.
Result<std::vector<Entry>> Decode(std::string_view catalog) {
  // With exceptions turned off, a syntax error yields a discarded value, which the next check
  // turns into an Error.
  auto v = json::Value::parse(catalog, nullptr, false);
  auto bad = [](std::string why) {
    return Fail(Error::Wrap(Error(std::move(why)), "decode installed Codex model catalog"));
  };
  if (v.is_discarded()) return bad("invalid JSON");
  if (!v.is_object()) return bad("the catalogue is not an object");
  std::vector<Entry> out;
  auto models = v.find("models");
  // No models member means an empty list, so a later look-up reports the model as not present
  // instead of a decoding failure.
  if (models == v.end() || models->is_null()) return out;
  if (!models->is_array()) return bad("models is not a list");
  for (const auto& m : *models) {
    if (!m.is_object()) return bad("a model is not an object");
    Entry e;
    if (auto s = m.find("slug"); s != m.end() && !s->is_null()) {
      if (!s->is_string()) return bad("a slug is not a text");
      e.slug = s->get<std::string>();
    }
    if (auto s = m.find("supported_in_api"); s != m.end() && !s->is_null()) {
      if (!s->is_boolean()) return bad("supported_in_api is not a boolean");
      e.supported = s->get<bool>();
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

// Climbs from start to the nearest folder that holds a usable .git entry. Without one it returns
// start itself, so a caller can't tell "no repository" from "start is the root".
Result<std::string> CodexProjectRoot(const std::string& start) {
  std::string dir = start;
  while (true) {
    struct stat st;
    std::string git = (fs::path(dir) / ".git").string();
    int err = Lstat(git, &st);
    // A .git that is not a directory marks a root at once; Git uses such a file for linked
    // worktrees and submodules.
    if (err == 0 && !S_ISDIR(st.st_mode)) return dir;
    // A .git directory counts only if it has a HEAD entry. An empty .git folder is passed over and
    // the climb goes on.
    if (err == 0) {
      struct stat head;
      if (Lstat((fs::path(git) / "HEAD").string(), &head) == 0) return dir;
    } else if (err != ENOENT) {
      return Fail(Error::Wrap(Errno(err), fmt::format("inspect Git root {}", Quote(dir))));
    }
    std::string parent = Parent(dir);
    if (parent == dir) return start;
    dir = parent;
  }
}

// Fails if any folder from the workspace up to the project root, both included, has the
// configuration file. Outside a repository the root is the workspace itself, so just that one
// folder is checked.
lib::base::Status RejectCodexProjectConfig(const std::string& workspace) {
  ASSIGN_OR_RETURN(std::string root, CodexProjectRoot(workspace));
  std::string home = lib::platform::Home().value_or("");
  const std::string clean_home = home.empty() ? "" : fs::path(home).lexically_normal().string();
  const std::string clean_root = fs::path(root).lexically_normal().string();
  std::string dir = workspace;
  while (true) {
    std::string file = (fs::path(dir) / ".codex" / "config.toml").string();
    struct stat st;
    int err = ::stat(file.c_str(), &st) == 0 ? 0 : errno;
    std::string clean = fs::path(dir).lexically_normal().string();
    if (err == 0) {
      // Both branches refuse; the home folder only gets a message that explains why a personal
      // file matters here. An unknown home leaves clean_home empty and skips this branch.
      if (!clean_home.empty() && clean == clean_home) {
        return Fail(fmt::format(
            "your home folder cannot be a governed Codex workspace because Codex would load your "
            "personal {} as project configuration; choose a project folder instead",
            Quote(file)));
      }
      return Fail(
          fmt::format("codex project configuration {} is unavailable in governed mode "
                      "because it could add alternate capability paths",
                      Quote(file)));
    }
    // Only a plain "no such entry" lets the walk go on. If .codex is a regular file, for instance,
    // stat gives ENOTDIR and the workspace is refused.
    if (err != ENOENT) {
      return Fail(Error::Wrap(Errno(err),
                              fmt::format("inspect Codex project configuration {}", Quote(file))));
    }
    if (clean == clean_root) return lib::base::Ok();
    std::string parent = Parent(dir);
    if (parent == dir) return lib::base::Ok();
    dir = parent;
  }
}

// Holds the time limit for one catalogue read, 10 seconds unless replaced. The reader fetches it
// on each call, so a replacement takes effect at the next read.
lib::base::Replaceable<std::chrono::nanoseconds>& CatalogReadLimitSeam() {
  static lib::base::Replaceable<std::chrono::nanoseconds> limit{std::chrono::seconds(10)};
  return limit;
}

// Returns a reference to the one shared reader, so assigning through it changes what
// ReadInstalledCodexCatalog runs from then on.
CatalogReader& InstalledCodexCatalogReader() {
  static CatalogReader reader = [](const lib::base::Context& ctx, const std::string& codex,
                                   const std::vector<std::string>& env) -> Result<std::string> {
    lib::base::ScopedContext limited(lib::base::WithTimeout(ctx, CatalogReadLimitSeam().Get()));
    lib::proc::Command cmd{
        .path = codex, .args = {codex, "debug", "models", "--bundled"}, .env = env};
    auto r = lib::proc::Run(limited.ctx(), cmd);
    Error failure("");
    if (!r) {
      failure = r.error();
    } else if (auto st = r->ExitStatus(); !st) {
      // An interruption is preferred to the exit status, as it tells why the process ended.
      failure = r->interrupted ? *r->interrupted : st.error();
    } else {
      return std::move(r->out.data);
    }
    // Stderr exists only when the run produced a result; if it did not, the message ends with an
    // empty part.
    std::string err = r ? std::string(lib::base::TrimSpace(r->err.data)) : std::string();
    return Fail(Error::WithCauses(
        fmt::format("codex debug models --bundled: {}: {}", failure.Message(), err), {failure}));
  };
  return reader;
}

// Hands the reader the current environment with CODEX_HOME replaced by codex_home. The inherited
// entry is removed first so that the child doesn't see two values for one name.
Result<std::string> ReadInstalledCodexCatalog(const lib::base::Context& ctx,
                                              const std::string& codex,
                                              const std::string& codex_home) {
  std::vector<std::string> env;
  for (std::string& e : lib::proc::Environ()) {
    if (!e.starts_with("CODEX_HOME=")) env.push_back(std::move(e));
  }
  env.push_back("CODEX_HOME=" + codex_home);
  ASSIGN_OR_RETURN(std::string text, InstalledCodexCatalogReader()(ctx, codex, env),
                   "inspect installed Codex model catalog");
  return text;
}

// Keeps the order of wanted and drops repeats: with a and b both supported, {b, a, b} gives {b,
// a}. Unknown or unsupported names are left out without an error.
Result<std::vector<std::string>> CodexCatalogModels(std::string_view catalog,
                                                    const std::vector<std::string>& wanted) {
  ASSIGN_OR_RETURN(std::vector<Entry> entries, Decode(catalog));
  std::vector<std::string> out;
  for (const std::string& w : wanted) {
    bool supported = false;
    for (const Entry& e : entries) supported = supported || (e.supported && e.slug == w);
    if (supported && std::find(out.begin(), out.end(), w) == out.end()) out.push_back(w);
  }
  return out;
}

// The first entry with the slug decides, and the two failures tell an unsupported model from an
// absent one.
lib::base::Status ValidateCodexCatalogModelData(std::string_view catalog,
                                                const std::string& model) {
  ASSIGN_OR_RETURN(std::vector<Entry> entries, Decode(catalog));
  for (const Entry& e : entries) {
    if (e.slug != model) continue;
    if (e.supported) return lib::base::Ok();
    return Fail(fmt::format("Codex model {} is not supported by the Responses API", Quote(model)));
  }
  return Fail(
      fmt::format("Codex model {} is not present in the installed Codex catalog", Quote(model)));
}

}  // namespace kestrova::codexrun
