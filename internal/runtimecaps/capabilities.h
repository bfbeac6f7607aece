// The organisation's runtime capability envelope of one governed launch: how
// much an agent may do with its own built-in tools beside the gateway. A
// plain value, copied into every consumer; nothing here changes it.
//
//   ASSIGN_OR_RETURN(RuntimeCapabilities caps, Normalize(from_platform));
//   RETURN_IF_ERROR(ValidateForClient("claude", caps));
//   env.push_back("KESTROVA_RUNTIME_CAPABILITIES=" + ToJSON(caps));
//
// Mode fields hold the platform's text as it came: an unknown word must
// survive until Normalize refuses it by name, so they are texts compared
// against the k* words below rather than enums. All functions are pure and
// safe from any thread.
#ifndef KESTROVA_INTERNAL_RUNTIMECAPS_CAPABILITIES_H_
#define KESTROVA_INTERNAL_RUNTIMECAPS_CAPABILITIES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace kestrova::runtimecaps {

using lib::base::Result;
using lib::base::Status;

// Presets.
inline constexpr char kLockedDown[] = "locked_down";
inline constexpr char kGuardedDevelopment[] = "guarded_development";
inline constexpr char kClientDefault[] = "client_default";
inline constexpr char kCustom[] = "custom";
// Mode words.
inline constexpr char kDisabled[] = "disabled";
inline constexpr char kReadOnly[] = "read_only";
inline constexpr char kReadWrite[] = "read_write";
inline constexpr char kKestrova[] = "kestrova";
inline constexpr char kNative[] = "native";
inline constexpr char kScrubbed[] = "scrubbed";
inline constexpr char kInherit[] = "inherit";

// A list that remembers whether it was ever set: JSON null when not, [] when
// set empty. Everywhere but the JSON text both mean "no entries".
using TextList = std::optional<std::vector<std::string>>;

struct RuntimeCapabilities {
  uint32_t SchemaVersion = 0;  // 1 is the only version understood; 0 means absent
  std::string Preset;
  std::string Filesystem;
  std::string Shell;
  std::string Network;
  std::string Browser;
  bool Skills = false;
  bool Subagents = false;
  std::string Environment;
  TextList AllowedTools;
  TextList BlockedTools;
  TextList AllowedCommands;
  TextList BlockedCommands;
  std::string AdditionalInstructions;
  bool UnreviewedDesktopBuilds = false;
  // The launch has no gateway MCP server (governance scope "llm"); never in JSON.
  bool WithoutKestrovaMCP = false;

  bool operator==(const RuntimeCapabilities&) const = default;
};

// The canonical presets: schema 1, lists unset, no instructions.
RuntimeCapabilities LockedDown();
RuntimeCapabilities GuardedDevelopment();
// Also the envelope of a launch whose profile carries none.
RuntimeCapabilities ClientDefault();

// The entries of a list (an unset list has none), and membership.
const std::vector<std::string>& Items(const TextList& list);
bool Holds(const TextList& list, std::string_view entry);

// An empty envelope becomes ClientDefault(); a malformed one is refused with
// the reason; anything else comes back unchanged.
Result<RuntimeCapabilities> Normalize(const RuntimeCapabilities& envelope);

// What the agent family ("claude", "codex", "kilo"; any other name gets the
// rules every client shares) cannot do with this record.
Status ValidateForClient(std::string_view client, const RuntimeCapabilities& caps);

// Equal to the "client_default" row with every list empty (instructions,
// unreviewed builds and the MCP flag not compared).
bool IsClientDefault(const RuntimeCapabilities& caps);
// The agent keeps some native tool (profile mode) rather than none.
bool NativeClientToolsEnabled(const RuntimeCapabilities& caps);
// The agent may run or reach something natively (Codex's approval policy).
bool NativeExecutionEnabled(const RuntimeCapabilities& caps);
bool CodexNativeShellAllowed(const RuntimeCapabilities& caps);
// Claude's Bash is granted and not blocked.
bool ClaudeShellReachable(const RuntimeCapabilities& caps);
// Some client's native shell ("Bash" or "Shell") is granted and not blocked.
bool AnyNativeShell(const RuntimeCapabilities& caps);

// The Kilo tool a rule names (trimmed, lower-cased, aliases folded), or
// nullopt when Kilo has no such tool.
std::optional<std::string> KiloToolForRule(std::string_view rule);

// One compact JSON object, the fifteen keys in declared order, every key
// present; the text the gateway reads from KESTROVA_RUNTIME_CAPABILITIES.
std::string ToJSON(const RuntimeCapabilities& caps);
// Reads that text back (or the platform's "capabilities" member): unknown
// keys skipped, key names matched exactly or else ignoring ASCII case, at most
// kMaxJSONBytes. The
// result is not normalised.
Result<RuntimeCapabilities> FromJSON(std::string_view text);
inline constexpr size_t kMaxJSONBytes = 1 << 20;

}  // namespace kestrova::runtimecaps

#endif  // KESTROVA_INTERNAL_RUNTIMECAPS_CAPABILITIES_H_
