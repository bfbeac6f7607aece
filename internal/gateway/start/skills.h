// The skills provider joined to the gateway that serves it: the tool calls
// of its steps take the gateway's road as a skill's
// (Gateway::DispatchSkillToolCall), and its prompts are offered on the
// gateway's MCP server.
//
//   std::shared_ptr<Gateway> gw = Gateway::New(mgr, checker, confirm, std::move(options));
//   ConnectSkills(*skills, gw);
//
// The provider holds the gateway weakly, since the gateway owns the
// provider through its manager: a step that runs once the gateway is gone
// fails with "gateway is shut down".
#ifndef KESTROVA_INTERNAL_GATEWAY_START_SKILLS_H_
#define KESTROVA_INTERNAL_GATEWAY_START_SKILLS_H_

#include <memory>

#include "internal/embedded/skills/skills.h"
#include "internal/gateway/gateway.h"

namespace kestrova::gateway {

void ConnectSkills(embedded::skills::Provider& skills, const std::shared_ptr<Gateway>& gw);

}  // namespace kestrova::gateway

#endif  // KESTROVA_INTERNAL_GATEWAY_START_SKILLS_H_
