/*
 * Turns rate-limit headers and fetched account usage into one view of the Claude plan and renders
 * it as a status line, menu rows or JSON. Transport::RoundTrip feeds response headers to
 * Store::Observe and prompts the account poller, which delivers its result through SetAccount.
 * GetSnapshot merges the two sources and the route information when asked, so the stored parts
 * stay separate. DisplayLine and Rows work on such a snapshot and take the current time as an
 * argument. The store's fields are shared between threads under mu_, with a shared lock for
 * reading.
 */
#include "internal/claudeusage/claudeusage.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/base/base64.h"
#include "lib/base/hex.h"
#include "lib/base/timefmt.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"

namespace kestrova::claudeusage {

namespace json = ::kestrova::lib::json;

namespace {

using json::OrderedValue;

constexpr int64_t kMaxReset = 253402300799;  // 9999-12-31T23:59:59Z
constexpr size_t kMaxClaim = 64;
constexpr auto kStaleAfter = std::chrono::seconds(120);

// An unknown level ranks as low as "ok".
int LevelRank(std::string_view level) { return level == "error" ? 2 : level == "warn" ? 1 : 0; }
std::string Worst(const std::string& a, const std::string& b) {
  return LevelRank(b) > LevelRank(a) ? b : a;
}

// The whole text must be a number, so "0.5x" and the empty string that Header returns for a
// missing header both give nullopt. from_chars accepts "inf" and "nan", which is why ParseWindow
// also tests isfinite.
std::optional<double> ParseFloat(std::string_view s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}
std::optional<int64_t> ParseInt(std::string_view s) {
  // from_chars does not accept a leading plus sign, so it is removed here: "+5" reads as 5. A
  // number too large for int64_t gives nullopt.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string Header(const std::vector<lib::net::Header>& h, std::string_view name) {
  return lib::net::FindHeader(h, name).value_or("");
}

// Each field is judged on its own, and a missing or invalid one keeps its default without
// affecting the others. A utilization of 1.2 is dropped, not clamped to 1. The name "5h" reads
// headers such as anthropic-ratelimit-unified-5h-status.
Window ParseWindow(const std::vector<lib::net::Header>& h, std::string_view name) {
  std::string prefix = fmt::format("anthropic-ratelimit-unified-{}-", name);
  Window w;
  if (auto u = ParseFloat(Header(h, prefix + "utilization"));
      u && std::isfinite(*u) && *u >= 0 && *u <= 1) {
    w.utilization = *u;
  }
  std::string status = Header(h, prefix + "status");
  if (status == "allowed" || status == "allowed_warning" || status == "rejected") w.status = status;
  if (auto r = ParseInt(Header(h, prefix + "reset")); r && *r >= 1 && *r <= kMaxReset) w.reset = *r;
  return w;
}

// Fields without a value are left out, so an unknown window becomes an empty object.
OrderedValue WindowJson(const Window& w) {
  OrderedValue j = OrderedValue::object();
  if (w.utilization) j["utilization"] = *w.utilization;
  if (!w.status.empty()) j["status"] = w.status;
  if (w.reset != 0) j["reset"] = w.reset;
  return j;
}

struct tm LocalTm(WallTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm out {};
  // localtime_r fills the caller's struct, while localtime would share one buffer between threads.
  localtime_r(&secs, &out);
  return out;
}

// Rounds to a whole percent, so 0.996 shows as "100%" although the window may not be rejected yet.
std::string Percent(double utilization) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f%%", utilization * 100);
  return buf;
}

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string FormatReset(int64_t reset, WallTime now, bool with_date) {
  return FormatWhen(WallTime(std::chrono::seconds(reset)), now, with_date);
}

// The earliest reset of a rejected window, else of any window.
int64_t SubscriptionReset(const Snapshot& s) {
  std::vector<const Window*> windows = {&s.five_hour, &s.seven_day};
  if (s.fable) windows.push_back(&*s.fable);
  int64_t rejected = 0, any = 0;
  for (const Window* w : windows) {
    // A reset of 0 means unknown and would otherwise win as the earliest. If the five-hour window
    // is rejected until 2000 and the weekly one is allowed with reset 1500, the result is 2000.
    if (w->reset == 0) continue;
    if (w->status == "rejected" && (rejected == 0 || w->reset < rejected)) rejected = w->reset;
    if (any == 0 || w->reset < any) any = w->reset;
  }
  return rejected != 0 ? rejected : any;
}

// After a failover, a reading older than the route observation is stale at once, since the
// requests it described no longer show where traffic goes now. Otherwise a reading turns stale
// after more than 120 seconds; at exactly 120 it is still current. s.route is dereferenced on the
// strength of FailedOver, which must therefore imply a route.
bool WindowStale(const Snapshot& s, const Time& observed, WallTime now) {
  if (s.FailedOver() && s.route->observed_at && (!observed || *s.route->observed_at > *observed))
    return true;
  return observed && now - *observed > kStaleAfter;
}

// The older observation of the present five-hour and seven-day windows.
Time OldestPositionObservedAt(const Snapshot& s) {
  bool five = s.five_hour.Present() && s.five_hour_observed_at;
  bool seven_usable = s.seven_day.Present() && s.seven_day_observed_at;
  // Equal times pick the five-hour one. If the five-hour window is not usable, the weekly time is
  // returned as it stands, possibly empty. The Fable window plays no part.
  if (five && (!seven_usable || !(*s.seven_day_observed_at < *s.five_hour_observed_at)))
    return s.five_hour_observed_at;
  return s.seven_day_observed_at;
}

}  // namespace

// The reported status comes before the number: a window at 1.0 with status "allowed" gives "warn",
// and "error" needs "rejected".
std::string Window::Level() const {
  if (status == "rejected") return "error";
  if (status == "allowed_warning") return "warn";
  if (utilization && *utilization >= 0.9) return "warn";
  return "ok";
}

// An empty time is written as the zero timestamp, so the JSON keys that use it are present even
// without an observation.
std::string FormatStamp(const Time& t) {
  if (!t) return std::string(lib::base::kZeroTimeRFC3339);
  return lib::base::FormatRFC3339Nano(*t, lib::base::TimeZone::Local());
}

// Times on the same local day as now show just the clock, as in "3:05pm"; others get the weekday
// in front, and with_date adds month and day. The names come from fixed tables, so the text does
// not depend on the process locale.
std::string FormatWhen(WallTime t, WallTime now, bool with_date) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm a = LocalTm(t), b = LocalTm(now);
  int hour = a.tm_hour % 12;
  // Hours 0 and 12 both leave a remainder of 0 and must read as 12: 00:05 is "12:05am" and 12:05
  // is "12:05pm".
  if (hour == 0) hour = 12;
  std::string clock = fmt::format("{}:{:02d}{}", hour, a.tm_min, a.tm_hour < 12 ? "am" : "pm");
  if (a.tm_year == b.tm_year && a.tm_yday == b.tm_yday) return clock;
  if (!with_date) return fmt::format("{} {}", kDays[a.tm_wday], clock);
  return fmt::format("{} {} {}, {}", kDays[a.tm_wday], kMonths[a.tm_mon], a.tm_mday, clock);
}

std::string Snapshot::ToJson() const {
  OrderedValue j = OrderedValue::object();
  j["five_hour"] = WindowJson(five_hour);
  j["seven_day"] = WindowJson(seven_day);
  if (fable) j["fable"] = WindowJson(*fable);
  j["fable_observed_at"] = FormatStamp(fable_observed_at);
  if (!representative_claim.empty()) j["representative_claim"] = representative_claim;
  j["observed_at"] = FormatStamp(observed_at);
  j["five_hour_observed_at"] = FormatStamp(five_hour_observed_at);
  j["seven_day_observed_at"] = FormatStamp(seven_day_observed_at);
  if (route) {
    OrderedValue r = OrderedValue::object();
    // Zero stands for not reported and is left out.
    if (route->attempt != 0) r["attempt"] = route->attempt;
    if (route->failover_count != 0) r["failover_count"] = route->failover_count;
    r["observed_at"] = FormatStamp(route->observed_at);
    j["route"] = std::move(r);
  }
  // Finite by construction, so Marshal cannot fail.
  return lib::json::Marshal(j).value_or("{}");
}

std::string Row::ToJson() const {
  OrderedValue j = OrderedValue::object();
  j["Kind"] = kind;
  j["Label"] = label;
  // A missing utilization is written as null, so the key stays, whereas an empty note drops its
  // key.
  j["Utilization"] = utilization ? OrderedValue(*utilization) : OrderedValue(nullptr);
  j["Reset"] = reset;
  j["Status"] = status;
  j["Level"] = level;
  if (!note.empty()) j["Note"] = note;
  j["MenuText"] = menu_text;
  return lib::json::Marshal(j).value_or("{}");
}

// Derives a stable key from a JWT's claims and two caller-supplied strings. A token with other
// than two dots, a payload that cannot be decoded or a missing sub or organization_name gives an
// empty string. Claims such as the expiry are not included, so a renewed token with the same iss,
// sub and organization_name yields the same key.
std::string Scope(std::string_view first, std::string_view second, std::string_view token) {
  size_t a = token.find('.');
  if (a == std::string_view::npos) return "";
  size_t b = token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) return "";
  auto payload = lib::base::Base64Decode(token.substr(a + 1, b - a - 1), lib::base::kBase64RawURL);
  if (!payload) return "";
  // With exceptions switched off, a parse error gives a discarded value, which the is_object test
  // rejects.
  auto claims = json::Value::parse(*payload, nullptr, false);
  if (!claims.is_object()) return "";
  auto text = [&](const char* name) -> std::optional<std::string> {
    auto it = claims.find(name);
    // A missing or null claim becomes an empty string, while one of another type becomes nullopt
    // and rejects the token. An empty iss is therefore accepted.
    if (it == claims.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto iss = text("iss"), sub = text("sub"), org = text("organization_name");
  if (!iss || !sub || !org || sub->empty() || org->empty()) return "";
  // Hashing a JSON array keeps the parts apart: "ab", "c" and "a", "bc" would be identical if
  // simply joined.
  json::Value key = {std::string(first), std::string(second), *iss, *sub, *org};
  return lib::base::HexEncode(lib::crypto::Sha256(lib::json::Marshal(key).value_or("")));
}

// Parses outside the lock and then replaces the stored snapshot as a whole, so a response that
// carries just the five-hour headers discards an earlier weekly reading from headers. A response
// without usable headers changes nothing, and the route and the snapshot are replaced
// independently.
void Store::Observe(const std::vector<lib::net::Header>& headers) {
  WallTime now = clock_.Now();
  Snapshot s;
  s.five_hour = ParseWindow(headers, "5h");
  s.seven_day = ParseWindow(headers, "7d");
  if (std::string claim = Header(headers, "anthropic-ratelimit-unified-representative-claim");
      claim.size() <= kMaxClaim) {
    s.representative_claim = claim;
  }
  // Both windows are stamped even if one is absent, so readers must check Present() before relying
  // on the time.
  s.observed_at = s.five_hour_observed_at = s.seven_day_observed_at = now;
  Route route{.observed_at = now};
  bool route_valid = false;
  if (auto n = ParseInt(Header(headers, "x-kv-provider-route-attempt"));
      n && *n >= 1 && *n <= 1000) {
    route.attempt = static_cast<int>(*n);
    route_valid = true;
  }
  // A count of 0 is a valid report and replaces an earlier route that recorded failovers.
  if (auto n = ParseInt(Header(headers, "x-kv-provider-failover-count"));
      n && *n >= 0 && *n <= 1000) {
    route.failover_count = static_cast<int>(*n);
    route_valid = true;
  }
  bool snapshot_valid =
      s.five_hour.Present() || s.seven_day.Present() || !s.representative_claim.empty();
  if (!snapshot_valid && !route_valid) return;
  std::unique_lock lock(mu_);
  if (route_valid) route_ = route;
  if (snapshot_valid) snapshot_ = std::move(s);
}

void Store::SetAccount(Account account) {
  std::unique_lock lock(mu_);
  account_ = std::move(account);
}

// Merges into a copy, so the stored parts are not changed. For the five-hour and weekly windows
// the account's figure wins if it is newer or the headers supplied none. With headers from
// 12:00:30 and an account from 12:00:00, a five-hour window in the headers stays, but a missing
// weekly one is filled from the account.
std::optional<Snapshot> Store::GetSnapshot() const {
  std::shared_lock lock(mu_);
  bool account = account_ && account_->HasWindow();
  if (!snapshot_ && !account && !route_) return std::nullopt;
  Snapshot s = snapshot_.value_or(Snapshot{});
  if (account) {
    const Account& a = *account_;
    WallTime at = a.fetched_at;
    // Observe never sets this window, so the account is its sole source and no times need
    // comparing.
    if (a.fable) {
      s.fable = *a.fable;
      s.fable_observed_at = at;
    }
    if (a.five_hour &&
        (!s.five_hour_observed_at || at > *s.five_hour_observed_at || !s.five_hour.Present())) {
      s.five_hour = *a.five_hour;
      s.five_hour_observed_at = at;
    }
    if (a.seven_day &&
        (!s.seven_day_observed_at || at > *s.seven_day_observed_at || !s.seven_day.Present())) {
      s.seven_day = *a.seven_day;
      s.seven_day_observed_at = at;
    }
    if (!s.observed_at || at > *s.observed_at) s.observed_at = at;
  }
  if (route_) {
    s.route = route_;
    // observed_at ends up as the latest of the contributing times.
    if (route_->observed_at && (!s.observed_at || *route_->observed_at > *s.observed_at))
      s.observed_at = route_->observed_at;
  }
  return s;
}

// Joins the present windows into one line whose level is the worst of its parts. A five-hour
// window at 0.92 that resets today gives "Claude: 5h 92% (near limit) · resets 3:05pm" with level
// "warn". Without a snapshot or anything to show, the Display is empty.
Display DisplayLine(const std::optional<Snapshot>& snap, WallTime now) {
  if (!snap) return {};
  const Snapshot& s = *snap;
  std::vector<std::string> parts;
  std::string level = "ok";
  struct Named {
    const char* label;
    const Window* w;
  };
  std::vector<Named> windows = {{"5h", &s.five_hour}, {"7d", &s.seven_day}};
  if (s.fable) windows.push_back({"Fable 7d", &*s.fable});
  for (const Named& n : windows) {
    if (!n.w->Present()) continue;
    std::string part = n.label;
    if (n.w->utilization) part += " " + Percent(*n.w->utilization);
    std::string l = n.w->Level();
    if (l == "warn") part += " (near limit)";
    if (l == "error") part += " (limit reached)";
    if (n.w->reset != 0) part += " · resets " + FormatReset(n.w->reset, now, true);
    level = Worst(level, l);
    parts.push_back(std::move(part));
  }
  if (s.FailedOver()) {
    std::string part = "org API key in use";
    if (int64_t r = SubscriptionReset(s); r != 0) part += " until " + FormatReset(r, now, true);
    parts.push_back(std::move(part));
    // A failover counts as an error even when the windows themselves look fine.
    level = "error";
  }
  if (parts.empty()) return {};
  // One mark covers the whole line, so it uses the older reading. It is added after the empty
  // check and thus never stands alone.
  if (Time oldest = OldestPositionObservedAt(s); oldest && WindowStale(s, oldest, now))
    parts.push_back("as of " + FormatWhen(*oldest, now, true));
  std::string text = "Claude: ";
  for (size_t i = 0; i < parts.size(); ++i) text += (i ? " · " : "") + parts[i];
  return {.text = std::move(text), .level = std::move(level)};
}

// Gives one row per present window, with the failover row last. Unlike DisplayLine, it marks
// staleness for each window separately and leaves month and day out of the times. A five-hour
// window at 0.92 has the menu text "5-hour  92% ⚠ · resets 3:05pm".
std::vector<Row> Rows(const std::optional<Snapshot>& snap, WallTime now) {
  if (!snap) return {};
  const Snapshot& s = *snap;
  struct Named {
    const char* label;
    const Window* w;
    Time observed;
  };
  std::vector<Named> windows = {{"5-hour", &s.five_hour, s.five_hour_observed_at},
                                {"Weekly · all models", &s.seven_day, s.seven_day_observed_at}};
  if (s.fable) windows.push_back({"Weekly · Fable", &*s.fable, s.fable_observed_at});
  std::vector<Row> rows;
  for (const Named& n : windows) {
    if (!n.w->Present()) continue;
    Row r{
        .kind = "quota", .label = n.label, .utilization = n.w->utilization, .level = n.w->Level()};
    if (r.level == "warn") r.status = "Near limit";
    if (r.level == "error") r.status = "Limit reached";
    r.menu_text = r.label;
    if (r.utilization) r.menu_text += "  " + Percent(*r.utilization);
    if (!r.status.empty()) r.menu_text += " ⚠";
    if (n.w->reset != 0) {
      r.reset = "Resets " + FormatReset(n.w->reset, now, false);
      // The stand-alone field starts with a capital, while the same words inside the menu text
      // continue a line and are lowered.
      r.menu_text += " · " + LowerFirst(r.reset);
    }
    if (n.observed && WindowStale(s, n.observed, now)) {
      r.note = "As of " + FormatWhen(*n.observed, now, false);
      r.menu_text += " · " + LowerFirst(r.note);
    }
    rows.push_back(std::move(r));
  }
  if (s.FailedOver()) {
    Row r{.kind = "route",
          .label = "Org API key in use",
          .status = "Claude plan limit reached",
          .level = "error",
          .menu_text = "Org API key in use ⚠"};
    if (int64_t reset = SubscriptionReset(s); reset != 0) {
      r.reset = "Plan resets " + FormatReset(reset, now, false);
      r.menu_text += " · until " + FormatReset(reset, now, false);
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

Result<lib::net::Response> Transport::RoundTrip(
    const Context& ctx, const lib::net::Request& req,
    std::function<bool(const lib::net::Response&)> on_head,
    std::function<bool(std::string_view)> on_chunk) const {
  std::string auth = lib::net::FindHeader(req.headers, "Authorization").value_or("");
  // Without a store or an Authorization header the request passes through unobserved.
  if (!store || auth.empty()) return base(ctx, req, std::move(on_head), std::move(on_chunk));
  // Runs when the response head arrives, before the caller's on_head, so the store is already up
  // to date when the caller sees the response. It captures locals by reference, so base must not
  // keep it after returning.
  auto observe = [&](const lib::net::Response& head) {
    store->Observe(head.headers);
    if (account) {
      std::string_view token(auth);
      if (token.starts_with("Bearer ")) token.remove_prefix(7);
      // A missing x-api-key becomes an empty string, which makes Refresh return without queuing
      // anything.
      account->Refresh(std::string(token),
                       lib::net::FindHeader(req.headers, "x-api-key").value_or(""));
    }
    // Without a callback from the caller the answer is true, the same value the account poller's
    // own head callback returns.
    return on_head ? on_head(head) : true;
  };
  return base(ctx, req, observe, std::move(on_chunk));
}

}  // namespace kestrova::claudeusage
