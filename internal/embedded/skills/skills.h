// The built-in provider "skills": the shipped catalogue merged with the
// user's skill folder, each active skill offered as the tool "skill_<name>"
// (YAML skills run their steps, guidance skills return their text), and
// every active skill with guidance offered as an MCP prompt.
//
//   auto p = std::make_shared<skills::Provider>(confirm, skills::DefaultSkillsDir(config_dir));
//   RETURN_IF_ERROR(p->Start(ctx));
//   skills::ConnectGateway(*p, link);   // dispatcher and prompts
//
// Start runs once, before the provider is shared; ListSkills and GetSkill
// read what it made without a lock. SetToolDispatcher may be called from
// any thread at any time. Skill tools may run concurrently.
#ifndef KESTROVA_INTERNAL_EMBEDDED_SKILLS_SKILLS_H_
#define KESTROVA_INTERNAL_EMBEDDED_SKILLS_SKILLS_H_

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/embedded/embedded.h"
#include "internal/skills/runtime.h"
#include "internal/skills/skill.h"
#include "lib/mcp/server.h"

namespace kestrova::embedded::skills {

using kestrova::skills::SkillDef;
using kestrova::skills::ToolDispatcher;

// The catalogue compiled into the program.
const kestrova::skills::FileTree& Catalogue();

// KESTROVA_SKILLS_DIR when set and not empty, else <config_dir>/skills.
std::filesystem::path DefaultSkillsDir(const std::filesystem::path& config_dir);

class Provider final : public BaseProvider {
 public:
  // `catalogue` defaults to Catalogue(); it must outlive the provider.
  Provider(std::shared_ptr<ConfirmationStore> confirm, std::filesystem::path skills_dir,
           const kestrova::skills::FileTree* catalogue = nullptr);

  // Fails only when the catalogue cannot be read ("open bundled skills: ...").
  base::Status Start(const base::Context& ctx) override;
  base::Status Stop(const base::Context& ctx) override;
  embedded::Manifest Manifest() const override;

  void SetToolDispatcher(std::shared_ptr<ToolDispatcher> dispatch);
  // The active skills, by name.
  std::vector<SkillDef> ListSkills() const;
  std::optional<SkillDef> GetSkill(const std::string& name) const;

 private:
  const std::filesystem::path skills_dir_;
  const kestrova::skills::FileTree* const catalogue_;
  std::map<std::string, SkillDef> skills_;  // written by Start only
  mutable std::mutex mu_;
  std::shared_ptr<kestrova::skills::Runtime> runtime_;
  std::shared_ptr<ToolDispatcher> dispatch_;
};

// One prompt "skill_<name>" per skill with guidance.
void RegisterPrompts(mcp::Server& server, const std::vector<SkillDef>& skills);
// The text a skill's prompt answers with.
std::string PromptText(const SkillDef& skill, const std::map<std::string, std::string>& args);

// What the provider needs of the gateway that serves it: a road for the
// tool calls of its steps, and the server its prompts are offered on. The
// gateway's start-up hands the gateway over as one of these; it must hold
// the gateway weakly, since the gateway owns the provider through its
// manager.
class GatewayLink : public ToolDispatcher {
 public:
  // The server the prompts are added to; asked only while connecting.
  virtual mcp::Server& PromptServer() = 0;
};

// Makes `link` the provider's dispatcher and adds the prompts to its server.
void ConnectGateway(Provider& provider, const std::shared_ptr<GatewayLink>& link);

}  // namespace kestrova::embedded::skills

#endif  // KESTROVA_INTERNAL_EMBEDDED_SKILLS_SKILLS_H_
