// What a failed accept means for the loop that asked for it, and how long
// to wait before asking again when the process is out of descriptors or
// memory (re-armed at once, the accept would fail at once and spin).
//
//   switch (ClassifyAcceptError(ec)) {
//     case AcceptFailure::kBackOff: delay = NextAcceptBackoff(delay); ...
//
// Pure functions; safe from any thread.
#ifndef KESTROVA_LIB_NET_ACCEPT_BACKOFF_H_
#define KESTROVA_LIB_NET_ACCEPT_BACKOFF_H_

#include <chrono>

#include <boost/system/error_code.hpp>

namespace kestrova::lib::net {

enum class AcceptFailure {
  kRetry,    // the pending connection's own failure: accept the next one
  kBackOff,  // out of descriptors or memory: wait, then accept again
  kEnd,      // the listener itself failed: accepting is over
};

AcceptFailure ClassifyAcceptError(const boost::system::error_code& ec);

// The wait after `previous` (zero after a success): 5 ms, doubling to 1 s,
// as Go's server waits.
std::chrono::milliseconds NextAcceptBackoff(std::chrono::milliseconds previous);

}  // namespace kestrova::lib::net

#endif  // KESTROVA_LIB_NET_ACCEPT_BACKOFF_H_
