// Whether direct model traffic is blocked on this machine: the AI
// providers' public API hosts and the platform's gateway host are each
// resolved and dialled over TLS, all at once, and the outcome classified.
//
//   egress::Result r = egress::Prober{}.Run(ctx, "app.kestrova.ai", prefs.DNSControlConfigured());
//   if (r.Status == egress::Status::kBlocked) ...
//
// Run never fails; each host's failure is its outcome. Run starts one thread
// per host and joins them all before it returns. Only this folder includes
// it (the doctor's egress section).
#ifndef KESTROVA_CLI_EGRESS_PROBE_H_
#define KESTROVA_CLI_EGRESS_PROBE_H_

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"

namespace kestrova::cli::egress {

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
  egress::Outcome Outcome = egress::Outcome::kConnectFailed;
  std::string Err;
};

struct Result {
  egress::Status Status = egress::Status::kInconclusive;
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

// The system resolver (a lookup past the deadline is a time-out) and the
// TLS dial (TLS 1.2 or later, the system's roots, the host name checked).
lib::base::Result<std::vector<std::string>> SystemResolve(const lib::base::Context& ctx,
                                                          const std::string& host);
lib::base::Status SystemDialTLS(const lib::base::Context& ctx, const std::string& address,
                                const std::string& server_name);

}  // namespace kestrova::cli::egress

#endif  // KESTROVA_CLI_EGRESS_PROBE_H_
