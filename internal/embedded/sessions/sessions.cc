/*
 * Offers the session store as tools that take JSON arguments, each with an Engine-side Execute and
 * a Preview that puts the same call into words. Listing, reading and exporting open the store
 * without a lock, while fork, compact and import change it inside Locked, on the store handed to
 * their callback. Missing arguments and unknown sessions come back as error results with a
 * readable text. Import is the longest path: it scans the host folder into a plan, applies the
 * plan under the lock, then records memories and links sessions as extras that cannot fail the
 * call.
 */
#include "internal/embedded/sessions/sessions.h"

#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "internal/desktop/desktop.h"
#include "internal/embedded/toolkit.h"
#include "internal/memory/memory.h"
#include "internal/sessions/hostimport.h"
#include "internal/sessions/lock.h"
#include "internal/sessions/seed.h"
#include "internal/sessions/sessions.h"
#include "lib/base/env.h"
#include "lib/base/quote.h"
#include "lib/base/timefmt.h"
#include "lib/base/utf8.h"
#include "lib/json/json.h"
#include "lib/platform/system.h"

namespace kestrova::embedded::sessions {
namespace {

namespace store = ::kestrova::sessions;
using base::Quote;
using mcp::CallToolResult;

// Used when the call gives no usable limit; an explicit 0 is not replaced by it. The schema text
// of session_list names the same number, so change both together.
constexpr int kDefaultLimit = 20;

// The tools below test the result for empty to tell that an argument was left out.
std::string Text(const Json& a, std::string_view key) { return StringArg(a, key); }

// Reading only is a convention here: the Store that comes back is not const and no lock is taken.
// Code that changes sessions must go through Locked instead.
base::Result<std::unique_ptr<store::Store>> OpenReadonly() {
  return store::Open(store::StorePath());
}

// An unset variable and an empty one both give "", which the callers take as no active session.
std::string CurrentSessionID() { return base::LookupEnv("KESTROVA_SESSION_ID").value_or(""); }

// {"k": v, "k2": v2} on one line, a blank after each colon and comma.
std::string OneLine(const std::vector<std::pair<std::string, std::string>>& members) {
  // Only the keys are quoted here. Values must arrive as finished JSON, so callers wrap text in
  // json::Quote and pass null bare: {"session_id", "null"} becomes "session_id": null, not a
  // string.
  std::string out = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) out += ", ";
    out += json::Quote(members[i].first) + ": " + members[i].second;
  }
  return out + "}";
}

// A value that cannot be encoded turns into "{}", so the callers have no error to handle.
std::string Indented(const json::OrderedValue& v) { return json::MarshalIndent(v).value_or("{}"); }

// The short form for lists; session_get and session_context send the whole record instead. The
// ordered object keeps the keys in the order they are set here.
json::OrderedValue Summary(const store::Session& s) {
  json::OrderedValue o = json::OrderedValue::object();
  o["id"] = s.ID;
  o["slug"] = s.Slug;
  o["title"] = s.Title;
  o["workspace"] = s.Workspace;
  o["agent"] = s.Agent;
  // TimeUpdated counts seconds since the Unix epoch and is shown as RFC 3339 text in the machine's
  // local zone.
  o["last_active"] = base::FormatRFC3339(base::WallTime(std::chrono::seconds(s.TimeUpdated)),
                                         base::TimeZone::Local());
  // Tells only whether an archive time is set, not when that was.
  o["archived"] = s.TimeArchived.has_value();
  return o;
}

// The variable wins over the home folder, and one that holds only blanks counts as unset. The
// result is empty only when the home folder cannot be found; the reason then goes to err, which
// may be null, as in the import preview.
std::string HostClaudeConfigDir(std::string* err) {
  std::string dir(lib::base::TrimSpace(base::LookupEnv("CLAUDE_CONFIG_DIR").value_or("")));
  if (!dir.empty()) return dir;
  auto home = lib::platform::Home();
  if (!home) {
    if (err) *err = base::Wrap(home.error(), "resolve home dir").Message();
    return "";
  }
  return *home + "/.claude";
}

// Turns both kinds of failure into a sentence, so a count that cannot be made does not stop an
// import. The folder is used only once the check has given no reason against it. The trimmed text
// can be empty if the inventory writes nothing.
std::string DesktopInventoryMessage() {
  desktop::FeasibilityResult f = desktop::ImportFeasibility();
  if (!f.reason.empty()) return "Desktop session count skipped: " + f.reason;
  desktop::InventoryResult inv = desktop::InventoryPersonalSessions(f.folder);
  if (!inv.status)
    return "Personal Claude Desktop sessions could not be counted: " + inv.status.error().Message();
  std::ostringstream out;
  desktop::WriteInventory(inv.counts, out);
  return std::string(lib::base::TrimSpace(out.str()));
}

// The imported project memories go into the memory store through its own
// locked, re-reading save, so a running memory provider keeps them.
void RecordImportedMemoryDigests(const store::ImportResult& r) {
  // Without imported memories the memory store is not even opened.
  if (r.MemoryDigests.empty()) return;
  auto m = memory::Open(memory::DefaultPath());
  if (!m) {
    // By now the sessions are imported, so trouble with the memories is logged and does not turn
    // the tool's answer into an error.
    std::cerr << "[sessions] record imported memory digests: " << m.error().Message() << "\n";
    return;
  }
  for (const store::ImportedMemory& mem : r.MemoryDigests) {
    // Dashes at both ends are cut for the slug only: the workspace "-srv-app-" gives the slug
    // "imported-memory-srv-app", while SessionID keeps the raw name as "import--srv-app-". A name
    // made of dashes alone leaves nothing after the prefix. The digests are gathered in this loop
    // and saved once after it.
    std::string slug = mem.Workspace;
    while (!slug.empty() && slug.front() == '-') slug.erase(0, 1);
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
    (*m)->WriteDigest({.SessionID = "import-" + mem.Workspace,
                       .Slug = "imported-memory-" + slug,
                       .Topic = "Imported host memory for " + mem.Workspace,
                       .Summary = mem.Content,
                       .Updated = base::FormatRFC3339(std::chrono::system_clock::now(),
                                                      base::TimeZone::Local())});
  }
  if (auto s = (*m)->Save(); !s)
    std::cerr << "[sessions] save imported memory digests: " << s.error().Message() << "\n";
}

// Runs a change while the store's lock is held. The callback should look sessions up in the Store
// it is given, not in one opened earlier, which may be out of date. Callers carry results out
// through captured locals and copy what they need, as a Session pointer belongs to that Store.
base::Status Locked(const std::function<base::Status(store::Store&)>& change) {
  return store::LockedMutate(store::kLockTimeout, store::kLockInterval, change);
}

Json StringProp(std::string_view d) { return Prop("string", d); }

}  // namespace

// The tools are registered during construction, so they exist before Start is called. Their outer
// lambdas capture nothing: each call works from its arguments, the environment and a store it
// opens itself, which keeps calls free of shared state in the Provider.
Provider::Provider(std::shared_ptr<ConfirmationStore> confirm)
    : BaseProvider("sessions", "Sessions", std::move(confirm)) {
  SetInstructions(
      "[Session management tools for listing, inspecting, and managing kestrova sessions.]");
  RegisterTools(
      *this,
      {
          {.Name = "session_list",
           .Description = "List kestrova sessions, most recent first. Use to see previous work you "
                          "can resume.",
           .InputSchema =
               ObjectSchema({{"workspace", StringProp("Filter by workspace path (optional)")},
                             {"limit", Prop("integer", "Max sessions to return (default 20)")}}),
           .Execute = [](const base::Context&, const Json& a) -> base::Result<CallToolResult> {
             // The value stays 64 bits wide until it has been capped below.
             int64_t limit = Integer(a, "limit").value_or(kDefaultLimit);
             ASSIGN_OR_RETURN(auto s, OpenReadonly());
             json::OrderedValue list = json::OrderedValue::array();
             // Zero and negative limits both become 0. Large ones are capped at 1 << 30 before the
             // cast, so 5000000000 becomes 1073741824 and not whatever its low 32 bits happen to
             // hold.
             int n = limit <= 0 ? 0 : static_cast<int>(std::min<int64_t>(limit, 1 << 30));
             // The loop works on pointers to sessions, so s has to stay alive until the last
             // summary is built.
             for (const store::Session* r : s->ListSessions(Text(a, "workspace"), n))
               list.push_back(Summary(*r));
             return TextResult(Indented(list));
           },
           .Preview =
               [](const Json& a) {
                 std::string w = Text(a, "workspace");
                 return w.empty() ? std::string("Will list recent sessions")
                                  : "Will list sessions for workspace " + Quote(w);
               }},
          {.Name = "session_get",
           .Description = "Get metadata for a specific session by ID or prefix.",
           .InputSchema =
               ObjectSchema({{"session_id", StringProp("Session ID or prefix")}}, {"session_id"}),
           .Execute = [](const base::Context&, const Json& a) -> base::Result<CallToolResult> {
             std::string id = Text(a, "session_id");
             // The schema asks for the key, but an empty string would still satisfy it, so the
             // value is checked here as well.
             if (id.empty()) return ErrorResult("session_id is required");
             ASSIGN_OR_RETURN(auto s, OpenReadonly());
             auto r = s->GetSessionByPrefix(id);
             // A failed lookup is told to the caller as an error result, whereas a store that does
             // not open leaves through ASSIGN_OR_RETURN as a failed Result.
             if (!r) return ErrorResult("session not found: " + r.error().Message());
             // The first star opens the Result, the second follows the pointer to the session.
             return TextResult(store::IndentedJson(**r));
           },
           .Preview =
               [](const Json& a) {
                 return "Will retrieve session " + Quote(Text(a, "session_id"));
               }},
          {.Name = "session_context",
           .Description = "Get the current session's ID and metadata. Use to check which session "
                          "you're in.",
           .InputSchema = ObjectSchema({}),
           .Execute = [](const base::Context&, const Json&) -> base::Result<CallToolResult> {
             std::string id = CurrentSessionID();
             // Being outside a session is a normal answer for this tool. Each of its branches
             // returns a text result, so the caller always gets JSON to read.
             if (id.empty()) {
               return TextResult(OneLine(
                   {{"session_id", "null"}, {"message", json::Quote("No active session")}}));
             }
             // The failure texts are encoded like every other value.
             auto s = OpenReadonly();
             // The ID comes from the environment and is known even without the store, so it is
             // reported along with the reason. ASSIGN_OR_RETURN would lose it.
             if (!s) {
               return TextResult(OneLine({{"session_id", json::Quote(id)},
                                          {"message", json::Quote("session store unavailable: " +
                                                                  s.error().Message())}}));
             }
             // The variable's value goes through the same prefix lookup as an ID typed by a
             // caller.
             auto r = (*s)->GetSessionByPrefix(id);
             if (!r) {
               return TextResult(OneLine(
                   {{"session_id", json::Quote(id)},
                    {"message", json::Quote("session not in store: " + r.error().Message())}}));
             }
             return TextResult(store::IndentedJson(**r));
           },
           .Preview = FixedPreview("Will retrieve the current session context")},
          {.Name = "session_fork",
           .Description = "Fork a session to create an independent copy for exploration. The fork "
                          "gets a new ID with parent_id pointing to the source, and a copy of the "
                          "source's persistent data.",
           .InputSchema = ObjectSchema({{"session_id", StringProp("Session ID or prefix to fork")}},
                                       {"session_id"}),
           .Execute = [](const base::Context&, const Json& a) -> base::Result<CallToolResult> {
             std::string id = Text(a, "session_id");
             if (id.empty()) return ErrorResult("session_id is required");
             // Declared outside the callback so that the new session can still be printed after
             // the lock is released.
             store::Session fork;
             auto st = Locked([&](store::Store& s) -> base::Status {
               ASSIGN_OR_RETURN(store::Session * src, s.GetSessionByPrefix(id));
               // Copied before the fork, because adding a session may move the ones in the store
               // and leave src dangling. The data folder also needs the whole ID, and the argument
               // may be just a prefix.
               std::string full = src->ID;
               ASSIGN_OR_RETURN(fork, s.ForkSession(full, store::Dir(full), ""));
               return base::Ok();
             });
             // A lock that could not be taken, an unknown prefix and a failed copy all end up here
             // under the same opening words.
             if (!st) return ErrorResult("fork failed: " + st.error().Message());
             return TextResult(store::IndentedJson(fork));
           },
           .Preview =
               [](const Json& a) { return "Will fork session " + Quote(Text(a, "session_id")); }},
          {.Name = "session_compact",
           .Description = "Record a summary for a session, marking it as compacted. Provide a "
                          "brief summary of what was accomplished.",
           .InputSchema = ObjectSchema(
               {{"session_id", StringProp("Session ID or prefix (defaults to current session)")},
                {"summary", StringProp("Summary of work accomplished")}},
               {"summary"}),
           .Execute = [](const base::Context&, const Json& a) -> base::Result<CallToolResult> {
             std::string id = Text(a, "session_id");
             // A call without an ID means the current session; only when the environment names
             // none either is it refused.
             if (id.empty()) id = CurrentSessionID();
             if (id.empty()) return ErrorResult("session_id is required (no active session)");
             std::string summary = Text(a, "summary");
             if (summary.empty()) return ErrorResult("summary is required");
             // Filled inside the callback, so the answer names the whole ID even if the call gave
             // a prefix.
             std::string full;
             auto st = Locked([&](store::Store& s) -> base::Status {
               ASSIGN_OR_RETURN(store::Session * r, s.GetSessionByPrefix(id));
               full = r->ID;
               return s.CompactSession(full, summary);
             });
             if (!st) return ErrorResult("compact failed: " + st.error().Message());
             return TextResult(OneLine({{"status", json::Quote("compacted")},
                                        {"session_id", json::Quote(full)},
                                        {"summary", json::Quote(summary)}}));
           },
           .Preview =
               [](const Json& a) {
                 std::string id = Text(a, "session_id");
                 // Follows the same fallback as Execute, so the preview names the session that
                 // will really be changed. Keep the two in step.
                 if (id.empty()) id = CurrentSessionID();
                 return fmt::format("Will compact session {} with a summary", Quote(id));
               }},
          {.Name = "session_export",
           .Description = "Export a session's metadata and conversation transcript as markdown or "
                          "JSON for sharing.",
           .InputSchema =
               [] {
                 // The property needs its enum added after it is made, so the schema is built by a
                 // lambda that is called on the spot.
                 Json format = StringProp("Export format (default md)");
                 format["enum"] = Json::array({"md", "json"});
                 return ObjectSchema(
                     {{"session_id", StringProp("Session ID or prefix")}, {"format", format}},
                     {"session_id"});
               }(),
           .Execute = [](const base::Context&, const Json& a) -> base::Result<CallToolResult> {
             std::string id = Text(a, "session_id");
             if (id.empty()) return ErrorResult("session_id is required");
             // Anything but the exact text "json" is exported as markdown, including an empty or
             // missing format.
             std::string format = Text(a, "format") == "json" ? "json" : "md";
             ASSIGN_OR_RETURN(auto s, OpenReadonly());
             auto r = s->GetSessionByPrefix(id);
             if (!r) return ErrorResult("export failed: " + r.error().Message());
             // The export and its folder both need the whole ID, since the argument may be a
             // prefix.
             std::string full = (*r)->ID;
             auto text = s->ExportSessionContent(full, format, store::Dir(full), {});
             if (!text) return ErrorResult("export failed: " + text.error().Message());
             return TextResult(*text);
           },
           .Preview =
               [](const Json& a) {
                 std::string f = Text(a, "format");
                 return fmt::format("Will export session {} as {}", Quote(Text(a, "session_id")),
                                    f.empty() ? "md" : f);
               }},
          {.Name = "session_import",
           .Description =
               "Import host Claude Code state (~/.claude) into kestrova: transcripts become "
               "resumable kestrova sessions; commands/agents/skills/memory/scheduled tasks are "
               "seeded into every governed session. Also counts the personal Claude Desktop's "
               "Code, Cowork and chat sessions (macOS) without copying them: Settings \u2192 "
               "Import in Tellan's Claude imports those. Never imports credentials.",
           .InputSchema = ObjectSchema(
               {{"workspace",
                 StringProp("Only import transcripts and project memory for this workspace path "
                            "(optional)")},
                {"dry_run", Prop("boolean", "Show the import plan without writing anything")},
                {"update", Prop("boolean",
                                "Re-import artifacts whose content changed since the last import")},
                {"skip_shared", Prop("boolean", "Import transcripts only")},
                {"skip_transcripts", Prop("boolean", "Import shared config only")},
                {"include_desktop",
                 Prop("boolean",
                      "Also report how many personal Claude Desktop sessions Settings \u2192 "
                      "Import can bring over (default true, macOS only; copies nothing)")}}),
           .Destructive = true,
           .Execute = [](const base::Context&, const Json& a) -> base::Result<CallToolResult> {
             // This option is on unless turned off, so it is read by hand to tell a missing key
             // from false. Arguments that are not an object leave it on.
             bool include_desktop = true;
             if (a.is_object()) {
               if (auto it = a.find("include_desktop"); it != a.end()) {
                 // A wrong type, null included, is refused before anything is scanned or written,
                 // so a caller who meant to switch the count off does not get it anyway.
                 if (!it->is_boolean()) return ErrorResult("include_desktop must be a boolean");
                 include_desktop = it->get<bool>();
               }
             }
             std::string home_err;
             std::string host = HostClaudeConfigDir(&home_err);
             // Empty only if the home folder could not be found, in which case home_err holds the
             // reason.
             if (host.empty()) return ErrorResult("import failed: " + home_err);
             // The same options go to the scan and to the apply step, so both work with the same
             // workspace filter and the same skips.
             store::ImportOptions opts{.HostDir = host,
                                       .Workspace = Text(a, "workspace"),
                                       .Update = Flag(a, "update"),
                                       .DryRun = Flag(a, "dry_run"),
                                       .SkipShared = Flag(a, "skip_shared"),
                                       .SkipTranscripts = Flag(a, "skip_transcripts")};
             // This store serves only to tell what was imported before. The scan runs ahead of the
             // lock, so other writers do not have to wait while the host folder is read.
             auto s = OpenReadonly();
             if (!s) return ErrorResult("import failed: " + s.error().Message());
             auto plan = store::ScanHost(store::BuildImportedIndex(**s), opts);
             if (!plan) return ErrorResult("import failed: " + plan.error().Message());
             json::OrderedValue out = json::OrderedValue::object();
             // A dry run returns before Locked is reached. The created and copied counts are fixed
             // at 0, and the plan's sizes go under keys of their own that appear only when they
             // are not zero: 3 transcripts and no shared items give planned_sessions 3 and no
             // planned_shared.
             if (opts.DryRun) {
               out["sessions_created"] = 0;
               out["shared_copied"] = 0;
               out["skipped"] = plan->SkippedExisting;
               out["dry_run"] = true;
               if (!plan->Transcripts.empty()) out["planned_sessions"] = plan->Transcripts.size();
               if (!plan->Shared.empty()) out["planned_shared"] = plan->Shared.size();
               if (include_desktop) out["desktop_message"] = DesktopInventoryMessage();
               return TextResult(Indented(out));
             }
             store::ImportResult result;
             auto st = Locked([&](store::Store& locked) -> base::Status {
               // The counts and the status come back side by side. The counts are moved to the
               // outer result, as applied ends with the callback, and the status tells Locked
               // whether the change worked.
               store::ApplyOutcome applied = store::ApplyImport(*plan, locked, opts);
               result = std::move(applied.result);
               return applied.status;
             });
             if (!st) return ErrorResult("import failed: " + st.error().Message());
             // Runs only after a successful import and outside the session lock, since the
             // memories go to a different store.
             RecordImportedMemoryDigests(result);
             int linked = 0;
             // Linking older sessions is an extra. If it fails, the reason is logged, linked stays
             // 0 and the answer simply has no linked_homes.
             if (auto l = store::RetroLinkSessions(); l) {
               linked = *l;
             } else {
               std::cerr << "[sessions] retro-link existing sessions: " << l.error().Message()
                         << "\n";
             }
             out["sessions_created"] = result.SessionsCreated.size();
             out["shared_copied"] = result.SharedCopied.size();
             // Adds what the apply step skipped to what the scan had already left out: 2 and 5 are
             // reported as 7.
             out["skipped"] = result.Skipped.size() + static_cast<size_t>(plan->SkippedExisting);
             out["dry_run"] = false;
             if (linked != 0) out["linked_homes"] = linked;
             if (include_desktop) {
               std::string m = DesktopInventoryMessage();
               // An empty text is left out, so the key appears only when there is something to
               // tell.
               if (!m.empty()) out["desktop_message"] = m;
             }
             return TextResult(Indented(out));
           },
           .Preview =
               [](const Json& a) {
                 std::string host = HostClaudeConfigDir(nullptr);
                 // A preview has no way to fail, so it falls back to the usual folder in words
                 // when the home folder is unknown. Execute reports that case as an error.
                 if (host.empty()) host = "~/.claude";
                 bool desktop = true;
                 if (a.is_object()) {
                   // A value of the wrong type keeps the default wording here; Execute is the one
                   // that refuses it.
                   if (auto it = a.find("include_desktop"); it != a.end() && it->is_boolean())
                     desktop = it->get<bool>();
                 }
                 std::string tail =
                     desktop ? " (and count personal Claude Desktop sessions, copying none)" : "";
                 std::string w = Text(a, "workspace");
                 if (!w.empty()) {
                   return fmt::format(
                       "Will import host Claude Code state from {} (workspace {}){} into "
                       "kestrova sessions",
                       host, w, tail);
                 }
                 return fmt::format(
                     "Will import host Claude Code state from {}{} into kestrova sessions", host,
                     tail);
               }},
      });
}

// Nothing is opened or closed in Start and Stop, because each tool call opens the store for
// itself. They only record the state.
base::Status Provider::Start(const base::Context&) { return MarkRunning(*this); }
base::Status Provider::Stop(const base::Context&) { return MarkStopped(*this); }

embedded::Manifest Provider::Manifest() const {
  return StandardManifest("Kestrova session management \u2014 list, get, and inspect sessions.",
                          "generic", false);
}

std::shared_ptr<Provider> New(std::shared_ptr<ConfirmationStore> confirm) {
  return std::make_shared<Provider>(std::move(confirm));
}

}  // namespace kestrova::embedded::sessions
