// The Codex plan usage that the upstream reports on a governed Codex
// launch's model traffic, as "x-codex-" response headers and as
// "codex.rate_limits" events in streamed bodies; kept in a Store and served
// to the desktop companion as claudeusage serves Claude's.
//
//   auto store = std::make_shared<codexusage::Store>(subscription);
//   auto local = codexusage::Listen(config_dir + "/codex-usage", scope, store);
//   codexusage::Transport t{.base = upstream, .store = store};
#ifndef KESTROVA_INTERNAL_CODEXUSAGE_CODEXUSAGE_H_
#define KESTROVA_INTERNAL_CODEXUSAGE_CODEXUSAGE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/claudeusage/claudeusage.h"

namespace kestrova::codexusage {

using claudeusage::Row;
using claudeusage::StreamFunc;
using claudeusage::Time;
using lib::base::Clock;
using lib::base::Context;
using lib::base::Result;
using lib::base::WallTime;

struct Window {
  double used_percent = 0;
  int64_t window_minutes = 0;
  int64_t reset_at = 0;  // Unix seconds; 0: none
  bool Valid() const;
};

struct Snapshot {
  bool subscription = false;
  std::optional<Window> primary;
  std::optional<Window> secondary;
  Time observed_at;
  std::string ToJson() const;
};

std::vector<Row> Rows(const std::optional<Snapshot>& s, WallTime now);

class Store {
 public:
  explicit Store(bool subscription, const Clock& clock = lib::base::SystemClock()) : clock_(clock) {
    snapshot_.subscription = subscription;
  }
  void ObserveHeaders(const std::vector<lib::net::Header>& headers);
  // The text after "data:" of one event line.
  void ObserveEvent(std::string_view data);
  Snapshot GetSnapshot() const;

 private:
  void Fold(std::optional<Window> primary, std::optional<Window> secondary);
  const Clock& clock_;
  mutable std::shared_mutex mu_;
  Snapshot snapshot_;
};

// Splits a streamed body into lines on the side and hands each "data:" line
// to the store; the bytes themselves pass untouched.
class EventBody {
 public:
  static constexpr size_t kMaxLine = 65536;
  explicit EventBody(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  void Read(std::string_view bytes);

 private:
  std::shared_ptr<Store> store_;
  std::string pending_;
  bool dropping_ = false;
};

// Reads usage of requests that carry both Authorization and
// ChatGPT-Account-Id (a subscription's traffic).
struct Transport {
  StreamFunc base;
  std::shared_ptr<Store> store;

  Result<lib::net::Response> RoundTrip(const Context& ctx, const lib::net::Request& req,
                                       std::function<bool(const lib::net::Response&)> on_head,
                                       std::function<bool(std::string_view)> on_chunk) const;
};

// Nothing (and no error) without a scope or a store.
Result<std::unique_ptr<claudeusage::Local>> Listen(const std::string& folder,
                                                   const std::string& scope,
                                                   std::shared_ptr<Store> store);

// A snapshot as Snapshot::ToJson writes it; unknown members are ignored.
Result<Snapshot> ParseSnapshot(std::string_view text);
// The newest snapshot ("observed_at") that the publishers in `folder` hold
// for `scope`, read as claudeusage::ReadObservations reads; nullopt without
// any.
std::optional<Snapshot> Latest(const Context& ctx, const std::string& folder,
                               const std::string& scope);

}  // namespace kestrova::codexusage

#endif  // KESTROVA_INTERNAL_CODEXUSAGE_CODEXUSAGE_H_
