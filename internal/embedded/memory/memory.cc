/*
 * Gives agents a persistent store through two tools and ties its file to the provider's start and
 * stop. The constructor registers the tools before any store exists; Start opens the sealed file
 * under the home directory and publishes it in store_, which each tool call fetches through
 * GetStore. A save changes the store and writes it out within the same call. Stop closes the store
 * but leaves the pointer set.
 */
#include "internal/embedded/memory/memory.h"

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/toolkit.h"
#include "lib/base/quote.h"
#include "lib/platform/system.h"

namespace kestrova::embedded::memory {
namespace {

namespace store = ::kestrova::memory;

// The tool listing puts this text in front of the memory_save description, and the test compares
// it word for word.
constexpr char kInstructions[] =
    "[Use these tools for persistent memory across sessions. memory_recall searches your stored "
    "knowledge; memory_save records new facts, corrections, or deliberate skips.]";

// Extends a plain string property with the permitted values, kept in the order given. The schema
// only advises the caller: the recall handler passes a mode outside the list on to the store.
Json enumProp(std::string_view description, std::initializer_list<const char*> values) {
  Json p = Prop("string", description);
  Json list = Json::array();
  for (const char* v : values) list.push_back(v);
  p["enum"] = std::move(list);
  return p;
}

}  // namespace

Provider::Provider(std::shared_ptr<ConfirmationStore> confirm)
    : BaseProvider("memory", "Memory", std::move(confirm)) {
  SetInstructions(kInstructions);
  // Captures the provider rather than the store, because store_ is still null here and is set only
  // by Start. The tools therefore must not be run once the provider is gone.
  auto storeOf = [this] { return GetStore(); };
  RegisterTools(
      *this,
      {
          {.Name = "memory_recall",
           .Description =
               "Search your persistent memory for facts, corrections, and session history. Use "
               "this at the start of a task to check what you already know. Modes: search "
               "(full-text across all sources), typed (project/environment/corrections only), "
               "digest (session summaries), catalog (list all keys).",
           .InputSchema = ObjectSchema(
               {{"mode", enumProp("Recall mode", {"search", "typed", "digest", "catalog"})},
                {"query", Prop("string", "Search query (optional for catalog mode)")},
                {"session_id", Prop("string", "Filter digests by session ID (digest mode only)")},
                {"limit", Prop("integer", "Max results (default 50)")}},
               {"mode"}),
           .Execute = [storeOf](const base::Context&,
                                const Json& a) -> base::Result<mcp::CallToolResult> {
             // Holding a shared pointer for the whole call keeps the store alive even if store_ is
             // replaced meanwhile.
             std::shared_ptr<Store> s = storeOf();
             if (!s) return ErrorResult("memory store not initialized");
             // The bound is counted in bytes and is inclusive: 65536 bytes pass, 65537 are refused
             // before the store is asked. An argument that is not a string reads as empty and so
             // passes.
             for (const char* name : {"mode", "query", "session_id"}) {
               if (StringArg(a, name).size() > store::kMaxTextBytes) {
                 return ErrorResult(fmt::format("recall failed: {} is longer than {} bytes", name,
                                                store::kMaxTextBytes));
               }
             }
             // A limit that does not read as a number falls back to the default: 3.9 becomes 3,
             // while the string "3" gives 50.
             auto r =
                 s->Recall(StringArg(a, "mode"), StringArg(a, "query"), StringArg(a, "session_id"),
                           Integer(a, "limit").value_or(store::kDefaultRecallLimit));
             if (!r) return ErrorResult("recall failed: " + r.error().Message());
             return JsonResult(store::ToJson(*r));
           },
           .Preview =
               [](const Json& a) {
                 std::string mode = StringArg(a, "mode"), query = StringArg(a, "query");
                 if (query.empty()) return fmt::format("Will recall memory in {} mode", mode);
                 return fmt::format("Will recall memory in {} mode for {}", mode,
                                    base::Quote(query));
               }},
          {.Name = "memory_save",
           .Description = "Save or update persistent memory. Actions: remember (add a new fact), "
                          "correct (override — use when the user corrects you), forget (remove a "
                          "fact), skip (record that you considered but didn't save something).",
           .InputSchema = ObjectSchema(
               {{"action", enumProp("Save action", {"remember", "correct", "forget", "skip"})},
                {"text", Prop("string", "The fact to save (required for remember/correct)")},
                {"query", Prop("string", "Query for forget (what to remove)")},
                {"key", Prop("string", "Explicit key name (auto-derived from text if omitted)")},
                {"reason", Prop("string", "Why this save happened (required for skip)")}},
               {"action"}),
           .Execute = [storeOf](const base::Context&,
                                const Json& a) -> base::Result<mcp::CallToolResult> {
             std::shared_ptr<Store> s = storeOf();
             if (!s) return ErrorResult("memory store not initialized");
             // The schema requires a text action; anything else is refused
             // before the store sees it.
             ASSIGN_OR_REFUSE(std::string action, RequireString(a, "action"));
             // Only the action is checked strictly. The other fields become empty when absent or
             // of another type, and the store decides what an action needs, so remember without
             // text fails here.
             auto r = s->PerformSave({.Action = action,
                                      .Text = StringArg(a, "text"),
                                      .Query = StringArg(a, "query"),
                                      .Key = StringArg(a, "key"),
                                      .Reason = StringArg(a, "reason")});
             if (!r) return ErrorResult("save failed: " + r.error().Message());
             // A failed write leaves as a failed Result, whereas the refusals above are delivered
             // results marked as errors. Callers have to handle both.
             RETURN_IF_ERROR(s->Save(), "persist memory");
             return JsonResult(store::ToJson(*r));
           },
           .Preview =
               [](const Json& a) {
                 return fmt::format("Will {} a memory entry", StringArg(a, "action"));
               }},
      });
}

// Both failure paths record the bare message in the status and return the same error with a prefix
// naming the step. Neither sets store_, so tool calls keep answering that the store is not
// initialized.
base::Status Provider::Start(const base::Context&) {
  auto home = lib::platform::Home();
  if (!home) {
    SetStatus({.State = std::string(provider::kStateError), .Error = home.error().Message()});
    return base::Fail(base::Wrap(home.error(), "resolve home dir"));
  }
  std::string path = (std::filesystem::path(*home) / ".kestrova" / "memory.sealed").string();
  auto opened = store::Open(path);
  if (!opened) {
    SetStatus({.State = std::string(provider::kStateError), .Error = opened.error().Message()});
    return base::Fail(base::Wrap(opened.error(), "open memory store"));
  }
  {
    // The file is opened before the lock is taken, so GetStore waits only for the pointer
    // assignment. The store is published before the status turns to running.
    std::lock_guard lock(mu_);
    store_ = std::shared_ptr<Store>(std::move(*opened));
  }
  return MarkRunning(*this);
}

// Without a store there is nothing to close and the stop succeeds. If Close fails, the early
// return skips MarkStopped and the status stays as it was.
base::Status Provider::Stop(const base::Context&) {
  if (std::shared_ptr<Store> s = GetStore()) {
    RETURN_IF_ERROR(s->Close(), "close memory store");
  }
  return MarkStopped(*this);
}

embedded::Manifest Provider::Manifest() const {
  return StandardManifest(
      "Persistent memory across sessions — recall facts, save corrections, browse session "
      "history.",
      "generic", false);
}

// Returns a copy made under the lock, so the caller can use the store without holding mu_.
std::shared_ptr<Store> Provider::GetStore() const {
  std::lock_guard lock(mu_);
  return store_;
}

std::shared_ptr<Provider> New(std::shared_ptr<ConfirmationStore> confirm) {
  return std::make_shared<Provider>(std::move(confirm));
}

}  // namespace kestrova::embedded::memory
