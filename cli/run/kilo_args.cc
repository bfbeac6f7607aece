// The checks a governed Kilo launch makes before it starts anything.
#include "cli/run/kilo_args.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "lib/base/quote.h"
#include "lib/base/utf8.h"
#include "lib/platform/system.h"

namespace kestrova::cli::run {

using lib::base::Error;
using lib::base::Fail;
using lib::base::Ok;
using lib::base::Result;
using lib::base::Status;
namespace fs = std::filesystem;

namespace {

// Options that would point Kilo at another folder, work tree or server.
constexpr std::array<std::string_view, 3> kKiloRefusedOptions = {"--attach", "--dir", "--worktree"};
// Options whose value is the next argument.
constexpr std::array<std::string_view, 25> kKiloValueOptions = {
    "--log-level", "--port",     "--hostname", "--mdns-domain", "--cors",  "--model",
    "-m",          "--session",  "-s",         "--prompt",      "--agent", "--replay-limit",
    "--worktree",  "--command",  "--format",   "--file",        "-f",      "--title",
    "--attach",    "--password", "-p",         "--username",    "-u",      "--dir",
    "--variant"};

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// lstat: a dangling link counts as present. ENOTDIR means a file stands
// where a folder of the path would be, so nothing is at the path itself.
Result<bool> present(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Fail(Error::Wrap(Error(std::strerror(errno)),
                          fmt::format("inspect Kilo configuration {}", lib::base::Quote(path))));
}

}  // namespace

const std::vector<std::string>& kiloProjectConfigPaths() {
  static const auto* p = new std::vector<std::string>{
      ".kilocode/mcp.json", ".kilo/mcp.json", ".kilocodemodes",      ".kilocoderules",
      ".kilocode/rules",    ".kilo/rules",    ".kilocode/workflows", ".kilo/workflows"};
  return *p;
}

const std::vector<std::string>& kiloHomeConfigPaths() {
  static const auto* p = [] {
    auto* v = new std::vector<std::string>{".kilocodemodes"};
    for (const char* folder : {".kilo", ".kilocode"}) {
      for (const char* name :
           {"kilo.json", "kilo.jsonc", "opencode.json", "opencode.jsonc", "agent", "agents",
            "command", "commands", "mode", "modes", "plugin", "plugins", "rules", "workflows"}) {
        v->push_back(fmt::format("{}/{}", folder, name));
      }
    }
    return v;
  }();
  return *p;
}

Result<KiloArgs> parseKiloArgs(const std::vector<std::string>& args) {
  KiloArgs out;
  bool positional_seen = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string a(lib::base::TrimSpace(args[i]));
    if (a == "--") break;
    if (a.starts_with("-")) {
      const size_t eq = a.find('=');
      const std::string name = a.substr(0, eq);
      if (oneOf(kKiloRefusedOptions, name)) {
        return Fail(
            fmt::format("kilo option {} is unavailable in governed mode", lib::base::Quote(name)));
      }
      if (eq != std::string::npos) continue;
      // A word that looks like an option is never taken as a value: it is
      // inspected on the next turn, so `--model --dir /x` cannot hide --dir.
      if (oneOf(kKiloValueOptions, name) && i + 1 < args.size() &&
          !lib::base::TrimSpace(args[i + 1]).starts_with("-")) {
        ++i;
      }
      continue;
    }
    if (positional_seen) continue;  // the task message and the like
    positional_seen = true;
    if (a == "run") {
      out.subcommand = "run";
    } else if (a.find('/') != std::string::npos || a.starts_with(".") || a.starts_with("~")) {
      out.project = a;
    } else {
      return Fail(fmt::format(
          "kilo subcommand {} is unavailable in governed mode (only `run` and the interactive "
          "default are supported; pass a project directory as ./{})",
          lib::base::Quote(a), a));
    }
  }
  return out;
}

Status validateKiloArgs(const std::vector<std::string>& args) {
  RETURN_IF_ERROR(parseKiloArgs(args));
  return Ok();
}

Result<std::string> kiloProjectWalkRoot(const std::string& dir) {
  fs::path folder(dir);
  for (;;) {
    const std::string git = (folder / ".git").string();
    struct stat st;
    if (::lstat(git.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return folder.string();  // a work tree or submodule link
      struct stat head;
      if (::lstat((folder / ".git" / "HEAD").c_str(), &head) == 0) return folder.string();
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return Fail(
          Error::Wrap(Error(std::strerror(errno)),
                      fmt::format("inspect Git root {}", lib::base::Quote(folder.string()))));
    }
    fs::path parent = folder.parent_path();
    if (parent == folder || parent.empty()) return folder.string();
    folder = parent;
  }
}

Status rejectKiloConfigAt(const std::string& dir, const std::vector<std::string>& paths,
                          std::string_view label, bool check_rules) {
  for (const std::string& p : paths) {
    const std::string full = (fs::path(dir) / p).string();
    ASSIGN_OR_RETURN(bool there, present(full));
    if (there) {
      return Fail(fmt::format(
          "Kilo {} configuration {} is unavailable in governed mode because Kilo loads it even "
          "with project configuration disabled and it could add MCP servers, modes, commands or "
          "instructions outside Kestrova's control; remove or move it",
          label, full));
    }
  }
  if (!check_rules) return Ok();
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(fs::path(dir) / ".kilocode", ec), end; !ec && it != end;
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    if (!n.starts_with("rules-")) continue;
    return Fail(fmt::format(
        "Kilo project configuration {} is unavailable in governed mode because Kilo loads it even "
        "with project configuration disabled and it could add instructions outside Kestrova's "
        "control; remove or move it",
        (fs::path(dir) / ".kilocode" / n).string()));
  }
  return Ok();
}

Status rejectKiloProjectConfig(const std::string& dir) {
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  if (ec) return Fail(Error::Wrap(Error(ec.message()), "resolve Kilo workspace"));
  abs = abs.lexically_normal();
  if (abs.has_filename() == false && abs != abs.root_path()) abs = abs.parent_path();
  ASSIGN_OR_RETURN(std::string root, kiloProjectWalkRoot(abs.string()));
  fs::path folder = abs;
  for (;;) {
    RETURN_IF_ERROR(rejectKiloConfigAt(folder.string(), kiloProjectConfigPaths(), "project", true));
    if (folder.string() == root) return Ok();
    fs::path parent = folder.parent_path();
    if (parent == folder || parent.empty()) return Ok();
    folder = parent;
  }
}

Status rejectKiloHomeConfig() {
  Result<std::string> home = lib::platform::Home();
  if (!home || home->empty()) return Ok();
  return rejectKiloConfigAt(*home, kiloHomeConfigPaths(), "home folder", false);
}

Status preflightKiloWorkspace(const std::vector<std::string>& args, const std::string& workspace) {
  ASSIGN_OR_RETURN(KiloArgs parsed, parseKiloArgs(args));
  std::vector<std::string> folders{workspace};
  if (!parsed.project.empty()) {
    std::string p = parsed.project;
    if (p.starts_with("~")) {
      Result<std::string> home = lib::platform::Home();
      if (home && !home->empty()) p = *home + "/" + p.substr(1);
    }
    fs::path path(p);
    if (!path.is_absolute()) path = fs::path(workspace) / path;
    folders.push_back(path.lexically_normal().string());
  }
  for (const std::string& f : folders) RETURN_IF_ERROR(rejectKiloProjectConfig(f));
  return rejectKiloHomeConfig();
}

}  // namespace kestrova::cli::run
