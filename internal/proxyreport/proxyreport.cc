#include "internal/proxyreport/proxyreport.h"

#include <ctime>
#include <utility>

#include <fmt/format.h>

namespace kestrova::proxyreport {

ThrottledWarner::ThrottledWarner(Writer writer, std::chrono::nanoseconds interval,
                                 const Clock& clock)
    : writer_(std::move(writer)), interval_(interval), clock_(clock) {}

void ThrottledWarner::operator()(std::string_view message) {
  std::lock_guard lock(mu_);
  WallTime now = clock_.Now();
  if (last_ && now - *last_ < interval_) return;
  last_ = now;
  if (writer_) writer_(fmt::format("\n{}\n\n", message));
}

bool ProxyClientGone(const Context& request_ctx, const std::optional<Error>& err) {
  if (err && (err->Is(lib::base::kCanceled) || err->Is(lib::base::kDeadlineExceeded))) return true;
  return request_ctx.Done();
}

void ReportProxyError(ThrottledWarner& warner, const Context& request_ctx, const Error& err) {
  if (ProxyClientGone(request_ctx, err)) return;
  warner(fmt::format("kestrova: upstream gateway request failed: {}", err.Message()));
}

Writer ProxyErrorLog(Writer writer, bool verbose) {
  if (!verbose || !writer) return [](std::string_view) {};
  return [writer = std::move(writer)](std::string_view line) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    std::string text = fmt::format("kestrova: proxy: {} {}", stamp, line);
    if (text.empty() || text.back() != '\n') text.push_back('\n');
    writer(text);
  };
}

}  // namespace kestrova::proxyreport
