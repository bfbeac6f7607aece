// `sessions import`: the user's own Claude Code setup brought into governed
// sessions, and the personal Claude Desktop sessions counted (never copied).
#include <filesystem>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "cli/internal.h"
#include "cli/maintenance.h"
#include "cli/run/session.h"
#include "internal/desktop/desktop.h"
#include "internal/memory/memory.h"
#include "internal/sessions/hostimport.h"
#include "internal/sessions/lock.h"
#include "internal/sessions/seed.h"
#include "internal/sessions/sessions.h"
#include "lib/base/timefmt.h"
#include "lib/platform/system.h"

namespace kestrova::cli {

namespace fs = std::filesystem;
using lib::base::Fail;
using lib::base::Ok;
using lib::cmdline::Args;
using lib::cmdline::CommandSpec;
using run::Session;

namespace {

// Imports the user's own Claude Code setup into the session store and counts personal Claude
// Desktop sessions without copying them. runImport first builds a plan and prints it, and writes
// only after the dry-run exit and the confirmation have been passed. The plan is then applied
// under the store's lock, followed by memory digests and links for existing session homes, whose
// failures are only reported. The host half and the Desktop half can each be switched off, and
// whether a Desktop problem is an error or a warning depends on whether the host half had work to
// do.
constexpr char kImportLong[] =
    "Import an ungoverned host Claude Code setup (~/.claude or CLAUDE_CONFIG_DIR)\n"
    "into kestrova's session layout: each host transcript becomes a kestrova\n"
    "session, and shared config (commands, agents, skills, workflows, routines,\n"
    "rules, output-styles, CLAUDE.md, scheduled tasks, per-project memory) is\n"
    "copied into the shared Claude dir that seeds every governed session.\n"
    "\n"
    "Only an explicit allowlist is imported. Credentials, tokens, IDE state,\n"
    "shell snapshots, and hooks (arbitrary code execution) are never imported;\n"
    "settings.json crosses over only with --include-settings, scrubbed to the\n"
    "model/statusLine/outputStyle allowlist.\n"
    "\n"
    "By default this also counts the personal Claude Desktop's sessions (Code\n"
    "tab, Cowork tasks and chats; macOS only) and copies none of them. Claude\n"
    "Desktop's own Settings \u2192 Import, which Kestrova Tellan turns on, brings\n"
    "them into the governed account and rewrites each record for it, along with\n"
    "your claude.ai chats and projects; copying them here as well would\n"
    "duplicate every session Desktop imports. Use --host-only to skip the count\n"
    "or --desktop-only to skip the host-config import.\n"
    "\n"
    "A host import failure aborts the command. When the personal Desktop data\n"
    "dir cannot be resolved or read, that is a warning if the host half did\n"
    "work and an error otherwise. No Desktop data dir at all (not macOS, Claude\n"
    "Desktop not installed) is not a failure. Under --desktop-only the count is\n"
    "the only requested work, so any skip or error exits non-zero.";

// One instance is shared by the flag set, which writes into the fields by address, and the
// command's functions, which read them. It must not move or be replaced once the flags are
// registered.
struct ImportFlags {
  std::string from;
  std::string workspace;
  bool dry_run = false;
  bool update = false;
  bool copy = false;
  bool include_settings = false;
  bool skip_shared = false;
  bool skip_transcripts = false;
  bool host_only = false;
  bool desktop_only = false;
  bool yes = false;
  bool desktop = false;
};

// Gives an empty string for input made up only of blanks, so a CLAUDE_CONFIG_DIR set to spaces is
// treated as unset.
std::string trimSpace(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// The first source that is set wins: the --from value, then CLAUDE_CONFIG_DIR, then .claude under
// the home directory. Nothing here checks that the directory exists.
Result<std::string> resolveHostConfigDir(const std::string& from) {
  if (!from.empty()) {
    std::error_code ec;
    // Relative paths are taken from the current directory and tidied as text, without resolving
    // symlinks: "../old" given in /work/app becomes /work/old.
    fs::path abs = fs::absolute(from, ec);
    if (ec) return Fail(fmt::format("resolve {}: {}", from, ec.message()));
    return abs.lexically_normal().string();
  }
  if (std::string env = trimSpace(lib::platform::Getenv("CLAUDE_CONFIG_DIR")); !env.empty())
    return env;
  ASSIGN_OR_RETURN(std::string home, lib::platform::Home(), "resolve home dir");
  return (fs::path(home) / ".claude").string();
}

void printImportPlan(std::ostream& out, const std::string& host, const sessions::ImportPlan& plan) {
  out << fmt::format("Import plan from {}:\n", host);
  if (!plan.Transcripts.empty()) {
    out << fmt::format("  {} session transcript(s):\n", plan.Transcripts.size());
    for (const sessions::HostArtifact& t : plan.Transcripts) {
      // substr with start 0 accepts IDs shorter than eight characters and returns them whole.
      out << fmt::format("    {}  {}  workspace={}\n", t.HostSessionID.substr(0, 8),
                         t.Title.empty() ? "(untitled)" : t.Title, t.Workspace);
    }
  }
  if (!plan.Shared.empty()) {
    out << fmt::format("  {} shared file(s):\n", plan.Shared.size());
    for (const sessions::HostArtifact& s : plan.Shared) out << fmt::format("    {}\n", s.RelPath);
  }
  if (plan.SkippedExisting >= 1)
    out << fmt::format("  {} already-imported transcript(s) skipped.\n", plan.SkippedExisting);
}

// Proceeds only on "y" in either case; the caller prints "Cancelled.".
bool confirmImport(Command& cmd) {
  // Same reading of the answer as confirmYes: "Y" proceeds, while "yes", an empty line or end of
  // input do not.
  cmd.OutOrStdout() << "Proceed with import? [y/N] " << std::flush;
  std::string line;
  std::getline(cmd.InOrStdin(), line);
  std::istringstream words(line);
  std::string first;
  words >> first;
  for (char& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return first == "y";
}

// `strict` says whether the count is the only thing left to achieve. If so, a failed count fails
// the command; otherwise it becomes a warning, so that work done by the host half is not reported
// as a failure.
Status reportDesktopInventory(Command& cmd, const std::string& data_dir, bool strict) {
  desktop::InventoryResult inv = desktop::InventoryPersonalSessions(data_dir);
  if (!inv.status) {
    Error e = lib::base::Wrap(inv.status.error(),
                              fmt::format("count personal Desktop sessions in {}", data_dir));
    if (strict) return Fail(std::move(e));
    cmd.ErrOrStderr() << fmt::format("Warning: {}\n", e.Message());
    return Ok();
  }
  desktop::WriteInventory(inv.counts, cmd.OutOrStdout());
  return Ok();
}

// Strips dashes from both ends and keeps those inside: "-work-app" becomes "work-app", and a
// string of dashes only becomes empty.
std::string trimDashes(std::string_view s) {
  size_t b = s.find_first_not_of('-');
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of('-') - b + 1));
}

// Never fails the command: the sessions are imported already.
void writeImportedMemoryDigests(Command& cmd, const sessions::ImportResult& result) {
  // Returns before the memory store is opened, so an import without project memory cannot produce
  // a warning about it.
  if (result.MemoryDigests.empty()) return;
  auto m = memory::Open(memory::DefaultPath());
  if (!m) {
    cmd.ErrOrStderr() << fmt::format("record imported memory digests: {}\n", m.error().Message());
    return;
  }
  // Taken once and cut to whole seconds, so the digests of one import carry the same timestamp.
  const std::string now = lib::base::FormatRFC3339(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()),
      lib::base::TimeZone::Local());
  // The IDs are built from the workspace alone, so importing the same workspace again yields the
  // same ones. For "-work-app" the session ID is "import--work-app" and the slug
  // "imported-memory-work-app". The digests are saved together after the loop.
  for (const sessions::ImportedMemory& mem : result.MemoryDigests) {
    (*m)->WriteDigest({.SessionID = "import-" + mem.Workspace,
                       .Slug = "imported-memory-" + trimDashes(mem.Workspace),
                       .Topic = "Imported host memory for " + mem.Workspace,
                       .Summary = mem.Content,
                       .Updated = now});
  }
  if (auto saved = (*m)->Save(); !saved)
    cmd.ErrOrStderr() << fmt::format("save imported memory digests: {}\n", saved.error().Message());
}

// The order of the steps carries the guarantees: scan, print the plan, settle the cases with no
// host work, leave on a dry run, ask, and only then take the lock and write. A new step that
// writes belongs after the confirmation, or --dry-run and a "no" would stop being harmless.
Status runImport(Command& cmd, const ImportFlags& f) {
  if (f.host_only && f.desktop_only)
    return Fail("--host-only and --desktop-only are mutually exclusive");
  // Set once the flag conflict has been ruled out, since later failures are not about how the
  // command was typed.
  cmd.silence_usage = true;
  std::ostream& out = cmd.OutOrStdout();
  sessions::ImportOptions opts{.Workspace = f.workspace,
                               .Update = f.update,
                               .DryRun = f.dry_run,
                               .Copy = f.copy,
                               .IncludeSettings = f.include_settings,
                               .SkipShared = f.skip_shared,
                               .SkipTranscripts = f.skip_transcripts};
  // Stays empty under --desktop-only, and the code below reads that as the host half not having
  // been asked for.
  std::optional<sessions::ImportPlan> plan;
  if (!f.desktop_only) {
    ASSIGN_OR_RETURN(opts.HostDir, resolveHostConfigDir(f.from));
    // Describes what was imported before, so the scan can leave it out. A store that cannot be
    // decrypted leaves the index empty with a warning, and the plan then lists transcripts as new;
    // any other store error ends the command before the scan.
    sessions::ImportIndex index;
    auto store = sessions::Open(sessions::StorePath());
    if (store) {
      index = sessions::BuildImportedIndex(**store);
    } else if (store.error().Is(sessions::ErrStoreUndecryptable)) {
      cmd.ErrOrStderr() << fmt::format(
          "Warning: could not read session store ({}).\nProceeding with empty index \u2014 all "
          "sessions will be treated as new.\n",
          store.error().Message());
    } else {
      return Fail(store.error());
    }
    ASSIGN_OR_RETURN(plan, sessions::ScanHost(index, opts));
  }

  desktop::FeasibilityResult feasible;
  // Under --host-only the probe is not run and `feasible` keeps its defaults, so the reason and
  // folder tests further down print and count nothing.
  if (!f.host_only) {
    feasible = importFeasibilitySeam().Get()();
    // With --desktop-only the count is all that was asked for, so any reason for not doing it
    // becomes the command's error. Without that flag the reason is printed after the plan.
    if (f.desktop_only && !feasible.reason.empty()) return Fail(feasible.reason);
  }
  if (plan) printImportPlan(out, opts.HostDir, *plan);
  if (!feasible.reason.empty())
    out << fmt::format("Desktop session count skipped: {}\n", feasible.reason);

  // Transcripts that were skipped because they are already imported do not count as work. A
  // repeated import with nothing new therefore takes the branch below and never reaches the
  // prompt.
  const bool host_work = plan && (!plan->Transcripts.empty() || !plan->Shared.empty());
  if (!host_work) {
    // With nothing to import on the host side, a failed probe would leave the command having
    // achieved nothing, so it is an error here. With host work present, the same reason is only
    // the "skipped" line printed above.
    if (feasible.outcome == desktop::Feasibility::kFailed) {
      return Fail(fmt::format(
          "personal Desktop sessions could not be counted and the host half had nothing to "
          "import: {}",
          feasible.reason));
    }
    // The count is the only result this run can give, hence strict. It needs no confirmation, as
    // it copies nothing.
    if (!feasible.folder.empty()) return reportDesktopInventory(cmd, feasible.folder, true);
    out << "Nothing to import.\n";
    return Ok();
  }
  // Tested before the prompt and before the lock is taken. The Desktop count still runs, and its
  // failure is only a warning because the plan has already been shown.
  if (f.dry_run) {
    if (!feasible.folder.empty())
      RETURN_IF_ERROR(reportDesktopInventory(cmd, feasible.folder, false));
    out << "[dry-run] no changes made.\n";
    return Ok();
  }
  if (!f.yes && !confirmImport(cmd)) {
    out << "Cancelled.\n";
    return Ok();
  }

  sessions::ImportResult result;
  // The plan was made without the lock and is applied under it, to the store as it is at that
  // moment. The result is moved out of the callback for the steps below; if the import fails the
  // command ends here, so digests, links and the summary follow only a successful import.
  RETURN_IF_ERROR(sessions::LockedMutate(sessions::kLockTimeout, sessions::kLockInterval,
                                         [&](sessions::Store& s) -> Status {
                                           sessions::ApplyOutcome applied =
                                               sessions::ApplyImport(*plan, s, opts);
                                           result = std::move(applied.result);
                                           return applied.status;
                                         },
                                         {.Warn = &cmd.ErrOrStderr()}));
  writeImportedMemoryDigests(cmd, result);
  int linked = 0;
  // Extends the shared state to session homes that existed before this import. A failure is
  // reported and `linked` stays 0, which also suppresses the line about linked homes.
  if (auto n = sessions::RetroLinkSessions(&cmd.ErrOrStderr()); n) {
    linked = *n;
  } else {
    cmd.ErrOrStderr() << fmt::format("retro-link existing sessions: {}\n", n.error().Message());
  }

  out << fmt::format("Host import: {} session(s), {} shared file(s) ({} unchanged skipped).\n",
                     result.SessionsCreated.size(), result.SharedCopied.size(),
                     result.Skipped.size());
  for (const Session& s : result.SessionsCreated)
    out << fmt::format("  {}  {}\n", s.DisplayID(), s.Title);
  if (linked > 0)
    out << fmt::format("Linked shared state into {} existing session home(s).\n", linked);
  if (f.copy)
    out << "Seed mode set to copy: new session homes get real copies instead of symlinks.\n";
  // Not strict: the host import is already complete, so trouble with the count must not turn the
  // exit status into a failure.
  if (!feasible.folder.empty()) return reportDesktopInventory(cmd, feasible.folder, false);
  return Ok();
}

}  // namespace

// Lets the feasibility check be swapped, so that runImport can be exercised without a real Desktop
// data directory. runImport fetches the current function on each run, so a replacement takes
// effect even after the command has been built.
lib::base::Replaceable<FeasibilityFunc>& importFeasibilitySeam() {
  // Created on the first call and deliberately never deleted, which keeps the returned reference
  // valid during program exit, whatever the order in which other statics are destroyed.
  static auto* seam = new lib::base::Replaceable<FeasibilityFunc>(desktop::ImportFeasibility);
  return *seam;
}

// Both lambdas hold the shared_ptr, which keeps the flag fields alive for as long as the command
// exists; the flag set itself only has raw addresses.
std::unique_ptr<Command> newSessionsImportCmd() {
  auto f = std::make_shared<ImportFlags>();
  auto cmd = std::make_unique<Command>(CommandSpec{
      .use = "import",
      .short_help = "Import host Claude Code sessions and shared config into kestrova",
      .long_help = kImportLong,
      .args = lib::cmdline::NoArgs(),
      .pre_run = [f](Command&, const Args&) -> Status {
        // Folds the old flag into the current one before runImport looks at either, so "--desktop
        // --host-only" is refused just like "--desktop-only --host-only".
        if (f->desktop) f->desktop_only = true;
        return Ok();
      },
      .run = [f](Command& c, const Args&) { return runImport(c, *f); },
  });
  lib::cmdline::FlagSet& fl = cmd->Flags();
  fl.StringVar(&f->from, "from", "",
               "Host Claude config dir to import from (default: $CLAUDE_CONFIG_DIR, then "
               "~/.claude)");
  fl.StringVar(&f->workspace, "workspace", "",
               "Only import sessions (and project memory) for this workspace path");
  fl.BoolVar(&f->dry_run, "dry-run", false, "Show the import plan without writing anything");
  fl.BoolVar(&f->update, "update", false,
             "Re-import artifacts whose content changed since the last import");
  fl.BoolVar(&f->copy, "copy", false, "Seed session homes with copies instead of symlinks");
  fl.BoolVar(&f->include_settings, "include-settings", false,
             "Also import settings.json, scrubbed to model/statusLine/outputStyle");
  fl.BoolVar(&f->skip_shared, "skip-shared", false, "Import transcripts only");
  fl.BoolVar(&f->skip_transcripts, "skip-transcripts", false, "Import shared config only");
  fl.BoolVar(&f->host_only, "host-only", false,
             "Import ONLY host Claude Code config (skip the Desktop session count)");
  fl.BoolVar(&f->desktop_only, "desktop-only", false,
             "ONLY count personal Claude Desktop sessions (skip host-config import); import them "
             "from Settings \u2192 Import in Tellan's Claude");
  fl.BoolVar(&f->yes, "yes", false, "Skip the confirmation prompt");
  // Hidden from the help but still accepted, so scripts that pass --desktop keep working.
  fl.BoolVar(&f->desktop, "desktop", false, "Alias for --desktop-only (deprecated)").Hide();
  return cmd;
}

}  // namespace kestrova::cli
