// The plan usage that governed sessions publish on their sockets, polled
// every kUsagePollInterval into the State and shown through its Snapshot.
// The State methods StartClaudeUsagePolling, RefreshClaudeUsage and their
// Codex twins live in usage_poll.cc.
//
//   state->StartClaudeUsagePolling(lifetime);
//   std::string print = gui::UsageFingerprint(snapshot, scope_key, now);
#ifndef KESTROVA_INTERNAL_GUI_USAGE_POLL_H_
#define KESTROVA_INTERNAL_GUI_USAGE_POLL_H_

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/claudeusage/claudeusage.h"
#include "internal/codexusage/codexusage.h"
#include "lib/base/clock.h"

namespace kestrova::gui {

inline constexpr std::chrono::seconds kUsagePollInterval{2};
// The whole of one poll; each socket has claudeusage::kObservationTimeout.
inline constexpr std::chrono::milliseconds kUsagePollLimit{300};

// The last poll's results, kept in the State under its lock. A snapshot
// shows only while its scope key is the current account's.
struct UsageRecord {
  std::optional<claudeusage::Snapshot> claude;
  std::string claude_scope;
  std::string claude_print;
  std::optional<codexusage::Snapshot> codex;
  std::string codex_scope;
  std::string codex_print;
};

// What the interface would show of a snapshot for that account at `now`,
// as one text; a change of it is a change signal.
std::string UsageFingerprint(const std::optional<claudeusage::Snapshot>& s,
                             const std::string& scope, lib::base::WallTime now);
std::string CodexUsageFingerprint(const std::optional<codexusage::Snapshot>& s,
                                  const std::string& scope, lib::base::WallTime now);

// Puts the status record's usage members ("CodexConnected" first) into `s`
// for the account `scope`; an empty scope includes no snapshot.
void AddUsageMembers(nlohmann::ordered_json& s, const UsageRecord& usage, const std::string& scope,
                     lib::base::WallTime now);

}  // namespace kestrova::gui

#endif  // KESTROVA_INTERNAL_GUI_USAGE_POLL_H_
