// The gateway's own MCP server entry in Claude Desktop's
// claude_desktop_config.json (the member "kestrova" of "mcpServers"): added
// and removed without changing anything else the user keeps there. The file
// is read as raw members, so settings this code does not know keep their
// values; it is written back sorted, indented by two blanks, with the mode
// it had, by an atomic rename.
//
//   ASSIGN_OR_RETURN(std::string path, desktop::FirstPartyConfigPath());
//   ASSIGN_OR_RETURN(bool wrote, desktop::MergeTellanEntry(path, entry));
//
// An entry is ours only when its env holds KESTROVA_TELLAN_MANAGED "1";
// anything else under "kestrova" is the user's and is never touched. No
// locking: change the file only while Claude Desktop is closed.
#ifndef KESTROVA_INTERNAL_DESKTOP_CONNECTOR_H_
#define KESTROVA_INTERNAL_DESKTOP_CONNECTOR_H_

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/result.h"

namespace kestrova::desktop {

namespace base = ::kestrova::lib::base;

// "claude_desktop_config.json already has a kestrova entry that Tellan did
// not add"; compare with Is().
extern const base::Error kErrUnownedTellanEntry;

inline constexpr std::string_view kTellanEntryName = "kestrova";
inline constexpr std::string_view kTellanManagedVar = "KESTROVA_TELLAN_MANAGED";

// A stdio MCP server as Claude Desktop's file lists it.
struct StdioMCPServer {
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
};

// The file in memory: top-level members and the servers of "mcpServers" as
// raw JSON texts, and the permission bits to write back.
struct FirstPartyConfig {
  std::map<std::string, std::string> top;
  std::map<std::string, std::string> servers;
  mode_t mode = 0600;
};

// PersonalDataDir()/claude_desktop_config.json.
base::Result<std::string> FirstPartyConfigPath();

// Adds or replaces our entry; false when the file already holds an
// equivalent one (nothing written).
base::Result<bool> MergeTellanEntry(const std::string& path, const StdioMCPServer& entry);
// Removes our entry; false when there is none (nothing written, no file
// created).
base::Result<bool> RemoveTellanEntry(const std::string& path);
base::Result<bool> HasTellanEntry(const std::string& path);

enum class RemoveOutcome { kNothingToRemove, kRemoved, kKeptDesktopOpen };
// As RemoveTellanEntry, but keeps the entry while `desktop_open` says
// Claude Desktop runs (it would keep using, and may rewrite, what it loaded).
base::Result<RemoveOutcome> RemoveTellanEntryWhenClosed(const std::string& path,
                                                        const std::function<bool()>& desktop_open);

// The pieces above, for tests.
base::Result<FirstPartyConfig> ReadFirstPartyConfig(const std::string& path);
base::Status WriteFirstPartyConfig(const FirstPartyConfig& cfg, const std::string& path);
bool TellanOwned(std::string_view raw_entry);
bool JSONEquivalent(std::string_view a, std::string_view b);

}  // namespace kestrova::desktop

#endif  // KESTROVA_INTERNAL_DESKTOP_CONNECTOR_H_
