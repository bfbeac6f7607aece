#include "internal/gateway/start/skills.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/skills/skills.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/gateway_test_util.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::gateway {
namespace {

using lib::base::Context;
using lib::base::Result;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string YAML(const std::string& name, int tier, const std::string& code = "return 1",
                 const std::string& extra = "") {
  return "name: " + name + "\ndescription: the " + name + " skill\nversion: 1.0.0\n" +
         "triggers: [go]\ncomplexity: basic\ntier: " + std::to_string(tier) + "\n" + extra +
         "steps:\n  - id: main\n    code: |\n      " + code + "\n";
}

// The road from an agent's execute_tool into a skill and from its
// call_tool back into the gateway.
class SkillsThroughGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lib::testing::WriteFile(
        user_.Path() / "uses.yaml",
        YAML("uses-tools", 1, "return call_tool(\"fake\", inputs[\"tool\"], {\"n\": 1})",
             "guidance: Call a tool.\ninputs:\n  tool: {type: string, "
             "description: which tool, required: true}\n"));
    fake_ =
        std::make_shared<testing::FakeProvider>("fake", std::vector<std::string>{"read", "wipe"});
    checker_ = std::make_shared<testing::FakeChecker>();
    checker_->ids = {{"fake", "srv-fake"}};
    checker_->decisions = {{"fake/wipe", policy::ToolDecision::kNeedsApproval}};
    mgr_ = std::make_shared<provider::Manager>();
    skills_ = std::make_shared<embedded::skills::Provider>(store_, user_.Path(), catalogue_.get());
    ASSERT_OK(skills_->Start(Context::Background()));
    ASSERT_OK(mgr_->Add(fake_));
    ASSERT_OK(mgr_->Add(skills_));
    gw_ = Gateway::New(mgr_, checker_, store_);
    ConnectSkills(*skills_, gw_);
  }

  Result<mcp::CallToolResult> RunSkill(const std::string& tool) {
    Json args = {{"tool", tool}};
    return gw_->ExecuteTool(Context::Background(), "skills", "skill_uses-tools", &args);
  }

  std::unique_ptr<kestrova::skills::FileTree> catalogue_ = kestrova::skills::MemoryTree({});
  lib::testing::TempDir user_;
  std::shared_ptr<embedded::ConfirmationStore> store_ =
      embedded::NewConfirmationStore(std::chrono::hours(1));
  std::shared_ptr<testing::FakeProvider> fake_;
  std::shared_ptr<testing::FakeChecker> checker_;
  std::shared_ptr<provider::Manager> mgr_;
  std::shared_ptr<embedded::skills::Provider> skills_;
  std::shared_ptr<Gateway> gw_;
};

TEST_F(SkillsThroughGatewayTest, StepCallsAToolThroughTheRoad) {
  auto r = RunSkill("read");
  ASSERT_OK(r);
  EXPECT_FALSE(r->is_error) << r->content[0].text;
  EXPECT_EQ(r->content[0].text, "ran read {\"n\":1.0}");
  ASSERT_EQ(fake_->Calls().size(), 1u);
}

TEST_F(SkillsThroughGatewayTest, ApprovalToolIsRefusedToSkills) {
  auto r = RunSkill("wipe");
  std::string text = r ? r->content[0].text : r.error().Message();
  EXPECT_THAT(text, HasSubstr("step main: "));
  EXPECT_THAT(text, HasSubstr("call_tool: fake/wipe: tool \"wipe\" on server \"fake\" requires "
                              "approval and cannot be auto-approved from inside a skill"));
  EXPECT_THAT(fake_->Calls(), IsEmpty());
}

TEST_F(SkillsThroughGatewayTest, PromptsGetReturnsTheGuidance) {
  Json req = {{"jsonrpc", "2.0"},
              {"id", 1},
              {"method", "prompts/get"},
              {"params", {{"name", "skill_uses-tools"}, {"arguments", {{"tool", "read"}}}}}};
  auto resp = gw_->MCPServer().Handle(Context::Background(), nullptr, req);
  ASSERT_TRUE(resp);
  ASSERT_TRUE(resp->contains("result")) << resp->dump();
  EXPECT_EQ((*resp)["result"]["messages"][0]["content"]["text"],
            "# Skill: uses-tools\n\nCall a tool.\n\n## Inputs\n\n- **tool** (string) (required): "
            "which tool\n\n## Steps\n\n1. main\n\n## Provided Arguments\n\n- tool: read\n");
  EXPECT_EQ((*resp)["result"]["description"], "the uses-tools skill");
}

// The provider holds the gateway weakly: once the gateway is gone, a step's
// call fails instead of reaching a freed gateway.
TEST_F(SkillsThroughGatewayTest, StepAfterTheGatewayIsGoneFails) {
  gw_.reset();
  auto r = skills_->CallTool(Context::Background(),
                             {.name = "skill_uses-tools", .arguments = {{"tool", "read"}}});
  std::string text = r ? r->content[0].text : r.error().Message();
  EXPECT_THAT(text, HasSubstr("gateway is shut down"));
  EXPECT_THAT(fake_->Calls(), IsEmpty());
}

}  // namespace
}  // namespace kestrova::gateway
