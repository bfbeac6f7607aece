/*
 * Turns a merged set of skills into tools and prompts. Start merges the catalogue with the user's
 * folder, picks the active skills, builds one runtime from them and registers a handler for each;
 * guidance-only skills get a handler that needs no runtime. The step-running handlers share that
 * runtime, so a dispatcher handed over later through SetToolDispatcher reaches tools that are
 * already registered. mu_ covers just runtime_ and dispatch_. Prompts are built from ListSkills,
 * so ConnectGateway has something to register only after Start has filled the map.
 */
#include "internal/embedded/skills/skills.h"

#include <sys/stat.h>

#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/base/log.h"
#include "lib/base/quote.h"

namespace kestrova::embedded::skills {
namespace {

namespace sk = kestrova::skills;

// Keeps its own copy of the skill and a share of the runtime, so it depends on neither the
// provider's map nor the list Start built it from.
class SkillHandler final : public ToolHandler {
 public:
  SkillHandler(SkillDef skill, std::shared_ptr<sk::Runtime> rt)
      : skill_(std::move(skill)), rt_(std::move(rt)) {}
  base::Result<mcp::CallToolResult> Execute(const base::Context& ctx, const Json& args) override {
    return rt_->Execute(ctx, skill_, args);
  }
  std::string Preview(const base::Context&, const Json&) override {
    std::string out = fmt::format("Run skill {}: {}", base::Quote(skill_.Name), skill_.Description);
    if (!skill_.Steps.empty()) out += fmt::format(" ({} steps)", skill_.Steps.size());
    return out;
  }

 private:
  const SkillDef skill_;
  const std::shared_ptr<sk::Runtime> rt_;
};

// Answers with the stored text whatever the arguments are; no step runs and no dispatcher is
// involved.
class GuidanceHandler final : public ToolHandler {
 public:
  explicit GuidanceHandler(SkillDef skill) : skill_(std::move(skill)) {}
  base::Result<mcp::CallToolResult> Execute(const base::Context&, const Json&) override {
    return mcp::TextResult(skill_.Guidance);
  }
  std::string Preview(const base::Context&, const Json&) override {
    return "Get guidance: " + skill_.Description;
  }

 private:
  const SkillDef skill_;
};

}  // namespace

std::filesystem::path DefaultSkillsDir(const std::filesystem::path& config_dir) {
  const char* v = std::getenv("KESTROVA_SKILLS_DIR");
  if (v && *v) return v;
  return config_dir / "skills";
}

Provider::Provider(std::shared_ptr<ConfirmationStore> confirm, std::filesystem::path skills_dir,
                   const sk::FileTree* catalogue)
    : BaseProvider("skills", "Skills", std::move(confirm)),
      skills_dir_(std::move(skills_dir)),
      catalogue_(catalogue ? catalogue : &Catalogue()) {}

base::Status Provider::Start(const base::Context&) {
  std::unique_ptr<sk::FileTree> user;
  struct stat st;
  // stat follows symbolic links, so a link to a directory counts as one. An empty path, a missing
  // one or a plain file leaves `user` null, and the catalogue is then used alone without a log
  // line.
  if (!skills_dir_.empty() && ::stat(skills_dir_.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    user = sk::DiskTree(skills_dir_);
  // Probes the root before anything is changed: on failure no skill is stored, no tool is
  // registered and the status is left as it was.
  if (auto root = catalogue_->List("."); !root)
    return base::Fail(base::Wrap(root.error(), "open bundled skills"));

  sk::LoadResult merged = sk::MergeSkillSources(*catalogue_, user.get());
  // A skill file that fails to load costs a warning, not the start.
  for (const auto& e : merged.errors) base::LogLine("[skills] load warning: " + e.Message());
  std::vector<std::string> user_names;
  if (user) {
    // The folder is loaded once more by itself to learn which names it defines, which the tier
    // rule below needs.
    for (const auto& s : sk::LoadSkillsFromFS(*user).skills) user_names.push_back(s.Name);
  }
  // Points into merged.skills, which must not be changed or moved while this list is in use.
  std::vector<const SkillDef*> active;
  for (const auto& s : merged.skills) {
    bool named = std::find(user_names.begin(), user_names.end(), s.Name) != user_names.end();
    // Tier 1 is active wherever it comes from, tier 2 only with a user skill behind it, and other
    // tiers not at all. A catalogue skill "b" of tier 2 stays off until the user's folder also
    // defines "b".
    if (s.Tier == 1 || (s.Tier == 2 && (named || s.IsUser))) active.push_back(&s);
  }
  for (const SkillDef* s : active) skills_[s->Name] = *s;

  std::shared_ptr<sk::Runtime> rt;
  {
    // Reading dispatch_ and publishing runtime_ under one lock closes a gap: a concurrent
    // SetToolDispatcher either came first, and its dispatcher goes into the constructor, or comes
    // later and finds runtime_ set.
    std::lock_guard lock(mu_);
    runtime_ = std::make_shared<sk::Runtime>(dispatch_, skills_, sk::kMaxStepsPerStep);
    rt = runtime_;
  }
  for (const SkillDef* s : active) {
    std::shared_ptr<ToolHandler> h;
    if (s->IsGuidanceOnly)
      h = std::make_shared<GuidanceHandler>(*s);
    else
      h = std::make_shared<SkillHandler>(*s, rt);
    RegisterTool({.Name = "skill_" + s->Name,
                  .Description = s->Description,
                  .InputSchema = sk::ToInputSchema(*s)},
                 std::move(h));
  }
  base::LogLine(fmt::format("[skills] loaded {} skills ({} bundled total, {} active)",
                            active.size(), merged.skills.size(), active.size()));
  SetStatus({"running", ""});
  return base::Ok();
}

base::Status Provider::Stop(const base::Context&) {
  SetStatus({"stopped", ""});
  return base::Ok();
}

embedded::Manifest Provider::Manifest() const {
  return StandardManifest("Starlark-based composable skills for multi-step workflows", "custom",
                          false);
}

void Provider::SetToolDispatcher(std::shared_ptr<ToolDispatcher> dispatch) {
  std::shared_ptr<sk::Runtime> rt;
  {
    std::lock_guard lock(mu_);
    dispatch_ = dispatch;
    rt = runtime_;
  }
  // Before Start there is no runtime yet; the dispatcher then waits in dispatch_ until Start picks
  // it up.
  if (rt) rt->SetDispatcher(std::move(dispatch));
}

std::vector<SkillDef> Provider::ListSkills() const {
  std::vector<SkillDef> out;
  for (const auto& [name, s] : skills_) out.push_back(s);
  return out;
}

std::optional<SkillDef> Provider::GetSkill(const std::string& name) const {
  auto it = skills_.find(name);
  if (it == skills_.end()) return std::nullopt;
  return it->second;
}

// Sections without entries are left out, heading included. Arguments are listed as given, without
// being matched against the declared inputs.
std::string PromptText(const SkillDef& s, const std::map<std::string, std::string>& args) {
  std::string out = "# Skill: " + s.Name + "\n\n" + s.Guidance + "\n\n";
  if (!s.Inputs.empty()) {
    out += "## Inputs\n\n";
    for (const auto& [name, f] : s.Inputs)
      out += fmt::format("- **{}** ({}){}: {}\n", name, f.Type, f.Required ? " (required)" : "",
                         f.Description);
    out += "\n";
  }
  if (!s.Outputs.empty()) {
    out += "## Outputs\n\n";
    for (const auto& [name, f] : s.Outputs)
      out += fmt::format("- **{}** ({}): {}\n", name, f.Type, f.Description);
    out += "\n";
  }
  if (!s.Steps.empty()) {
    out += "## Steps\n\n";
    // Numbers start at 1, and a step without a description is shown by its ID.
    for (size_t i = 0; i < s.Steps.size(); ++i)
      out += fmt::format("{}. {}\n", i + 1,
                         s.Steps[i].Description.empty() ? s.Steps[i].ID : s.Steps[i].Description);
    out += "\n";
  }
  if (!args.empty()) {
    out += "## Provided Arguments\n\n";
    for (const auto& [k, v] : args) out += fmt::format("- {}: {}\n", k, v);
  }
  return out;
}

void RegisterPrompts(mcp::Server& server, const std::vector<SkillDef>& skills) {
  for (const SkillDef& s : skills) {
    if (s.Guidance.empty()) continue;
    mcp::Prompt p{.name = "skill_" + s.Name, .description = s.Description};
    for (const auto& [name, f] : s.Inputs)
      p.arguments.push_back({.name = name, .description = f.Description, .required = f.Required});
    server.AddPrompt(
        std::move(p),
        [s](const base::Context&,
            const mcp::GetPromptRequest& req) -> base::Result<mcp::GetPromptResult> {
          return mcp::GetPromptResult{
              .description = s.Description,
              .messages = {
                  {.role = "user", .content = mcp::TextContent(PromptText(s, req.arguments))}}};
        });
  }
}

void ConnectGateway(Provider& provider, const std::shared_ptr<GatewayLink>& link) {
  provider.SetToolDispatcher(link);
  RegisterPrompts(link->PromptServer(), provider.ListSkills());
}

}  // namespace kestrova::embedded::skills
