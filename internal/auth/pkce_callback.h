// The loopback end of the browser sign-in: one callback request is accepted,
// its outcome handed to the waiter, and the browser shown a result page.
// Shared by the waiter (the caller's thread) and the HTTP handlers (the
// server's threads); one mutex guards all of its state.
#ifndef KESTROVA_INTERNAL_AUTH_PKCE_CALLBACK_H_
#define KESTROVA_INTERNAL_AUTH_PKCE_CALLBACK_H_

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/net/http_server.h"

namespace kestrova::auth::internal {

struct CallbackResult {
  std::string code;
  std::optional<lib::base::Error> err;
};

class LoopbackCallback : public std::enable_shared_from_this<LoopbackCallback> {
 public:
  LoopbackCallback(std::string state, std::string success_url,
                   std::chrono::milliseconds browser_wait, std::chrono::milliseconds follow_up);

  // Routes "/callback", "/callback/done" and "/callback/failed".
  void Register(lib::net::Server& server);

  // The first callback's outcome; fails with `timeout_text` after `timeout`
  // or with the context's error.
  lib::base::Result<CallbackResult> Wait(const lib::base::Context& ctx,
                                         std::chrono::milliseconds timeout);
  // The code exchange's result, for the browser request still waiting.
  void PostOutcome(std::optional<lib::base::Error> err);
  // The waiter leaves: later callbacks get 409; a claimed callback gets up to
  // `follow_up` for the browser to load its result page.
  void Release();

 private:
  struct Page {
    bool success = false;
    std::string reason;
  };
  void HandleCallback(const lib::net::ServerRequest& req, lib::net::ResponseWriter& w);
  void HandleResult(bool success_route, lib::net::ResponseWriter& w);
  void Deliver(CallbackResult r);
  void Finish(lib::net::ResponseWriter& w, bool success, std::string reason);
  void Notify();

  const std::string state_;
  const std::string success_url_;
  const std::chrono::milliseconds browser_wait_;
  const std::chrono::milliseconds follow_up_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<CallbackResult> code_;                      // the code queue, one value
  std::optional<std::optional<lib::base::Error>> outcome_;  // the outcome queue, one value
  bool waiter_done_ = false;
  bool follow_up_served_ = false;
  bool claimed_ = false;
  bool waiter_exited_ = false;
  std::optional<Page> page_;
};

}  // namespace kestrova::auth::internal

#endif  // KESTROVA_INTERNAL_AUTH_PKCE_CALLBACK_H_
