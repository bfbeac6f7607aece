// Shared by the files of this folder only: the reply decoder and the filter
// of managed installations, apart from the fetch so that they can be fed
// any bytes.
#ifndef KESTROVA_INTERNAL_SYNC_INTERNAL_H_
#define KESTROVA_INTERNAL_SYNC_INTERNAL_H_

#include <functional>
#include <string>
#include <vector>

#include "internal/cache/config.h"
#include "lib/base/result.h"

namespace kestrova::sync::internal {

struct Fetched {
  cache::ConfigBundle bundle;
  bool fallback = false;             // a version 2 reply
  std::vector<std::string> skipped;  // what the fallback left out
};

// The body of a 200 reply (the caller caps its size): decoded by its
// contract, credentials attached, validated.
lib::base::Result<Fetched> DecodeReply(const std::string& body);

// Drops the managed installations whose manifest cannot be read, logging
// why, and returns their slugs in bundle order.
std::vector<std::string> FilterManaged(cache::ConfigBundle* bundle,
                                       const std::function<void(const std::string&)>& log);

}  // namespace kestrova::sync::internal

#endif  // KESTROVA_INTERNAL_SYNC_INTERNAL_H_
