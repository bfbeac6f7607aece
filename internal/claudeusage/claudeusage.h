// How much of the user's Claude plan a governed launch has used: read from
// the plan-usage headers of upstream model responses and from the platform's
// account endpoint, merged in a Store, and served to the desktop companion
// on a private unix-domain socket, one JSON observation per connection.
//
//   auto store = std::make_shared<claudeusage::Store>();
//   auto local = claudeusage::Listen(config_dir + "/usage", scope, store);
//   claudeusage::Transport t{.base = upstream, .store = store, .account = poller};
#ifndef KESTROVA_INTERNAL_CLAUDEUSAGE_CLAUDEUSAGE_H_
#define KESTROVA_INTERNAL_CLAUDEUSAGE_CLAUDEUSAGE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/net/http_client.h"

namespace kestrova::claudeusage {

using lib::base::Clock;
using lib::base::Context;
using lib::base::Result;
using lib::base::Status;
using lib::base::WallTime;
// nullopt is the zero time, written 0001-01-01T00:00:00Z.
using Time = std::optional<WallTime>;

struct Window {
  std::optional<double> utilization;  // fraction, 0 to 1
  std::string status;                 // "allowed", "allowed_warning", "rejected" or empty
  int64_t reset = 0;                  // Unix seconds; 0: none

  bool Present() const { return utilization || !status.empty() || reset != 0; }
  // "error", "warn" or "ok".
  std::string Level() const;
};

struct Route {
  int attempt = 0;
  int failover_count = 0;
  Time observed_at;
  // The organisation's API key is in use.
  bool FailedOver() const { return attempt >= 2 || failover_count > 0; }
};

struct Snapshot {
  Window five_hour;
  Window seven_day;
  std::optional<Window> fable;
  Time fable_observed_at;
  std::string representative_claim;
  Time observed_at;
  Time five_hour_observed_at;
  Time seven_day_observed_at;
  std::optional<Route> route;

  bool FailedOver() const { return route && route->FailedOver(); }
  // Compact JSON, members in declared order.
  std::string ToJson() const;
};

// One display row of the companion.
struct Row {
  std::string kind;
  std::string label;
  std::optional<double> utilization;
  std::string reset;
  std::string status;
  std::string level;
  std::string note;
  std::string menu_text;
  // {"Kind":…,"Label":…,"Utilization":…|null,"Reset":…,"Status":…,"Level":…,["Note":…,]"MenuText":…}
  std::string ToJson() const;
  bool operator==(const Row&) const = default;
};

// A time in the local zone as the companion shows it: "9:05pm" on the same
// date as `now`, else "Tue Mar 4, 9:05pm" with the date or "Tue 9:05pm"
// without.
std::string FormatWhen(WallTime t, WallTime now, bool with_date);
// RFC 3339 in the local zone with up to nine fraction digits; the zero time
// as "0001-01-01T00:00:00Z".
std::string FormatStamp(const Time& t);

// The key tying a publication to one user, organisation and deployment:
// 64 hex digits, or empty when the token's claims cannot be read.
std::string Scope(std::string_view first, std::string_view second, std::string_view access_token);

struct Display {
  std::string text;
  std::string level;
};
Display DisplayLine(const std::optional<Snapshot>& s, WallTime now);
std::vector<Row> Rows(const std::optional<Snapshot>& s, WallTime now);

// The latest readings. Thread-safe.
class Store {
 public:
  explicit Store(const Clock& clock = lib::base::SystemClock()) : clock_(clock) {}

  // Folds the plan-usage headers of one response in.
  void Observe(const std::vector<lib::net::Header>& headers);
  // The merged readings, or nullopt when nothing is stored.
  std::optional<Snapshot> GetSnapshot() const;

  // An account fetch: its windows (any may be absent) and when it was made.
  struct Account {
    std::optional<Window> five_hour, seven_day, fable;
    WallTime fetched_at;
    bool HasWindow() const { return five_hour || seven_day || fable; }
  };
  void SetAccount(Account account);
  const Clock& clock() const { return clock_; }

 private:
  const Clock& clock_;
  mutable std::shared_mutex mu_;
  std::optional<Snapshot> snapshot_;
  std::optional<Account> account_;
  std::optional<Route> route_;
};

// Asks the platform's LLM gateway for the account's plan limits, at most once
// a minute, on a task of its own.
class AccountPoller {
 public:
  // `notify` receives one warning line at a time (newline included); unset
  // is silent. `ca_file` and `clock` are for tests.
  AccountPoller(std::shared_ptr<Store> store, std::string_view gateway_base_url,
                std::function<void(std::string_view)> notify, std::string ca_file = "");
  ~AccountPoller() { Close(); }
  AccountPoller(const AccountPoller&) = delete;
  AccountPoller& operator=(const AccountPoller&) = delete;

  void Refresh(std::string token, std::string gateway_key);
  // Cancels a fetch in progress and waits for the task.
  void Close();
  const std::string& endpoint() const { return endpoint_; }

 private:
  struct Credentials {
    std::string token, gateway_key;
  };
  void Run();
  void Fetch(const Credentials& c);
  void Warn(std::string_view message);

  std::shared_ptr<Store> store_;
  std::string endpoint_;
  std::function<void(std::string_view)> notify_;
  lib::net::Client http_;
  Context ctx_ = Context::Background();
  lib::base::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Credentials> queued_;  // capacity 1
  std::optional<WallTime> next_;
  bool closed_ = false;
  std::once_flag close_once_;
  std::thread task_;
};

// One upstream exchange as lib::net::Client::Stream makes it: the head, then
// the body in pieces.
using StreamFunc = std::function<Result<lib::net::Response>(
    const Context&, const lib::net::Request&, std::function<bool(const lib::net::Response&)>,
    std::function<bool(std::string_view)>)>;

// Reads the usage headers of every response that carried an Authorization
// header; passes everything through unchanged.
struct Transport {
  StreamFunc base;
  std::shared_ptr<Store> store;
  std::shared_ptr<AccountPoller> account;

  Result<lib::net::Response> RoundTrip(const Context& ctx, const lib::net::Request& req,
                                       std::function<bool(const lib::net::Response&)> on_head,
                                       std::function<bool(std::string_view)> on_chunk) const;
};

// Serves `observation()` (one JSON object, newline added) to each connection
// on "<folder>/<16 hex digits>.sock", mode 0600, until Close.
class Local {
 public:
  static Result<std::unique_ptr<Local>> Listen(const std::string& folder,
                                               std::function<std::string()> observation);
  ~Local() { Close(); }
  Local(const Local&) = delete;
  Local& operator=(const Local&) = delete;
  // Removes the socket file and waits for the accepting task.
  void Close();
  const std::string& path() const { return path_; }

 private:
  Local() = default;
  void Accept();
  int fd_ = -1;
  std::string path_;
  std::function<std::string()> observation_;
  std::once_flag close_once_;
  std::thread task_;
};

// The store's publisher: nothing (and no error) without a scope or a store.
Result<std::unique_ptr<Local>> Listen(const std::string& folder, const std::string& scope,
                                      std::shared_ptr<Store> store);

// Reading the publishers back, as the companion does.
//
// The "snapshot" texts of the observations served on `folder`'s "*.sock"
// sockets, in file-name order, whose "scope" is exactly `scope` and whose
// snapshot is not null. Each connection has kObservationTimeout (or less,
// when ctx ends sooner) and kMaxObservation bytes; a socket without a
// listener, a longer or undecodable message is skipped. Stops when ctx ends;
// an empty scope reads nothing.
inline constexpr size_t kMaxObservation = 4096;
inline constexpr std::chrono::milliseconds kObservationTimeout{200};
std::vector<std::string> ReadObservations(const Context& ctx, const std::string& folder,
                                          const std::string& scope);
// A snapshot as Snapshot::ToJson writes it; unknown members are ignored.
Result<Snapshot> ParseSnapshot(std::string_view text);
// The publishers' best snapshot for `scope`: the one whose five-hour,
// seven-day or fable window was observed last, else the newest; it carries
// the newest route of them all. nullopt without any.
std::optional<Snapshot> Latest(const Context& ctx, const std::string& folder,
                               const std::string& scope);

}  // namespace kestrova::claudeusage

#endif  // KESTROVA_INTERNAL_CLAUDEUSAGE_CLAUDEUSAGE_H_
