// Whether direct model traffic is blocked on this machine: the AI
// providers' public API hosts and the platform's gateway host are each
// resolved and dialled over TLS, all at once, and the outcome classified.
//
//   egressprobe::Result r = egressprobe::Prober{}.Run(ctx, "app.kestrova.ai",
//   prefs.DNSControlConfigured()); if (r.Status == egressprobe::Status::kBlocked) ...
//
// Run never fails; each host's failure is its outcome. Run starts one thread
// per host and joins them all before it returns. The doctor's egress section
// runs it.
#ifndef KESTROVA_INTERNAL_EGRESSPROBE_EGRESSPROBE_H_
#define KESTROVA_INTERNAL_EGRESSPROBE_EGRESSPROBE_H_

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"

namespace kestrova::egressprobe {

// The providers' public API hosts, probed in this order.
inline constexpr std::string_view kProviderHosts[] = {"api.anthropic.com", "api.openai.com"};
inline constexpr std::chrono::seconds kDefaultTimeout{2};

enum class Outcome { kReachable, kResolveBlocked, kConnectFailed };
std::string_view OutcomeName(Outcome o);  // "reachable", "resolve_blocked", "connect_failed"

enum class Status { kNotBlocked, kPresentNotBlocked, kBlocked, kInconclusive };
std::string_view StatusName(Status s);  // "not_blocked", "present_not_blocked", ...

struct HostResult {
  std::string Host;
  std::vector<std::string> Addrs;
  egressprobe::Outcome Outcome = egressprobe::Outcome::kConnectFailed;
  std::string Err;
};

struct Result {
  egressprobe::Status Status = egressprobe::Status::kInconclusive;
  std::vector<HostResult> Providers;
  HostResult Gateway;
};

// A resolution that ran out of time: the outcome is "connect_failed".
extern const lib::base::Error kErrResolveTimeout;

struct Prober {
  // The host's addresses as text; the system resolver when unset.
  std::function<lib::base::Result<std::vector<std::string>>(const lib::base::Context&,
                                                            const std::string& host)>
      Resolve;
  // A TLS handshake with `address` ("1.2.3.4:443", "[::1]:443") for
  // `server_name`, closed at once; the system's when unset.
  std::function<lib::base::Status(const lib::base::Context&, const std::string& address,
                                  const std::string& server_name)>
      DialTLS;
  // Zero or less means kDefaultTimeout; it bounds resolution and dial.
  std::chrono::milliseconds Timeout{0};

  Result Run(const lib::base::Context& ctx, const std::string& gateway_host,
             bool control_present) const;
};

// Run of the zero Prober: the system resolver and TLS dial.
Result Run(const lib::base::Context& ctx, const std::string& gateway_host, bool control_present);

// The system resolver (a lookup past the deadline is a time-out) and the
// TLS dial (TLS 1.2 or later, the system's roots, the host name checked).
lib::base::Result<std::vector<std::string>> SystemResolve(const lib::base::Context& ctx,
                                                          const std::string& host);
lib::base::Status SystemDialTLS(const lib::base::Context& ctx, const std::string& address,
                                const std::string& server_name);

}  // namespace kestrova::egressprobe

#endif  // KESTROVA_INTERNAL_EGRESSPROBE_EGRESSPROBE_H_
