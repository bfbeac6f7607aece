// SignalCancel calls a function once SIGINT, SIGTERM or SIGHUP arrives, for
// as long as it lives; its end puts the earlier handlers back.
//
//   auto [ctx, cancel] = lib::base::WithCancelCause(Context::Background());
//   lib::proc::SignalCancel signals([cancel] { cancel(lib::base::kCanceled); });
//
// The handler only writes a byte to a pipe; a thread of the value's own
// turns it into the call, so the function may take locks. One at a time per
// process.
#ifndef KESTROVA_LIB_PROC_SIGNAL_CANCEL_H_
#define KESTROVA_LIB_PROC_SIGNAL_CANCEL_H_

#include <signal.h>

#include <functional>
#include <iterator>
#include <thread>

#include "lib/proc/fd.h"

namespace kestrova::lib::proc {

class SignalCancel {
 public:
  explicit SignalCancel(std::function<void()> cancel);
  ~SignalCancel();
  SignalCancel(const SignalCancel&) = delete;
  SignalCancel& operator=(const SignalCancel&) = delete;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  UniqueFd sig_r_, sig_w_, stop_r_, stop_w_;
  struct sigaction old_[std::size(kSignals)]{};
  std::thread thread_;
};

}  // namespace kestrova::lib::proc

#endif  // KESTROVA_LIB_PROC_SIGNAL_CANCEL_H_
