// The `memory` command group: reading and trimming the persistent memory
// from the command line.
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/internal.h"
#include "internal/memory/memory.h"
#include "lib/base/quote.h"
#include "lib/json/json.h"

namespace kestrova::cli {

using lib::base::Ok;
using lib::cmdline::Args;
using lib::cmdline::CommandSpec;

namespace {

Result<std::unique_ptr<memory::Store>> openMemoryStore() {
  return memory::Open(memory::DefaultPath());
}

// Reading commands never write the store back: a running gateway's saves
// made meanwhile must not be overwritten. (Recall's use counter therefore
// is not kept for the command line.)
Status runShow(Command& cmd, const std::string& source) {
  ASSIGN_OR_RETURN(auto m, openMemoryStore());
  // The source name is not checked here; whatever text the store gives for it is printed.
  std::string text = m->ShowSource(source);
  if (text.empty()) {
    cmd.OutOrStdout() << "(empty)\n";
  } else {
    cmd.OutOrStdout() << text;
  }
  return Ok();
}

Status runRecall(Command& cmd, const Args& args, const std::string& mode) {
  ASSIGN_OR_RETURN(auto m, openMemoryStore());
  // The command accepts zero or one argument, so the index must be guarded; without a query the
  // store is asked for the empty string.
  std::string query = args.empty() ? "" : args[0];
  // The mode goes to the store as typed, and a failure from there becomes the command's own.
  ASSIGN_OR_RETURN(memory::RecallResult r, m->Recall(mode, query, "", 50));
  // No match is a success with a plain sentence instead of JSON, so a script must expect both
  // forms of output.
  if (r.Results.empty()) {
    cmd.OutOrStdout() << "No results found.\n";
    return Ok();
  }
  ASSIGN_OR_RETURN(std::string text, lib::json::MarshalIndent(memory::ToJson(r)));
  cmd.OutOrStdout() << text << "\n";
  return Ok();
}

// The change goes through the store's save, which locks the file, reads it
// again and replays only this change.
Status runForget(Command& cmd, const std::string& query) {
  // The store is opened before the question, so one that cannot be opened fails without asking
  // anything.
  ASSIGN_OR_RETURN(auto m, openMemoryStore());
  // Declining ends with success and before PerformSave, so neither the loaded store nor the file
  // changes.
  if (!confirmYes(cmd, fmt::format("Forget entries matching {}? [y/N] ", lib::base::Quote(query))))
    return Ok();
  ASSIGN_OR_RETURN(memory::SaveResult r, m->PerformSave({.Action = "forget", .Key = query}));
  // PerformSave changes the loaded store and Save writes it out. The message is printed after
  // both, so a failed write is not announced as a removal.
  RETURN_IF_ERROR(m->Save());
  cmd.OutOrStdout() << r.Message << "\n";
  return Ok();
}

Status runGC(Command& cmd) {
  ASSIGN_OR_RETURN(auto m, openMemoryStore());
  // ListDigests is used for its count alone and nothing is saved, so this command leaves the file
  // as it was. An empty store gives "0 session digests in memory" and still succeeds.
  cmd.OutOrStdout() << fmt::format("{} session digests in memory (max {}, auto-pruned on write).\n",
                                   m->ListDigests().size(), memory::kMaxDigests);
  return Ok();
}

}  // namespace

std::unique_ptr<Command> newMemoryCmd() {
  auto group = std::make_unique<Command>(CommandSpec{
      .use = "memory",
      .short_help = "Manage kestrova persistent memory",
      .long_help =
          "View, search, edit, and manage the persistent memory store used across sessions."});
  // The flag parser writes through the raw pointer taken below, while the run function holds a
  // share of the string. That share keeps the pointer valid after this function returns; capturing
  // the plain string by value would copy the default before any flag is parsed.
  auto source = std::make_shared<std::string>("all");
  Command* show = group->AddCommand(CommandSpec{
      .use = "show",
      .short_help = "Show memory contents",
      .long_help = "Show the contents of a specific memory source (project, environment, "
                   "corrections, sessions, decisions, or all).",
      .run = [source](Command& c, const Args&) { return runShow(c, *source); }});
  // The default is given twice, at creation and here; keep the two equal.
  show->Flags().StringVar(source.get(), "source", "all",
                          "Source to show: project, environment, corrections, sessions, decisions, "
                          "or all");
  // Shared with the run function for the same reason as the source above.
  auto mode = std::make_shared<std::string>("search");
  Command* recall = group->AddCommand(
      CommandSpec{.use = "recall <query>",
                  .short_help = "Search persistent memory",
                  .args = lib::cmdline::MaximumNArgs(1),
                  .run = [mode](Command& c, const Args& a) { return runRecall(c, a, *mode); }});
  recall->Flags().StringVar(mode.get(), "mode", "search",
                            "Recall mode: search, typed, digest, or catalog");
  // Exactly one argument is required, which is why a[0] needs no guard here, unlike in recall.
  group->AddCommand(
      CommandSpec{.use = "forget <query>",
                  .short_help = "Remove entries matching a query from memory",
                  .args = lib::cmdline::ExactArgs(1),
                  .run = [](Command& c, const Args& a) { return runForget(c, a[0]); }});
  auto older = std::make_shared<std::string>("90d");
  Command* gc =
      group->AddCommand(CommandSpec{.use = "gc",
                                    .short_help = "Garbage-collect old session digests from memory",
                                    // Holds the option's value for as long as the command lives.
                                    .run = [older](Command& c, const Args&) { return runGC(c); }});
  // The value is stored as text and runGC does not receive it, so any string is accepted and the
  // output is the same.
  gc->Flags().StringVar(older.get(), "sessions-older-than", "90d",
                        "Prune session digests older than this (reserved for future use)");
  return group;
}

}  // namespace kestrova::cli
