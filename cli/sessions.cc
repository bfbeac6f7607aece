// The `sessions` command group: looking after the records of governed runs.
#include <filesystem>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "cli/internal.h"
#include "cli/maintenance.h"
#include "cli/run/session.h"
#include "internal/sessions/lock.h"
#include "internal/sessions/sessions.h"
#include "lib/base/duration.h"
#include "lib/base/quote.h"
#include "lib/base/timefmt.h"

namespace kestrova::cli {

namespace fs = std::filesystem;
using lib::base::Fail;
using lib::base::Ok;
using lib::cmdline::Args;
using lib::cmdline::CommandSpec;
using run::discoverSessionsOnDisk;
using run::parseRetentionDuration;
using run::prunableEmptySessions;
using run::reconcileSessions;
using run::Session;
using run::sessionDidWork;

namespace {

// Builds the `sessions` command group and carries out its subcommands against two things kept side
// by side: the session store, which holds the records, and one directory per session, which holds
// its transcripts. newSessionsCmd ties flags to the run functions. Those that read open the store
// without its lock; those that change records do so in a callback given to mutate, and print their
// result once it has succeeded. Deleting has to cover both record and directory, because reconcile
// registers directories whose record is gone. Reset takes the lock itself, since it deals with a
// store that cannot be opened.
constexpr char kExportLong[] =
    "Export a session \u2014 metadata plus the full conversation transcript when one\n"
    "exists on disk \u2014 as markdown or JSON. Sessions without a local transcript\n"
    "(claude-desktop, codex) export metadata only.";
constexpr char kReconcileLong[] =
    "Scan the sessions directory for session transcripts that are absent\n"
    "from the store and re-register them. Sessions can go missing when a concurrent\n"
    "process rewrote the store from a stale snapshot; their transcripts survive on\n"
    "disk even though the store entry was lost. Recovered sessions become listable\n"
    "and resumable again.";
constexpr char kPruneLong[] =
    "Delete claude sessions that hold no durable transcript and are older than\n"
    "--older-than. These are ghosts left by concurrent/aborted launches. Only claude\n"
    "sessions are eligible: it is the only agent that persists a transcript into the\n"
    "session directory, so an empty codex/claude-desktop session cannot be told apart\n"
    "from a real one and is never touched. The age floor ensures a session that is\n"
    "still starting is never pruned.";
constexpr char kResetLong[] =
    "Back up the corrupted session store and create a fresh empty one.\n"
    "On-disk session transcripts in ~/.kestrova/sessions/ are NOT deleted \u2014\n"
    "run 'kestrova sessions reconcile' afterwards to re-discover them.\n"
    "\n"
    "This is the recovery path when 'kestrova sessions list' (or any session\n"
    "command) fails with \"session store cannot be decrypted\", typically because\n"
    "the master key changed (keychain reset, key file regenerated, or the\n"
    "sealed store was copied from another machine).";

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Renders stored Unix seconds in the local time zone, so the same record reads differently on
// machines set to different zones.
std::string Stamp(int64_t secs) {
  return lib::base::FormatRFC3339(lib::base::WallTime(std::chrono::seconds(secs)),
                                  lib::base::TimeZone::Local());
}

// Adds the way out to one failure only: a store that cannot be decrypted gets the reset hint, with
// the original error kept as its cause. Other errors pass through unchanged, because a reset would
// be the wrong advice for them.
Result<std::unique_ptr<sessions::Store>> openSessionStore() {
  auto s = sessions::Open(sessions::StorePath());
  if (!s && s.error().Is(sessions::ErrStoreUndecryptable)) {
    return Fail(Error::WithCauses(
        s.error().Message() + "\n\nTo recover, run: kestrova sessions reset", {s.error()}));
  }
  return s;
}

// The way this file changes records, reset apart. Whatever a change depends on, such as finding a
// session by prefix or choosing what to collect, belongs inside the callback, so that it is
// decided on the same state of the store that is then modified.
Status mutate(const std::function<Status(sessions::Store&)>& change) {
  return sessions::LockedMutate(sessions::kLockTimeout, sessions::kLockInterval, change);
}

// Removes the whole tree, so `id` has to be the full ID of a record and not the prefix a user
// typed. The error_code overload keeps a failed removal from throwing, and the result is dropped:
// a directory that is already missing does not stop the caller.
void removeDir(const std::string& id) {
  std::error_code ec;
  fs::remove_all(sessions::Dir(id), ec);
}

// Turns an update time into text such as the LAST ACTIVE column shows. 89 seconds gives (89 + 30)
// / 60 = 1 minute and 90 seconds gives 2.
std::string age(int64_t updated) {
  int64_t secs = NowSeconds() - updated;
  // Rounded to the nearest minute.
  int64_t minutes = (secs + 30) / 60;
  // Integer division truncates toward zero, so an update time in the future is rounded on its
  // absolute value and negated afterwards. For -90 seconds this gives -2, where the line above
  // would have given (-90 + 30) / 60 = -1.
  if (secs < 0) minutes = -((-secs + 30) / 60);
  return lib::base::FormatDuration(std::chrono::minutes(minutes)) + " ago";
}

Status runList(Command& cmd, const std::string& workspace, int64_t limit) {
  ASSIGN_OR_RETURN(auto s, openSessionStore());
  // The cap of 1 << 30 keeps the narrowing to int in range: a limit of 5000000000 becomes
  // 1073741824. Zero and negative limits are passed as 0, the same value gc and prune use to ask
  // for their list. The pointers lead into the store, so `s` has to outlive the loop below.
  std::vector<Session*> list = s->ListSessions(
      workspace, limit > 0 ? static_cast<int>(std::min<int64_t>(limit, 1 << 30)) : 0);
  std::ostream& out = cmd.OutOrStdout();
  if (list.empty()) {
    out << "No sessions found.\n";
    return Ok();
  }
  // The row format below must keep the same widths as this header. The columns and gaps take 30 +
  // 2 + 30 + 2 + 15 + 2 = 81 places, and the longest status, "archived", adds 8, which the rule of
  // 90 dashes covers.
  out << fmt::format("{:<30}  {:<30}  {:<15}  {}\n", "ID", "TITLE", "LAST ACTIVE", "STATUS")
      << std::string(90, '-') << "\n";
  for (const Session* r : list) {
    // Titles of up to 30 bytes are printed whole. One of 31 bytes is cut to its first 27 plus
    // three dots, which makes 30 again and fits the column.
    std::string title = r->Title.size() > 30 ? r->Title.substr(0, 27) + "..." : r->Title;
    out << fmt::format("{:<30}  {:<30}  {:<15}  {}\n", r->DisplayID(), title, age(r->TimeUpdated),
                       r->TimeArchived ? "archived" : "active");
  }
  return Ok();
}

// Prints one record in full. The record belongs to the opened store, which therefore stays in
// scope until the last field is written.
Status runShow(Command& cmd, const std::string& prefix) {
  ASSIGN_OR_RETURN(auto s, openSessionStore());
  ASSIGN_OR_RETURN(Session * r, s->GetSessionByPrefix(prefix));
  std::ostream& out = cmd.OutOrStdout();
  out << fmt::format("ID:        {}\n", r->ID) << fmt::format("Slug:      {}\n", r->Slug)
      << fmt::format("Title:     {}\n", r->Title) << fmt::format("Workspace: {}\n", r->Workspace)
      << fmt::format("Agent:     {}\n", r->Agent) << fmt::format("Version:   {}\n", r->Version)
      << fmt::format("Created:   {}\n", Stamp(r->TimeCreated))
      << fmt::format("Updated:   {}\n", Stamp(r->TimeUpdated));
  // The archive time and the parent are optional, and their lines are left out entirely when
  // unset; dereferencing them without the test would be undefined behaviour.
  if (r->TimeArchived) out << fmt::format("Archived:  {}\n", Stamp(*r->TimeArchived));
  if (r->ParentID) out << fmt::format("Parent:    {}\n", *r->ParentID);
  return Ok();
}

// Resolves the prefix and sets the title in one locked step, so no other process can change what
// the prefix matches in between. The name to show is carried out through `shown`, because the
// store is only handed to the callback.
Status runRename(Command& cmd, const std::string& prefix, const std::string& title) {
  std::string shown;
  Status changed = mutate([&](sessions::Store& s) -> Status {
    ASSIGN_OR_RETURN(Session * r, s.GetSessionByPrefix(prefix));
    RETURN_IF_ERROR(s.UpdateSessionTitle(r->ID, title));
    // Read again after the update, so that the display ID comes from the record as it now stands.
    ASSIGN_OR_RETURN(Session * after, s.GetSession(r->ID));
    shown = after->DisplayID();
    return Ok();
  });
  if (!changed) return changed;
  cmd.OutOrStdout() << fmt::format("Renamed session {} to {}\n", shown, lib::base::Quote(title));
  return Ok();
}

// Works in three steps: find the session without the lock, ask, then delete under the lock. The
// lock is not held during the question, so an unanswered prompt does not block other processes.
Status runDelete(Command& cmd, const std::string& prefix, bool force) {
  Session found;
  {
    ASSIGN_OR_RETURN(auto s, openSessionStore());
    ASSIGN_OR_RETURN(Session * r, s->GetSessionByPrefix(prefix));
    // Copied, because the store and the record it owns are gone at the end of this block, while
    // the ID and title are still needed for the question, the deletion and the message.
    found = *r;
  }
  if (!force &&
      !confirmYes(cmd, fmt::format("Delete session {} ({})? This removes all transcripts. "
                                   "[y/N] ",
                                   lib::base::Quote(found.Title), found.DisplayID()))) {
    // Declining is a normal outcome and returns success; confirmYes has already printed
    // "Cancelled.".
    return Ok();
  }
  // Deletes by the full ID found earlier instead of resolving the prefix again, so a session added
  // while the question was open cannot become the one deleted.
  RETURN_IF_ERROR(mutate([&](sessions::Store& s) { return s.DeleteSession(found.ID); }));
  // Comes after the store change has succeeded: if the lock times out or the change fails, the
  // function has returned above and the transcripts are still on disk.
  removeDir(found.ID);
  cmd.OutOrStdout() << fmt::format("Deleted session {}\n", found.DisplayID());
  return Ok();
}

// Looks up the source and creates the fork under one lock. Both records are copied into locals
// outside the callback, since the message is printed after the store is out of reach.
Status runFork(Command& cmd, const std::string& prefix) {
  Session source, fork;
  Status changed = mutate([&](sessions::Store& s) -> Status {
    ASSIGN_OR_RETURN(Session * r, s.GetSessionByPrefix(prefix));
    source = *r;
    ASSIGN_OR_RETURN(fork, s.ForkSession(source.ID, sessions::Dir(source.ID), ""));
    return Ok();
  });
  if (!changed) return changed;
  cmd.OutOrStdout() << fmt::format("Forked {} ({}) \u2192 {} ({})\n", source.DisplayID(),
                                   source.Title, fork.DisplayID(), fork.Title);
  return Ok();
}

Status runExport(Command& cmd, const std::string& prefix, const std::string& format) {
  // Checked before the store is opened, so a misspelt format is reported as such even when the
  // store itself cannot be read. The comparison is exact: "JSON" is refused.
  if (format != "md" && format != "json")
    return Fail(fmt::format("unknown export format {}", lib::base::Quote(format)));
  ASSIGN_OR_RETURN(auto s, openSessionStore());
  ASSIGN_OR_RETURN(Session * r, s->GetSessionByPrefix(prefix));
  ASSIGN_OR_RETURN(std::string text,
                   s->ExportSessionContent(r->ID, format, sessions::Dir(r->ID), {}));
  cmd.OutOrStdout() << text;
  return Ok();
}

// Records archived strictly before `cutoff`, newest first.
std::vector<Session> collectible(const sessions::Store& s, int64_t cutoff) {
  std::vector<Session> out;
  // Asks for sessions of every workspace and copies the matching records, so runGC can delete from
  // the store while walking the result without holding pointers to records that are being removed.
  for (const Session* r : s.ListSessions("", 0)) {
    if (r->TimeArchived && *r->TimeArchived < cutoff) out.push_back(*r);
  }
  return out;
}

// Deletes archived sessions past the retention period; active ones have no archive time and are
// passed over whatever their age. The dry run uses the same selection on an unlocked store, so it
// shows what would go at that moment.
Status runGC(Command& cmd, const std::string& older_than, bool dry_run) {
  ASSIGN_OR_RETURN(std::chrono::nanoseconds keep, parseRetentionDuration(older_than));
  // Fractions of a second are dropped. With "36h", which is 129600 seconds, and a clock at
  // 1000000, the cutoff is 870400: a session archived at 870399 is collected and one archived at
  // exactly 870400 stays.
  int64_t cutoff = NowSeconds() - std::chrono::duration_cast<std::chrono::seconds>(keep).count();
  std::ostream& out = cmd.OutOrStdout();
  std::vector<Session> done;
  if (dry_run) {
    ASSIGN_OR_RETURN(auto s, openSessionStore());
    done = collectible(*s, cutoff);
    for (const Session& r : done)
      out << fmt::format("[dry-run] would delete {} ({})\n", r.DisplayID(), r.Title);
  } else {
    // The selection is made inside the lock, so it judges the records as they are now and not as
    // an earlier read saw them.
    Status changed = mutate([&](sessions::Store& s) -> Status {
      for (const Session& r : collectible(s, cutoff)) {
        removeDir(r.ID);
        // A record the store fails to delete does not end the loop; it is left out of `done`, and
        // so out of the report printed after the change.
        if (s.DeleteSession(r.ID)) done.push_back(r);
      }
      return Ok();
    });
    if (!changed) return changed;
    for (const Session& r : done) out << fmt::format("Deleted {} ({})\n", r.DisplayID(), r.Title);
  }
  if (done.empty()) out << "No archived sessions older than threshold.\n";
  return Ok();
}

// Scans the disk before the store is opened or locked, so a long scan does not hold up other
// processes. The lock is then held just while the records found are merged.
Status runReconcile(Command& cmd, bool dry_run) {
  ASSIGN_OR_RETURN(std::vector<Session> found, discoverSessionsOnDisk(sessions::SessionsRoot()));
  std::ostream& out = cmd.OutOrStdout();
  std::vector<Session> added;
  if (dry_run) {
    ASSIGN_OR_RETURN(auto s, openSessionStore());
    for (const Session& r : found) {
      auto existing = s->GetSession(r.ID);
      // Counts a session as missing only when the store says that it is not there. A lookup that
      // fails in some other way proves nothing about the record, so that session is skipped.
      if (existing || !existing.error().Is(sessions::ErrSessionNotFound)) continue;
      out << fmt::format("[dry-run] would recover {} ({}) workspace={}\n", r.DisplayID(), r.ID,
                         r.Workspace);
      added.push_back(r);
    }
  } else {
    Status changed = mutate([&](sessions::Store& s) -> Status {
      added = reconcileSessions(s, found);
      return Ok();
    });
    if (!changed) return changed;
    for (const Session& r : added)
      out << fmt::format("Recovered {} ({}) workspace={}\n", r.DisplayID(), r.ID, r.Workspace);
    if (!added.empty()) out << fmt::format("Recovered {} session(s).\n", added.size());
  }
  // `added` is filled by the dry run as well, so this line appears in both modes only when nothing
  // was there to recover.
  if (added.empty()) out << "No orphaned sessions found; the store is in sync with disk.\n";
  return Ok();
}

// Leaves the choice of sessions to prunableEmptySessions, which gets the clock, the age floor and
// sessionDidWork as the test for work done. Dry run and real run pass the same arguments, so they
// differ only in the state of the store they look at.
Status runPrune(Command& cmd, const std::string& older_than, bool dry_run) {
  ASSIGN_OR_RETURN(std::chrono::nanoseconds min_age, parseRetentionDuration(older_than));
  // Taken once, before the wait for the lock. Time spent waiting therefore does not age a session
  // past the floor: with "1h", a session 59 minutes old at this point still counts as 59 minutes
  // old if the lock takes 5 seconds.
  int64_t now = NowSeconds();
  std::ostream& out = cmd.OutOrStdout();
  std::vector<Session> done;
  if (dry_run) {
    ASSIGN_OR_RETURN(auto s, openSessionStore());
    done = prunableEmptySessions(s->ListSessions("", 0), now, min_age, sessionDidWork);
    for (const Session& r : done)
      out << fmt::format("[dry-run] would prune {} ({}) workspace={}\n", r.DisplayID(), r.ID,
                         r.Workspace);
  } else {
    Status changed = mutate([&](sessions::Store& s) -> Status {
      // The list is drawn up again under the lock, so a session that did work before the lock was
      // obtained is judged by that work.
      for (const Session& r :
           prunableEmptySessions(s.ListSessions("", 0), now, min_age, sessionDidWork)) {
        removeDir(r.ID);
        if (s.DeleteSession(r.ID)) done.push_back(r);
      }
      return Ok();
    });
    if (!changed) return changed;
    for (const Session& r : done) out << fmt::format("Pruned {} ({})\n", r.DisplayID(), r.ID);
    if (!done.empty()) out << fmt::format("Pruned {} empty session(s).\n", done.size());
  }
  if (done.empty()) out << "No empty sessions to prune.\n";
  return Ok();
}

// Whether the store at `path` opens: false when it cannot be decrypted, an
// error for any other failure.
Result<bool> storeOpens(const std::string& path) {
  // The opened store is discarded; only the outcome counts. Keeping "cannot be decrypted" apart
  // from other failures matters to runReset, which moves the store aside on false and must not do
  // so for, say, a read error.
  auto opened = sessions::Open(path);
  if (opened) return true;
  if (!opened.error().Is(sessions::ErrStoreUndecryptable))
    return Fail(
        lib::base::Wrap(opened.error(), "unexpected store error (not a decryption failure)"));
  return false;
}

// Checks, asks, locks, checks again, and only then moves the old store away and writes an empty
// one. It cannot go through mutate, which hands its callback an opened store. Once the empty store
// is saved the reset counts as done, and trouble in the recovery that follows no longer fails the
// command.
Status runReset(Command& cmd, bool force) {
  std::ostream& out = cmd.OutOrStdout();
  const std::string path = sessions::StorePath();
  // The question is asked before the lock is taken: a user who leaves the
  // prompt open must not hold up every launch waiting on the store.
  ASSIGN_OR_RETURN(bool fine, storeOpens(path));
  if (fine) {
    out << "Session store opens fine \u2014 no reset needed.\n";
    return Ok();
  }
  if (!force &&
      !confirmYes(cmd,
                  fmt::format("The session store at {} cannot be decrypted.\nThis will back it up "
                              "and create a fresh empty store.\nSession transcripts on disk are "
                              "preserved; run 'kestrova sessions reconcile' to re-discover "
                              "them.\nProceed? [y/N] ",
                              path))) {
    return Ok();
  }
  // Under the store's lock from here, so no other process writes between the
  // check, the backup and the fresh store; the check is made again, since
  // another process may have repaired the store while the question was open.
  auto lock = sessions::AcquireLockWithRetry(config::DefaultConfigDir(), sessions::kLockTimeout,
                                             sessions::kLockInterval);
  if (!lock) return Fail(lib::base::Wrap(lock.error(), "lock session store"));
  ASSIGN_OR_RETURN(fine, storeOpens(path));
  if (fine) {
    out << "Session store opens fine \u2014 no reset needed.\n";
    return Ok();
  }
  // An earlier backup is kept: the new one takes a name no file has yet.
  ASSIGN_OR_RETURN(std::string backup, sessions::MoveAside(path), "back up store");
  out << fmt::format("Backed up corrupted store to {}\n", backup);
  // The old file has just been moved away, so this open starts an empty store instead of meeting
  // the same decryption failure again.
  ASSIGN_OR_RETURN(auto fresh, sessions::Open(path), "bootstrap empty store");
  // Saved before the disk is scanned, so a usable store is in place even if the scan or the second
  // save goes wrong.
  RETURN_IF_ERROR(fresh->Save(), "save empty store");
  out << "Created fresh empty session store.\n";
  auto found = discoverSessionsOnDisk(sessions::SessionsRoot());
  // A failed scan goes to the error stream but still returns success: the reset is complete, and
  // the sessions can be recovered later with a separate reconcile.
  if (!found) {
    cmd.ErrOrStderr() << fmt::format("reconcile scan: {}\n", found.error().Message());
    out << "Run 'kestrova sessions reconcile' manually to recover sessions.\n";
    return Ok();
  }
  if (found->empty()) {
    out << "No on-disk sessions to reconcile.\n";
    return Ok();
  }
  // Works on the store already open here and saves it directly, because this function holds the
  // lock that mutate would try to take.
  std::vector<Session> added = reconcileSessions(*fresh, *found);
  if (auto saved = fresh->Save(); !saved) {
    cmd.ErrOrStderr() << fmt::format("reconcile write: {}\n", saved.error().Message());
    out << "Run 'kestrova sessions reconcile' manually to recover sessions.\n";
    return Ok();
  }
  for (const Session& r : added)
    out << fmt::format("Recovered {} ({}) workspace={}\n", r.DisplayID(), r.ID, r.Workspace);
  out << fmt::format("Recovered {} session(s) from disk.\n", added.size());
  return Ok();
}

}  // namespace

// Accepts only a first word that is exactly "y" in either case: " Y " and "y please" proceed,
// while "yes", an empty line and end of input cancel. It prints "Cancelled." itself, so callers
// just return. The flush makes the question visible before the read blocks.
bool confirmYes(Command& cmd, const std::string& question) {
  cmd.OutOrStdout() << question << std::flush;
  std::string line;
  std::getline(cmd.InOrStdin(), line);
  std::istringstream words(line);
  std::string first;
  words >> first;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for non-ASCII input.
  for (char& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (first == "y") return true;
  cmd.OutOrStdout() << "Cancelled.\n";
  return false;
}

// Assembles the command tree. Flag values live in shared_ptrs: the flag set writes through a raw
// pointer, and the copy captured by the run function keeps the value alive after this function
// returns. A flag registered without such a capture would leave a dangling pointer.
std::unique_ptr<Command> newSessionsCmd() {
  auto group = std::make_unique<Command>(CommandSpec{
      .use = "sessions",
      .short_help = "Manage kestrova sessions",
      .long_help = "List, inspect, rename, delete, and garbage-collect kestrova run sessions."});

  auto workspace = std::make_shared<std::string>();
  auto limit = std::make_shared<int64_t>(20);
  // The group owns the subcommand; the pointer returned here is borrowed and serves only to attach
  // flags.
  Command* list = group->AddCommand(CommandSpec{.use = "list",
                                                .short_help = "List sessions",
                                                .run = [workspace, limit](Command& c, const Args&) {
                                                  return runList(c, *workspace, *limit);
                                                }});
  list->Flags().StringVar(workspace.get(), "workspace", "", "Filter by workspace path");
  list->Flags().IntVar(limit.get(), "limit", 20, "Maximum sessions to show");

  group->AddCommand(CommandSpec{.use = "show <id-prefix>",
                                .short_help = "Show session details",
                                .args = lib::cmdline::ExactArgs(1),
                                .run = [](Command& c, const Args& a) { return runShow(c, a[0]); }});
  group->AddCommand(
      CommandSpec{.use = "rename <id-prefix> <new-title>",
                  .short_help = "Rename a session",
                  .args = lib::cmdline::ExactArgs(2),
                  .run = [](Command& c, const Args& a) { return runRename(c, a[0], a[1]); }});

  auto force_delete = std::make_shared<bool>(false);
  Command* del = group->AddCommand(CommandSpec{.use = "delete <id-prefix>",
                                               .short_help = "Delete a session and its data",
                                               .args = lib::cmdline::ExactArgs(1),
                                               .run = [force_delete](Command& c, const Args& a) {
                                                 return runDelete(c, a[0], *force_delete);
                                               }});
  del->Flags().BoolVar(force_delete.get(), "force", false, "Skip confirmation");

  group->AddCommand(CommandSpec{.use = "fork <id-prefix>",
                                .short_help = "Fork a session into a new independent copy",
                                .args = lib::cmdline::ExactArgs(1),
                                .run = [](Command& c, const Args& a) { return runFork(c, a[0]); }});

  // The flag takes any string; runExport is what rejects values other than "md" and "json".
  auto format = std::make_shared<std::string>("md");
  Command* exp = group->AddCommand(CommandSpec{
      .use = "export <id-prefix>",
      .short_help = "Export a session's metadata and conversation as markdown or JSON",
      .long_help = kExportLong,
      .args = lib::cmdline::ExactArgs(1),
      .run = [format](Command& c, const Args& a) { return runExport(c, a[0], *format); }});
  exp->Flags().StringVar(format.get(), "format", "md", "Export format: md or json");

  // The default appears both here and in the flag registration below, so change the two together.
  // It is kept as text, and runGC parses it like a value the user typed.
  auto gc_older = std::make_shared<std::string>("90d");
  auto gc_dry = std::make_shared<bool>(false);
  Command* gc = group->AddCommand(CommandSpec{
      .use = "gc",
      .short_help = "Garbage-collect archived sessions",
      .run = [gc_older, gc_dry](Command& c, const Args&) { return runGC(c, *gc_older, *gc_dry); }});
  gc->Flags().StringVar(gc_older.get(), "older-than", "90d",
                        "Delete archived sessions older than this duration");
  gc->Flags().BoolVar(gc_dry.get(), "dry-run", false,
                      "Show what would be deleted without deleting");

  auto rec_dry = std::make_shared<bool>(false);
  Command* rec = group->AddCommand(
      CommandSpec{.use = "reconcile",
                  .short_help = "Recover on-disk sessions missing from the store",
                  .long_help = kReconcileLong,
                  .run = [rec_dry](Command& c, const Args&) { return runReconcile(c, *rec_dry); }});
  rec->Flags().BoolVar(rec_dry.get(), "dry-run", false,
                       "Show what would be recovered without writing");

  // The floor protects sessions that are just starting and have no transcript yet, so lowering it
  // brings launches in progress closer to being pruned.
  auto prune_older = std::make_shared<std::string>("1h");
  auto prune_dry = std::make_shared<bool>(false);
  Command* prune = group->AddCommand(
      CommandSpec{.use = "prune",
                  .short_help = "Remove empty ghost sessions that produced no work",
                  .long_help = kPruneLong,
                  .run = [prune_older, prune_dry](Command& c, const Args&) {
                    return runPrune(c, *prune_older, *prune_dry);
                  }});
  prune->Flags().StringVar(prune_older.get(), "older-than", "1h",
                           "Only prune empty sessions created longer ago than this");
  prune->Flags().BoolVar(prune_dry.get(), "dry-run", false,
                         "Show what would be pruned without deleting");

  group->AddCommand(newSessionsImportCmd());

  auto force_reset = std::make_shared<bool>(false);
  Command* reset = group->AddCommand(CommandSpec{
      .use = "reset",
      .short_help = "Reset the session store when it cannot be decrypted",
      .long_help = kResetLong,
      .run = [force_reset](Command& c, const Args&) { return runReset(c, *force_reset); }});
  reset->Flags().BoolVar(force_reset.get(), "force", false, "Skip confirmation");
  return group;
}

}  // namespace kestrova::cli
