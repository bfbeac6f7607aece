// The debug switch of the remote transport's diagnostics: on at start when
// KESTROVA_DEBUG is set to anything but "", "0" or "false" (compared
// exactly), and on for good once SetDebug is called.
//
//   if (DebugEnabled()) base::Logf("[remote-debug] attached bearer token (len={})", n);
//
// Thread-safe: the switch is an atomic flag.
#ifndef KESTROVA_INTERNAL_PROVIDER_DEBUG_H_
#define KESTROVA_INTERNAL_PROVIDER_DEBUG_H_

#include <string_view>

namespace kestrova::provider {

void SetDebug();
bool DebugEnabled();
// Whether a KESTROVA_DEBUG value turns the switch on; null is unset.
bool DebugValueEnables(const char* value);

}  // namespace kestrova::provider

#endif  // KESTROVA_INTERNAL_PROVIDER_DEBUG_H_
