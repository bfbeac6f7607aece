// Agent homes of governed Claude Code launches: seeding a home from the
// shared Claude folder (links or copies, by the seed mode), seeding every
// existing session's home again after an import, and marking a home's
// Claude state so the first-run screens and the workspace's trust question
// are skipped.
//
//   RETURN_IF_ERROR(sessions::SeedClaudeHome(sessions::Dir(id) + "/claude-home"));
//   RETURN_IF_ERROR(sessions::MarkClaudeOnboarded(home, workspace));
//
// Failures of single entries are printed with the tag "[sessions]" and do
// not fail the call. No locks: an entry already present is never replaced.
#ifndef KESTROVA_INTERNAL_SESSIONS_SEED_H_
#define KESTROVA_INTERNAL_SESSIONS_SEED_H_

#include <ostream>
#include <string>

#include "lib/base/result.h"

namespace kestrova::sessions {

namespace base = ::kestrova::lib::base;

// Fails only when the shared folder exists but cannot be listed. `warn`
// receives the per-entry failures (standard error when null).
base::Status SeedClaudeHome(const std::string& home, std::ostream* warn = nullptr);
// The number of session homes seeded.
base::Result<int> RetroLinkSessions(std::ostream* warn = nullptr);
base::Status MarkClaudeOnboarded(const std::string& home, const std::string& workspace);

}  // namespace kestrova::sessions

#endif  // KESTROVA_INTERNAL_SESSIONS_SEED_H_
