/*
 * Turns a configured MCP domain into its canonical form or a failure, puts a policy file in place,
 * and words allowlist states and the catalogue warning for output. The functions share no state.
 * The install inspects the folder, creates it if needed, inspects the target and then writes, and
 * the first failed step ends it.
 */
#include "cli/mcp_policy_catalogue.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "internal/fsutil/fsutil.h"
#include "lib/base/error.h"
#include "lib/json/json.h"

namespace kestrova::cli {

using lib::base::Error;
using lib::base::Fail;

lib::base::Result<std::string> McpPolicyDomain(std::string_view configured) {
  std::string_view d = configured;
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!d.empty() && blank(d.front())) d.remove_prefix(1);
  while (!d.empty() && blank(d.back())) d.remove_suffix(1);
  while (!d.empty() && d.front() == '.') d.remove_prefix(1);
  while (!d.empty() && d.back() == '.') d.remove_suffix(1);
  std::string out;
  for (char c : d) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  // A value of dots and blanks alone, such as " .. ", has nothing left here and fails like an
  // unset one.
  bool bad = out.empty();
  for (char c : out)
    if (std::string_view("/:@*?#\\").find(c) != std::string_view::npos || blank(c)) bad = true;
  if (bad) return Fail(fmt::format("invalid MCP domain {}", lib::json::Quote(configured, false)));
  return out;
}

lib::base::Status InstallManagedPolicyFile(const std::string& path, std::string_view bytes) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  // lstat looks at the link itself; stat would follow it and report the folder behind it.
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode))
      return Fail(fmt::format("refusing to install through symlinked policy directory {}", dir));
  } else if (errno != ENOENT) {
    return Fail(Error::Wrap(fsutil::PathError("lstat", dir, errno), "inspect policy directory"));
  }
  RETURN_IF_ERROR(fsutil::MkdirAll(dir, 0755), "create policy directory");
  // A failed lstat is no error here: on a first install the file does not exist yet.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return Fail(fmt::format("refusing to replace {}: not a regular file", path));
  return fsutil::WriteFileAtomic(path, bytes, 0644);
}

std::string McpClientPolicyStateText(McpClientPolicyState state, std::string_view detail,
                                     std::string_view print_command) {
  switch (state) {
    case McpClientPolicyState::kOk: return "ok";
    case McpClientPolicyState::kMissing: return "missing";
    case McpClientPolicyState::kStale:
      return fmt::format("stale: differs from `{}`", print_command) +
             (detail.empty() ? "" : fmt::format(" ({})", detail));
    case McpClientPolicyState::kOutranked:
      return fmt::format("IGNORED: {} outranks it without the current Kestrova allowlist", detail);
    case McpClientPolicyState::kDeliveredByMdm:
      return fmt::format("ok (delivered by MDM profile {})", detail);
    case McpClientPolicyState::kRetained:
      return fmt::format("kept as installed: the catalog cannot be read ({})", detail);
    case McpClientPolicyState::kNoConsoleUser: return "no console user to check";
  }
  // Reached for a value outside the enumerators; the switch has no default, so a compiler can warn
  // about a state added without words.
  return "unknown";
}

std::string McpCatalogWarning(std::string_view note) {
  return fmt::format(
      "kestrova: warning: the synced catalog is unavailable, so the allowlist admits no remote "
      "catalog servers: {}\n",
      note);
}

}  // namespace kestrova::cli
