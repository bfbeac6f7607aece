/*
 * Adds, finds and removes one entry under mcpServers in Claude Desktop's settings file while
 * carrying the other members along. Each operation reads the file into a FirstPartyConfig, changes
 * the server map and writes the whole file back. An entry counts as Tellan's own only if its env
 * holds the managed marker, and an entry without it is neither replaced nor removed. Nothing is
 * locked between reading and writing, which is why removal can first ask whether the desktop app
 * is open.
 */
#include "internal/desktop/connector.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/desktop/desktop.h"
#include "internal/fsutil/fsutil.h"
#include "lib/base/utf8.h"
#include "lib/json/json.h"
#include "lib/json/raw.h"

namespace kestrova::desktop {

namespace json = ::kestrova::lib::json;
using base::Fail;

const base::Error kErrUnownedTellanEntry(
    "claude_desktop_config.json already has a kestrova entry that Tellan did not add");

namespace {

// Claude Desktop's settings file is small; a larger one is refused, not read.
constexpr size_t kMaxConfigBytes = size_t{8} << 20;

// Uses lstat, so a symbolic link counts as present even when its target is missing.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The ordered object keeps command, args and env in this order in the written file.
base::Result<std::string> EncodeEntry(const StdioMCPServer& entry) {
  json::OrderedValue v = json::OrderedValue::object();
  v["command"] = entry.Command;
  v["args"] = entry.Args;
  v["env"] = json::Value(entry.Env);
  return json::Marshal(v);
}

bool HasOwnedEntry(const FirstPartyConfig& cfg) {
  auto it = cfg.servers.find(std::string(kTellanEntryName));
  return it != cfg.servers.end() && TellanOwned(it->second);
}

}  // namespace

base::Result<std::string> FirstPartyConfigPath() {
  ASSIGN_OR_RETURN(std::string dir, PersonalDataDir());
  return dir + "/claude_desktop_config.json";
}

// A missing, blank or null file gives an empty config, so a first merge can start from nothing.
// Other read errors and malformed JSON fail, since writing back after them would lose the user's
// settings.
base::Result<FirstPartyConfig> ReadFirstPartyConfig(const std::string& path) {
  FirstPartyConfig cfg;
  auto text = fsutil::ReadRegularFile(path, kMaxConfigBytes);
  if (!text) {
    if (fsutil::IsNotExist(text.error())) return cfg;
    return Fail(base::Wrap(text.error(), "read " + path));
  }
  struct stat st;
  // Remembers the permission bits so that WriteFirstPartyConfig gives the new file the same ones.
  if (::stat(path.c_str(), &st) == 0) cfg.mode = st.st_mode & 0777;
  if (lib::base::TrimSpace(*text).empty()) return cfg;
  auto top = json::ParseRawObject(*text);
  if (!top) {
    return Fail(
        base::Wrap(top.error(), path + " is not valid JSON; fix or remove it and launch again"));
  }
  // A file holding only null has no members: the same as an empty file.
  cfg.top = std::move(top->members);
  auto servers = cfg.top.find("mcpServers");
  // A null mcpServers is treated as having no servers; any other value that is not an object is an
  // error.
  if (servers != cfg.top.end() && !json::IsNull(servers->second)) {
    auto s = json::ParseRawObject(servers->second);
    if (!s) {
      return Fail(base::Wrap(s.error(), path + " has an mcpServers value that is not an object"));
    }
    cfg.servers = std::move(s->members);
  }
  return cfg;
}

base::Status WriteFirstPartyConfig(const FirstPartyConfig& cfg, const std::string& path) {
  const json::WriteOptions keep{.escape_html = false};
  json::RawObject top{.members = cfg.top};
  auto servers = json::EncodeRawObject(json::RawObject{.members = cfg.servers}, keep);
  if (!servers) return Fail(base::Wrap(servers.error(), "encode " + path));
  // The server map is held apart from the top-level members, so it must be put back here. Whatever
  // cfg.top held under this key is replaced.
  top.members["mcpServers"] = *servers;
  auto compact = json::EncodeRawObject(top, keep);
  if (!compact) return Fail(base::Wrap(compact.error(), "encode " + path));
  auto text = json::Indent(*compact);
  if (!text) return Fail(base::Wrap(text.error(), "encode " + path));
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    RETURN_IF_ERROR(fsutil::MkdirAll(dir, 0700), "create Claude Desktop config directory");
  }
  return fsutil::WriteFileAtomic(path, *text + "\n", cfg.mode);
}

// Malformed text, a missing env or a single env value that is not a string makes the entry
// foreign, and so one to leave alone.
bool TellanOwned(std::string_view raw_entry) {
  auto v = json::Parse(raw_entry);
  if (!v || !v->is_object()) return false;
  auto env = v->find("env");
  if (env == v->end() || !env->is_object()) return false;
  // Having checked each value here, the string conversion of the marker below cannot throw.
  for (const auto& [name, value] : env->items()) {
    if (!value.is_string()) return false;
  }
  auto managed = env->find(std::string(kTellanManagedVar));
  return managed != env->end() && managed->get<std::string>() == "1";
}

// Compares parsed values written with sorted keys, so spacing and key order make no difference.
// Text that does not parse is equal to nothing, not even to itself.
bool JSONEquivalent(std::string_view a, std::string_view b) {
  auto va = json::Parse(a);
  auto vb = json::Parse(b);
  if (!va || !vb) return false;
  const json::WriteOptions canonical{.sort_keys = true, .float64_numbers = true};
  auto ca = json::Write(*va, canonical);
  auto cb = json::Write(*vb, canonical);
  return ca && cb && *ca == *cb;
}

// Returns true if the file was written and false if an equivalent entry was already there.
base::Result<bool> MergeTellanEntry(const std::string& path, const StdioMCPServer& entry) {
  ASSIGN_OR_RETURN(FirstPartyConfig cfg, ReadFirstPartyConfig(path));
  const std::string name(kTellanEntryName);
  auto existing = cfg.servers.find(name);
  if (existing != cfg.servers.end() && !TellanOwned(existing->second)) {
    return Fail(kErrUnownedTellanEntry);
  }
  ASSIGN_OR_RETURN(std::string encoded, EncodeEntry(entry));
  // Skipping the write leaves the user's formatting and the file itself untouched when nothing
  // would change.
  if (existing != cfg.servers.end() && JSONEquivalent(existing->second, encoded)) return false;
  cfg.servers[name] = encoded;
  RETURN_IF_ERROR(WriteFirstPartyConfig(cfg, path));
  return true;
}

base::Result<bool> HasTellanEntry(const std::string& path) {
  if (!Exists(path)) return false;
  ASSIGN_OR_RETURN(FirstPartyConfig cfg, ReadFirstPartyConfig(path));
  return HasOwnedEntry(cfg);
}

// False means there was no entry of Tellan's own, and the file is not rewritten in that case.
base::Result<bool> RemoveTellanEntry(const std::string& path) {
  if (!Exists(path)) return false;
  ASSIGN_OR_RETURN(FirstPartyConfig cfg, ReadFirstPartyConfig(path));
  if (!HasOwnedEntry(cfg)) return false;
  cfg.servers.erase(std::string(kTellanEntryName));
  RETURN_IF_ERROR(WriteFirstPartyConfig(cfg, path));
  return true;
}

base::Result<RemoveOutcome> RemoveTellanEntryWhenClosed(const std::string& path,
                                                        const std::function<bool()>& desktop_open) {
  ASSIGN_OR_RETURN(bool has, HasTellanEntry(path));
  if (!has) return RemoveOutcome::kNothingToRemove;
  // Asked only when there is something to remove; an open app leaves the entry in place for a
  // later try.
  if (desktop_open()) return RemoveOutcome::kKeptDesktopOpen;
  // Reads the file again, so an entry that vanished since the first look is reported as nothing to
  // remove.
  ASSIGN_OR_RETURN(bool removed, RemoveTellanEntry(path));
  return removed ? RemoveOutcome::kRemoved : RemoveOutcome::kNothingToRemove;
}

}  // namespace kestrova::desktop
