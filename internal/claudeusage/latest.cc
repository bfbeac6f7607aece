// The companion's side of the usage sockets: one short read per publisher.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/claudeusage/claudeusage.h"
#include "lib/base/timefmt.h"

namespace kestrova::claudeusage {
namespace {

using json = nlohmann::json;
using lib::base::Fail;
using SteadyTime = std::chrono::steady_clock::time_point;

// Closes the socket on whichever return ReadOne takes. A copy would close the same descriptor
// twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Waits for `events` until `deadline`; false when it passed.
bool WaitFor(int fd, short events, SteadyTime deadline) {
  // The time left is worked out anew on each pass, so an interrupting signal does not lengthen the
  // wait. A poll that times out goes round once more and ends at the check of left.
  for (;;) {
    // Rounded up: with 0.4 ms left poll gets 1 ms, where rounding down would give 0 and end the
    // wait early.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{.fd = fd, .events = events, .revents = 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    // Errors and hang-ups count as ready too; the caller learns of them from its next call on the
    // socket.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Up to kMaxObservation bytes of one connection, up to the end of its first
// line; nullopt when it could not connect or the deadline came first.
std::optional<std::string> ReadOne(const std::string& path, SteadyTime deadline) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte is kept for the terminating zero, which the zeroed addr supplies: where sun_path has
  // 108 bytes, a path of 107 still fits.
  if (path.size() >= sizeof(addr.sun_path)) return std::nullopt;
  std::memcpy(addr.sun_path, path.data(), path.size());
  Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (s.fd < 0) return std::nullopt;
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return std::nullopt;
    if (!WaitFor(s.fd, POLLOUT, deadline)) return std::nullopt;
    int err = 0;
    socklen_t len = sizeof(err);
    // A socket whose connect failed also polls as writable; SO_ERROR tells the two apart.
    if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return std::nullopt;
  }
  std::string buf;
  char chunk[1024];
  while (buf.size() < kMaxObservation) {
    if (buf.find('\n') != std::string::npos) break;
    // Asks for no more than the rest of the limit: with 4000 bytes held it takes at most 96.
    ssize_t n = ::recv(s.fd, chunk, std::min(sizeof(chunk), kMaxObservation - buf.size()), 0);
    // The publisher closed. What has come is returned, even if empty, and the parser in
    // ReadObservations judges it.
    if (n == 0) break;
    if (n > 0) {
      buf.append(chunk, n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
    if (!WaitFor(s.fd, POLLIN, deadline)) return std::nullopt;
  }
  return buf;
}

// A missing member, null and the zero-time text all become nullopt; anything else must parse, or
// the snapshot is refused.
Result<Time> ParseTime(const json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return Time();
  if (!it->is_string()) return Fail(std::string(name) + ": not a time");
  std::string text = it->get<std::string>();
  if (text == lib::base::kZeroTimeRFC3339) return Time();
  auto t = lib::base::ParseRFC3339(text);
  if (!t) return Fail(t.error());
  return Time(*t);
}

// Missing or null members keep their defaults, while one of the wrong type fails the window and
// with it the snapshot.
Result<Window> ParseWindow(const json& j) {
  if (!j.is_object()) return Fail("window: not an object");
  Window w;
  if (auto it = j.find("utilization"); it != j.end() && !it->is_null()) {
    if (!it->is_number()) return Fail("utilization: not a number");
    w.utilization = it->get<double>();
  }
  if (auto it = j.find("status"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail("status: not a string");
    w.status = it->get<std::string>();
  }
  if (auto it = j.find("reset"); it != j.end() && !it->is_null()) {
    // A reset written as 5.0 is refused, as the JSON library holds it as a floating-point number.
    if (!it->is_number_integer()) return Fail("reset: not an integer");
    w.reset = it->get<int64_t>();
  }
  return w;
}

// Puts an absent time before real ones, so a snapshot without a time loses to one that has it.
int64_t Ticks(const Time& t) {
  return t ? t->time_since_epoch().count() : std::numeric_limits<int64_t>::min();
}
// Strict, so on equal times the one found first stays, which in Latest means file-name order.
bool Later(const Time& a, const Time& b) { return Ticks(a) > Ticks(b); }

}  // namespace

std::vector<std::string> ReadObservations(const Context& ctx, const std::string& folder,
                                          const std::string& scope) {
  std::vector<std::string> out;
  if (scope.empty()) return out;
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code, a missing folder yields no names instead of an exception.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() > 5 && name.ends_with(".sock")) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (ctx.Done()) break;
    SteadyTime deadline = std::chrono::steady_clock::now() + kObservationTimeout;
    // The 200 ms count anew for each socket, so ten silent publishers could take two seconds in
    // all unless ctx ends sooner.
    if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
    std::optional<std::string> text = ReadOne(folder + "/" + name, deadline);
    if (!text) continue;
    json msg;
    try {
      // Stream extraction reads one JSON value and leaves what follows it, where json::parse would
      // reject trailing bytes. A message cut off at kMaxObservation is incomplete, so it throws
      // and is skipped.
      std::istringstream in(*text);
      in >> msg;
    } catch (const json::exception&) {
      continue;
    }
    if (!msg.is_object()) continue;
    auto sc = msg.find("scope");
    auto snap = msg.find("snapshot");
    if (sc == msg.end() || !sc->is_string() || sc->get<std::string>() != scope) continue;
    if (snap == msg.end() || snap->is_null()) continue;
    out.push_back(snap->dump());
  }
  return out;
}

Result<Snapshot> ParseSnapshot(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail("usage snapshot: not a JSON object");
  Snapshot s;
  for (auto [name, window] : {std::pair{"five_hour", &s.five_hour}, {"seven_day", &s.seven_day}}) {
    if (auto it = j.find(name); it != j.end() && !it->is_null()) {
      ASSIGN_OR_RETURN(*window, ParseWindow(*it), name);
    }
  }
  if (auto it = j.find("fable"); it != j.end() && !it->is_null()) {
    ASSIGN_OR_RETURN(s.fable, ParseWindow(*it), "fable");
  }
  ASSIGN_OR_RETURN(s.fable_observed_at, ParseTime(j, "fable_observed_at"));
  ASSIGN_OR_RETURN(s.observed_at, ParseTime(j, "observed_at"));
  ASSIGN_OR_RETURN(s.five_hour_observed_at, ParseTime(j, "five_hour_observed_at"));
  ASSIGN_OR_RETURN(s.seven_day_observed_at, ParseTime(j, "seven_day_observed_at"));
  // A claim of another type is passed over, whereas a malformed window, time or route fails the
  // snapshot.
  if (auto it = j.find("representative_claim"); it != j.end() && it->is_string()) {
    s.representative_claim = it->get<std::string>();
  }
  if (auto it = j.find("route"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("route: not an object");
    Route r;
    for (auto [name, field] :
         {std::pair{"attempt", &r.attempt}, {"failover_count", &r.failover_count}}) {
      if (auto f = it->find(name); f != it->end() && !f->is_null()) {
        if (!f->is_number_integer()) return Fail(std::string(name) + ": not an integer");
        *field = f->get<int>();
      }
    }
    ASSIGN_OR_RETURN(r.observed_at, ParseTime(*it, "observed_at"));
    s.route = r;
  }
  return s;
}

std::optional<Snapshot> Latest(const Context& ctx, const std::string& folder,
                               const std::string& scope) {
  // positioned holds a snapshot with a reading in at least one window and wins even if newest is
  // later; newest is the fallback.
  std::optional<Snapshot> newest, positioned;
  Time positioned_at;
  std::optional<Route> route;
  for (const std::string& text : ReadObservations(ctx, folder, scope)) {
    auto s = ParseSnapshot(text);
    if (!s) continue;
    if (!newest || Later(s->observed_at, newest->observed_at)) newest = *s;
    bool has_window =
        s->five_hour.Present() || s->seven_day.Present() || (s->fable && s->fable->Present());
    if (has_window) {
      Time at = Later(s->five_hour_observed_at, s->seven_day_observed_at)
                    ? s->five_hour_observed_at
                    : s->seven_day_observed_at;
      if (!positioned || Later(at, positioned_at)) {
        positioned = *s;
        positioned_at = at;
      }
    }
    // The route is chosen apart from the windows, so one from a publisher without windows counts
    // too.
    if (s->route && (!route || Later(s->route->observed_at, route->observed_at))) route = s->route;
  }
  std::optional<Snapshot> out = positioned ? positioned : newest;
  // Replaces the chosen snapshot's own route: if A is chosen with a route from 10:00 and B has one
  // from 10:05, the result is A's windows with B's route.
  if (out) out->route = route;
  return out;
}

}  // namespace kestrova::claudeusage
