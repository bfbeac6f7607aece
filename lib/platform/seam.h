// The seams of lib/platform are lib/base's Replaceable values (see
// lib/base/seam.h); these names keep platform::ScopedOverride working.
#ifndef KESTROVA_LIB_PLATFORM_SEAM_H_
#define KESTROVA_LIB_PLATFORM_SEAM_H_

#include "lib/base/seam.h"

namespace kestrova::lib::platform {

using base::Replaceable;
using base::ScopedOverride;

}  // namespace kestrova::lib::platform

#endif  // KESTROVA_LIB_PLATFORM_SEAM_H_
