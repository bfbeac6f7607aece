/*
 * Pairs "model/list" requests with their answers by id and cuts unusable models out of those
 * answers. NoteRequest stores the compacted id, and FilterModelListLine takes it back through
 * TakeResponse before it touches the line. The filter works on raw JSON text and returns the line
 * byte for byte whenever a step does not apply or fails.
 */
#include "cli/codexdesktop/model_list.h"

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/codexdesktop/guard.h"
#include "lib/json/json.h"
#include "lib/json/raw.h"

namespace kestrova::cli::codexdesktop {
namespace {

namespace json = ::kestrova::lib::json;

// The member's text: "" when missing or null, none when it is another kind.
std::optional<std::string> OptionalText(const json::RawObject& o, const char* name) {
  auto it = o.members.find(name);
  // An empty string and nullopt mean different things to the callers: an entry lacking one of its
  // names is judged by the other, while a name of the wrong kind drops the entry.
  if (it == o.members.end() || json::IsNull(it->second)) return std::string();
  if (json::KindOf(it->second) != json::RawKind::kString) return std::nullopt;
  auto v = json::ParseValue(it->second);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

void CodexDesktopModelLists::NoteRequest(std::string_view line) {
  auto request = json::ParseRawObject(line);
  if (!request || request->null) return;
  auto method = OptionalText(*request, "method");
  // The decoded text is compared, so a method written with JSON escapes still matches.
  if (!method || *method != "model/list") return;
  auto id = request->members.find("id");
  if (id == request->members.end() || id->second.empty()) return;
  std::string key = CodexDesktopIDKey(id->second);
  // Parsing and compacting are done before the lock is taken, so the other thread waits only for
  // the insert.
  std::lock_guard lock(mu_);
  pending_.insert(std::move(key));
}

bool CodexDesktopModelLists::TakeResponse(std::string_view raw_id) {
  std::string key = CodexDesktopIDKey(raw_id);
  std::lock_guard lock(mu_);
  // Test and removal are one step under the lock, so one noted id lets only one answer through to
  // the filter.
  return pending_.erase(key) > 0;
}

std::string CodexDesktopIDKey(std::string_view raw_id) {
  auto compact = json::Compact(raw_id);
  return compact ? *compact : std::string(raw_id);
}

std::string TransformLines(std::string_view block,
                           const std::function<std::string(std::string_view)>& line_fn) {
  std::string out;
  while (!block.empty()) {
    size_t end = block.find('\n');
    // The last line may lack a line feed; npos + 1 would wrap to 0, and the loop would never
    // shrink the block.
    size_t len = end == std::string_view::npos ? block.size() : end + 1;
    out += line_fn(block.substr(0, len));
    block.remove_prefix(len);
  }
  return out;
}

std::string CodexDesktopRPCGuard::FilterModelListLine(std::string_view line) const {
  const std::string unchanged(line);
  if (!ModelLists) return unchanged;
  // A cheap text search spares most other traffic the JSON parse. It may match inside a value, so
  // the member is looked up again below.
  if (line.find("\"result\"") == std::string_view::npos) return unchanged;
  auto answer = json::ParseRawObject(line);
  if (!answer || answer->null) return unchanged;
  auto id = answer->members.find("id");
  auto result = answer->members.find("result");
  if (id == answer->members.end() || result == answer->members.end()) return unchanged;
  // Taken only once the line is known to have both id and result. From here on the id is spent,
  // even if a later step returns the line unchanged.
  if (!ModelLists->TakeResponse(id->second)) return unchanged;
  auto body = json::ParseRawObject(result->second);
  if (!body) return unchanged;
  auto data = body->members.find("data");
  if (data == body->members.end()) return unchanged;
  std::vector<std::string_view> entries;
  // A null list leaves entries empty and so passes unchanged, as "[]" does.
  if (!json::IsNull(data->second)) {
    if (json::KindOf(data->second) != json::RawKind::kArray) return unchanged;
    auto elements = json::RawElements(data->second);
    if (!elements) return unchanged;
    entries = std::move(*elements);
  }
  if (entries.empty()) return unchanged;
  std::vector<std::string_view> kept;
  for (std::string_view entry : entries) {
    if (json::KindOf(entry) != json::RawKind::kObject) continue;
    auto model = json::ParseRawObject(entry);
    if (!model) continue;
    auto id_text = OptionalText(*model, "id");
    auto model_text = OptionalText(*model, "model");
    if (!id_text || !model_text) continue;
    if (UsableModel(*id_text) || UsableModel(*model_text)) kept.push_back(entry);
  }
  // A page with nothing this session may use goes back empty, its cursor
  // kept, so that reading page by page shows no more than the whole list.
  if (kept.size() == entries.size()) return unchanged;
  // The kept entries are joined as raw text, so members unknown here survive as sent. They are
  // views into the old list, so the join must finish before data is replaced.
  std::string joined = "[";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) joined += ",";
    joined += kept[i];
  }
  joined += "]";
  data->second = std::move(joined);
  auto encoded_body = json::EncodeRawObject(*body);
  if (!encoded_body) return unchanged;
  result->second = std::move(*encoded_body);
  auto encoded = json::EncodeRawObject(*answer);
  if (!encoded) return unchanged;
  if (Events) {
    Events("kestrova: model/list hid " + std::to_string(entries.size() - kept.size()) + " of " +
           std::to_string(entries.size()) + " models this session may not use\n");
  }
  // The encoded object ends at its brace, so the line feed is put back only where the input had
  // one.
  if (line.ends_with('\n')) *encoded += "\n";
  return *encoded;
}

}  // namespace kestrova::cli::codexdesktop
