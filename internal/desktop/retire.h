// Moves aside what an earlier import of this system copied from the
// personal Claude Desktop into the governed profile and that Claude Desktop
// has not touched since, so that its own Settings → Import does not bring
// the same sessions over twice. Nothing is deleted: the items go below a
// dated folder beside the governed profile, and a notice there tells the
// user where (the desktop companion shows it once and removes it).
//
//   RetireResult r = desktop::RetireLegacyImports(personal, governed, Clock::now());
//   if (r.moved > 0) out << r.moved << " moved to " << r.folder;
//
// Only records that name the same session as a personal one and hold only
// the members that import wrote are moved, and Cowork folders of accounts
// other than the governed one.
#ifndef KESTROVA_INTERNAL_DESKTOP_RETIRE_H_
#define KESTROVA_INTERNAL_DESKTOP_RETIRE_H_

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "lib/base/result.h"

namespace kestrova::desktop {

namespace base = ::kestrova::lib::base;

// <governed folder>-retired-kestrova-import.
std::string RetirementFolder(const std::string& governed_dir);

struct RetireResult {
  int moved = 0;        // items moved, also when status is an error
  std::string folder;   // the retirement folder
  base::Status status;  // the failure that stopped the retirement
};
RetireResult RetireLegacyImports(const std::string& personal_dir, const std::string& governed_dir,
                                 std::chrono::system_clock::time_point now);

// The pieces above, for tests.
bool IsUntouchedMergeRecord(const std::string& path, const std::string& personal_cli_session_id);
std::optional<nlohmann::json> ReadRecord(const std::string& path);
void WriteRetiredImportNotice(const std::string& folder, int count);
std::string GovernedAccountID(const std::string& governed_dir);

}  // namespace kestrova::desktop

#endif  // KESTROVA_INTERNAL_DESKTOP_RETIRE_H_
