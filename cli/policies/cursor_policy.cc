/*
 * Reads, edits, checks and prints the mcpAllowlist member of a user's ~/.cursor/permissions.json.
 * Install and remove have two paths: a normal user edits the file directly, while root looks up
 * the target user and runs the matching per-user action as that user, so root does not write into
 * someone's home. An edit reads the whole object, changes one member and writes everything back,
 * with the other members carried as raw JSON text. The state check reads the file without changing
 * user and feeds both the verify action and the doctor's section. The command at the end maps
 * action words to these functions.
 */
#include "cli/policies/cursor_policy.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/policies/editor_lockdown.h"
#include "cli/policytargets/policy_targets.h"
#include "internal/fsutil/fsutil.h"
#include "lib/json/json.h"
#include "lib/json/raw.h"
#include "lib/platform/system.h"

namespace kestrova::cli::policies {

using policytargets::ClaudePolicyTargetUser;
using policytargets::EffectiveUID;
using policytargets::RunAsPolicyUser;

using lib::base::Error;
using lib::base::Fail;
using lib::base::Ok;
using lib::base::Status;

namespace {

// The permissions file is a small settings file; a huge one is not Cursor's.
constexpr size_t kMaxPermissionsBytes = 1 << 20;

// Flushes before testing the stream, because a full disk or a closed pipe may show up only when
// the buffer is written out. The error then becomes the command's result instead of being lost.
Status WriteOut(std::ostream& out, std::string_view text) {
  out << text;
  out.flush();
  if (!out) return Fail("write standard output");
  return Ok();
}

}  // namespace

// One function object shared by the target lookup, install and removal, so a replacement reaches
// all three. It is allocated once and not destroyed, which keeps it usable while other static
// objects are torn down.
lib::base::Replaceable<std::function<lib::base::Result<std::string>()>>& CurrentUserHomeSeam() {
  static auto* seam = new lib::base::Replaceable<std::function<lib::base::Result<std::string>()>>(
      [] { return lib::platform::Home(); });
  return *seam;
}

lib::base::Result<std::string> CursorPolicyTargetHome() {
  // Get() yields the function and the second pair of parentheses calls it.
  if (EffectiveUID() != 0) return CurrentUserHomeSeam().Get()();
  const std::string user = ClaudePolicyTargetUser();
  // A distinct error value, so that CursorPolicyState can tell an empty console from a failed user
  // lookup, which it reports as stale.
  if (user.empty()) return Fail(kNoCursorConsoleUser);
  ASSIGN_OR_RETURN(lib::platform::User u, lib::platform::LookupUser(user));
  return u.home;
}

std::string CursorPermissionsPath(const std::string& home) {
  return home + "/.cursor/permissions.json";
}

// Keeps three outcomes apart: a missing file is an empty map, a failed read passes its own error
// on, and content that is not an object carries kCursorNotPlainObject as a cause. Install with
// --force depends on the difference between the last two.
lib::base::Result<std::map<std::string, std::string>> ReadCursorPermissions(
    const std::string& path) {
  auto bytes = fsutil::ReadRegularFile(path, kMaxPermissionsBytes);
  if (!bytes) {
    if (fsutil::IsNotExist(bytes.error())) return std::map<std::string, std::string>();
    return Fail(bytes.error());
  }
  auto object = lib::json::ParseRawObject(*bytes);
  // The text `null` parses but is flagged. Without the second test it would pass for an object
  // with no members, and install would overwrite it without --force.
  if (!object || object->null)
    return Fail(Error::WithCauses(fmt::format("{} is not a plain JSON object", path),
                                  {kCursorNotPlainObject}));
  return std::move(object->members);
}

bool CursorAllowlistIsKestrova(std::string_view raw) {
  // The order of the tests matters: each one guards the next, down to get<std::string>(), which
  // throws on another type. Spacing in `raw` is irrelevant, but an extra entry counts:
  // ["kestrova:*","other:*"] has size 2 and is not ours.
  auto v = lib::json::ParseValue(raw);
  return v && v->is_array() && v->size() == 1 && (*v)[0].is_string() &&
         (*v)[0].get<std::string>() == "kestrova:*";
}

Status WriteCursorPermissions(const std::string& path,
                              const std::map<std::string, std::string>& members) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  struct stat st;
  // lstat looks at the folder itself, so a linked .cursor is caught before anything is written to
  // wherever it leads. A missing folder makes lstat fail and is created next.
  if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return Fail(fmt::format("refusing to write through symlinked directory {}", dir));
  RETURN_IF_ERROR(fsutil::MkdirAll(dir, 0755), fmt::format("create {}", dir));
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return Fail(fmt::format("refusing to replace {}: not a regular file", path));
  // Encoding and indentation finish before the file is touched, so a member that cannot be encoded
  // leaves the old content in place.
  lib::json::RawObject object{.members = members};
  ASSIGN_OR_RETURN(std::string compact, lib::json::EncodeRawObject(object, {.escape_html = true}),
                   fmt::format("encode {}", path));
  ASSIGN_OR_RETURN(std::string text, lib::json::Indent(compact), fmt::format("encode {}", path));
  return fsutil::WriteFileAtomic(path, text + "\n", 0644);
}

// Puts our list into the current user's file. A file that already holds exactly our list is left
// unwritten, layout included. A different mcpAllowlist is replaced even without `force`:
// {"a":1,"mcpAllowlist":["x:*"]} keeps `a` and gets our list.
Status InstallCursorPermissions(bool force) {
  // As root, the home used below would be root's own, not that of the person running Cursor.
  if (EffectiveUID() == 0)
    return Fail(
        "install-user writes the current user's Cursor permissions; run it as that user, not "
        "root");
  ASSIGN_OR_RETURN(std::string home, CurrentUserHomeSeam().Get()());
  const std::string path = CursorPermissionsPath(home);
  auto members = ReadCursorPermissions(path);
  if (!members) {
    // Only content that is not an object may be replaced: a file that could
    // not be read (permissions, I/O) may hold the user's other settings.
    if (!force || !members.error().Is(kCursorNotPlainObject))
      return Fail(Error::WithCauses(
          fmt::format("{}; merge `kestrova cursor-policy print` into it, or pass --force to "
                      "replace it",
                      members.error().Message()),
          {members.error()}));
    // Starts from an empty object, so the forced write drops the old content entirely.
    members = std::map<std::string, std::string>();
  }
  if (auto it = members->find("mcpAllowlist");
      it != members->end() && CursorAllowlistIsKestrova(it->second))
    return Ok();
  (*members)["mcpAllowlist"] = std::string(kCursorMcpAllowlist);
  return WriteCursorPermissions(path, *members);
}

// Takes our list out and leaves the rest. A missing file, one that is not a regular file, or an
// object without mcpAllowlist ends quietly in success, since there is nothing of ours to remove.
Status RemoveCursorPermissions(std::ostream& err) {
  if (EffectiveUID() == 0)
    return Fail(
        "remove-user edits the current user's Cursor permissions; run it as that user, not root");
  ASSIGN_OR_RETURN(std::string home, CurrentUserHomeSeam().Get()());
  const std::string path = CursorPermissionsPath(home);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(fsutil::PathError("lstat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return Ok();
  auto members = ReadCursorPermissions(path);
  // A file that cannot be read or is not an object skips this block and reaches the notice at the
  // end, just like one whose list was changed. Both count as success.
  if (members) {
    auto it = members->find("mcpAllowlist");
    if (it == members->end()) return Ok();
    if (CursorAllowlistIsKestrova(it->second)) {
      members->erase(it);
      // Other members left means a rewrite without ours; none left means the file goes.
      if (!members->empty()) return WriteCursorPermissions(path, *members);
      // ENOENT is accepted because a file that vanished since it was read is already in the wanted
      // state.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return Fail(fsutil::PathError("remove", path, errno));
      return Ok();
    }
  }
  err << "kestrova: left " << path << " in place: its mcpAllowlist is not Kestrova's\n";
  return Ok();
}

// As root this runs `cursor-policy install-user` as the target user, passing --force along because
// the second process parses its own flags. That action refuses to run as root, so a change of user
// that did not take effect ends in an error, not in a file in root's home. An empty console is
// success with nothing done.
Status InstallCursorPolicy(bool force) {
  if (EffectiveUID() != 0) return InstallCursorPermissions(force);
  const std::string user = ClaudePolicyTargetUser();
  if (user.empty()) return Ok();
  std::vector<std::string> args = {"cursor-policy", "install-user"};
  if (force) args.push_back("--force");
  return RunAsPolicyUser(user, args);
}

Status RemoveCursorPolicy(std::ostream& err) {
  // `err` serves this direct path; as root the notice comes from the process that runs
  // remove-user.
  if (EffectiveUID() != 0) return RemoveCursorPermissions(err);
  const std::string user = ClaudePolicyTargetUser();
  if (user.empty()) return Ok();
  return RunAsPolicyUser(user, {"cursor-policy", "remove-user"});
}

// Reports problems as a state with a detail text instead of failing. An absent file and an object
// without mcpAllowlist are both kMissing. What is present but unreadable, not a regular file or
// different from our list is kStale, and so is a failed lookup of the home.
CursorPolicyStatus CursorPolicyState() {
  using S = McpClientPolicyState;
  auto home = CursorPolicyTargetHome();
  if (!home) {
    if (home.error().Is(kNoCursorConsoleUser)) return {S::kNoConsoleUser, ""};
    return {S::kStale, home.error().Message()};
  }
  const std::string path = CursorPermissionsPath(*home);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {S::kMissing, ""};
    return {S::kStale, fsutil::PathError("lstat", path, errno).Message()};
  }
  // Comes before the read, so a link is reported as stale even when the file it points to holds
  // our list.
  if (!S_ISREG(st.st_mode)) return {S::kStale, "not a regular file"};
  auto members = ReadCursorPermissions(path);
  if (!members) return {S::kStale, members.error().Message()};
  auto it = members->find("mcpAllowlist");
  if (it == members->end()) return {S::kMissing, ""};
  if (CursorAllowlistIsKestrova(it->second)) return {S::kOk, ""};
  return {S::kStale, "mcpAllowlist was modified"};
}

Status VerifyCursorPolicy() {
  const CursorPolicyStatus st = CursorPolicyState();
  switch (st.state) {
    case McpClientPolicyState::kMissing:
      return Fail(
          "~/.cursor/permissions.json has no Kestrova mcpAllowlist; install it with `sudo "
          "kestrova cursor-policy install`");
    case McpClientPolicyState::kStale:
      return Fail(fmt::format(
          "~/.cursor/permissions.json does not match `kestrova cursor-policy print` ({}); "
          "reinstall with `sudo kestrova cursor-policy install`",
          st.detail));
    // Covers kNoConsoleUser as well as kOk: a machine with nobody at the console passes
    // verification.
    default: return Ok();
  }
}

void WriteCursorPolicySection(std::ostream& out) {
  out << "\nCursor MCP auto-run allowlist (the hard block is the Enterprise dashboard "
         "allowlist):\n";
  const CursorPolicyStatus st = CursorPolicyState();
  out << "  ~/.cursor/permissions.json: "
      << McpClientPolicyStateText(st.state, st.detail, "kestrova cursor-policy print") << "\n";
  WriteCursorLockdownState(out);
}

namespace {

struct CursorFlags {
  bool force = false;
  bool dashboard = false;
  bool mobileconfig = false;
  std::vector<std::string> team_ids;
  std::string allowed_extensions;
};

// Prints one of three things: the configuration profile, the dashboard entries or the permissions
// document. Flags that would be ignored or that contradict each other are refused before any
// output.
Status PrintCursorPolicy(lib::cmdline::Command& c, const CursorFlags& flags) {
  // Asks whether the flags were given, because an explicitly empty --allowed-extensions has the
  // same value as its default.
  if ((c.Changed("team-id") || c.Changed("allowed-extensions")) && !flags.mobileconfig)
    return Fail("--team-id and --allowed-extensions only apply to --mobileconfig");
  if (flags.mobileconfig && flags.dashboard)
    return Fail("--mobileconfig and --dashboard print different things; pass one");
  if (flags.mobileconfig) {
    // Both inputs are resolved before the first byte goes out, so a bad team ID or policy file
    // leaves standard output empty.
    ASSIGN_OR_RETURN(std::vector<std::string> teams, CursorTeamIDs(flags.team_ids));
    ASSIGN_OR_RETURN(std::string policy,
                     EditorAllowedExtensions(flags.allowed_extensions, c.ErrOrStderr()));
    return WriteOut(c.OutOrStdout(), CursorLockdownMobileconfig(teams, policy));
  }
  if (flags.dashboard) {
    ASSIGN_OR_RETURN(McpPolicyAllowlist allow, ResolveMcpPolicyAllowlist("cursor-policy"));
    // The warning goes to the error stream, which keeps standard output fit for pasting.
    if (!allow.note.empty()) c.ErrOrStderr() << McpCatalogWarning(allow.note);
    std::string text;
    // The first line is the serve command joined by single spaces, for example {"/x", "serve"}
    // gives "/x serve"; the URLs follow on a line each.
    for (const std::string& arg : allow.serve_command) text += (text.empty() ? "" : " ") + arg;
    text += "\n";
    for (const std::string& url : allow.urls) text += url + "\n";
    return WriteOut(c.OutOrStdout(), text);
  }
  // The same text that install writes for a user who has no other members. The installed file is
  // not read here.
  ASSIGN_OR_RETURN(std::string compact,
                   lib::json::EncodeRawObject(
                       {.members = {{"mcpAllowlist", std::string(kCursorMcpAllowlist)}}}));
  ASSIGN_OR_RETURN(std::string text, lib::json::Indent(compact));
  return WriteOut(c.OutOrStdout(), text + "\n");
}

}  // namespace

std::unique_ptr<lib::cmdline::Command> NewCursorPolicyCmd() {
  // Shared because the flag parser writes through pointers into the struct after this function has
  // returned; the copy captured by `run` keeps it alive.
  auto flags = std::make_shared<CursorFlags>();
  auto cmd = std::make_unique<lib::cmdline::Command>(lib::cmdline::CommandSpec{
      .use = "cursor-policy <print|install|verify|remove>",
      .short_help = "Manage Cursor's MCP allowlists: the permissions.json auto-run list, and the "
                    "Enterprise dashboard allowlist to paste",
      .args = lib::cmdline::ExactArgs(1),
      // The catalog action's standard output is read by its parent: nothing
      // of the root's start-up may write there.
      .persistent_pre_run = [](lib::cmdline::Command&, const lib::cmdline::Args&) -> Status {
        return Ok();
      },
      .run = [flags](lib::cmdline::Command& c, const lib::cmdline::Args& args) -> Status {
        const std::string& action = args[0];
        if (action == "print") return PrintCursorPolicy(c, *flags);
        if (action == "install") return InstallCursorPolicy(flags->force);
        if (action == "verify") return VerifyCursorPolicy();
        if (action == "remove") return RemoveCursorPolicy(c.ErrOrStderr());
        // This action and the next two are absent from the usage text and from the error below.
        // They are meant for the program's own calls as the target user.
        if (action == "install-user") return InstallCursorPermissions(flags->force);
        if (action == "remove-user") return RemoveCursorPermissions(c.ErrOrStderr());
        if (action == "catalog") return WriteMcpPolicyCatalog(c.OutOrStdout());
        return Fail("expected one of: print, install, verify, remove");
      },
  });
  cmd->Flags().BoolVar(&flags->force, "force", false,
                       "Replace a ~/.cursor/permissions.json that is not plain JSON");
  cmd->Flags().BoolVar(&flags->dashboard, "dashboard", false,
                       "With print: print the Enterprise team-dashboard MCP allowlist entries "
                       "instead, one per line");
  cmd->Flags().BoolVar(&flags->mobileconfig, "mobileconfig", false,
                       "With print: print the Cursor configuration profile that pins sign-in to "
                       "the Enterprise team (--team-id) and blocks agent extensions");
  cmd->Flags().StringArrayVar(&flags->team_ids, "team-id", {},
                              "With --mobileconfig: the Cursor Enterprise team ID users must sign "
                              "in to (repeatable or comma-separated)");
  cmd->Flags().StringVar(&flags->allowed_extensions, "allowed-extensions", "",
                         "With --mobileconfig: a JSON file with your own AllowedExtensions policy "
                         "instead of the default, which blocks the known agent extensions");
  return cmd;
}

}  // namespace kestrova::cli::policies
