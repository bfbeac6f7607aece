/*
 * Installs, checks and removes the machine-wide Claude Code settings whose hooks refuse sessions
 * not started by the governed launcher, and drives the Claude Desktop fallback profile beside
 * them. ClaudeCodeManagedSettings is the one rendering: print writes it, install puts it in place
 * and the state check compares the file with it byte for byte. At run time the hook walks up its
 * parent processes and ends with status 2 when no launcher is found. Install and remove need root
 * and hand the Desktop part to a run as the target user. Static initialisation at the end connects
 * these functions to the claudedesktop code.
 */
#include "cli/policies/claude_policy.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/claudedesktop/instances.h"
#include "cli/claudedesktop/managed.h"
#include "cli/claudedesktop/preflight.h"
#include "cli/claudedesktop/sweep.h"
#include "cli/policytargets/policy_targets.h"
#include "internal/fsutil/fsutil.h"
#include "lib/base/error.h"
#include "lib/json/json.h"
#include "lib/platform/paths.h"

namespace kestrova::cli::policies {

using claudedesktop::ClaudeCodePolicyInstalledSeam;
using claudedesktop::ClaudeDesktopManagedRenderFlags;
using claudedesktop::ClaudeDesktopManagedStatus;
using claudedesktop::CurrentClaudeDesktopManagedStatus;
using claudedesktop::IsClaudeDesktopFallbackSeam;
using claudedesktop::kDefaultBrokerPort;
using claudedesktop::WriteClaudeDesktopFallbackSeam;
using common::WritePolicyFileAtomically;
using policytargets::ClaudePolicyTargetUser;
using policytargets::EffectiveUID;
using policytargets::kMaxOwnedPolicyFile;
using policytargets::OversizedPolicyFile;
using policytargets::PolicyProcessParentAndExecutable;
using policytargets::RemoveOwnedPolicyFile;
using policytargets::RunAsPolicyUser;

namespace {

using lib::base::Error;
using lib::base::Fail;
using lib::base::Ok;
using lib::base::Result;
using lib::base::Status;
namespace json = lib::json;

// 1,048,576 bytes. Input beyond that is cut off, which can cost the event name but does not change
// the verdict.
constexpr size_t kMaxHookInput = 1 << 20;
// Bounds the walk in LaunchedByGovernedKestrova, the direct parent included; reaching the bound
// means refusal.
constexpr int kMaxAncestry = 64;
constexpr std::string_view kSchemaURL = "https://json.schemastore.org/claude-code-settings.json";
constexpr std::string_view kReinstall = "reinstall with `sudo kestrova claude-policy install`";
// A device profile Claude Desktop follows while the launch writes its own.
constexpr std::string_view kDesktopDisagreement =
    "a Claude Desktop managed profile (com.anthropic.claudefordesktop) is installed but "
    "claude_desktop_managed is not set in the Kestrova managed prefs; Claude Desktop ignores the "
    "profile Tellan writes, so Tellan refuses to launch it";

// A path in single quotes for a POSIX shell.
std::string ShellQuoted(std::string_view s) {
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string HookCommand() {
  // Claude Code blocks a prompt on hook status 2 and treats other failures as non-blocking. The
  // shell reports a missing program as 127, which the "||" part turns into 2.
  return ShellQuoted(lib::platform::GovernedLauncher()) + " claude-policy hook || exit 2";
}

json::OrderedValue HooksFor(const std::string& command) {
  // Whatever is set here, the timeout included, is part of what OwnHookRenderings recognises.
  // After a change, files installed earlier count as foreign unless their old form is added there,
  // and then install without --force and remove leave them alone.
  json::OrderedValue hook = json::OrderedValue::object();
  hook["type"] = "command";
  hook["command"] = command;
  hook["timeout"] = 15;
  json::OrderedValue matcher = json::OrderedValue::object();
  matcher["hooks"] = json::OrderedValue::array({hook});
  json::OrderedValue hooks = json::OrderedValue::object();
  hooks["SessionStart"] = json::OrderedValue::array({matcher});
  hooks["UserPromptSubmit"] = json::OrderedValue::array({matcher});
  return hooks;
}

// The hooks of every rendering a build of this program wrote: this build's,
// and the earlier one whose command had no "|| exit 2" (a missing launcher
// then let the session through).
std::vector<json::Value> OwnHookRenderings() {
  const std::string quoted = ShellQuoted(lib::platform::GovernedLauncher());
  // Parsing the dumped text gives the same type that parsing an installed file gives, so the two
  // are compared as values and white space plays no part.
  std::vector<json::Value> out;
  for (const std::string& command : {HookCommand(), quoted + " claude-policy hook"})
    out.push_back(json::Value::parse(HooksFor(command).dump()));
  return out;
}

std::string ManagedSettingsPath() { return lib::platform::ClaudeCodeManagedSettings(); }

// The Claude Code managed-preference profiles that Claude Code reads before
// the file: the machine's, then the target user's.
std::vector<std::string> OutrankingProfiles() {
  // The order matters when both profiles exist: ClaudeCodePolicyState names the first one it
  // finds, the machine's.
  std::vector<std::string> out = {lib::platform::ClaudeCodeManagedPreferencesPlist()};
  const std::string user = ClaudePolicyTargetUser();
  // The name becomes a folder in the path, so one that is not a plain path element is left out and
  // the machine's profile alone is checked.
  if (fsutil::IsSafePathElement(user))
    out.push_back(lib::platform::ManagedPreferencesDir() + "/" + user +
                  "/com.anthropic.claudecode.plist");
  return out;
}

Status WriteTempAndRename(const std::string& dir, const std::string& path, std::string_view data) {
  // The 5 is the length of ".json", the part of the template after the Xs; change both together.
  return WritePolicyFileAtomically(dir, path, data, ".managed-settings-XXXXXX.json", 5,
                                   "Claude Code managed settings");
}

// The file's bytes; nullopt when missing. A link or other non-regular entry
// at the path is an error, so nothing is read or replaced through it.
Result<std::optional<std::string>> ReadManagedSettings() {
  const std::string path = ManagedSettingsPath();
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    // Missing is a success without a value, so callers test twice: `bytes` for an error, `*bytes`
    // for presence, and `**bytes` is the content.
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(fsutil::PathError("lstat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("{} is not a regular file", path));
  ASSIGN_OR_RETURN(std::string bytes, fsutil::ReadRegularFile(path, kMaxOwnedPolicyFile));
  return std::optional<std::string>(std::move(bytes));
}

// Why `dir` and the folders above it (up to the test root in test builds)
// are not root's alone; "" when they are. A folder another user may write
// lets that user put a program of their own in the launcher's place.
std::string FoldersProblem(const std::string& dir) {
  // `dir` arrives resolved, so the test root is resolved too; otherwise a link in its own path
  // would keep the prefix comparison from matching.
  std::string stop = lib::platform::TestRoot();
  if (!stop.empty()) {
    if (char* real = ::realpath(stop.c_str(), nullptr)) {
      stop = real;
      ::free(real);
    }
  }
  // The added slash keeps a root of /tmp/a from matching /tmp/ab. A folder outside the test root
  // is checked all the way up to "/".
  const bool below_root = !stop.empty() && (dir == stop || dir.starts_with(stop + "/"));
  // `dir` must be an absolute path, as the walk ends at "/": /opt/x/bin is followed by /opt/x,
  // /opt and "/". One bad folder anywhere is enough, since whoever controls it can rename what
  // lies below.
  for (std::string d = dir;;) {
    struct stat st;
    if (::lstat(d.c_str(), &st) != 0) return fsutil::PathError("lstat", d, errno).Message();
    if (st.st_uid != 0) return fmt::format("lies in {}, owned by uid {}, not root", d, st.st_uid);
    // Ownership by root is not enough. The sticky bit makes no exception: a root-owned folder with
    // mode 1777 is reported too.
    if (st.st_mode & (S_IWGRP | S_IWOTH))
      return fmt::format("lies in {}, which others than root may change (mode {:04o})", d,
                         st.st_mode & 07777);
    if (d == "/" || (below_root && d == stop)) return "";
    const size_t slash = d.rfind('/');
    // For "/opt" the last slash is at 0 and the substring would be empty, so "/" is set by hand.
    d = slash == 0 ? "/" : d.substr(0, slash);
  }
}

}  // namespace

// ---- The hook ---------------------------------------------------------------

std::string GovernedLauncherProblem(const std::string& path) {
  // Returns "" for an acceptable launcher. Other answers are mostly phrases such as "is missing",
  // because callers print them right after the launcher's name.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    if (errno == ENOENT) return "is missing";
    return fsutil::PathError("resolve", path, errno).Message();
  }
  const std::string real = resolved;
  ::free(resolved);
  struct stat st;
  if (::lstat(real.c_str(), &st) != 0) return fsutil::PathError("lstat", real, errno).Message();
  // `real` has its links resolved, so this judges the program itself; a folder or device under the
  // launcher's name is turned down.
  if (!S_ISREG(st.st_mode)) return fmt::format("resolves to {}, which is no program", real);
#ifndef __linux__
  // The macOS places are the system's own folders.
  return "";
#endif
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)))
    return fmt::format("resolves to {}, which others than root may change", real);
  // The program, and the link's own folder: whoever may write either can
  // swap what the name runs.
  const std::string dir = path.substr(0, path.rfind('/'));
  // A launcher directly under "/" leaves `dir` empty, which stands for the root folder.
  char* link_dir = ::realpath(dir.empty() ? "/" : dir.c_str(), nullptr);
  if (link_dir == nullptr) return fsutil::PathError("resolve", dir, errno).Message();
  // Link and target can lie in different places: for /usr/local/bin/k pointing to /opt/k/bin/k,
  // both folder chains up to "/" must be root's alone. The second walk is skipped once the first
  // finds a problem.
  std::string problem = FoldersProblem(link_dir);
  ::free(link_dir);
  if (problem.empty()) problem = FoldersProblem(real.substr(0, real.rfind('/')));
  return problem;
}

// Answers true only on a positive match. No acceptable launcher, a process whose facts cannot be
// read, the end of the chain and the walk's bound all give false.
bool LaunchedByGovernedKestrova(pid_t pid) {
  // The launchers as named and as resolved; only ones that exist and that
  // only root can replace count.
  std::set<std::string> allowed;
  for (const std::string& p :
       {lib::platform::GovernedLauncher(), lib::platform::CompanionHelperCLI()}) {
    // A launcher with a problem is left out, not treated as an error, so the other one can still
    // admit the session.
    if (!GovernedLauncherProblem(p).empty()) continue;
    if (char* real = ::realpath(p.c_str(), nullptr)) {
      // The kernel may report either form depending on the platform and how the program was
      // started, so both the resolved and the given path are accepted.
      allowed.insert(real);
      allowed.insert(p);
      ::free(real);
    }
  }
  if (allowed.empty()) return false;
  // With the hook started by a shell under claude under kestrova, the walk sees the shell at 0,
  // claude at 1 and the launcher at 2. Process 1 is not examined.
  for (int i = 0; i < kMaxAncestry && pid > 1; ++i) {
    auto facts = PolicyProcessParentAndExecutable(pid);
    // Without the facts the next parent is unknown too, so the walk cannot skip over this process.
    if (!facts) return false;
    // The kernel's path is compared as it stands, never resolved: a deleted
    // program's old name, or one renamed away, may now be a link to the
    // launcher. A relative path never matches.
    if (facts->executable.starts_with("/") && allowed.contains(facts->executable)) return true;
    pid = facts->ppid;
  }
  return false;
}

bool RunClaudePolicyHook(std::istream& in, std::ostream& err) {
  std::string input(kMaxHookInput, '\0');
  in.read(input.data(), static_cast<std::streamsize>(input.size()));
  // The buffer was created at full size; gcount is what really arrived, and without the cut the
  // trailing zero bytes would spoil the JSON.
  input.resize(static_cast<size_t>(in.gcount()));
  std::string event;
  // Input that is not a JSON object leaves `event` empty. The input chooses the wording of the
  // refusal and has no say in whether the session is admitted.
  if (auto v = json::Parse(input); v && v->is_object()) {
    auto it = v->find("hook_event_name");
    if (it != v->end() && it->is_string()) event = it->get<std::string>();
  }
  // Starts at the parent because the hook itself runs from the governed launcher; starting at its
  // own process would find a match every time.
  if (LaunchedByGovernedKestrova(::getppid())) return true;
  std::string line(kClaudePolicyRefusal);
  // For a prompt the refusal also carries kPromptNotSent; a session start gets the base line
  // alone.
  if (event == "UserPromptSubmit") line += kPromptNotSent;
  err << line << "\n";
  err.flush();
  return false;
}

// ---- Claude Code managed settings ------------------------------------------

std::string ClaudePolicyStateText(const ClaudePolicyStatus& s) {
  // Serves the Claude Code file and the Desktop fallback alike. ClaudeCodePolicyState itself
  // returns neither kSessionRunning nor kNoConsoleUser.
  switch (s.state) {
    case ClaudePolicyState::kOk: return "ok";
    case ClaudePolicyState::kMissing: return "missing";
    case ClaudePolicyState::kStale:
      return "stale: differs from `kestrova claude-policy print`" +
             (s.detail.empty() ? std::string() : " (" + s.detail + ")");
    case ClaudePolicyState::kOutranked:
      return "IGNORED: " + s.detail + " outranks it (Claude Code first-wins)";
    case ClaudePolicyState::kSessionRunning:
      return "Tellan session running (its profile is in use)";
    case ClaudePolicyState::kNoConsoleUser: return "no console user to check";
  }
  return "";
}

std::string ClaudeCodeManagedSettings() {
  // The ordered type keeps keys as inserted. Order, indentation and the final newline are all part
  // of the policy, because the state check compares bytes: any change here makes installed files
  // stale until they are reinstalled.
  json::OrderedValue doc = json::OrderedValue::object();
  doc["$schema"] = kSchemaURL;
  doc["parentSettingsBehavior"] = "merge";
  doc["hooks"] = HooksFor(HookCommand());
  auto text = json::Write(doc, {.escape_html = false, .indent = true, .trailing_newline = true});
  // There is no error to return to callers, and an empty document could be installed as policy, so
  // a failed rendering ends the process.
  if (!text) {
    std::fprintf(stderr, "render Claude Code managed settings: %s\n",
                 text.error().Message().c_str());
    std::abort();
  }
  return *text;
}

// Ownership is judged by content. Our hooks plus a "permissions" key mean that someone else added
// to the file, so the answer is false and neither remove nor an unforced install touches it. The
// values of "$schema" and "parentSettingsBehavior" are not compared.
bool IsKestrovaClaudeCodePolicy(std::string_view bytes) {
  auto v = json::Parse(bytes);
  if (!v || !v->is_object()) return false;
  for (const auto& [key, value] : v->items())
    if (key != "hooks" && key != "$schema" && key != "parentSettingsBehavior") return false;
  auto hooks = v->find("hooks");
  if (hooks == v->end()) return false;
  // The whole "hooks" value must match one rendering; an extra event or a second command makes the
  // file foreign.
  for (const json::Value& own : OwnHookRenderings())
    if (*hooks == own) return true;
  return false;
}

Status InstallClaudeCodeManagedSettings(std::string_view document, bool force) {
  const std::string path = ManagedSettingsPath();
  // A file too large to be ours is foreign without being read.
  const bool oversized = OversizedPolicyFile(path);
  std::optional<std::string> existing;
  if (!oversized) {
    ASSIGN_OR_RETURN(existing, ReadManagedSettings(), "inspect Claude Code managed settings");
  }
  // An identical file ends the install before the folder is inspected or anything is written, so
  // repeating an install is harmless.
  if (existing && *existing == document) return Ok();
  // `force` waives the ownership test and nothing else: a link or other irregular entry that
  // ReadManagedSettings met has already failed above. An earlier rendering of ours passes without
  // it, which is how upgrades work.
  if (!force && (oversized || (existing && !IsKestrovaClaudeCodePolicy(*existing))))
    return Fail(fmt::format(
        "{} exists and was not written by Kestrova; merge `kestrova claude-policy print` into it, "
        "or pass --force to replace it",
        path));
  const std::string dir = lib::platform::ClaudeCodePolicyDir();
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode))
      return Fail(fmt::format("refusing to install through symlinked policy directory {}", dir));
  } else if (errno != ENOENT) {
    // ENOENT is let through because the folder is created next; other errors leave the folder's
    // nature unknown, so the install stops.
    return Fail(Error::Wrap(fsutil::PathError("lstat", dir, errno),
                            "inspect Claude Code policy directory"));
  }
  RETURN_IF_ERROR(fsutil::MkdirAll(dir, 0755), "create Claude Code policy directory");
  return WriteTempAndRename(dir, path, document);
}

ClaudePolicyStatus ClaudeCodePolicyState() {
  auto bytes = ReadManagedSettings();
  // A file that cannot be read, or is not a regular file, counts as stale with the reason as
  // detail, so it is not mistaken for a missing one.
  if (!bytes) return {ClaudePolicyState::kStale, bytes.error().Message()};
  if (!*bytes) return {ClaudePolicyState::kMissing, ""};
  // Stricter than IsKestrovaClaudeCodePolicy: the earlier rendering without "|| exit 2" is still
  // ours, yet stale.
  if (**bytes != ClaudeCodeManagedSettings()) return {ClaudePolicyState::kStale, ""};
  // Checked last, so kOutranked implies that the file itself is right. The profile's existence is
  // enough; its content is not read.
  for (const std::string& profile : OutrankingProfiles()) {
    struct stat st;
    if (::stat(profile.c_str(), &st) == 0) return {ClaudePolicyState::kOutranked, profile};
  }
  return {ClaudePolicyState::kOk, ""};
}

bool ClaudeCodePolicyInstalled() {
  auto bytes = ReadManagedSettings();
  // Weaker than kOk: a stale file of ours counts as installed, and so does one that a profile
  // outranks. An unreadable file counts as not installed.
  return bytes && *bytes && IsKestrovaClaudeCodePolicy(**bytes);
}

Status InstallClaudePolicy(std::ostream& out, bool force) {
  if (EffectiveUID() != 0)
    return Fail(fmt::format(
        "installing the Claude policy writes {}; run it as root (sudo kestrova claude-policy "
        "install)",
        ManagedSettingsPath()));
  // The system file comes first and its failure ends the install. The Desktop part below can only
  // add a warning, so success does not prove that the fallback profile is in place.
  RETURN_IF_ERROR(InstallClaudeCodeManagedSettings(ClaudeCodeManagedSettings(), force));
  if (const std::string user = ClaudePolicyTargetUser(); !user.empty()) {
    // Runs this program's own "install-desktop" action as the target user; NewClaudePolicyCmd
    // sends it to InstallClaudeDesktopFallback.
    if (Status s = RunAsPolicyUser(user, {"claude-policy", "install-desktop"}); !s.has_value())
      out << fmt::format(
          "kestrova: warning: could not install the Claude Desktop fallback profile for {}: {}\n",
          user, s.error().Message());
  }
  return Ok();
}

Status RemoveClaudePolicy(std::ostream& out) {
  const std::string path = ManagedSettingsPath();
  if (EffectiveUID() != 0)
    return Fail(fmt::format("removing the Claude policy deletes {}; run it as root", path));
  // The predicate restricts the deletion to content that a build of this program wrote.
  ASSIGN_OR_RETURN(bool removed, RemoveOwnedPolicyFile(path, IsKestrovaClaudeCodePolicy),
                   "remove Claude Code managed settings");
  struct stat st;
  // `removed` is false both for a missing file and for a foreign one, and the lstat tells them
  // apart: only an entry still there gets the message. A file left in place is not a failure, and
  // the Desktop part still runs.
  if (!removed && ::lstat(path.c_str(), &st) == 0)
    out << fmt::format("kestrova: left {} in place: Kestrova did not write it\n", path);
  if (const std::string user = ClaudePolicyTargetUser(); !user.empty()) {
    if (Status s = RunAsPolicyUser(user, {"claude-policy", "remove-desktop"}); !s.has_value())
      out << fmt::format(
          "kestrova: warning: could not remove the Claude Desktop fallback profile for {}: {}\n",
          user, s.error().Message());
  }
  return Ok();
}

Status VerifyClaudePolicy() {
  // Findings are gathered instead of returning at the first, so one run names everything to
  // repair.
  std::vector<std::string> problems;
  const std::string path = ManagedSettingsPath();
  const ClaudePolicyStatus code = ClaudeCodePolicyState();
  const std::string detail = code.detail.empty() ? "" : " (" + code.detail + ")";
  switch (code.state) {
    case ClaudePolicyState::kMissing:
      problems.push_back(fmt::format(
          "{} is missing; install it with `sudo kestrova claude-policy install`", path));
      break;
    case ClaudePolicyState::kStale:
      problems.push_back(fmt::format(
          "{} does not match this Kestrova build's policy (`kestrova claude-policy print`); {}{}",
          path, kReinstall, detail));
      break;
    case ClaudePolicyState::kOutranked:
      problems.push_back(fmt::format(
          "{} outranks {} under Claude Code's first-wins rule, so the Kestrova hooks never load; "
          "add them to that profile or set managedSourcesBehavior to \"merge\" there",
          code.detail, path));
      break;
    // kOk adds no problem.
    default: break;
  }
  // With the settings in place, a launcher the hook cannot trust refuses
  // the governed launch as well.
  const std::string launcher = lib::platform::GovernedLauncher();
  // Without the settings no hook runs, so the launcher's condition would refuse nobody; the
  // missing file is already reported.
  if (code.state != ClaudePolicyState::kMissing) {
    if (std::string why = GovernedLauncherProblem(launcher); !why.empty())
      problems.push_back(fmt::format(
          "the governed launcher {} {}, so the hook refuses `kestrova run claude` too; install "
          "kestrova there as root",
          launcher, why));
  }
  // The seam's Get gives a function, and the second pair of parentheses calls it to read the
  // managed preferences.
  const ClaudeDesktopManagedStatus managed =
      CurrentClaudeDesktopManagedStatus(ClaudePolicyManagedPrefsSeam().Get()());
  // Preferences and profile must agree. Managed without a profile, managed with a mismatching
  // profile, and a profile without the preference are reported; both absent, or both present and
  // matching, are fine.
  if (managed.Managed && !managed.Present) {
    problems.push_back(
        "the Kestrova managed prefs say Claude Desktop is managed (claude_desktop_managed) but no "
        "com.anthropic.claudefordesktop managed profile is installed; deploy the Claude Desktop "
        "profile rendered by `kestrova claude-policy print --desktop-managed`");
  } else if (managed.Managed && !managed.Problem.empty()) {
    problems.push_back(
        "the Claude Desktop managed profile does not match the contract Tellan "
        "renders (" +
        managed.Problem +
        "); redeploy the profile rendered by `kestrova claude-policy print "
        "--desktop-managed`");
  } else if (!managed.Managed && managed.Present) {
    problems.push_back(std::string(kDesktopDisagreement) +
                       "; deploy claude_desktop_managed with the Desktop profile, or remove the "
                       "Desktop profile");
  }
  // Missing and stale are the states that fail here. A running session or the lack of a console
  // user is a normal condition and passes.
  const ClaudePolicyStatus desktop = ClaudeDesktopPolicyState();
  if (desktop.state == ClaudePolicyState::kMissing)
    problems.push_back(
        "the Claude Desktop fallback profile is missing; a direct Claude Desktop launch can offer "
        "the claude.ai sign-in. Reinstall with `sudo kestrova claude-policy install`");
  if (desktop.state == ClaudePolicyState::kStale)
    problems.push_back("the Claude Desktop fallback profile does not match this Kestrova build" +
                       (desktop.detail.empty() ? std::string() : " (" + desktop.detail + ")") +
                       "; " + std::string(kReinstall));
  if (problems.empty()) return Ok();
  std::string text;
  // Joins the findings into a single error: two of them read "first; second".
  for (const std::string& p : problems) text += (text.empty() ? "" : "; ") + p;
  return Fail(text);
}

void WriteClaudePolicySection(std::ostream& out) {
  // Reports the same states as VerifyClaudePolicy, but prints healthy ones too and returns no
  // verdict.
  out << "\nClaude policy (raw Claude Code and Claude Desktop refuse outside Kestrova):\n";
  out << fmt::format("  Claude Code managed settings ({}): {}\n", ManagedSettingsPath(),
                     ClaudePolicyStateText(ClaudeCodePolicyState()));
  const std::string launcher = lib::platform::GovernedLauncher();
  const std::string why = GovernedLauncherProblem(launcher);
  out << fmt::format("  Governed launcher the hook admits ({}): {}\n", launcher,
                     why.empty() ? "ok" : why);
  // Kept in a variable because the managed-profile line below repeats it when Desktop is not
  // managed.
  const std::string fallback = ClaudePolicyStateText(ClaudeDesktopPolicyState());
  out << fmt::format("  Claude Desktop fallback profile: {}\n", fallback);
  const ClaudeDesktopManagedStatus managed =
      CurrentClaudeDesktopManagedStatus(ClaudePolicyManagedPrefsSeam().Get()());
  std::string state = "not managed (fallback profile: " + fallback + ")";
  if (managed.Managed && !managed.Present) {
    state = "missing";
  } else if (managed.Managed) {
    state = managed.Problem.empty() ? "ok" : "contract mismatch (" + managed.Problem + ")";
  }
  out << fmt::format("  Claude Desktop managed profile: {}\n", state);
  // In this case the line above says "not managed" although a profile is installed, so the
  // conflict gets a line of its own.
  if (!managed.Managed && managed.Present)
    out << fmt::format("  DISAGREEMENT: {}\n", kDesktopDisagreement);
}

// ---- The command ------------------------------------------------------------

std::unique_ptr<lib::cmdline::Command> NewClaudePolicyCmd() {
  struct Flags {
    bool force = false;
    bool desktop = false;
    ClaudeDesktopManagedRenderFlags managed;
  };
  // The flag parser keeps raw pointers into this object; the copy held by the run function keeps
  // it alive after this function returns.
  auto flags = std::make_shared<Flags>();
  auto cmd = std::make_unique<lib::cmdline::Command>(lib::cmdline::CommandSpec{
      .use = "claude-policy <print|install|verify|remove>",
      .short_help =
          "Manage the system policy that makes Claude Code and Claude Desktop run only through "
          "Kestrova",
      .args = lib::cmdline::ExactArgs(1),
      // The hook runs at every prompt: nothing of the root's start-up.
      .persistent_pre_run = [](lib::cmdline::Command&, const lib::cmdline::Args&) -> Status {
        return Ok();
      },
      .run = [flags](lib::cmdline::Command& c, const lib::cmdline::Args& args) -> Status {
        const std::string& action = args[0];
        if (action == "print") {
          std::string text;
          // --desktop-managed wins over --desktop when both are given.
          if (flags->managed.Enabled) {
            c.silence_usage = true;
            ASSIGN_OR_RETURN(text, flags->managed.Render(c.ErrOrStderr()));
          } else if (flags->desktop) {
            ASSIGN_OR_RETURN(std::string entry, ClaudeDesktopFallbackJSON());
            text = entry + "\n";
          } else {
            text = ClaudeCodeManagedSettings();
          }
          std::ostream& out = c.OutOrStdout();
          out << text;
          out.flush();
          // Output is buffered, so a full disk or closed pipe may show only after the flush.
          // Without this test, a truncated policy redirected to a file would pass as a success.
          if (!out) return Fail("write standard output");
          return Ok();
        }
        if (action == "install") return InstallClaudePolicy(c.ErrOrStderr(), flags->force);
        if (action == "verify") return VerifyClaudePolicy();
        if (action == "remove") return RemoveClaudePolicy(c.ErrOrStderr());
        // This action and the two "-desktop" ones below are called by the installed hook and by
        // RunAsPolicyUser, not typed by people, so the usage and the error text leave them out.
        // Renaming "hook" would break the command in files already installed.
        if (action == "hook") {
          if (RunClaudePolicyHook(c.InOrStdin(), c.ErrOrStderr())) return Ok();
          // _Exit skips destructors and stream flushing, so whatever is still buffered has to go
          // out first. The status must be exactly 2 for Claude Code to block the prompt.
          std::cout.flush();
          std::cerr.flush();
          std::_Exit(2);
        }
        if (action == "install-desktop") return InstallClaudeDesktopFallback();
        if (action == "remove-desktop") return RemoveClaudeDesktopFallback();
        // ExactArgs checks the number of arguments, not the word, so an unknown action ends up
        // here.
        return Fail("expected one of: print, install, verify, remove");
      },
  });
  // Read by install alone; the flags after it matter to print.
  cmd->Flags().BoolVar(&flags->force, "force", false,
                       "Replace a Claude Code managed-settings.json that Kestrova did not write");
  cmd->Flags().BoolVar(&flags->desktop, "desktop", false,
                       "With print: print the Claude Desktop fallback profile instead");
  cmd->Flags().BoolVar(
      &flags->managed.Enabled, "desktop-managed", false,
      "With print: print the static Claude Desktop managed profile (.mobileconfig) for an MDM");
  cmd->Flags().StringVar(&flags->managed.CapabilitiesFile, "capabilities", "",
                         "With --desktop-managed: JSON file holding the org's Desktop tier (a "
                         "launch profile's runtime capabilities)");
  cmd->Flags().IntVar(&flags->managed.Port, "port", kDefaultBrokerPort,
                      "With --desktop-managed: the loopback broker port "
                      "(claude_desktop_broker_port)");
  cmd->Flags().StringArrayVar(&flags->managed.Folders, "folder", {},
                              "With --desktop-managed: an allowed workspace folder (repeatable; "
                              "the first is preselected)");
  // The default is the same path that the hook admits, so a profile rendered without this flag
  // names the governed launcher.
  cmd->Flags().StringVar(&flags->managed.Launcher, "launcher", lib::platform::GovernedLauncher(),
                         "With --desktop-managed: the root-owned kestrova Desktop runs");
  cmd->Flags().StringArrayVar(&flags->managed.EgressHosts, "egress-host", {},
                              "With --desktop-managed: a Cowork egress host the org's Kestrova "
                              "MCP server needs (repeatable); ignored for a native-network tier");
  return cmd;
}

}  // namespace kestrova::cli::policies

namespace kestrova::cli::policies {
namespace {

// The retirement of a governed Claude Desktop session restores the
// fallback when this policy is installed, and the profile sweep knows it.
const bool kDesktopSeamsBound = [] {
  // Runs during static initialisation, before main, so the functions are in place when a command
  // starts. The constant's value is not used; its initialiser is there for these three calls.
  ClaudeCodePolicyInstalledSeam().Set([] { return ClaudeCodePolicyInstalled(); });
  WriteClaudeDesktopFallbackSeam().Set(
      [](const std::string& dir) { return WriteClaudeDesktopFallback(dir); });
  // The sweep leaves the fallback in place: it is no session's leftover.
  IsClaudeDesktopFallbackSeam().Set(
      [](const std::string& bytes) { return IsClaudeDesktopFallback(bytes); });
  return true;
}();

}  // namespace
}  // namespace kestrova::cli::policies
