/*
 * Checks once a minute whether an access token can still be had and tells the user on the launch's
 * stream when that changes. A change from good to bad also starts a browser sign-in on a thread of
 * its own, so the checks go on while it waits. Loop and attempts share one state object, which
 * lives on the loop's stack until the attempts are joined.
 */
#include "cli/common/auth_monitor.h"

#include <mutex>
#include <ostream>
#include <vector>

#include <fmt/format.h>

#include "internal/auth/pkce.h"
#include "lib/base/log.h"

namespace kestrova::cli::common {

using lib::base::Context;

using namespace std::chrono_literals;

namespace {

// Shared by the monitor and its re-authentication attempts.
struct MonitorState {
  std::mutex write_mu;           // one writer at a time on the launch's stream
  std::mutex reauth_mu;          // held by the attempt in progress
  bool reauthenticated = false;  // under reauth_mu
};

void write(MonitorState& s, std::ostream& out, std::string_view text) {
  std::lock_guard lock(s.write_mu);
  out << text << std::flush;
}

void attemptInlinePKCEReauth(const Context& ctx, auth::AuthManager& mgr, std::ostream& out,
                             MonitorState& s) {
  // An expiry noticed while an earlier attempt still waits for the browser gives up here instead
  // of queueing a second sign-in.
  std::unique_lock lock(s.reauth_mu, std::try_to_lock);
  if (!lock.owns_lock()) return;
  // One successful inline sign-in per monitor; later expiries only get the lines.
  if (s.reauthenticated) return;
  auto flow = mgr.PreparePKCEFlow();
  if (!flow.has_value()) {
    lib::base::Logf("[auth-monitor] failed to prepare PKCE flow: {}", flow.error().Message());
    write(s, out,
          "kestrova: could not start re-authentication \u2014 run 'kestrova auth login' in another "
          "terminal\n\n");
    return;
  }
  write(s, out, fmt::format("kestrova: click to re-authenticate:\n\n  {}\n\n", flow->AuthURL));
  // Not fatal: the link is already printed, so the user can open it by hand.
  if (auto opened = auth::OpenBrowser(flow->AuthURL); !opened.has_value()) {
    lib::base::Logf("[auth-monitor] could not open browser: {}", opened.error().Message());
  }
  write(s, out, "kestrova: waiting for browser login...\n");
  auto [wait_ctx, cancel] = lib::base::WithTimeout(ctx, 300s);
  auto token = flow->WaitForCode(wait_ctx);
  cancel();
  if (!token.has_value()) {
    // Cancelling the launch ends the wait quietly; running out of the 300 seconds leaves ctx live
    // and reports the failure.
    if (ctx.Done()) return;
    lib::base::Logf("[auth-monitor] PKCE flow failed: {}", token.error().Message());
    write(s, out,
          "kestrova: re-authentication failed \u2014 run 'kestrova auth login' in another "
          "terminal\n\n");
    return;
  }
  // Set on success only, so a failed attempt leaves the next expiry free to try again.
  s.reauthenticated = true;
}

}  // namespace

void runAuthHealthMonitor(const Context& ctx, auth::AuthManager& mgr, std::ostream& out,
                          const lib::base::Clock& clock) {
  MonitorState state;
  std::vector<std::thread> attempts;
  // Only changes are announced: checks that fail, fail and succeed print the expiry at 60 s,
  // nothing at 120 s and the restoration at 180 s.
  bool good = true;
  while (clock.Sleep(ctx, 60s).has_value()) {
    bool ok = mgr.GetAccessTokenContext(ctx).has_value();
    // A lookup cut short by cancellation must not be reported as an expiry.
    if (ctx.Done()) break;
    if (!ok && good) {
      write(state, out, "\nkestrova: \u26a0 Kestrova authentication has expired\n");
      attempts.emplace_back(
          [&ctx, &mgr, &out, &state] { attemptInlinePKCEReauth(ctx, mgr, out, state); });
    } else if (ok && !good) {
      write(state, out,
            "\nkestrova: \u2713 authentication restored \u2014 requests will resume "
            "automatically\n\n");
    }
    good = ok;
  }
  // Attempts end with the context (their wait is bound to it).
  for (auto& t : attempts) t.join();
}

std::thread startAuthHealthMonitor(const Context& ctx, auth::AuthManager& mgr, std::ostream& out,
                                   const lib::base::Clock& clock) {
  // The context is copied, but mgr, out and clock are references and must outlive the thread,
  // which the caller has to join.
  return std::thread([ctx, &mgr, &out, &clock] { runAuthHealthMonitor(ctx, mgr, out, clock); });
}

}  // namespace kestrova::cli::common
