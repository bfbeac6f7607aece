// The companion's side of the Codex usage sockets.
#include <limits>

#include <nlohmann/json.hpp>

#include "internal/codexusage/codexusage.h"
#include "lib/base/timefmt.h"

namespace kestrova::codexusage {
namespace {

using json = nlohmann::json;
using lib::base::Fail;

// An absent or null field keeps the default of Window, while a field of the wrong type fails the
// whole window instead of being dropped.
Result<Window> ParseWindow(const json& j) {
  if (!j.is_object()) return Fail("window: not an object");
  Window w;
  if (auto it = j.find("used_percent"); it != j.end() && !it->is_null()) {
    if (!it->is_number()) return Fail("used_percent: not a number");
    w.used_percent = it->get<double>();
  }
  for (auto [name, field] :
       {std::pair{"window_minutes", &w.window_minutes}, {"reset_at", &w.reset_at}}) {
    if (auto it = j.find(name); it != j.end() && !it->is_null()) {
      // A value written as 300.0 is held as a floating-point number and is refused here; 300
      // passes.
      if (!it->is_number_integer()) return Fail(std::string(name) + ": not an integer");
      *field = it->get<int64_t>();
    }
  }
  return w;
}

// A snapshot with no time gets the smallest value, so in Latest it loses to one that has a later
// time.
int64_t Ticks(const Time& t) {
  return t ? t->time_since_epoch().count() : std::numeric_limits<int64_t>::min();
}

}  // namespace

Result<Snapshot> ParseSnapshot(std::string_view text) {
  // With exceptions turned off, malformed text comes back as a discarded value, which the next
  // line turns into an error.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail("usage snapshot: not a JSON object");
  Snapshot s;
  if (auto it = j.find("subscription"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail("subscription: not a boolean");
    s.subscription = it->get<bool>();
  }
  for (auto [name, window] : {std::pair{"primary", &s.primary}, {"secondary", &s.secondary}}) {
    if (auto it = j.find(name); it != j.end() && !it->is_null()) {
      ASSIGN_OR_RETURN(*window, ParseWindow(*it), name);
    }
  }
  if (auto it = j.find("observed_at"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail("observed_at: not a time");
    std::string t = it->get<std::string>();
    // The zero time means no observation was made, so observed_at stays unset and Ticks ranks it
    // lowest.
    if (t != lib::base::kZeroTimeRFC3339) {
      ASSIGN_OR_RETURN(s.observed_at, lib::base::ParseRFC3339(t), "observed_at");
    }
  }
  return s;
}

std::optional<Snapshot> Latest(const Context& ctx, const std::string& folder,
                               const std::string& scope) {
  std::optional<Snapshot> newest;
  for (const std::string& text : claudeusage::ReadObservations(ctx, folder, scope)) {
    auto s = ParseSnapshot(text);
    // Text that does not parse is passed over, so one bad reply does not hide the others.
    if (!s) continue;
    // The comparison is strict: of two snapshots with equal times, the one read first stays.
    if (!newest || Ticks(s->observed_at) > Ticks(newest->observed_at)) newest = *s;
  }
  return newest;
}

}  // namespace kestrova::codexusage
