/*
 * Sorts a failed accept's errno into retry, back off or end, and derives the next wait from the
 * previous one, without state.
 */
#include "lib/net/accept_backoff.h"

#include <cerrno>

#include <algorithm>

namespace kestrova::lib::net {

AcceptFailure ClassifyAcceptError(const boost::system::error_code& ec) {
  // The errno values below have their meaning only in the system category.
  if (ec.category() != boost::system::system_category()) return AcceptFailure::kEnd;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM: return AcceptFailure::kBackOff;
    // The pending connection's own failures (accept(2)): the next one may
    // do.
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM: return AcceptFailure::kRetry;
    default: return AcceptFailure::kEnd;
  }
}

std::chrono::milliseconds NextAcceptBackoff(std::chrono::milliseconds previous) {
  constexpr std::chrono::milliseconds kFirst{5};
  constexpr std::chrono::milliseconds kMax{1000};
  // From zero the waits run 5, 10, 20 and on to 640; 1280 is cut to 1000.
  return previous.count() == 0 ? kFirst : std::min(previous * 2, kMax);
}

}  // namespace kestrova::lib::net
