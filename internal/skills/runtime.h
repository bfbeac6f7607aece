// The skill runtime: runs a skill's steps in order, each as a Starlark
// function body, with the built-ins call_tool, call_skill, env, log, to_json
// and from_json. call_tool goes back through a ToolDispatcher (the gateway),
// which authorises, scans and audits each call and refuses with an error
// what a skill may not run.
//
//   Runtime rt(gateway_dispatcher, active_skills, kMaxStepsPerStep);
//   ASSIGN_OR_RETURN(mcp::CallToolResult r, rt.Execute(ctx, skill, args));
//
// Threading: Execute may run on many threads at once; each run has its own
// globals and each step its own interpreter thread. SetDispatcher may be
// called at any time; a run reads the dispatcher once, at its start.
#ifndef KESTROVA_INTERNAL_SKILLS_RUNTIME_H_
#define KESTROVA_INTERNAL_SKILLS_RUNTIME_H_

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/skills/skill.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/mcp/types.h"
#include "lib/starlark/value.h"

namespace kestrova::skills {

// Interpreter execution steps each skill step may take.
inline constexpr uint64_t kMaxStepsPerStep = 100000;
// Nesting of values converted between JSON and Starlark.
inline constexpr int kMaxValueDepth = 1000;

class ToolDispatcher {
 public:
  virtual ~ToolDispatcher() = default;
  // `args` is a JSON object. Whatever the dispatcher will not run is an
  // error, never an error result.
  virtual Result<mcp::CallToolResult> DispatchSkillToolCall(const lib::base::Context& ctx,
                                                            const std::string& slug,
                                                            const std::string& tool,
                                                            mcp::Json args) = 0;
};

class Runtime {
 public:
  Runtime(std::shared_ptr<ToolDispatcher> dispatch, std::map<std::string, SkillDef> skills,
          uint64_t max_steps = kMaxStepsPerStep);

  // Runs `skill` with `args` (a JSON object, or null for none).
  Result<mcp::CallToolResult> Execute(const lib::base::Context& ctx, const SkillDef& skill,
                                      const mcp::Json& args) const;
  void SetDispatcher(std::shared_ptr<ToolDispatcher> dispatch);

 private:
  std::shared_ptr<ToolDispatcher> dispatcher() const;
  Result<mcp::CallToolResult> executeWithStack(const lib::base::Context& ctx, const mcp::Json& args,
                                               const std::vector<std::string>& stack,
                                               const SkillDef& skill) const;
  Result<lib::starlark::Value> executeStep(const lib::base::Context& ctx, const StepDef& step,
                                           const lib::starlark::StringDict& predeclared) const;
  lib::starlark::StringDict buildBuiltins(const lib::base::Context& ctx,
                                          std::shared_ptr<ToolDispatcher> dispatch,
                                          const std::vector<std::string>& stack,
                                          const SkillDef& skill) const;

  mutable std::shared_mutex mu_;
  std::shared_ptr<ToolDispatcher> dispatch_;
  const std::map<std::string, SkillDef> skills_;
  const uint64_t max_steps_;
};

// Conversions, exposed for tests and for the provider.
Result<lib::starlark::Value> JSONToStarlark(std::string_view text);
Result<lib::starlark::Value> GoToStarlark(const mcp::Json& v);
// `ints_as_floats`: every Int becomes a double, as an agent's numbers arrive.
Result<mcp::Json> StarlarkToGo(const lib::starlark::Value& v, bool ints_as_floats = false);
Result<mcp::CallToolResult> StarlarkToCallToolResult(const lib::starlark::Value& v);
lib::starlark::Value CallToolResultToStarlark(const mcp::CallToolResult* r);
// Compact, keys sorted, "<", ">" and "&" escaped.
Result<std::string> MarshalJSON(const mcp::Json& v);
std::string IndentCode(std::string_view code);

}  // namespace kestrova::skills

#endif  // KESTROVA_INTERNAL_SKILLS_RUNTIME_H_
