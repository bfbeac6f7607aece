/*
 * Fetches Claude plan usage through the gateway on a background thread and puts it into the shared
 * Store. Refresh leaves credentials in a one-place queue and wakes Run, which takes them out and
 * calls Fetch without holding the lock. Fetch turns the answer into windows with LimitWindow and
 * hands them over through SetAccount; when the request fails or the answer cannot be used, it
 * warns and leaves the stored account as it was. mu_ guards the queue, the rate limit and the
 * closed flag. The thread runs until Close joins it.
 */
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/claudeusage/claudeusage.h"
#include "lib/base/timefmt.h"
#include "lib/json/json.h"
#include "lib/json/strict.h"

namespace kestrova::claudeusage {
namespace {

namespace json = lib::json;

constexpr auto kRefreshEvery = std::chrono::seconds(60);
constexpr size_t kMaxAnswer = 65536;

// Built on first use and never freed, so no static destructor can take the shape away from a
// poller thread that is still decoding.
const json::Shape& AnswerShape() {
  static const json::Shape* shape = new json::Shape(json::Shape::Record(
      "claudeusage.accountUsage",
      {{"limits",
        json::Shape::ArrayOf(json::Shape::Record(
            "claudeusage.accountLimit",
            {{"kind", json::Shape::String()},
             {"percent", json::Shape::Number()},
             {"severity", json::Shape::String()},
             {"resets_at", json::Shape::String()},
             {"scope", json::Shape::Record(
                           "claudeusage.accountScope",
                           {{"model", json::Shape::Record(
                                          "claudeusage.accountModel",
                                          {{"display_name", json::Shape::String()}})}})}}))}}));
  return *shape;
}

// The sizes are compared first because std::equal would otherwise read past a shorter b. The casts
// are needed because std::tolower is undefined for negative char values.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A limit's window, or nullopt when its percent or reset is unusable.
std::optional<Window> LimitWindow(const json::Value& limit) {
  auto p = limit.find("percent");
  if (p == limit.end() || !p->is_number()) return std::nullopt;
  double percent = p->get<double>();
  if (!std::isfinite(percent) || percent < 0 || percent > 100) return std::nullopt;
  // The endpoint reports 0 to 100 while Window holds a fraction: 92 becomes 0.92.
  Window w{.utilization = percent / 100};
  if (auto r = limit.find("resets_at"); r != limit.end() && r->is_string()) {
    auto t = lib::base::ParseRFC3339(r->get<std::string>());
    // A reset that cannot be parsed or has already passed rejects the limit, whereas a missing one
    // just leaves w.reset at its default.
    if (!t || *t <= WallTime()) return std::nullopt;
    w.reset = std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
  }
  std::string severity = limit.value("severity", "");
  // A full window counts as rejected whatever the severity says. At 92 with no severity the status
  // is "allowed", and Window::Level still gives "warn" because 0.92 is at least 0.9.
  if (percent >= 100) {
    w.status = "rejected";
  } else if (severity == "warning" || severity == "critical") {
    w.status = "allowed_warning";
  } else {
    w.status = "allowed";
  }
  return w;
}

}  // namespace

AccountPoller::AccountPoller(std::shared_ptr<Store> store, std::string_view gateway_base_url,
                             std::function<void(std::string_view)> notify, std::string ca_file)
    : store_(std::move(store)),
      notify_(std::move(notify)),
      http_(lib::net::ClientOptions{
          .timeout = std::chrono::seconds(5), .ca_file = std::move(ca_file), .max_body_bytes = 0}) {
  while (gateway_base_url.ends_with('/')) gateway_base_url.remove_suffix(1);
  // The endpoint and the context must be set before the thread starts, because Fetch reads them
  // there without a lock. Trailing slashes were cut first, so "gw//" gives
  // "gw/v1/claude/account-usage".
  endpoint_ = std::string(gateway_base_url) + "/v1/claude/account-usage";
  std::tie(ctx_, cancel_) = lib::base::WithCancel(Context::Background());
  task_ = std::thread([this] { Run(); });
}

void AccountPoller::Refresh(std::string token, std::string gateway_key) {
  // Returning here leaves next_ untouched, so a call without credentials does not use up the
  // minute.
  if (token.empty() || gateway_key.empty()) return;
  WallTime now = store_->clock().Now();
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (next_ && now < *next_) return;
    // Set before the fetch runs, so a failed fetch also waits out the minute. After a call
    // accepted at 12:00:00, one at 12:00:59 is dropped and one at 12:01:00 gets through.
    next_ = now + kRefreshEvery;
    // A request already waiting absorbs this one.
    if (queued_) return;
    queued_ = Credentials{std::move(token), std::move(gateway_key)};
  }
  cv_.notify_all();
}

// call_once makes repeated calls harmless and lets a concurrent caller wait until the thread has
// been joined. The notify callback runs on that same thread, so it must not call Close.
void AccountPoller::Close() {
  std::call_once(close_once_, [this] {
    {
      std::lock_guard lock(mu_);
      // Changed under mu_ so that Run cannot test its wait condition, miss the change and then
      // sleep through the notification.
      closed_ = true;
    }
    cancel_();
    cv_.notify_all();
    task_.join();
  });
}

void AccountPoller::Run() {
  for (;;) {
    Credentials c;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_ || queued_; });
      // Closing wins over a waiting request, which is dropped.
      if (closed_) return;
      c = std::move(*queued_);
      // Emptying the slot before Fetch lets a later Refresh queue its credentials while this
      // request is still running.
      queued_.reset();
    }
    Fetch(c);
  }
}

void AccountPoller::Warn(std::string_view message) {
  if (notify_) notify_(fmt::format("kestrova: Claude plan usage not refreshed: {}\n", message));
}

void AccountPoller::Fetch(const Credentials& c) {
  lib::net::Request req{.method = "GET",
                        .url = endpoint_,
                        .headers = {{"Authorization", "Bearer " + c.token},
                                    {"x-api-key", c.gateway_key},
                                    {"anthropic-beta", "oauth-2025-04-20"},
                                    {"Accept", "application/json"},
                                    {"User-Agent", "kestrova-tellan"}}};
  // Only the first 64 KiB are read; the rest of the body is left.
  std::string body;
  auto res = http_.Stream(
      ctx_, req, [](const lib::net::Response&) { return true; },
      [&](std::string_view chunk) {
        // The inner min keeps the subtraction from wrapping below zero. With 65000 bytes held, a
        // chunk of 1000 adds its first 536.
        body.append(chunk.substr(0, kMaxAnswer - std::min(kMaxAnswer, body.size())));
        return body.size() < kMaxAnswer;
      });
  if (!res) {
    Warn(fmt::format("account endpoint unreachable ({})", res.error().Message()));
    return;
  }
  if (res->status != 200) {
    Warn(fmt::format("account endpoint returned HTTP {}", res->status));
    return;
  }
  json::StrictOptions opts = json::Lenient();
  opts.reject_trailing = false;
  auto answer = json::DecodeStrict(body, AnswerShape(), opts);
  if (!answer) {
    Warn(fmt::format("account response was unreadable ({})", answer.error().Message()));
    return;
  }
  auto limits = answer->is_object() ? answer->find("limits") : answer->end();
  if (!answer->is_object() || limits == answer->end() || !limits->is_array()) {
    Warn("account response carried no limits array");
    return;
  }
  Store::Account account{.fetched_at = store_->clock().Now()};
  for (const json::Value& limit : *limits) {
    // value() throws on anything that is not an object, so other elements are skipped first.
    if (!limit.is_object()) continue;
    std::string kind = limit.value("kind", "");
    std::optional<Window>* slot = nullptr;
    auto scope = limit.find("scope");
    // A limit with a scope object can fill just the fable slot. A "session" limit that carries a
    // scope is therefore ignored and does not overwrite the five-hour window.
    if (scope != limit.end() && scope->is_object()) {
      std::string model;
      if (auto m = scope->find("model"); m != scope->end() && m->is_object())
        model = m->value("display_name", "");
      if (kind == "weekly_scoped" && EqualFold(model, "Fable")) slot = &account.fable;
    } else if (kind == "session" || kind == "five_hour") {
      slot = &account.five_hour;
    } else if (kind == "weekly_all") {
      slot = &account.seven_day;
    }
    // Unrecognised limits are skipped before their numbers are examined, so a bad percent in one
    // of them does not spoil the answer.
    if (!slot) continue;
    std::optional<Window> w = LimitWindow(limit);
    if (!w) {
      Warn(fmt::format("limit {} had an unusable percent or reset", lib::json::Quote(kind, false)));
      // One unusable limit among the recognised ones discards the whole answer, and the previously
      // stored account stays.
      return;
    }
    *slot = *w;
  }
  // Read before the move below, which gives the account away. An answer without recognised windows
  // is still stored and replaces the earlier one.
  bool any = account.HasWindow();
  store_->SetAccount(std::move(account));
  if (!any) Warn(fmt::format("no recognised quota in {} limit(s)", limits->size()));
}

}  // namespace kestrova::claudeusage
