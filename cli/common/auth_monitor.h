// The sign-in health monitor of a governed launch: once a minute it asks the
// sign-in manager for a token, tells the user when the sign-in expired or
// came back, and offers one browser sign-in while it is expired.
//
//   std::thread t = common::startAuthHealthMonitor(ctx, *mgr, cmd.ErrOrStderr());
//   ...; cancel(); t.join();
#ifndef KESTROVA_CLI_COMMON_AUTH_MONITOR_H_
#define KESTROVA_CLI_COMMON_AUTH_MONITOR_H_

#include <iosfwd>
#include <thread>

#include "internal/auth/auth.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"

namespace kestrova::cli::common {

// The manager and the writer must outlive the returned thread, which ends
// once `ctx` has ended.
std::thread startAuthHealthMonitor(const lib::base::Context& ctx, auth::AuthManager& mgr,
                                   std::ostream& out,
                                   const lib::base::Clock& clock = lib::base::SystemClock());
void runAuthHealthMonitor(const lib::base::Context& ctx, auth::AuthManager& mgr, std::ostream& out,
                          const lib::base::Clock& clock = lib::base::SystemClock());

}  // namespace kestrova::cli::common

#endif  // KESTROVA_CLI_COMMON_AUTH_MONITOR_H_
