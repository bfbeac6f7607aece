// Keeping a model proxy quiet while the agent owns the terminal: a warner
// that writes at most one notice per interval, the test for a request the
// agent itself abandoned, and the error answer of a failed forwarding.
//
//   ThrottledWarner warner([](std::string_view s) { std::cerr << s; }, kWarnInterval);
//   ReportProxyError(warner, w.Ctx(), err);   // warns unless the agent left
//
// Threading: a warner may be called from any number of request handlers at
// once; its lock makes the check-and-write atomic.
#ifndef KESTROVA_INTERNAL_PROXYREPORT_PROXYREPORT_H_
#define KESTROVA_INTERNAL_PROXYREPORT_PROXYREPORT_H_

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace kestrova::proxyreport {

using lib::base::Clock;
using lib::base::Context;
using lib::base::Error;
using lib::base::WallTime;

// Where notices go (the launch's error stream); receives whole texts.
using Writer = std::function<void(std::string_view)>;

// The interval both proxies use.
inline constexpr std::chrono::seconds kWarnInterval{60};

class ThrottledWarner {
 public:
  // `clock` must outlive the warner.
  ThrottledWarner(Writer writer, std::chrono::nanoseconds interval,
                  const Clock& clock = lib::base::SystemClock());
  // Writes "\n<message>\n\n" unless a message was written less than the
  // interval ago; the first message is always written.
  void operator()(std::string_view message);

 private:
  std::mutex mu_;
  Writer writer_;
  std::chrono::nanoseconds interval_;
  const Clock& clock_;
  std::optional<WallTime> last_;
};

// True when the request was abandoned by its client: `err` is (or wraps) a
// cancellation, or the request's own context has ended.
bool ProxyClientGone(const Context& request_ctx, const std::optional<Error>& err);

// The notice for a failed forwarding, passed to `warner` unless the client
// is gone. The caller answers 502 with no body in every case.
void ReportProxyError(ThrottledWarner& warner, const Context& request_ctx, const Error& err);

// The proxy's own diagnostic log: written to `writer` with the prefix
// "kestrova: proxy: " and the local date and time when verbose, else
// discarded.
Writer ProxyErrorLog(Writer writer, bool verbose);

}  // namespace kestrova::proxyreport

#endif  // KESTROVA_INTERNAL_PROXYREPORT_PROXYREPORT_H_
