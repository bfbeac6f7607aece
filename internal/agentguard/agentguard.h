// What governs an agent, and what holds its secrets: one table of places,
// and the one question every road asks of it before it reads or changes a
// local path (layer one; sandbox.h is layer two, the kernel's).
//
//   RETURN_IF_ERROR(agentguard::MayChange({.path = dest, .workdir = dir}));
//   RETURN_IF_ERROR(agentguard::MayRead({.shown = word, .path = local}));
//
// The places:
//   - the gateway's own state: the configuration folder (~/.kestrova) and
//     every path the settings and variables give it; neither read nor
//     changed by any tool;
//   - what a launch wrote to govern its agent, judged by member: a runtime
//     folder's settings, MCP configuration, homes and broker token; the
//     agent's own files beside them are free;
//   - configuration through which a program the gateway runs would run
//     another program or hand out a credential: git (system, global, XDG),
//     ssh (~/.ssh), aws, kube (every KUBECONFIG entry), docker, terraform,
//     gcloud, Python's user site; read but never changed. A variable naming
//     one is resolved as its own program resolves it: a relative entry
//     against the folder the program is started in (`workdir`).
//
// Every function resolves links itself (a dangling link's target too), so a
// link into a place is the place. The table is read from the environment
// and the home folder at each call; every function is safe from any thread.
#ifndef KESTROVA_INTERNAL_AGENTGUARD_AGENTGUARD_H_
#define KESTROVA_INTERNAL_AGENTGUARD_AGENTGUARD_H_

#include <string>
#include <vector>

#include "lib/base/result.h"

namespace kestrova::agentguard {

namespace base = ::kestrova::lib::base;

enum class Kind {
  kGatewayState,   // hidden: no tool reads or changes it
  kLaunch,         // read-only: what a launch wrote to govern its agent
  kProgramConfig,  // read-only: configuration that names programs or credentials
};

// One entry of the table.
struct Place {
  std::string path;  // absolute, clean, links resolved
  Kind kind = Kind::kProgramConfig;
  std::string owner;  // what the refusal names: "the aws CLI", "the gateway's own state", ...
  // A folder as it stands, or, where nothing is there yet, as its program
  // would make it (a KUBECONFIG entry is a file whatever its name).
  bool is_dir = false;
};

// One question to the table.
struct Ask {
  std::string path;     // "~" expanded; a relative path is taken against `workdir`
  std::string shown;    // as the tool was given it, for the refusal ("" shows `path`)
  std::string workdir;  // "" is this process's working folder
  bool holds = false;   // the entry is moved or removed whole: a place below it counts
};

// The table, for a program started in `workdir` ("" is this process's).
// A launch's runtime folders are found in the temporary folders; a Python
// user site is listed for every version present there or in the system's
// Python, whether or not it exists yet.
std::vector<Place> Places(const std::string& workdir = "");
// The places of the gateway's own state alone, without the search of the
// temporary folders that Places makes.
std::vector<Place> GatewayState();

// Nothing when the path may be read: refused for the gateway's own state
// (and with `holds`, a folder that holds it). Text: "path \"<p>\" is inside
// the gateway's own state (<place>); no tool reads or changes it" ("holds"
// for a folder that holds it).
base::Status MayRead(const Ask& ask);
// Nothing when the path may be changed (written, created, moved, removed):
// refused for every place of the table. Texts: the one of MayRead; "path
// \"<p>\" is inside <entry>, which governs a launched agent; no tool changes
// it"; "path \"<p>\" is the configuration of <owner> (<place>), which names
// programs it runs; no tool changes it" ("holds" for a folder that holds
// one).
base::Status MayChange(const Ask& ask);

// Every link of an absolute, clean path resolved as the kernel would follow
// it, a dangling link's target included; from the first element that does
// not exist (or cannot be read) on, the rest is appended lexically.
std::string ResolveLinks(const std::string& abs);
// `path` with "~" expanded, made absolute against `workdir` ("" is this
// process's working folder), cleaned and its links resolved.
std::string Resolve(const std::string& path, const std::string& workdir = "");
// Whether the clean absolute `path` is `root` or lies below it.
bool IsUnder(const std::string& path, const std::string& root);

// A launch's runtime folder under a temporary folder: the prefix of its
// name, and the entries in it that govern the launched agent (its settings,
// MCP configuration, home and the broker's token), separated by blanks;
// empty when all of it does, as a home the agent's program reads whole.
struct LaunchFolder {
  const char* prefix;
  const char* governing;
};
inline constexpr LaunchFolder kLaunchFolders[] = {
    {"kestrova-run-", "claude-settings.json mcp.json claude-home"},
    {"kestrova-codex-", ""},
    {"kestrova-kilo-", "broker-token xdg-config xdg-data"},
    {"kestrova-claude-desktop-", ""},
    {"kvcd-", ""},
    {"kvkd-", ""},
};

// The temporary folders a launch may have made its runtime folder in:
// "/tmp", then TMPDIR, TMP, TEMP and TEMPDIR where set and not "/tmp".
std::vector<std::string> TemporaryFolders();

#ifdef KESTROVA_TEST_SEAMS
// Makes MayRead and MayChange answer "allowed" to everything while set, so
// a test can show the kernel's guard stopping what the code let through.
// KESTROVA_TEST_JUDGE_MISSES=1 in the environment does the same.
void SetJudgeMissesForTesting(bool miss);
#endif

}  // namespace kestrova::agentguard

#endif  // KESTROVA_INTERNAL_AGENTGUARD_AGENTGUARD_H_
