// Helpers shared by the files of this folder only.
#ifndef KESTROVA_INTERNAL_POLICY_INTERNAL_H_
#define KESTROVA_INTERNAL_POLICY_INTERNAL_H_

#include <cstddef>
#include <string_view>

#include "lib/base/error.h"

namespace kestrova::policy {

// "<sentinel text>: <detail>", an error that Is `sentinel`.
lib::base::Error Wrapf(const lib::base::Error& sentinel, std::string_view detail);

// Error bodies are copied into error texts; no more than this is read.
inline constexpr size_t kMaxErrorBodyBytes = 64 * 1024;
// A 200 reply (a decision set, a signed bundle) over this fails the request.
inline constexpr size_t kMaxReplyBytes = 64u << 20;

}  // namespace kestrova::policy

#endif  // KESTROVA_INTERNAL_POLICY_INTERNAL_H_
