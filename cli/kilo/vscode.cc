// VS Code and Kilo Code around a governed launch: install check, profile
// alias, settings merge and environment.
#include "cli/kilo/vscode.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/kilo/desktop_install.h"
#include "cli/run/kilo_config.h"
#include "internal/fsutil/fsutil.h"
#include "lib/base/hex.h"
#include "lib/base/utf8.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"
#include "lib/json/raw.h"
#include "lib/platform/system.h"

namespace kestrova::cli::kilo {

using lib::base::Error;
using lib::base::Fail;
using lib::base::Ok;
using lib::base::Result;
using lib::base::Status;
namespace fs = std::filesystem;
namespace json = lib::json;

namespace {

// 12 hex digits are the first 48 bits of the digest: short enough to help with the socket path
// limit, long enough to keep profiles apart.
constexpr size_t kAliasDigits = 12;
// The twin lies in the same folder as the settings, because rename is atomic only within one file
// system.
constexpr std::string_view kSettingsTwinSuffix = ".kestrova-tmp";
// Deeper settings than this are no settings VS Code writes; refusing them
// keeps the member sorting below off the edge of the stack.
constexpr int kMaxSettingsDepth = 512;

// The key is a view and owns nothing, so rows must be built from string literals or other text
// that outlives them.
struct Setting {
  std::string_view key;
  json::Value value;
};

// Rows 8 and 9 only with a model.
std::vector<Setting> governingSettings(const std::string& model) {
  std::vector<Setting> rows = {
      {"telemetry.telemetryLevel", "off"},
      {"kilo-code.new.claudeCodeCompat", false},
      {"kilo-code.new.browserAutomation.enabled", false},
      {"kilo-code.new.autocomplete.enableAutoTrigger", false},
      {"kilo-code.new.autocomplete.enableChatAutocomplete", false},
      {"kilo-code.new.autocomplete.enableSmartInlineTaskKeybinding", false},
      {"update.mode", "none"},
  };
  // Without a model these two rows are missing, and the merge then leaves the user's own provider
  // and model as they are.
  if (!model.empty()) {
    rows.push_back({"kilo-code.new.model.providerID", "kestrova"});
    rows.push_back({"kilo-code.new.model.modelID", model});
  }
  return rows;
}

// Takes the number as an argument, so callers can save errno before a cleanup call changes it.
Error errnoError(int err) { return Error(std::strerror(err)); }

// The end of the object that opens `text` (after white space), strings
// skipped; npos when it does not open with one or never closes.
size_t firstObjectEnd(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::string_view(" \t\r\n").find(text[i]) != std::string_view::npos) {
    ++i;
  }
  if (i == text.size() || text[i] != '{') return std::string_view::npos;
  // Braces and brackets share one counter and are not checked for pairing; the JSON parser does
  // that on the cut text. For {"a":"}"} x the brace inside the string is skipped and the result is
  // 9, just past the closing one.
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so \" does not end the string. A backslash at the very
        // end of the text runs the loop out and gives npos.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

// A valid value's text, compact, with every object's members in name order
// (the last of a repeated name kept) and every number as written.
Result<std::string> sortedValue(std::string_view raw) {
  // Calls itself once per nesting level, so the caller must have limited the depth. For example
  // {"b":1.0,"a":[2]} becomes {"a":[2],"b":1.0}.
  switch (json::KindOf(raw)) {
    case json::RawKind::kObject: {
      ASSIGN_OR_RETURN(auto members, json::RawMembers(raw));
      // The values are views into raw, which must stay alive until the result is built.
      std::map<std::string, std::string_view> sorted;
      for (auto& [name, value] : members) sorted[std::move(name)] = value;
      std::string out = "{";
      for (const auto& [name, value] : sorted) {
        ASSIGN_OR_RETURN(std::string inner, sortedValue(value));
        // A size above 1 means that something follows the opening bracket, so a comma is due.
        if (out.size() > 1) out += ",";
        out += json::Quote(name, false) + ":" + inner;
      }
      return out + "}";
    }
    case json::RawKind::kArray: {
      ASSIGN_OR_RETURN(auto elements, json::RawElements(raw));
      std::string out = "[";
      for (std::string_view e : elements) {
        ASSIGN_OR_RETURN(std::string inner, sortedValue(e));
        if (out.size() > 1) out += ",";
        out += inner;
      }
      return out + "]";
    }
    default: return json::Compact(raw);
  }
}

// Writes the whole text to a twin file and renames it over the settings, so a reader sees either
// the old file or the new one, never half of one. A failure after the open removes the twin and
// leaves the settings as they were.
Status writeTwinAndRename(const std::string& path, const std::string& data, mode_t mode) {
  const std::string twin = path + std::string(kSettingsTwinSuffix);
  auto writeErr = [&](int err) {
    return Fail(Error::Wrap(errnoError(err), fmt::format("write VS Code settings at {}", path)));
  };
  // O_TRUNC reuses a twin left by an interrupted run; O_NOFOLLOW refuses to write through a link
  // placed under that name.
  const int fd = ::open(twin.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return writeErr(errno);
  size_t done = 0;
  // The mode given to open is cut by the umask and ignored when the twin already exists, so it is
  // set again here.
  int err = ::fchmod(fd, mode) == 0 ? 0 : errno;
  // write may take only part of the data, so the loop goes on from done. An interrupted call has
  // written nothing and is repeated.
  while (err == 0 && done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n > 0) done += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the settings name on an
  // empty or partial file.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // The descriptor is closed on the error path too, but a close error counts only when nothing
  // failed earlier.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(twin.c_str());
    return writeErr(err);
  }
  if (::rename(twin.c_str(), path.c_str()) != 0) {
    // Saved first, because the unlink may overwrite errno.
    err = errno;
    ::unlink(twin.c_str());
    return Fail(Error::Wrap(errnoError(err), fmt::format("replace VS Code settings at {}", path)));
  }
  return Ok();
}

// True when owner, group or others may execute the file, which does not say that the current user
// may. Links are followed.
bool hasExecBit(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool regularFollowed(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An entry without "=" is returned whole, as find gives npos; "A=b=c" gives "A".
std::string envName(std::string_view entry) {
  return std::string(entry.substr(0, entry.find('=')));
}

}  // namespace

// Counts bytes, not characters, since the system's limit on a socket path is in bytes.
size_t kiloVSCodeSocketPathLen(std::string_view path) {
  return path.size() + kKiloVSCodeSocketNameLen;
}

// Checks from the outside in, so the first failure names the nearest cause: application folder,
// bundle identifier, executable, extension. On success it returns the path of the executable.
Result<std::string> resolveKiloVSCodeInstall(const std::string& app,
                                             const std::string& extensions) {
  const std::string plist = (fs::path(app) / "Contents" / "Info.plist").string();
  std::error_code ec;
  if (!fs::exists(plist, ec)) return Fail(fmt::format("VS Code is not installed at {}", app));
  // An identifier that cannot be read and one that belongs to another application end in the same
  // refusal.
  Result<std::string> id = KiloDesktopBundleIDSeam().Get()(plist);
  if (!id || *id != kKiloVSCodeBundleID) {
    return Fail(fmt::format("VS Code bundle mismatch for CFBundleIdentifier (expected {})",
                            kKiloVSCodeBundleID));
  }
  const std::string code = (fs::path(app) / "Contents" / "MacOS" / "Code").string();
  if (!hasExecBit(code)) {
    return Fail(fmt::format("VS Code's executable is missing or not executable at {}", code));
  }
  // Only the failure matters here; the extension's path is dropped.
  RETURN_IF_ERROR(findKiloVSCodeExtension(extensions));
  return code;
}

Result<std::string> findKiloVSCodeExtension(const std::string& extensions) {
  std::vector<std::string> names;
  std::error_code ec;
  // A missing or unreadable folder just yields no names, which ends in the message that the
  // extension is not installed.
  for (fs::directory_iterator it(extensions, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // Directory order is arbitrary. Sorted names and the strict comparison below make the first name
  // win among equal versions, so the choice is the same on each launch.
  std::sort(names.begin(), names.end());
  std::string best;
  std::vector<long long> best_version;
  for (const std::string& name : names) {
    if (!name.starts_with(kKiloVSCodeExtensionPrefix)) continue;
    const fs::path dir = fs::path(extensions) / name;
    std::error_code st_ec;
    // symlink_status does not follow links, so a linked extension folder is passed over, while
    // bin/kilo inside a real one may be a link.
    if (!fs::is_directory(fs::symlink_status(dir, st_ec))) continue;
    if (!regularFollowed((dir / "bin" / "kilo").string())) continue;
    std::vector<long long> version = kiloVSCodeExtensionVersion(name);
    // Versions compare number by number, so 7.10.0 beats 7.9.3, which a text comparison would turn
    // round. The test for an empty best lets in a folder whose version has no readable number,
    // until a better one comes.
    if (best.empty() || best_version < version) {
      best = name;
      best_version = std::move(version);
    }
  }
  if (best.empty()) {
    return Fail(fmt::format(
        "the Kilo Code extension is not installed in VS Code (no {}*/bin/kilo under {}); install "
        "it with `code --install-extension kilocode.kilo-code` or from the VS Code Extensions "
        "view, then launch again",
        kKiloVSCodeExtensionPrefix, extensions));
  }
  return (fs::path(extensions) / best).string();
}

// Turns the part after the prefix into numbers: "7.1.20-darwin-arm64" gives {7, 1, 20}. The prefix
// must go before the cut at the first dash, because the extension id kilocode.kilo-code contains a
// dash itself.
std::vector<long long> kiloVSCodeExtensionVersion(std::string_view name) {
  if (name.starts_with(kKiloVSCodeExtensionPrefix)) {
    name.remove_prefix(kKiloVSCodeExtensionPrefix.size());
  }
  name = name.substr(0, name.find('-'));
  std::vector<long long> out;
  while (true) {
    const size_t dot = name.find('.');
    const std::string_view piece = name.substr(0, dot);
    long long n = 0;
    const auto [end, err] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    // An empty, non-numeric or too large piece ends the list but keeps what came before: "7.2.x"
    // gives {7, 2}.
    if (piece.empty() || err != std::errc() || end != piece.data() + piece.size()) break;
    out.push_back(n);
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  return out;
}

// The result depends only on the home folder and the text of user_data, so a profile gets the same
// alias at each launch, with nothing stored. Two spellings of one folder get two aliases.
Result<std::string> kiloVSCodeAliasPath(const std::string& user_data) {
  ASSIGN_OR_RETURN(std::string home, KiloVSCodeHomeSeam().Get()(),
                   "resolve home directory for the VS Code profile alias");
  const std::string digest = lib::base::HexEncode(lib::crypto::Sha256(user_data));
  return (fs::path(home) / ".kestrova" / "kv" / digest.substr(0, kAliasDigits)).string();
}

// Only works out the name and creates nothing. It uses the same length test as
// ensureKiloVSCodeUserDataAlias, and the two must stay alike. When the home folder cannot be
// resolved, the long path comes back unchanged.
std::string kiloVSCodeUserDataAlias(const std::string& user_data) {
  if (kiloVSCodeSocketPathLen(user_data) <= kKiloVSCodeSocketPathLimit) return user_data;
  Result<std::string> alias = kiloVSCodeAliasPath(user_data);
  return alias ? *alias : user_data;
}

// Returns user_data itself when the socket path fits, and a length equal to the limit still fits.
// Otherwise it makes sure that a symlink at the alias path points to user_data, and returns the
// alias.
Result<std::string> ensureKiloVSCodeUserDataAlias(const std::string& user_data) {
  if (kiloVSCodeSocketPathLen(user_data) <= kKiloVSCodeSocketPathLimit) return user_data;
  ASSIGN_OR_RETURN(std::string alias, kiloVSCodeAliasPath(user_data));
  // The alias begins with the home folder, so a long home can break the limit as well. This is
  // checked before anything is created.
  if (kiloVSCodeSocketPathLen(alias) > kKiloVSCodeSocketPathLimit) {
    return Fail(fmt::format(
        "the VS Code profile path {} is too long for VS Code's IPC socket ({} bytes with the "
        "socket name, the macOS limit is {}); use a shorter home directory",
        alias, kiloVSCodeSocketPathLen(alias), kKiloVSCodeSocketPathLimit));
  }
  const std::string parent = fs::path(alias).parent_path().string();
  RETURN_IF_ERROR(fsutil::MkdirAll(parent, 0700), "create VS Code profile alias folder");
  struct stat st;
  // A link here could point the alias anywhere; only a real folder will do.
  if (::lstat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(fmt::format(
        "VS Code profile alias folder {} is not a plain folder; remove it and launch again",
        parent));
  }
  // lstat looks at the link itself. With stat, an alias whose target is gone would look absent,
  // and the symlink call below would then fail.
  if (::lstat(alias.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return Fail(Error::Wrap(fsutil::PathError("lstat", alias, errno),
                              fmt::format("inspect VS Code profile alias {}", alias)));
    }
  } else if (!S_ISLNK(st.st_mode)) {
    // A real file or folder at this place may hold data, so it is left for the user to remove.
    return Fail(fmt::format(
        "VS Code profile alias {} exists and is not a symlink; remove it and launch again", alias));
  } else {
    std::error_code ec;
    const fs::path target = fs::read_symlink(alias, ec);
    // The link's text must equal user_data exactly. A link to anything else, or one that cannot be
    // read, is replaced.
    if (!ec && target.string() == user_data) return alias;
    // Removes only the link; the profile folder it points to is not touched.
    if (::unlink(alias.c_str()) != 0) {
      return Fail(Error::Wrap(fsutil::PathError("remove", alias, errno),
                              fmt::format("replace VS Code profile alias {}", alias)));
    }
  }
  int rc;
  do {
    // symlink never overwrites: if something has taken the name since the check, the call fails
    // with EEXIST and the launch reports it.
    rc = ::symlink(user_data.c_str(), alias.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return Fail(Error::Wrap(fsutil::PathError("symlink " + user_data, alias, errno),
                            fmt::format("create VS Code profile alias {}", alias)));
  }
  return alias;
}

// Reads the settings, puts the governing rows over them and writes the file back only when a row
// differed. Other settings are kept, but a rewrite sorts the members and indents the file anew.
Status mergeKiloVSCodeSettings(const std::string& user_data, const std::string& model) {
  const std::string user = (fs::path(user_data) / "User").string();
  const std::string path = user + "/settings.json";
  json::RawObject settings;
  mode_t mode = 0600;
  Result<std::string> text = fsutil::ReadRegularFile(path);
  // A file that does not exist counts as empty settings and is created with mode 0600; other read
  // errors stop the launch, so settings that could not be read are not replaced.
  if (!text && !fsutil::IsNotExist(text.error())) {
    return Fail(Error::Wrap(text.error(), fmt::format("read VS Code settings at {}", path)));
  }
  if (text) {
    struct stat st;
    // An existing file keeps its permission bits through the rename.
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    // A file of nothing but white space is treated like a missing one, though its mode is kept.
    if (!lib::base::TrimSpace(*text).empty()) {
      const std::string not_plain = fmt::format(
          "cannot update VS Code settings at {}: the file is not plain JSON (comments are not "
          "supported); remove it or the comments and launch again",
          path);
      const size_t end = firstObjectEnd(*text);
      if (end == std::string_view::npos) return Fail(not_plain);
      const std::string_view first = std::string_view(*text).substr(0, end);
      // Must come before the parsing and sorting, which get deeper with the nesting of the text.
      if (!json::CheckDepth(first, kMaxSettingsDepth)) return Fail(not_plain);
      Result<json::RawObject> obj = json::ParseRawObject(first);
      if (!obj) return Fail(not_plain);
      // The object was cut out first so that text behind it gets its own message. "{} {}" ends
      // here, and so does a comment after the closing brace; a comment inside the object is
      // refused above.
      if (!lib::base::TrimSpace(std::string_view(*text).substr(end)).empty()) {
        return Fail(fmt::format(
            "cannot update VS Code settings at {}: the file has more than one JSON value; fix it "
            "and launch again",
            path));
      }
      settings = std::move(*obj);
    }
  }
  bool changed = false;
  for (const Setting& row : governingSettings(model)) {
    auto it = settings.members.find(std::string(row.key));
    if (it != settings.members.end()) {
      // Compares parsed values, so different spacing or escapes cause no rewrite. A value that
      // does not parse is simply overwritten.
      Result<json::Value> have = json::ParseValue(it->second);
      if (have && *have == row.value) continue;
    }
    ASSIGN_OR_RETURN(std::string value, json::Marshal(row.value), "encode VS Code settings");
    // Members hold raw JSON text, so the new value is stored encoded, next to user values that
    // were never decoded.
    settings.members[std::string(row.key)] = std::move(value);
    changed = true;
  }
  // With the rows already in place, the file keeps its bytes, its layout and its modification
  // time.
  if (!changed) return Ok();
  // Without HTML escaping, characters such as < and & in the user's settings stay readable.
  ASSIGN_OR_RETURN(std::string compact,
                   json::EncodeRawObject(settings, json::WriteOptions{.escape_html = false}),
                   "encode VS Code settings");
  ASSIGN_OR_RETURN(compact, sortedValue(compact), "encode VS Code settings");
  ASSIGN_OR_RETURN(std::string indented, json::Indent(compact), "encode VS Code settings");
  // Left until a write is certain, so a refused file creates no folder.
  RETURN_IF_ERROR(fsutil::MkdirAll(user, 0700), "create VS Code settings folder");
  return writeTwinAndRename(path, indented + "\n", mode);
}

Result<std::vector<std::string>> kiloVSCodeEnvironment(const std::vector<std::string>& base,
                                                       const KiloVSCodeLaunchInput& input) {
  // The session files come first, since the environment below needs the path of the configuration;
  // if they cannot be written, no environment is returned.
  ASSIGN_OR_RETURN(std::string config,
                   run::writeKiloSessionFiles(input.RuntimeDir, input.XDGConfig, input.Instructions,
                                              run::kiloConfigInputOf(input)));
  std::vector<std::string> env;
  for (const std::string& e : base) {
    const std::string name = envName(e);
    // The gateway key is the launcher's alone, and VS Code's own variables
    // would make it attach to (or run as) another VS Code process.
    if (name == "KESTROVA_RUN_GATEWAY_API_KEY" || name == "ELECTRON_RUN_AS_NODE" ||
        name.starts_with("VSCODE_")) {
      continue;
    }
    env.push_back(e);
  }
  env = run::kiloGovernedEnvironment(env, config, input.XDGConfig, input.XDGData, {},
                                     input.Capabilities.Skills);
  // Old entries are removed before the new one is added, because which of two entries with one
  // name counts is up to the program that reads them. This runs after kiloGovernedEnvironment, so
  // the value added here is the final one.
  std::erase_if(
      env, [](const std::string& e) { return envName(e) == "KILO_EXPERIMENTAL_CLAUDE_MIGRATION"; });
  env.push_back("KILO_EXPERIMENTAL_CLAUDE_MIGRATION=false");
  return env;
}

lib::base::Replaceable<std::function<Result<std::string>()>>& KiloVSCodeExtensionsDirSeam() {
  // Created on first use and never deleted, so the reference stays valid even while the program
  // shuts down. The home folder is looked up at each call, not once.
  static auto* seam =
      new lib::base::Replaceable<std::function<Result<std::string>()>>([]() -> Result<std::string> {
        ASSIGN_OR_RETURN(std::string home, lib::platform::Home(),
                         "resolve home directory for VS Code extensions");
        return (fs::path(home) / ".vscode" / "extensions").string();
      });
  return *seam;
}

// Used for the alias path only. The extensions folder asks the platform directly, so a test that
// moves this home must replace the other seam as well.
lib::base::Replaceable<std::function<Result<std::string>()>>& KiloVSCodeHomeSeam() {
  static auto* seam = new lib::base::Replaceable<std::function<Result<std::string>()>>(
      [] { return lib::platform::Home(); });
  return *seam;
}

}  // namespace kestrova::cli::kilo
