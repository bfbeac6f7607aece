// The remote instruction source: the instructions the organisation's tool
// router sends at initialize, fetched on their own before the full gateway
// exists, so a warming gateway's initialize answer can carry them. It signs
// in from the sealed credential file only (never interactively).
//
//   warming->SetInstructionSource(gateway::NewRemoteInstructionSource(cfg));
//
// Each call opens its own tool-router connection and closes it; nothing is
// cached but the sign-in manager, which guards itself, so calls may run at
// once from any thread.
#ifndef KESTROVA_INTERNAL_GATEWAY_START_REMOTE_INSTRUCTIONS_H_
#define KESTROVA_INTERNAL_GATEWAY_START_REMOTE_INSTRUCTIONS_H_

#include <functional>
#include <string>

#include "internal/config/config.h"
#include "lib/base/context.h"
#include "lib/base/result.h"

namespace kestrova::gateway {

// Extra instructions appended at initialize.
using InstructionSource = std::function<lib::base::Result<std::string>(const lib::base::Context&)>;

// Every failure (no stored credentials, a token without an organisation,
// the endpoint) comes back unchanged.
InstructionSource NewRemoteInstructionSource(const config::Config& cfg);

}  // namespace kestrova::gateway

#endif  // KESTROVA_INTERNAL_GATEWAY_START_REMOTE_INSTRUCTIONS_H_
