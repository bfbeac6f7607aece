// The binary manager every sync of this machine uses: the download cache of
// the configured product and environment, the maker's keys for that
// environment, the publisher keys an administrator pinned through the
// managed preferences, and this machine's platform.
//
//   sync::Syncer s(...);
//   s.SetBinaryManager(sync::MachineBinaryManager(cfg));   // managed binaries fetched too
#ifndef KESTROVA_INTERNAL_SYNC_BINARIES_H_
#define KESTROVA_INTERNAL_SYNC_BINARIES_H_

#include "internal/config/config.h"
#include "internal/sync/syncer.h"

namespace kestrova::sync {

BinaryManager MachineBinaryManager(const config::Config& cfg);

}  // namespace kestrova::sync

#endif  // KESTROVA_INTERNAL_SYNC_BINARIES_H_
