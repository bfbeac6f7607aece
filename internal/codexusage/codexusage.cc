/*
 * Collects Codex plan usage from response headers and streamed events, and turns it into JSON and
 * display rows. Transport wraps an upstream call and feeds the Store: headers directly, body bytes
 * through an EventBody that cuts them into lines. Both routes end in Store::Fold, which alone
 * changes the windows and their time stamp, under a lock shared with GetSnapshot. Listen publishes
 * the stored snapshot as JSON, and Rows formats a snapshot for a given moment.
 */
#include "internal/codexusage/codexusage.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/json/json.h"

namespace kestrova::codexusage {

namespace json = ::kestrova::lib::json;

namespace {

using json::OrderedValue;

constexpr int64_t kMaxReset = 253402300800;
// Rows adds an "As of" note once a snapshot is older than this; at exactly 120 seconds it is still
// fresh.
constexpr auto kStaleAfter = std::chrono::seconds(120);

// The whole text must be a number: "12.5" parses, while "12.5%", " 12" and "" give nullopt.
// from_chars also accepts "inf" and "nan", which Window::Valid turns away later.
std::optional<double> ParseFloat(std::string_view s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}
// Unlike from_chars it accepts a leading plus, so "+300" gives 300. Malformed or overflowing text
// gives 0, the value that stands for "not known" in a Window.
int64_t ParseIntOrZero(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// Only the used-percent header is required; without a readable one there is no window. A bad
// window-minutes or reset-at merely becomes 0.
std::optional<Window> HeaderWindow(const std::vector<lib::net::Header>& h, std::string_view name) {
  std::string prefix = fmt::format("x-codex-{}-", name);
  auto used = ParseFloat(lib::net::FindHeader(h, prefix + "used-percent").value_or(""));
  if (!used) return std::nullopt;
  return Window{
      .used_percent = *used,
      .window_minutes =
          ParseIntOrZero(lib::net::FindHeader(h, prefix + "window-minutes").value_or("")),
      .reset_at = ParseIntOrZero(lib::net::FindHeader(h, prefix + "reset-at").value_or(""))};
}

// The event counterpart of HeaderWindow, with the same rule: used_percent must be a number, the
// rest falls back to 0. A fractional JSON number such as 300.0 is not an integer here and also
// gives 0.
std::optional<Window> EventWindow(const json::Value& limits, const char* name) {
  auto w = limits.find(name);
  if (w == limits.end() || !w->is_object()) return std::nullopt;
  auto used = w->find("used_percent");
  if (used == w->end() || !used->is_number()) return std::nullopt;
  auto integer = [&](const char* key) -> int64_t {
    auto it = w->find(key);
    return it != w->end() && it->is_number_integer() ? it->get<int64_t>() : 0;
  };
  return Window{.used_percent = used->get<double>(),
                .window_minutes = integer("window_minutes"),
                .reset_at = integer("reset_at")};
}

// Zero means unknown, so zero members are left out of the JSON instead of being written as real
// values.
OrderedValue WindowJson(const Window& w) {
  OrderedValue j = OrderedValue::object();
  j["used_percent"] = w.used_percent;
  if (w.window_minutes != 0) j["window_minutes"] = w.window_minutes;
  if (w.reset_at != 0) j["reset_at"] = w.reset_at;
  return j;
}

std::string TrimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(kBlanks) - b + 1));
}

// The casts matter: std::tolower is undefined for a negative char, which bytes above 127 can be.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The weekly test must come first, since 10080 is also a multiple of 60 and would read "168-hour".
// Otherwise 300 gives "5-hour" and 90 gives "90-minute"; an unknown length falls back to the
// window's position.
std::string Label(const Window& w, bool primary) {
  if (w.window_minutes == 10080) return "Weekly";
  if (w.window_minutes > 0 && w.window_minutes % 60 == 0)
    return fmt::format("{}-hour", w.window_minutes / 60);
  if (w.window_minutes > 0) return fmt::format("{}-minute", w.window_minutes);
  return primary ? "Primary limit" : "Secondary limit";
}

}  // namespace

// Both percent bounds are inclusive, and a reset_at of 0 passes because it means none. Values out
// of range are rejected, not clamped.
bool Window::Valid() const {
  return std::isfinite(used_percent) && used_percent >= 0 && used_percent <= 100 &&
         window_minutes >= 0 && reset_at >= 0 && reset_at < kMaxReset;
}

std::string Snapshot::ToJson() const {
  OrderedValue j = OrderedValue::object();
  j["subscription"] = subscription;
  if (primary) j["primary"] = WindowJson(*primary);
  if (secondary) j["secondary"] = WindowJson(*secondary);
  j["observed_at"] = claudeusage::FormatStamp(observed_at);
  // Finite by construction (only valid windows are kept).
  return lib::json::Marshal(j).value_or("{}");
}

void Store::Fold(std::optional<Window> primary, std::optional<Window> secondary) {
  bool p = primary && primary->Valid(), s = secondary && secondary->Valid();
  if (!p && !s) return;
  std::unique_lock lock(mu_);
  snapshot_.primary = p ? primary : std::nullopt;
  snapshot_.secondary = s ? secondary : std::nullopt;
  snapshot_.observed_at = clock_.Now();
}

// Can be called for any response: without usage headers both windows are nullopt and Fold changes
// nothing.
void Store::ObserveHeaders(const std::vector<lib::net::Header>& headers) {
  Fold(HeaderWindow(headers, "primary"), HeaderWindow(headers, "secondary"));
}

void Store::ObserveEvent(std::string_view data) {
  auto event = json::Value::parse(data, nullptr, false);
  // The object test has to come first, because value() throws on anything else; unparsable text is
  // stopped by it too.
  if (!event.is_object() || event.value("type", json::Value()) != "codex.rate_limits") return;
  auto limits = event.find("rate_limits");
  if (limits == event.end() || !limits->is_object()) return;
  auto text = [&](const char* key) {
    auto it = event.find(key);
    return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // metered_limit_name wins and limit_name is used only when that is missing or empty. An event
  // without a name is accepted; one named for another limit is ignored, so it can't overwrite the
  // Codex windows.
  std::string name = text("metered_limit_name");
  if (name.empty()) name = text("limit_name");
  if (!name.empty() && !EqualFold(TrimBlanks(name), "codex")) return;
  Fold(EventWindow(*limits, "primary"), EventWindow(*limits, "secondary"));
}

Snapshot Store::GetSnapshot() const {
  // A shared lock lets readers run side by side; the returned copy stays unchanged when a later
  // Fold runs.
  std::shared_lock lock(mu_);
  return snapshot_;
}

// Keeps an unfinished line in pending_ between calls, so a chunk may end anywhere. A line is
// handed over only at its newline; a last line without one is not reported.
void EventBody::Read(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    std::string_view piece = nl == std::string_view::npos ? bytes : bytes.substr(0, nl);
    // Bounds the memory a single line can take. Once a line exceeds kMaxLine its stored part is
    // discarded, and dropping_ skips the rest until the newline resets both fields.
    if (!dropping_ && pending_.size() + piece.size() > kMaxLine) {
      pending_.clear();
      dropping_ = true;
    }
    if (!dropping_) pending_.append(piece);
    if (nl == std::string_view::npos) return;
    if (!dropping_ && pending_.starts_with("data:")) {
      store_->ObserveEvent(TrimBlanks(std::string_view(pending_).substr(5)));
    }
    pending_.clear();
    dropping_ = false;
    bytes.remove_prefix(nl + 1);
  }
}

Result<lib::net::Response> Transport::RoundTrip(
    const Context& ctx, const lib::net::Request& req,
    std::function<bool(const lib::net::Response&)> on_head,
    std::function<bool(std::string_view)> on_chunk) const {
  // Without a store, or with either header missing or empty, the call goes to base with the
  // caller's callbacks unwrapped and nothing is observed.
  if (!store || lib::net::FindHeader(req.headers, "Authorization").value_or("").empty() ||
      lib::net::FindHeader(req.headers, "ChatGPT-Account-Id").value_or("").empty()) {
    return base(ctx, req, std::move(on_head), std::move(on_chunk));
  }
  // Shared by both callbacks: head fills it when the response is an event stream, and chunk reads
  // the body only if it is filled. The callbacks also refer to this call's locals, so base must
  // not use them after it returns.
  auto events = std::make_shared<std::optional<EventBody>>();
  auto head = [&, events](const lib::net::Response& r) {
    store->ObserveHeaders(r.headers);
    std::string type = r.GetHeader("Content-Type").value_or("");
    // Drops parameters before comparing: "Text/Event-Stream; charset=utf-8" becomes
    // "Text/Event-Stream", which matches regardless of case.
    type = TrimBlanks(type.substr(0, type.find(';')));
    if (EqualFold(type, "text/event-stream")) events->emplace(store);
    return on_head ? on_head(r) : true;
  };
  auto chunk = [&, events](std::string_view bytes) {
    if (*events) (*events)->Read(bytes);
    return on_chunk ? on_chunk(bytes) : true;
  };
  return base(ctx, req, head, chunk);
}

// Gives no rows without a snapshot, one row for each valid window with primary first, or a single
// connection row when no window is valid. menu_text is built in a fixed order: label and percent,
// reset, status, note.
std::vector<Row> Rows(const std::optional<Snapshot>& snap, WallTime now) {
  if (!snap) return {};
  const Snapshot& s = *snap;
  std::vector<Row> rows;
  for (auto [w, primary] : {std::pair{&s.primary, true}, std::pair{&s.secondary, false}}) {
    // Checked again because a Snapshot is a plain struct that can be filled without going through
    // Fold.
    if (!*w || !(*w)->Valid()) continue;
    const Window& win = **w;
    Row r{.kind = "quota", .label = Label(win, primary), .utilization = win.used_percent / 100};
    if (win.used_percent >= 100) {
      r.status = "Limit reached";
      r.level = "error";
    } else if (win.used_percent >= 90) {
      r.status = "Near limit";
      r.level = "warn";
    } else {
      r.level = "ok";
    }
    char pct[64];
    std::snprintf(pct, sizeof pct, "%.0f%%", win.used_percent);
    r.menu_text = fmt::format("{}  {}", r.label, pct);
    WallTime reset_time = WallTime(std::chrono::seconds(win.reset_at));
    if (win.reset_at != 0) {
      r.reset = "Resets " + claudeusage::FormatWhen(reset_time, now, true);
      r.menu_text += " / " + r.reset;
    }
    if (!r.status.empty()) r.menu_text += " / " + r.status;
    bool old = !s.observed_at || now - *s.observed_at > kStaleAfter;
    // Figures also count as old from the very second the window resets, however recent the
    // observation, since they describe the window that has ended.
    if (old || (win.reset_at != 0 && now >= reset_time)) {
      r.note = "As of " + (s.observed_at ? claudeusage::FormatWhen(*s.observed_at, now, true)
                                         : claudeusage::FormatWhen(WallTime(), now, true));
      r.menu_text += " / " + r.note;
    }
    rows.push_back(std::move(r));
  }
  if (rows.empty()) {
    Row r{.kind = "connection", .label = "Connected through Kestrova", .level = "ok"};
    r.note = s.subscription ? "Usage will appear after the first Codex response."
                            : "Plan usage is unavailable for API-key sessions.";
    r.menu_text = "Connected through Kestrova / " + r.note;
    rows.push_back(std::move(r));
  }
  return rows;
}

Result<std::unique_ptr<claudeusage::Local>> Listen(const std::string& folder,
                                                   const std::string& scope,
                                                   std::shared_ptr<Store> store) {
  // Yields a null pointer, not an error, so callers must test the pointer as well as the Result.
  if (scope.empty() || !store) return std::unique_ptr<claudeusage::Local>();
  // The callback holds its own reference to the store, keeping it alive as long as the callback,
  // and reads the current snapshot at each call. The scope is quoted, while ToJson is already JSON
  // and goes in as is.
  return claudeusage::Local::Listen(folder, [scope, store] {
    return fmt::format("{{\"scope\":{},\"snapshot\":{}}}", lib::json::Quote(scope),
                       store->GetSnapshot().ToJson());
  });
}

}  // namespace kestrova::codexusage
