// Checks the shipped catalogue from its source files, independently of the
// loader: every call_tool("slug", "tool") literal must name a tool that the
// provider of that slug lists, for each provider compiled in. Every YAML
// skill is also run against a recording dispatcher with empty, filled and
// per-action inputs and with hostile tool answers: no run may fail, and each
// call a compiled-in provider would receive must use its schema's names.
#include <filesystem>
#include <mutex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "internal/embedded/modules/registry.h"
#include "internal/embedded/skills/skills.h"
#include "internal/skills/runtime.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::embedded::skills {
namespace {

using kestrova::skills::SkillDef;
using lib::base::Context;
using lib::base::Result;
using Json = mcp::Json;

// Providers whose skills are written before the provider (or all of its
// tools) is compiled in. Each skill's calls are checked against the tool
// names the provider is to offer; a provider leaves this table once the
// registry lists every tool its skills call.
const std::map<std::string, std::set<std::string>>& ProvidersToCome() {
  static const auto* m = new std::map<std::string, std::set<std::string>>{
      {"argocd",
       {"argocd_get_application", "argocd_list_applications", "argocd_sync_application",
        "argocd_create_application", "argocd_rollback_application", "argocd_get_project",
        "argocd_list_projects", "argocd_add_repo", "argocd_list_repos",
        "argocd_get_application_manifests"}},
      {"cnpg",
       {"get_cluster_status", "list_clusters", "create_backup", "restart_cluster",
        "promote_replica"}},
      {"docker",
       {"inspect_container", "list_containers", "container_logs", "list_images", "list_volumes",
        "list_networks", "tag_image", "push_image", "create_volume", "remove_volume"}},
      {"terraform",
       {"plan", "init", "list_state", "show_state", "remove_from_state", "import_resource",
        "get_outputs", "list_workspaces", "create_workspace", "select_workspace",
        "delete_workspace"}},
      // Compiled in with its resource and context tools only; the pod,
      // workload, rollout, node, event and port-forward tools are to come.
      {"kubernetes",
       {"annotate_resource",  "apply_resource",     "can_i",
        "copy_from_pod",      "copy_to_pod",        "cordon_node",
        "create_deployment",  "create_namespace",   "create_service",
        "debug_pod",          "delete_deployment",  "delete_namespace",
        "delete_pod",         "delete_resource",    "delete_service",
        "describe_resource",  "drain_node",         "exec_in_pod",
        "get_deployment",     "get_job_status",     "get_namespace",
        "get_node",           "get_node_metrics",   "get_pod",
        "get_pod_logs",       "get_pod_metrics",    "get_resource",
        "get_service",        "label_resource",     "list_api_resources",
        "list_contexts",      "list_deployments",   "list_events",
        "list_namespaces",    "list_nodes",         "list_object_events",
        "list_pods",          "list_resources",     "list_services",
        "patch_resource",     "port_forward_list",  "port_forward_start",
        "port_forward_stop",  "replace_resource",   "restart_deployment",
        "restart_workload",   "resume_cronjob",     "rollout_history",
        "rollout_pause",      "rollout_resume",     "rollout_status",
        "rollout_undo",       "run_pod",            "scale_deployment",
        "scale_workload",     "set_image",          "suspend_cronjob",
        "taint_node",         "trigger_cronjob",    "uncordon_node",
        "update_deployment",  "wait_for_condition"}},
      // Compiled in with its repository and branch tools only; the pull,
      // issue and Actions tools are to come.
      {"github-local",
       {"github_create_pull", "github_get_pull", "github_list_pulls", "github_list_pull_reviews",
        "github_list_pull_comments", "github_list_pull_files", "github_create_pull_review",
        "github_merge_pull", "github_list_check_runs", "github_get_combined_status",
        "github_list_workflows", "github_list_workflow_runs", "github_get_workflow_run",
        "github_trigger_workflow", "github_rerun_workflow", "github_create_issue",
        "github_list_issues", "github_update_issue", "github_get_repo"}},
  };
  return *m;
}

// Tool name -> input schema, per slug, of every provider compiled in.
std::map<std::string, std::map<std::string, Json>> CompiledInTools() {
  std::map<std::string, std::map<std::string, Json>> tools;
  auto store = NewConfirmationStore(std::chrono::hours(1));
  for (const auto& d : modules::List()) {
    auto p = d.Factory({.Confirm = store});
    for (const auto& t : p->Manifest().Meta.CLIConfig.Tools) tools[d.Slug][t.Name] = t.InputSchema;
  }
  return tools;
}

bool KnownTool(const std::map<std::string, std::map<std::string, Json>>& compiled,
               const std::string& slug, const std::string& tool) {
  if (auto it = compiled.find(slug); it != compiled.end() && it->second.contains(tool)) return true;
  auto it = ProvidersToCome().find(slug);
  return it != ProvidersToCome().end() && it->second.contains(tool);
}

TEST(Catalogue, LoadsWithoutErrors) {
  auto r = kestrova::skills::LoadSkillsFromFS(Catalogue());
  for (const auto& e : r.errors) ADD_FAILURE() << e.Message();
  std::set<std::string> names;
  for (const auto& s : r.skills) EXPECT_TRUE(names.insert(s.Name).second) << "twice: " << s.Name;
  EXPECT_FALSE(r.skills.empty());
}

TEST(Catalogue, CompanionDocumentOnlyInIncidentResponse) {
  auto r = kestrova::skills::LoadSkillsFromFS(Catalogue());
  for (const auto& s : r.skills) {
    bool has = s.Guidance.find("_Source: ") != std::string::npos;
    EXPECT_EQ(has, s.Name == "sre-incident-response") << s.Name;
  }
}

TEST(Catalogue, EveryCallToolNamesAToolOfItsProvider) {
  const auto compiled = CompiledInTools();
  const std::filesystem::path root =
      std::filesystem::path(KESTROVA_SOURCE_DIR) / "internal/embedded/skills/catalogue";
  const RE2 call(R"re(call_tool\(\s*"([^"]+)"\s*,\s*"([^"]+)")re");
  int checked = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::string text = lib::testing::ReadFile(e.path());
    re2::StringPiece in(text);
    std::string slug, tool;
    while (RE2::FindAndConsume(&in, call, &slug, &tool)) {
      const std::string where = e.path().filename().string() + ": " + slug + "/" + tool;
      EXPECT_TRUE(KnownTool(compiled, slug, tool)) << where << ": no such tool";
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

// A provider on the to-come table whose tools are all compiled in now
// belongs in the registry check alone: this keeps the table shrinking.
TEST(Catalogue, ToComeTableNamesOnlyMissingTools) {
  const auto compiled = CompiledInTools();
  for (const auto& [slug, names] : ProvidersToCome()) {
    auto it = compiled.find(slug);
    if (it == compiled.end()) continue;
    bool all = true;
    for (const auto& n : names) all = all && it->second.contains(n);
    EXPECT_FALSE(all) << slug << " offers every tool of its entry: drop it from the table";
  }
}

// Answers every call with one canned text and records what was asked.
class RecordingDispatcher final : public kestrova::skills::ToolDispatcher {
 public:
  struct Call {
    std::string slug, tool;
    Json args;
  };
  explicit RecordingDispatcher(std::string answer) : answer_(std::move(answer)) {}
  Result<mcp::CallToolResult> DispatchSkillToolCall(const Context&, const std::string& slug,
                                                    const std::string& tool, Json args) override {
    std::lock_guard l(mu_);
    calls_.push_back({slug, tool, std::move(args)});
    return mcp::TextResult(answer_);
  }
  std::vector<Call> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  const std::string answer_;
  std::mutex mu_;
  std::vector<Call> calls_;
};

// Text inputs carry shell syntax, so a step that builds a command line from
// them without quoting is caught below.
constexpr std::string_view kHostileText = "sample'; touch /tmp/pwned #";

Json SampleFor(const std::string& type) {
  if (type == "integer" || type == "number") return 2;
  if (type == "boolean") return true;
  if (type == "array") return Json::array({"sample"});
  if (type == "object") return Json{{"key", "value"}};
  return std::string(kHostileText);
}

// The words after "One of: " in an action input's description, up to "(".
std::vector<std::string> Actions(const SkillDef& s) {
  auto it = s.Inputs.find("action");
  if (it == s.Inputs.end()) return {};
  std::string d = it->second.Description;
  if (!d.starts_with("One of: ")) return {};
  d = d.substr(8, d.find('(') == std::string::npos ? std::string::npos : d.find('(') - 8);
  std::vector<std::string> out;
  std::string word;
  for (char c : d + ",") {
    if (c == ',' || c == ' ') {
      if (!word.empty() && word != "or") out.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return out;
}

TEST(Catalogue, ActionInputsListTheirActions) {
  auto r = kestrova::skills::LoadSkillsFromFS(Catalogue());
  for (const auto& s : r.skills) {
    if (s.Inputs.contains("action")) {
      EXPECT_GE(Actions(s).size(), 2u) << s.Name << ": describe action as \"One of: a, b\"";
    }
  }
}

// Every YAML skill, run with no inputs, with every input filled, and with
// each of its actions (plus an unknown one), against tools that answer with
// an empty object, a failure text or a list: the run never fails, and calls
// to compiled-in tools use only the schema's argument names and, when every
// input is given, all of its required ones; no text input reaches a shell
// command line unquoted.
TEST(Catalogue, EverySkillRunsAgainstRecordedTools) {
  const auto compiled = CompiledInTools();
  auto loaded = kestrova::skills::LoadSkillsFromFS(Catalogue());
  std::map<std::string, SkillDef> active;
  for (const auto& s : loaded.skills) active[s.Name] = s;
  int runs = 0;
  for (const auto& s : loaded.skills) {
    if (s.IsGuidanceOnly) continue;
    Json filled = Json::object();
    for (const auto& [name, f] : s.Inputs) filled[name] = SampleFor(f.Type);
    std::vector<std::pair<std::string, Json>> input_sets = {{"empty", Json::object()}};
    std::vector<std::string> actions = Actions(s);
    if (actions.empty()) input_sets.push_back({"filled", filled});
    actions.push_back("no-such-action");
    for (const auto& a : actions) {
      if (!s.Inputs.contains("action")) break;
      Json in = filled;
      in["action"] = a;
      input_sets.push_back({"filled, action " + a, in});
    }
    for (const std::string answer : {"{}", "tool failed: not found", "[1, \"x\"]"}) {
      for (const auto& [label, in] : input_sets) {
        auto d = std::make_shared<RecordingDispatcher>(answer);
        kestrova::skills::Runtime rt(d, active);
        auto res = rt.Execute(Context::Background(), s, in);
        const std::string where = s.Name + " (" + label + "; tools answer " + answer + ")";
        ++runs;
        if (!res) {
          ADD_FAILURE() << where << ": " << res.error().Message();
          continue;
        }
        for (const auto& c : d->Calls()) {
          EXPECT_TRUE(KnownTool(compiled, c.slug, c.tool)) << where << ": " << c.slug << "/" << c.tool;
          if (c.slug == "shell" && c.args.contains("command") && c.args["command"].is_string()) {
            EXPECT_EQ(c.args["command"].get<std::string>().find(kHostileText), std::string::npos)
                << where << ": input reaches the shell unquoted: " << c.args["command"];
          }
          auto p = compiled.find(c.slug);
          if (p == compiled.end() || !p->second.contains(c.tool)) continue;
          const Json& schema = p->second.at(c.tool);
          const Json props = schema.value("properties", Json::object());
          for (const auto& [k, v] : c.args.items())
            EXPECT_TRUE(props.contains(k)) << where << ": " << c.tool << " has no argument " << k;
          if (label == "empty" || !schema.contains("required")) continue;
          for (const auto& req : schema["required"])
            EXPECT_TRUE(c.args.contains(req.get<std::string>()))
                << where << ": " << c.tool << " needs " << req;
        }
      }
    }
  }
  EXPECT_GT(runs, 0);
}

}  // namespace
}  // namespace kestrova::embedded::skills
