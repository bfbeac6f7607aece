// Shared inside lib/kubeconfig only.
#ifndef KESTROVA_LIB_KUBECONFIG_INTERNAL_H_
#define KESTROVA_LIB_KUBECONFIG_INTERNAL_H_

#include <string>

#include "lib/base/result.h"

namespace kestrova::lib::kubeconfig::internal {

// The bytes of a regular file of at most `max` bytes. Anything else (a FIFO,
// a device, a terminal) is refused without blocking, so a configuration
// cannot make us wait on, or drain, a stream such as our own standard input.
// A missing file Is(kErrNotExist).
base::Result<std::string> ReadRegularFile(const std::string& path, size_t max);

}  // namespace kestrova::lib::kubeconfig::internal

#endif  // KESTROVA_LIB_KUBECONFIG_INTERNAL_H_
