// The checks a governed Kilo launch makes before it starts anything.
#include "cli/run/kilo_args.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <cctype>
#include <filesystem>
#include <span>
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

// Options that would point Kilo at another folder, work tree or server, and
// --auto, which turns the governed "ask" rules into "allow".
constexpr std::array<std::string_view, 4> kKiloRefusedOptions = {"attach", "dir", "worktree",
                                                                 "auto"};

// The options Kilo's parser declares, by where it declares them. It reads
// the words twice: first with the global options only, which picks the
// subcommand (every other option then takes the next word as its value),
// then again with the chosen command's own options, which picks the project
// folder. A boolean takes the next word only when it is "true" or "false".
struct KiloOption {
  std::string_view name;
  char short_name;  // 0: none
  bool boolean;
};
constexpr KiloOption kKiloGlobalOptions[] = {
    {"help", 'h', true}, {"version", 'v', true},  {"print-logs", 0, true},
    {"pure", 0, true},   {"log-level", 0, false},
};
// The interactive default (`kilo [project]`).
constexpr KiloOption kKiloDefaultOptions[] = {
    {"port", 0, false},         {"hostname", 0, false},  {"mdns", 0, true},
    {"mdns-domain", 0, false},  {"cors", 0, false},      {"model", 'm', false},
    {"continue", 'c', true},    {"session", 's', false}, {"fork", 0, true},
    {"cloud-fork", 0, true},    {"prompt", 0, false},    {"agent", 0, false},
    {"mini", 0, true},          {"replay", 0, true},     {"no-replay", 0, true},
    {"replay-limit", 0, false},
};
// `kilo run`.
constexpr KiloOption kKiloRunOptions[] = {
    {"command", 0, false},    {"continue", 'c', true},    {"session", 's', false},
    {"fork", 0, true},        {"cloud-fork", 0, true},    {"share", 0, true},
    {"model", 'm', false},    {"agent", 0, false},        {"format", 0, false},
    {"file", 'f', false},     {"title", 0, false},        {"password", 'p', false},
    {"username", 'u', false}, {"port", 0, false},         {"variant", 0, false},
    {"thinking", 0, true},    {"interactive", 'i', true},
};

enum class KiloScope { kTop, kDefault, kRun };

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

// "mdnsDomain" is "mdns-domain": Kilo's parser takes both spellings.
std::string kebab(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      out += '-';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

std::span<const KiloOption> scopeOptions(KiloScope scope) {
  switch (scope) {
    case KiloScope::kTop: return {};
    case KiloScope::kDefault: return kKiloDefaultOptions;
    case KiloScope::kRun: return kKiloRunOptions;
  }
  return {};
}

// The option as declared where the words are read; none: Kilo's parser does
// not know it there and takes the next word as its value.
const KiloOption* declared(KiloScope scope, std::string_view name, char short_name) {
  auto match = [&](const KiloOption& o) {
    return short_name != 0 ? o.short_name == short_name : o.name == name;
  };
  for (const KiloOption& o : kKiloGlobalOptions) {
    if (match(o)) return &o;
  }
  for (const KiloOption& o : scopeOptions(scope)) {
    if (match(o)) return &o;
  }
  return nullptr;
}

bool known(std::string_view name, char short_name) {
  for (KiloScope s : {KiloScope::kDefault, KiloScope::kRun}) {
    if (declared(s, name, short_name) != nullptr) return true;
  }
  return false;
}

std::unexpected<Error> unavailable(std::string_view option) {
  return Fail(fmt::format("kilo option {} is unavailable in governed mode",
                          lib::base::Quote(std::string(option))));
}

// Whether the option at args[i], declared as `decl` where Kilo reads the
// words (none: not declared there), takes args[i + 1] as its value.
bool takesNext(const KiloOption* decl, const std::vector<std::string>& args, size_t i) {
  if (i + 1 >= args.size()) return false;
  const std::string& next = args[i + 1];
  if (decl != nullptr && decl->boolean) return next == "true" || next == "false";
  return !next.starts_with("-");
}

// The positional words as Kilo's parser sees them when it reads `args` in
// `scope`; an option it would read in a way this does not model is refused.
Result<std::vector<std::string>> kiloPositionals(const std::vector<std::string>& args,
                                                 KiloScope scope) {
  std::vector<std::string> positionals;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& raw = args[i];
    if (raw == "--") break;
    // A refused option is refused however it is padded.
    const std::string_view trimmed = lib::base::TrimSpace(raw);
    if (trimmed.starts_with("--")) {
      std::string_view name = trimmed.substr(2, trimmed.find('=') - 2);
      if (name.starts_with("no-")) name.remove_prefix(3);
      if (oneOf(kKiloRefusedOptions, kebab(name))) {
        return unavailable(fmt::format("--{}", kebab(name)));
      }
    }
    // Kilo reads a word as an option only when it begins with "-".
    if (!raw.starts_with("-") || raw == "-") {
      positionals.push_back(raw);
      continue;
    }
    const size_t eq = raw.find('=');
    const bool has_value = eq != std::string::npos;
    if (raw.starts_with("--")) {
      const std::string given = raw.substr(0, eq);
      std::string name = kebab(std::string_view(given).substr(2));
      // --no-X says X is false and never takes a value.
      if (name.starts_with("no-") && name != "no-replay") {
        if (!known(name.substr(3), 0)) return unavailable(given);
        continue;
      }
      if (!known(name, 0)) return unavailable(given);
      if (!has_value && takesNext(declared(scope, name, 0), args, i)) ++i;
      continue;
    }
    // A cluster of short options ("-cm"): only known letters; the last one
    // may take the next word.
    const std::string letters = raw.substr(1, has_value ? eq - 1 : std::string::npos);
    if (letters.empty()) return unavailable(raw);
    for (char c : letters) {
      if (!std::isalpha(static_cast<unsigned char>(c)) || !known("", c)) return unavailable(raw);
    }
    if (!has_value && takesNext(declared(scope, "", letters.back()), args, i)) ++i;
  }
  return positionals;
}

bool namesFolder(std::string_view word) {
  return word.find('/') != std::string_view::npos || word.starts_with(".") || word.starts_with("~");
}

std::unexpected<Error> unavailableSubcommand(std::string_view word) {
  return Fail(fmt::format(
      "kilo subcommand {} is unavailable in governed mode (only `run` and the interactive "
      "default are supported; pass a project directory as ./{})",
      lib::base::Quote(std::string(word)), word));
}
}  // namespace

const std::vector<std::string>& kiloProjectConfigPaths() {
  static const auto* p = new std::vector<std::string>{
      ".kilocode/mcp.json", ".kilo/mcp.json", ".kilocodemodes",      ".kilocoderules",
      ".kilocode/rules",    ".kilo/rules",    ".kilocode/workflows", ".kilo/workflows"};
  return *p;
}

// Where Kilo looks for the storage of the old Kilo Code editor extension,
// under the home folder.
#if defined(__APPLE__)
constexpr std::string_view kKiloEditorStorage =
    "Library/Application Support/Code/User/globalStorage/kilocode.kilo-code";
#else
constexpr std::string_view kKiloEditorStorage =
    ".config/Code/User/globalStorage/kilocode.kilo-code";
#endif

const std::vector<std::string>& kiloHomeConfigPaths() {
  static const auto* p = [] {
    auto* v = new std::vector<std::string>{".kilocodemodes"};
    // "tool" and "tools" hold modules Kilo imports and runs as tools.
    for (const char* folder : {".kilo", ".kilocode"}) {
      for (const char* name : {"kilo.json", "kilo.jsonc", "opencode.json", "opencode.jsonc",
                               "agent", "agents", "command", "commands", "mode", "modes", "plugin",
                               "plugins", "rules", "workflows", "tool", "tools"}) {
        v->push_back(fmt::format("{}/{}", folder, name));
      }
    }
    // The older modes and workflows Kilo still turns into agents and
    // commands.
    v->push_back(".kilocode/cli/global/settings/custom_modes.yaml");
    v->push_back(fmt::format("{}/settings/custom_modes.yaml", kKiloEditorStorage));
    v->push_back(fmt::format("{}/workflows", kKiloEditorStorage));
    return v;
  }();
  return *p;
}

const std::vector<std::string>& kiloVSCodeHomeConfigPaths() {
  static const auto* p = [] {
    auto* v = new std::vector<std::string>(kiloHomeConfigPaths());
    v->push_back(fmt::format("{}/settings/mcp_settings.json", kKiloEditorStorage));
    return v;
  }();
  return *p;
}

Result<KiloArgs> parseKiloArgs(const std::vector<std::string>& args) {
  KiloArgs out;
  // The first reading picks the subcommand.
  ASSIGN_OR_RETURN(std::vector<std::string> top, kiloPositionals(args, KiloScope::kTop));
  if (!top.empty()) {
    if (top[0] == "run") {
      out.subcommand = "run";
      RETURN_IF_ERROR(kiloPositionals(args, KiloScope::kRun));
      return out;
    }
    if (!namesFolder(top[0])) return unavailableSubcommand(top[0]);
  }
  // The interactive default reads the words again with its own options,
  // which picks the project folder; the word of the first reading is
  // checked too.
  ASSIGN_OR_RETURN(std::vector<std::string> words, kiloPositionals(args, KiloScope::kDefault));
  if (!words.empty()) {
    if (!namesFolder(words[0])) return unavailableSubcommand(words[0]);
    out.project = words[0];
    out.projects.push_back(words[0]);
  }
  if (!top.empty() && top[0] != out.project) out.projects.push_back(top[0]);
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

namespace {

Status rejectHomeConfig(const std::vector<std::string>& paths) {
  Result<std::string> home = lib::platform::Home();
  if (!home || home->empty()) return Ok();
  return rejectKiloConfigAt(*home, paths, "home folder", false);
}

}  // namespace

Status rejectKiloHomeConfig() { return rejectHomeConfig(kiloHomeConfigPaths()); }

Status rejectKiloVSCodeHomeConfig() { return rejectHomeConfig(kiloVSCodeHomeConfigPaths()); }

Status preflightKiloWorkspace(const std::vector<std::string>& args, const std::string& workspace) {
  ASSIGN_OR_RETURN(KiloArgs parsed, parseKiloArgs(args));
  std::vector<std::string> folders{workspace};
  for (std::string p : parsed.projects) {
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
