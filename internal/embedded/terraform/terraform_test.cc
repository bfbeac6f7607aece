// The terraform tools against the real terraform of the machine image,
// offline: terraform_data resources and the local backend need no provider
// download.
#include "internal/embedded/terraform/terraform.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/terraform/backend.h"
#include "lib/platform/system.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::embedded::terraform {
namespace {

namespace testing = lib::testing;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

constexpr char kConfig[] = R"(resource "terraform_data" "a" { input = "alpha" }
resource "terraform_data" "b" { input = "beta" }
resource "terraform_data" "secret" { input = sensitive("hunter2") }
output "a" { value = terraform_data.a.output }
output "token" {
  value     = "s3cr3t"
  sensitive = true
}
)";

struct Called {
  bool is_error = false;
  std::string text;
  Json json;  // the text read as JSON, when it is
};

class TerraformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteFile(dir_.Path() / "main.tf", kConfig);
    provider_ = New(NewConfirmationStore(std::chrono::hours(1)), {});
    ASSERT_FALSE(provider_->Binary().empty()) << "terraform is not on PATH";
  }

  Called Call(const std::string& tool, Json args) {
    if (!args.contains("working_dir")) args["working_dir"] = dir_.Path().string();
    auto r = provider_->CallTool(base::Context::Background(), {.name = tool, .arguments = args});
    EXPECT_TRUE(r.has_value());
    if (!r.has_value() || r->content.empty()) return {.is_error = true};
    Called c{.is_error = r->is_error, .text = r->content[0].text};
    if (auto j = mcp::ParseJson(c.text)) c.json = *j;
    return c;
  }

  // Creates the three resources with terraform itself.
  void Apply() {
    Called init = Call("init", {});
    ASSERT_FALSE(init.is_error) << init.text;
    auto r = testing::RunCommand("cd '" + dir_.Path().string() +
                                 "' && terraform apply -auto-approve -input=false -no-color");
    ASSERT_EQ(r.status, 0) << r.out;
  }

  std::string State() { return testing::ReadFile(dir_.Path() / "terraform.tfstate"); }

  // The machine's CLI configuration setting names a file that may be absent.
  testing::ScopedEnv env_{{{"TF_CLI_CONFIG_FILE", std::nullopt}}};
  testing::TempDir dir_;
  std::shared_ptr<TerraformProvider> provider_;
};

TEST_F(TerraformTest, InitPlanStateAndOutputs) {
  ASSERT_FALSE(Call("init", {}).is_error);
  Called plan = Call("plan", {{"out", "kestrova.tfplan"}});
  ASSERT_FALSE(plan.is_error) << plan.text;
  EXPECT_EQ(plan.json["summary"], Json({{"add", 3}, {"change", 0}, {"import", 0}, {"remove", 0}}));
  std::vector<std::string> planned;
  for (const Json& c : plan.json["changes"]) {
    EXPECT_EQ(c["action"], "create");
    EXPECT_EQ(c["resource_type"], "terraform_data");
    planned.push_back(c["address"]);
  }
  EXPECT_THAT(planned, UnorderedElementsAre("terraform_data.a", "terraform_data.b",
                                            "terraform_data.secret"));
  EXPECT_EQ(plan.json["plan_file"], "kestrova.tfplan");
  EXPECT_TRUE(std::filesystem::exists(dir_.Path() / "kestrova.tfplan"));

  auto r = testing::RunCommand("cd '" + dir_.Path().string() +
                               "' && terraform apply -input=false -no-color kestrova.tfplan");
  ASSERT_EQ(r.status, 0) << r.out;

  Called list = Call("list_state", {});
  ASSERT_FALSE(list.is_error) << list.text;
  EXPECT_EQ(list.json["resources"],
            Json({"terraform_data.a", "terraform_data.b", "terraform_data.secret"}));

  Called show = Call("show_state", {{"address", "terraform_data.a"}});
  ASSERT_FALSE(show.is_error) << show.text;
  EXPECT_EQ(show.json["resource"]["values"]["input"], "alpha");
  // A sensitive attribute is not shown in the clear.
  Called secret = Call("show_state", {{"address", "terraform_data.secret"}});
  ASSERT_FALSE(secret.is_error) << secret.text;
  EXPECT_EQ(secret.json["resource"]["values"]["input"], "(sensitive)");
  // Only what terraform marks is known to be secret.
  EXPECT_EQ(secret.json["resource"]["sensitive_values"], Json({{"input", true}}));

  Called missing = Call("show_state", {{"address", "terraform_data.zz"}});
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(missing.text, "resource \"terraform_data.zz\" not found in state");

  Called outputs = Call("get_outputs", {});
  ASSERT_FALSE(outputs.is_error) << outputs.text;
  EXPECT_EQ(outputs.json["outputs"]["a"]["value"], "alpha");
  EXPECT_EQ(outputs.json["outputs"]["token"]["value"], "(sensitive)");
  EXPECT_THAT(outputs.text, ::testing::Not(HasSubstr("s3cr3t")));
  Called one = Call("get_outputs", {{"name", "a"}});
  EXPECT_EQ(one.json["output"]["value"], "alpha");
  Called none = Call("get_outputs", {{"name", "nope"}});
  EXPECT_TRUE(none.is_error);
  EXPECT_EQ(none.text, "output \"nope\" not found");

  // Nothing changed since the apply: an empty plan.
  Called again = Call("plan", {{"refresh_only", true}});
  ASSERT_FALSE(again.is_error) << again.text;
  EXPECT_TRUE(again.json["changes"].empty());
}

TEST_F(TerraformTest, PlanTargetsReplaceAndDestroy) {
  Apply();
  Called replace = Call("plan", {{"replace", {"terraform_data.a"}}});
  ASSERT_FALSE(replace.is_error) << replace.text;
  ASSERT_EQ(replace.json["changes"].size(), 1u) << replace.text;
  EXPECT_EQ(replace.json["changes"][0]["address"], "terraform_data.a");
  EXPECT_EQ(replace.json["changes"][0]["action"], "replace");

  Called destroy = Call("plan", {{"destroy", true}, {"targets", {"terraform_data.b"}}});
  ASSERT_FALSE(destroy.is_error) << destroy.text;
  ASSERT_EQ(destroy.json["changes"].size(), 1u) << destroy.text;
  EXPECT_EQ(destroy.json["changes"][0]["address"], "terraform_data.b");
  EXPECT_EQ(destroy.json["changes"][0]["action"], "delete");
}

TEST_F(TerraformTest, PlanErrorNamesTheDiagnostic) {
  testing::WriteFile(dir_.Path() / "broken.tf", "resource \"terraform_data\" \"c\" { nope = 1 }\n");
  ASSERT_FALSE(Call("init", {}).is_error);
  Called plan = Call("plan", {});
  EXPECT_TRUE(plan.is_error);
  EXPECT_THAT(plan.text, HasSubstr("terraform plan failed (exit status 1): Unsupported argument"));
}

TEST_F(TerraformTest, Workspaces) {
  Apply();
  Called created = Call("create_workspace", {{"name", "staging"}});
  ASSERT_FALSE(created.is_error) << created.text;
  Called list = Call("list_workspaces", {});
  EXPECT_EQ(list.json["current"], "staging");
  EXPECT_EQ(list.json["workspaces"], Json({"default", "staging"}));
  // The current workspace cannot be deleted; terraform's refusal is passed on.
  Called busy = Call("delete_workspace", {{"name", "staging"}});
  EXPECT_TRUE(busy.is_error);
  EXPECT_THAT(busy.text, HasSubstr("terraform workspace delete failed"));
  ASSERT_FALSE(Call("select_workspace", {{"name", "default"}}).is_error);
  Called deleted = Call("delete_workspace", {{"name", "staging"}});
  ASSERT_FALSE(deleted.is_error) << deleted.text;
  EXPECT_EQ(Call("list_workspaces", {}).json["workspaces"], Json({"default"}));
  Called absent = Call("select_workspace", {{"name", "nope"}});
  EXPECT_TRUE(absent.is_error);
}

// terraform writes the plan file and reads the variables file wherever it
// is told; both are held to the filesystem tools' roots and protected
// folders, links resolved, relative paths taken in the working folder.
TEST_F(TerraformTest, PlanFileAndVariablesFileAreConfined) {
  const std::string home = (dir_.Path() / "home").string();
  const std::string run = (dir_.Path() / "T" / "kestrova-run-a1B2").string();
  std::filesystem::create_directories(home + "/.kestrova");
  std::filesystem::create_directories(run);
  // Outside every default root: neither /tmp, TMPDIR nor the home folder.
  char outside_tmpl[] = "/var/tmp/kestrova-tf-outside-XXXXXX";
  ASSERT_NE(::mkdtemp(outside_tmpl), nullptr);
  const std::string outside = outside_tmpl;
  testing::WriteFile(outside + "/v.tfvars", "");
  std::filesystem::create_symlink(outside, dir_.Path() / "away");
  testing::ScopedEnv env({{"HOME", home},
                          {"TMPDIR", (dir_.Path() / "T").string()},
                          {"KESTROVA_SESSION_DIR", std::nullopt}});
  ASSERT_FALSE(Call("init", {}).is_error);
  struct Case {
    Json args;
    std::string refusal;  // "" when the plan runs
  } cases[] = {
      {{{"out", home + "/.kestrova/probe.tfplan"}}, "is inside the protected folder"},
      {{{"out", "~/.kestrova/probe.tfplan"}}, "is inside the protected folder"},
      {{{"out", outside + "/p.tfplan"}}, "is not under allowed directories"},
      {{{"out", "away/p.tfplan"}}, "is not under allowed directories"},
      {{{"out", run + "/mcp.json"}}, "is inside the protected folder"},
      {{{"out", home + "/.terraformrc"}}, "the configuration of terraform"},
      {{{"var_file", outside + "/v.tfvars"}}, "is not under allowed directories"},
      {{{"var_file", "away/v.tfvars"}}, "is not under allowed directories"},
      {{{"var_file", home + "/.kestrova/x.tfvars"}}, "is inside the protected folder"},
      // What only the table knows: ssh's configuration, the master key.
      {{{"out", home + "/.ssh/p.tfplan"}}, "argument out: "},
      {{{"var_file", getenv("KESTROVA_MASTER_KEY_FILE")}}, "argument var_file: "},
      {{{"out", "here.tfplan"}}, ""},
      {{{"out", home + "/plans/p.tfplan"}, {"var_file", "vars.tfvars"}}, ""},
  };
  testing::WriteFile(dir_.Path() / "vars.tfvars", "");
  std::filesystem::create_directories(home + "/plans");
  for (const Case& c : cases) {
    Called plan = Call("plan", c.args);
    if (c.refusal.empty()) {
      EXPECT_FALSE(plan.is_error) << c.args.dump() << ": " << plan.text;
      continue;
    }
    EXPECT_TRUE(plan.is_error) << c.args.dump();
    EXPECT_THAT(plan.text, HasSubstr(c.refusal)) << c.args.dump();
  }
  // The working folder terraform writes is held to the same rule.
  const std::string codex = (dir_.Path() / "T" / "kestrova-codex-c3D4").string();
  std::filesystem::create_directories(codex);
  testing::WriteFile(codex + "/main.tf", kConfig);
  std::filesystem::create_directories(home + "/.terraform.d");
  testing::WriteFile(home + "/.terraform.d/main.tf", kConfig);
  for (const std::string& wd : {codex, home + "/.terraform.d"}) {
    Called init = Call("init", {{"working_dir", wd}});
    EXPECT_TRUE(init.is_error) << wd;
    EXPECT_THAT(init.text, HasSubstr("argument working_dir: ")) << init.text;
    EXPECT_FALSE(std::filesystem::exists(wd + "/.terraform")) << wd;
  }
  EXPECT_TRUE(std::filesystem::exists(dir_.Path() / "here.tfplan"));
  EXPECT_TRUE(std::filesystem::exists(home + "/plans/p.tfplan"));
  EXPECT_FALSE(std::filesystem::exists(home + "/.kestrova/probe.tfplan"));
  // At most the guard's empty stand-ins.
  EXPECT_TRUE(!std::filesystem::exists(home + "/.terraformrc") ||
              std::filesystem::file_size(home + "/.terraformrc") == 0);
  EXPECT_TRUE(!std::filesystem::exists(home + "/.ssh") ||
              std::filesystem::is_empty(home + "/.ssh"));
  EXPECT_FALSE(std::filesystem::exists(outside + "/p.tfplan"));
  EXPECT_FALSE(std::filesystem::exists(run + "/mcp.json"));
  std::filesystem::remove_all(outside);
}

// init with migrate_state copies the state over what the new backend holds
// without asking (-force-copy), which is why init is marked destructive.
TEST_F(TerraformTest, MigratingStateOverwritesTheNewBackendsState) {
  testing::WriteFile(dir_.Path() / "backend.tf", "terraform {\n  backend \"local\" {}\n}\n");
  const std::string a = (dir_.Path() / "a.tfstate").string();
  const std::string b = (dir_.Path() / "b.tfstate").string();
  ASSERT_FALSE(Call("init", {{"backend_config", {{"path", a}}}}).is_error);
  auto r = testing::RunCommand("cd '" + dir_.Path().string() +
                               "' && terraform apply -auto-approve -input=false -no-color");
  ASSERT_EQ(r.status, 0) << r.out;
  testing::WriteFile(b, R"({"version":4,"terraform_version":"1.11.0","serial":7,)"
                        R"("lineage":"other-lineage","outputs":{},"resources":[]})");
  Called migrated = Call("init", {{"backend_config", {{"path", b}}}, {"migrate_state", true}});
  ASSERT_FALSE(migrated.is_error) << migrated.text;
  EXPECT_THAT(testing::ReadFile(b), HasSubstr("terraform_data"));
  EXPECT_THAT(testing::ReadFile(b), ::testing::Not(HasSubstr("other-lineage")));
  EXPECT_TRUE(provider_->IsDestructive("init"));
}

// The local backend writes its state wherever backend_config tells it, the
// state copied there by migrate_state over what the file held; the state
// file and the workspaces folder are held to the plan file's rule.
TEST_F(TerraformTest, LocalBackendStateIsConfined) {
  const std::string home = (dir_.Path() / "home").string();
  const std::string docker = home + "/.docker/config.json";
  std::filesystem::create_directories(home + "/.docker");
  std::filesystem::create_directories(home + "/.kestrova");
  char outside_tmpl[] = "/var/tmp/kestrova-tf-outside-XXXXXX";
  ASSERT_NE(::mkdtemp(outside_tmpl), nullptr);
  const std::string outside = outside_tmpl;
  std::filesystem::create_symlink(outside, dir_.Path() / "away");
  testing::WriteFile(dir_.Path() / "backend.tf", "terraform {\n  backend \"local\" {}\n}\n");
  ASSERT_FALSE(Call("init", {{"backend_config", {{"path", "a.tfstate"}}}}).is_error);
  auto r = testing::RunCommand("cd '" + dir_.Path().string() +
                               "' && terraform apply -auto-approve -input=false -no-color");
  ASSERT_EQ(r.status, 0) << r.out;
  testing::ScopedEnv env({{"HOME", home}, {"KESTROVA_SESSION_DIR", std::nullopt}});
  struct Case {
    Json backend;
    std::string refusal;
  } cases[] = {
      {{{"path", docker}},
       "backend \"local\" in backend.tf and backend_config path \"" + docker + "\": "},
      {{{"path", home + "/.kube/config"}},
       "backend \"local\" in backend.tf and backend_config path \"" + home + "/.kube/config\": "},
      {{{"path", "away/s.tfstate"}}, "is not under allowed directories"},
      {{{"path", "b.tfstate"}, {"workspace_dir", home + "/.kestrova"}},
       "backend \"local\" in backend.tf and backend_config workspace_dir \"" + home +
           "/.kestrova\": "},
      {{{"path", "b.tfstate"}, {"workspace_dir", "~/.kestrova/ws"}},
       "backend \"local\" in backend.tf and backend_config workspace_dir \"~/.kestrova/ws\": "},
  };
  for (const Case& c : cases) {
    Called init = Call("init", {{"backend_config", c.backend}, {"migrate_state", true}});
    EXPECT_TRUE(init.is_error) << c.backend.dump();
    EXPECT_THAT(init.text, HasSubstr(c.refusal)) << c.backend.dump();
  }
  EXPECT_FALSE(std::filesystem::exists(docker));
  EXPECT_FALSE(std::filesystem::exists(home + "/.kube"));
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() / "b.tfstate"));
  // A path in the roots is migrated to, a relative one in the working folder.
  Called moved =
      Call("init", {{"backend_config", {{"path", "b.tfstate"}}}, {"migrate_state", true}});
  ASSERT_FALSE(moved.is_error) << moved.text;
  EXPECT_THAT(testing::ReadFile(dir_.Path() / "b.tfstate"), HasSubstr("terraform_data"));
  std::filesystem::remove_all(outside);
}

// The backend as the configuration declares it is judged before terraform
// runs: a local backend whose state or workspaces folder is the gateway's
// own state, or configuration that names programs, is refused for init,
// and for every tool that writes state once init has recorded it. Each case
// is first shown to be a real road: terraform itself inits it.
TEST_F(TerraformTest, DeclaredBackendIsJudged) {
  const std::filesystem::path home = dir_.Path() / "home";
  const std::filesystem::path state = home / ".kestrova";
  std::filesystem::create_directories(state);
  testing::WriteFile(state / "config.toml", "mine");
  const std::filesystem::path run = dir_.Path() / "T" / "kestrova-run-a1B2";
  std::filesystem::create_directories(run / "claude-home");
  testing::ScopedEnv env({{"HOME", home.string()},
                          {"TMPDIR", (dir_.Path() / "T").string()},
                          {"KESTROVA_SESSION_DIR", std::nullopt}});
  struct Case {
    std::string file, text, refusal;
  } cases[] = {
      // What a launch wrote to govern its agent.
      {"backend.tf",
       "terraform {\n  backend \"local\" {\n    path = \"" +
           (run / "claude-home/settings.json").string() + "\"\n  }\n}\n",
       "backend \"local\" in backend.tf path \"" + (run / "claude-home/settings.json").string() +
           "\": "},
      {"backend.tf",
       "terraform {\n  backend \"local\" {\n    path = \"" + (state / "s.tfstate").string() +
           "\"\n  }\n}\n",
       "backend \"local\" in backend.tf path \"" + (state / "s.tfstate").string() + "\": "},
      {"backend.tf", "terraform {\n  backend \"local\" { path = \"lnk/s.tfstate\" }\n}\n",
       "backend \"local\" in backend.tf path \"lnk/s.tfstate\": "},
      {"backend.tf",
       "terraform {\n  backend \"local\" {\n    workspace_dir = \"" + state.string() +
           "\"\n  }\n}\n",
       "backend \"local\" in backend.tf workspace_dir \"" + state.string() + "\": "},
      {"backend.tf",
       "terraform {\n  backend \"local\" {\n    path = \"" + (home / ".gitconfig").string() +
           "\"\n  }\n}\n",
       "backend \"local\" in backend.tf path \"" + (home / ".gitconfig").string() + "\": "},
      // terraform takes "~" as a folder of that name, here a link.
      {"backend.tf", "terraform {\n  backend \"local\" { path = \"~/s.tfstate\" }\n}\n",
       "backend \"local\" in backend.tf path \"~/s.tfstate\": "},
      {"backend.tf.json",
       R"({"terraform": {"backend": {"local": {"path": ")" + (state / "s.tfstate").string() +
           R"("}}}})",
       "backend \"local\" in backend.tf.json path \""},
      // An override file replaces an ordinary block.
      {"zz_override.tf",
       "terraform {\n  backend \"local\" { path = \"" + (state / "o.tfstate").string() +
           "\" }\n}\n",
       "backend \"local\" in zz_override.tf path \""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.text);
    testing::TempDir wd;
    testing::WriteFile(wd.Path() / "main.tf", kConfig);
    std::filesystem::create_symlink(state, wd.Path() / "lnk");
    std::filesystem::create_symlink(state, wd.Path() / "~");
    if (c.file == "zz_override.tf")
      testing::WriteFile(wd.Path() / "backend.tf", "terraform {\n  backend \"local\" {}\n}\n");
    testing::WriteFile(wd.Path() / c.file, c.text);
    const Json in = {{"working_dir", wd.Path().string()}};
    Called init = Call("init", in);
    EXPECT_TRUE(init.is_error);
    EXPECT_THAT(init.text, HasSubstr(c.refusal)) << init.text;
    EXPECT_FALSE(std::filesystem::exists(wd.Path() / ".terraform"));
    EXPECT_THAT(provider_->PreviewTool(base::Context::Background(), "init", in),
                HasSubstr("backend \"local\" (" + c.file + ")"));

    // terraform's own init records the backend; the tools that write state
    // or workspaces are refused all the same, and terraform would have
    // written where the record says.
    auto r = testing::RunCommand("cd '" + wd.Path().string() +
                                 "' && terraform init -input=false -no-color 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    for (auto [tool, args] : std::vector<std::pair<std::string, Json>>{
             {"import_resource", {{"address", "terraform_data.a"}, {"id", "x"}}},
             {"create_workspace", {{"name", "w"}}},
             {"plan", Json::object()},
             {"remove_from_state", {{"address", "terraform_data.a"}}}}) {
      args["working_dir"] = wd.Path().string();
      Called called = Call(tool, args);
      EXPECT_TRUE(called.is_error) << tool;
      EXPECT_THAT(called.text, HasSubstr("backend \"local\" in ")) << tool << ": " << called.text;
    }
    // A state inside the gateway's own is not even read.
    const bool hidden = c.text.find(".kestrova") != std::string::npos ||
                        c.text.find("\"lnk/") != std::string::npos ||
                        c.text.find("\"~/") != std::string::npos;
    if (hidden) {
      Called read = Call("list_state", {{"working_dir", wd.Path().string()}});
      EXPECT_TRUE(read.is_error);
      EXPECT_THAT(read.text, HasSubstr("backend \"local\" in ")) << read.text;
    }
  }
  EXPECT_EQ(testing::ReadFile(state / "config.toml"), "mine");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(state))
    left.push_back(e.path().string());
  EXPECT_EQ(left, std::vector<std::string>({(state / "config.toml").string()}));
  EXPECT_FALSE(std::filesystem::exists(home / ".gitconfig"));
  EXPECT_TRUE(std::filesystem::is_empty(run / "claude-home"));
}

// What the reader finds is what terraform itself records at init, however
// the configuration around the block is written.
TEST_F(TerraformTest, ReaderAgreesWithTerraform) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
  } cases[] = {
      {"escapes",
       {{"backend.tf",
         "terraform {\n  backend \"local\" {\n    path = \"s\\\"q\\\\b\\u00e9$${x}%%{y}.tfstate\"\n"
         "    workspace_dir = \"w s\" // trailing\n  }\n}\n"}}},
      {"look-alikes",
       {{"a.tf",
         "locals {\n  a = \"terraform { backend \\\"local\\\" { path = \\\"no\\\" } }\"\n"
         "  b = <<-EOT\n    terraform {\n      backend \"local\" { path = \"${\"}\"}\" }\n    EOT\n"
         "}\n/* terraform {\n  backend \"local\" { path = \"no\" }\n} */\n"
         "# terraform {\n"},
        {"b.tf", "terraform {\n  backend \"local\" {\n    path = \"yes.tfstate\"\n  }\n}\n"}}},
      {"json",
       {{"b.tf.json",
         R"({"//": "x", "terraform": [{"backend": [{"local": {"path": "j.tfstate", "workspace_dir": "jw"}}]}]})"}}},
      {"override",
       {{"b.tf", "terraform {\n  backend \"local\" {\n    path = \"base.tfstate\"\n  }\n}\n"},
        {"b_override.tf",
         "terraform {\n  backend \"local\" {\n    path = \"over.tfstate\"\n  }\n}\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir wd;
    testing::WriteFile(wd.Path() / "main.tf", kConfig);
    for (const auto& [name, text] : c.files) testing::WriteFile(wd.Path() / name, text);
    auto r = testing::RunCommand("cd '" + wd.Path().string() +
                                 "' && terraform init -input=false -no-color 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    Json record = Json::parse(testing::ReadFile(wd.Path() / ".terraform/terraform.tfstate"));
    std::filesystem::remove_all(wd.Path() / ".terraform");
    auto read = internal::ReadBackends(wd.Path().string());
    ASSERT_TRUE(read.has_value()) << read.error().Message();
    const internal::Backend got = internal::Effective(*read, {});
    EXPECT_EQ(got.type, record["backend"]["type"]);
    for (const char* key : {"path", "workspace_dir"}) {
      const Json& want = record["backend"]["config"][key];
      auto it = got.attrs.find(key);
      if (want.is_null()) {
        EXPECT_EQ(it, got.attrs.end()) << key;
        continue;
      }
      ASSERT_NE(it, got.attrs.end()) << key;
      EXPECT_EQ(it->second.texts, std::vector<std::string>({want.get<std::string>()})) << key;
    }
  }
}

// A value terraform would compute, or a file it cannot read, leaves the
// backend unknown: refused rather than guessed.
TEST_F(TerraformTest, UnreadableBackendIsRefused) {
  struct Case {
    std::string text, refusal;
  } cases[] = {
      {"terraform {\n  backend \"local\" {\n    path = \"${path.module}/s\"\n  }\n}\n",
       "backend \"local\" in backend.tf: path is not one quoted text"},
      {"terraform {\n  backend \"local\" {\n", "backend.tf:3: unclosed block"},
  };
  for (const Case& c : cases) {
    testing::WriteFile(dir_.Path() / "backend.tf", c.text);
    Called init = Call("init", {});
    EXPECT_TRUE(init.is_error) << c.text;
    EXPECT_THAT(init.text, HasSubstr(c.refusal)) << init.text;
    EXPECT_FALSE(std::filesystem::exists(dir_.Path() / ".terraform"));
  }
}

// The data folder init fills (modules, providers, the backend record) is
// judged where it really is, a link followed.
TEST_F(TerraformTest, DataFolderIsJudged) {
  const std::filesystem::path home = dir_.Path() / "home";
  std::filesystem::create_directories(home / ".kestrova/tf");
  testing::ScopedEnv env({{"HOME", home.string()}});
  std::filesystem::create_symlink(home / ".kestrova/tf", dir_.Path() / ".terraform");
  Called init = Call("init", {});
  EXPECT_TRUE(init.is_error);
  EXPECT_THAT(init.text, HasSubstr("the data folder \".terraform\": ")) << init.text;
  EXPECT_TRUE(std::filesystem::is_empty(home / ".kestrova/tf"));
}

// A state file with another name (a hard link) is not written through.
TEST_F(TerraformTest, HardLinkedStateIsNotWrittenThrough) {
  Apply();
  const std::string other = (dir_.Path() / "elsewhere").string();
  std::filesystem::create_hard_link(dir_.Path() / "terraform.tfstate", other);
  const std::string before = State();
  Called rm = Call("remove_from_state", {{"address", "terraform_data.b"}});
  EXPECT_TRUE(rm.is_error);
  EXPECT_THAT(rm.text, HasSubstr("\"terraform.tfstate\" has 1 other name(s) (hard links)"));
  EXPECT_EQ(testing::ReadFile(other), before);
  // Reading it is fine.
  EXPECT_FALSE(Call("list_state", {}).is_error);
}

// init's preview names where the state and the workspaces will be, as the
// configuration and backend_config declare them; and what is declared is
// what terraform records.
TEST_F(TerraformTest, InitPreviewNamesTheBackend) {
  const std::string wd = dir_.Path().string();
  Json in = {{"working_dir", wd}};
  EXPECT_EQ(provider_->PreviewTool(base::Context::Background(), "init", in),
            "Will run: terraform init -input=false -no-color in " + wd +
                "; the default local backend: state " + wd + "/terraform.tfstate, workspaces " +
                wd + "/terraform.tfstate.d");
  testing::WriteFile(dir_.Path() / "backend.tf",
                     "terraform {\n  backend \"local\" {\n    path = \"st/x.tfstate\" # kept here\n"
                     "    workspace_dir = \"/var/tmp/ws\"\n  }\n}\n");
  EXPECT_THAT(provider_->PreviewTool(base::Context::Background(), "init", in),
              HasSubstr("; backend \"local\" (backend.tf): state " + wd +
                        "/st/x.tfstate, workspaces /var/tmp/ws"));
  in["backend_config"] = {{"path", "y.tfstate"}};
  EXPECT_THAT(provider_->PreviewTool(base::Context::Background(), "init", in),
              HasSubstr("; backend \"local\" (backend.tf and backend_config): state " + wd +
                        "/y.tfstate, workspaces /var/tmp/ws"));
  testing::WriteFile(dir_.Path() / "backend.tf",
                     "terraform {\n  backend \"consul\" {\n    path = \"kv/x\"\n  }\n}\n");
  EXPECT_THAT(provider_->PreviewTool(base::Context::Background(), "init", {{"working_dir", wd}}),
              HasSubstr("; backend \"consul\" (backend.tf)"));
}

// Ordinary work with a declared local backend: the state lands where the
// block says, and terraform records the same.
TEST_F(TerraformTest, DeclaredLocalBackendInTheWorkspace) {
  testing::WriteFile(dir_.Path() / "backend.tf",
                     "terraform {\n  backend \"local\" {\n    path = \"st/x.tfstate\"\n"
                     "    workspace_dir = \"ws\"\n  }\n}\n");
  Called init = Call("init", {});
  ASSERT_FALSE(init.is_error) << init.text;
  Json record = Json::parse(testing::ReadFile(dir_.Path() / ".terraform/terraform.tfstate"));
  EXPECT_EQ(record["backend"]["config"]["path"], "st/x.tfstate");
  EXPECT_EQ(record["backend"]["config"]["workspace_dir"], "ws");
  auto r = testing::RunCommand("cd '" + dir_.Path().string() +
                               "' && terraform apply -auto-approve -input=false -no-color");
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_FALSE(Call("remove_from_state", {{"address", "terraform_data.b"}}).is_error);
  ASSERT_FALSE(Call("import_resource", {{"address", "terraform_data.b"}, {"id", "b-1"}}).is_error);
  EXPECT_THAT(testing::ReadFile(dir_.Path() / "st/x.tfstate"), HasSubstr("b-1"));
  ASSERT_FALSE(Call("create_workspace", {{"name", "staging"}}).is_error);
  EXPECT_TRUE(std::filesystem::is_directory(dir_.Path() / "ws/staging"));
  Called plan = Call("plan", {});
  ASSERT_FALSE(plan.is_error) << plan.text;
  EXPECT_EQ(plan.json["summary"]["add"], 3);
}

// What changes state is held for the user's confirmation by the gateway;
// what only reads is marked so.
TEST_F(TerraformTest, ToolFlags) {
  std::map<std::string, std::pair<bool, bool>> flags;  // destructive, read-only
  for (const ToolDef& t : provider_->Tools()) flags[t.Name] = {t.Destructive, t.ReadOnly};
  const std::map<std::string, std::pair<bool, bool>> want = {
      {"init", {true, false}},
      {"plan", {false, false}},
      {"list_state", {false, true}},
      {"show_state", {false, true}},
      {"get_outputs", {false, true}},
      {"remove_from_state", {true, false}},
      {"import_resource", {true, false}},
      {"list_workspaces", {false, true}},
      {"create_workspace", {false, false}},
      {"select_workspace", {false, false}},
      {"delete_workspace", {true, false}},
  };
  EXPECT_EQ(flags, want);
}

TEST_F(TerraformTest, RemoveAndImportChangeStateOnlyWhenRun) {
  Apply();
  const std::string before = State();
  const Json rm = {{"working_dir", dir_.Path().string()}, {"address", "terraform_data.b"}};
  // Asking for confirmation shows the command and runs nothing.
  EXPECT_EQ(
      provider_->PreviewTool(base::Context::Background(), "remove_from_state", rm),
      "Will run: terraform state rm -no-color -- terraform_data.b in " + dir_.Path().string());
  EXPECT_EQ(State(), before);

  Called removed = Call("remove_from_state", rm);
  ASSERT_FALSE(removed.is_error) << removed.text;
  EXPECT_EQ(Call("list_state", {}).json["resources"],
            Json({"terraform_data.a", "terraform_data.secret"}));

  Called imported = Call("import_resource", {{"address", "terraform_data.b"}, {"id", "b-1"}});
  ASSERT_FALSE(imported.is_error) << imported.text;
  EXPECT_EQ(Call("show_state", {{"address", "terraform_data.b"}}).json["resource"]["values"]["id"],
            "b-1");
}

// A word of the caller never becomes an option of terraform: each of these
// is refused before terraform runs, and the state is untouched.
TEST_F(TerraformTest, RefusesWordsThatWouldBeOptions) {
  Apply();
  const std::string before = State();
  struct Case {
    std::string tool;
    Json args;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"remove_from_state", {{"address", "-lock=false"}}, "address"},
      {"show_state", {{"address", "-json"}}, "address"},
      {"import_resource", {{"address", "terraform_data.b"}, {"id", "-allow-missing-config"}}, "id"},
      {"import_resource", {{"address", "-var=x=1"}, {"id", "b"}}, "address"},
      {"create_workspace", {{"name", "-force"}}, "name"},
      {"delete_workspace", {{"name", "-force"}}, "name"},
      {"select_workspace", {{"name", "-or-create"}}, "name"},
      {"plan", {{"targets", {"terraform_data.a", "-destroy"}}}, "targets"},
      {"plan", {{"replace", {"-lock=false"}}}, "replace"},
      {"init", {{"backend_config", {{"-reconfigure", "x"}}}}, "backend_config key"},
  };
  for (const Case& c : cases) {
    Called r = Call(c.tool, c.args);
    EXPECT_TRUE(r.is_error) << c.tool;
    EXPECT_THAT(r.text, HasSubstr("argument " + c.key + " must not start with \"-\""))
        << c.tool << ": " << r.text;
    EXPECT_THAT(provider_->PreviewTool(base::Context::Background(), c.tool, c.args),
                HasSubstr("Will not run terraform"))
        << c.tool;
  }
  EXPECT_EQ(State(), before);
}

TEST_F(TerraformTest, WorkingFolderMustExist) {
  const std::string gone = (dir_.Path() / "gone").string();
  Called r = Call("list_state", {{"working_dir", gone}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text, "working folder \"" + gone + "\" does not exist");
  EXPECT_FALSE(std::filesystem::exists(gone));
}

TEST(TerraformBinary, SettledAtConstruction) {
  testing::TempDir home;
  testing::TempDir bin;
  const std::string fake = (bin.Path() / "terraform").string();
  testing::WriteFile(fake, "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  lib::platform::ScopedOverride home_seam(lib::platform::HomeSeam(), lib::platform::HomeFunc([&] {
                                            return base::Result<std::string>(home.Path().string());
                                          }));

  testing::ScopedEnv on_path({{"PATH", bin.Path().string()}});
  EXPECT_EQ(ResolveBinary({{"terraform_path", "/opt/tf"}}), "/opt/tf");
  EXPECT_EQ(ResolveBinary({{"terraform_path", ""}}), fake);
  on_path.Set("PATH", home.Path().string());
  EXPECT_EQ(ResolveBinary({}), (home.Path() / ".kestrova/bin/terraform").string());
  lib::platform::ScopedOverride no_home(lib::platform::HomeSeam(), lib::platform::HomeFunc([] {
                                          return base::Result<std::string>(base::Fail("no home"));
                                        }));
  EXPECT_EQ(ResolveBinary({}), "");

  // Without a program a call says what to do; nothing was run to find out.
  auto p = New(NewConfirmationStore(std::chrono::hours(1)), {});
  EXPECT_EQ(p->Binary(), "");
  EXPECT_EQ(p->Status().State, "stopped");
  auto r =
      p->CallTool(base::Context::Background(),
                  {.name = "list_state", .arguments = {{"working_dir", home.Path().string()}}});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->is_error);
  EXPECT_THAT(r->content[0].text, HasSubstr("terraform not found"));
}

}  // namespace
}  // namespace kestrova::embedded::terraform
