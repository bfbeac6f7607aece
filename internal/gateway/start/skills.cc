#include "internal/gateway/start/skills.h"

#include <string>
#include <utility>

namespace kestrova::gateway {
namespace {

class SkillsLink final : public embedded::skills::GatewayLink {
 public:
  explicit SkillsLink(const std::shared_ptr<Gateway>& gw) : gw_(gw), server_(&gw->MCPServer()) {}

  base::Result<mcp::CallToolResult> DispatchSkillToolCall(const base::Context& ctx,
                                                          const std::string& slug,
                                                          const std::string& tool,
                                                          Json args) override {
    std::shared_ptr<Gateway> gw = gw_.lock();
    if (!gw) return base::Fail("gateway is shut down");
    return gw->DispatchSkillToolCall(ctx, slug, tool, std::move(args));
  }

  mcp::Server& PromptServer() override { return *server_; }

 private:
  const std::weak_ptr<Gateway> gw_;
  mcp::Server* const server_;  // the gateway's; read only while connecting
};

}  // namespace

void ConnectSkills(embedded::skills::Provider& skills, const std::shared_ptr<Gateway>& gw) {
  embedded::skills::ConnectGateway(skills, std::make_shared<SkillsLink>(gw));
}

}  // namespace kestrova::gateway
