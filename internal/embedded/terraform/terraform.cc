// The terraform provider: construction, the program's path and the tools.
#include "internal/embedded/terraform/terraform.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "internal/agentguard/agentguard.h"
#include "internal/embedded/filesystem/filesystem.h"
#include "internal/embedded/terraform/backend.h"
#include "internal/embedded/terraform/internal.h"
#include "internal/embedded/pathx/pathx.h"
#include "internal/embedded/toolkit.h"
#include "lib/base/quote.h"
#include "lib/platform/system.h"
#include "lib/proc/run.h"

namespace kestrova::embedded::terraform {
namespace {

using internal::CheckWord;
using internal::Ran;

constexpr std::string_view kInstructions =
    "[Use these tools for Terraform instead of running terraform through a shell. Plan before "
    "any change and read the whole plan; removing from state, importing and deleting a "
    "workspace need the user's confirmation.]";

// What a redacted value reads as.
constexpr std::string_view kSensitive = "(sensitive)";
// Bounds the recursion of Redact. A value nested deeper is replaced whole, so reaching the limit
// hides data instead of letting it through.
constexpr int kMaxRedactDepth = 64;

// The terraform words of a call after the program name, or the refusal.
using BuildFn = std::function<base::Result<std::vector<std::string>>(const Json&)>;
// The tool's answer from a run that exited 0.
using ReadFn = std::function<base::Result<mcp::CallToolResult>(const Json&, const Ran&)>;

// One row of the tool table. The provider's constructor wraps build and read into the tool's
// execution, so a row never starts the program itself.
struct Tool {
  std::string name;
  std::string description;
  Json schema;
  // Passed on to the tool's spec; set on the tools that can overwrite or drop state, and on
  // import.
  bool destructive = false;
  // Also decides how the backend's files are judged: UseOf treats a tool without this mark as one
  // that changes them.
  bool read_only = false;
  // Gets the arguments after ConfinePaths when the tool runs, but the caller's own when it is
  // previewed.
  BuildFn build;
  // Gets the caller's own arguments, so answers repeat the values as the caller wrote them.
  ReadFn read;
};

Json WorkingDirProp() {
  return Prop("string", "Folder of the Terraform configuration (default the current one)");
}

std::string TrimEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Values marked in `mask` (show -json's sensitive_values: true, or a
// structure of the value's shape) become kSensitive.
Json Redact(const Json& value, const Json& mask, int depth) {
  // A true covers the whole value below it. Given {"user": "u", "pw": "p"} and the mask {"pw":
  // true}, the object branch keeps "user" and turns "pw" into "(sensitive)".
  if (mask.is_boolean() && mask.get<bool>()) return kSensitive;
  if (depth > kMaxRedactDepth) return kSensitive;
  if (value.is_object() && mask.is_object()) {
    Json out = value;
    for (auto it = out.begin(); it != out.end(); ++it) {
      // A key without an entry in the mask keeps its value, since the mask lists just the parts it
      // has something to say about.
      if (auto m = mask.find(it.key()); m != mask.end()) *it = Redact(*it, *m, depth + 1);
    }
    return out;
  }
  if (value.is_array() && mask.is_array()) {
    Json out = value;
    // Elements are paired by position, and the loop stops at the shorter of the two arrays so that
    // neither is read past its end.
    for (size_t i = 0; i < out.size() && i < mask.size(); ++i) {
      out[i] = Redact(out[i], mask[i], depth + 1);
    }
    return out;
  }
  return value;
}

// `output -json`'s map with every sensitive value replaced.
Json RedactOutputs(Json outputs) {
  // Anything but an object becomes an empty one, so ReadOutputs can search the result and report a
  // missing output.
  if (!outputs.is_object()) return Json::object();
  for (auto it = outputs.begin(); it != outputs.end(); ++it) {
    if (!it->is_object()) continue;
    auto sensitive = it->find("sensitive");
    if (sensitive != it->end() && sensitive->is_boolean() && sensitive->get<bool>())
      (*it)["value"] = kSensitive;
  }
  return outputs;
}

// The second argument names the thing read and ends up in the error, as in "read state".
base::Result<Json> ParseOutput(const Ran& ran, std::string_view what) {
  ASSIGN_OR_RETURN(Json v, mcp::ParseJson(ran.out), "read " + std::string(what));
  return v;
}

base::Result<mcp::CallToolResult> Answer(const Json& record) {
  return JsonResult(json::OrderedValue(record));
}

// Turns a braced list into a vector, so that builders returning a Result can write their words as
// a plain list.
std::vector<std::string> Words(std::initializer_list<std::string> w) { return w; }

// Appends the address to a command's leading words: {"state", "rm", "-no-color"} becomes "state rm
// -no-color -- aws_instance.web". The "--" ends the options, so it must come after them and before
// the address.
base::Result<std::vector<std::string>> AddressWords(const Json& a, std::vector<std::string> head) {
  ASSIGN_OR_RETURN(std::string address, RequireString(a, "address"));
  RETURN_IF_ERROR(CheckWord("address", address));
  head.push_back("--");
  head.push_back(address);
  return head;
}

base::Result<std::vector<std::string>> WorkspaceWords(const Json& a, const std::string& verb) {
  ASSIGN_OR_RETURN(std::string name, RequireString(a, "name"));
  // Refuses an empty name, a leading "-" and control characters, in addition to the "--" that
  // comes before the name.
  RETURN_IF_ERROR(CheckWord("name", name));
  return Words({"workspace", verb, "-no-color", "--", name});
}

base::Result<std::vector<std::string>> InitWords(const Json& a) {
  std::vector<std::string> w = {"init", "-input=false", "-no-color"};
  if (Flag(a, "upgrade")) w.push_back("-upgrade");
  // Copying the state needs a yes that automation cannot give.
  if (Flag(a, "migrate_state")) {
    // The two go together: the first asks for the copy, the second answers its question, as input
    // is switched off for the child.
    w.push_back("-migrate-state");
    w.push_back("-force-copy");
  }
  if (a.is_object() && a.contains("backend_config")) {
    ASSIGN_OR_RETURN(auto pairs, RequireStringMap(a, "backend_config"));
    for (const auto& [k, v] : pairs) {
      RETURN_IF_ERROR(CheckWord("backend_config key", k));
      // terraform splits the setting at the first "=", so a key holding one would be cut short and
      // set something else. A value may hold it: path with "a=b" gives "-backend-config=path=a=b".
      if (k.find('=') != std::string::npos) {
        return base::Fail("argument backend_config key " + base::Quote(k) + " holds \"=\"");
      }
      w.push_back("-backend-config=" + k + "=" + v);
    }
  }
  return w;
}

base::Result<std::vector<std::string>> PlanWords(const Json& a) {
  std::vector<std::string> w = {"plan", "-input=false", "-no-color", "-json"};
  // The path is joined to its option in one word, so a leading "-" can't be taken for an option
  // and CheckWord is not needed. When the tool runs, this is already the path ConfinePaths
  // resolved.
  if (auto out = OptionalString(a, "out")) w.push_back("-out=" + *out);
  if (auto vf = OptionalString(a, "var_file")) w.push_back("-var-file=" + *vf);
  if (Flag(a, "destroy")) w.push_back("-destroy");
  if (Flag(a, "refresh_only")) w.push_back("-refresh-only");
  // Both lists work alike and give one option per address: targets ["a.b", "c.d"] adds
  // "-target=a.b" and "-target=c.d". One bad address refuses the whole plan.
  for (const char* key : {"targets", "replace"}) {
    for (const std::string& addr : StringList(a, key)) {
      RETURN_IF_ERROR(CheckWord(key, addr));
      w.push_back(std::string(key == std::string_view("targets") ? "-target=" : "-replace=") +
                  addr);
    }
  }
  return w;
}

// What a tool does to the backend's files.
internal::Use UseOf(const Json& a, const std::string& tool, bool read_only) {
  internal::Use use{.change = !read_only, .init = tool == "init"};
  // Matches create_workspace, select_workspace and delete_workspace but not list_workspaces, which
  // ends in "s" and takes no name. The named workspace's state is then judged too.
  if (tool.ends_with("_workspace")) use.workspace = StringArg(a, "name");
  if (use.init && a.is_object() && a.contains("backend_config")) {
    // A malformed map is left out here without an error, because InitWords parses the same
    // argument and refuses it before terraform starts.
    if (auto pairs = RequireStringMap(a, "backend_config")) use.backend_config = *pairs;
  }
  return use;
}

// One file terraform would touch, judged where terraform will really find
// it (links resolved by the judge, a relative path against the working
// folder); an existing state file with other names (hard links) is not
// written through. The judge reads a leading "~" as the home folder;
// terraform takes it literally, a folder of that name, so that reading is
// judged too.
base::Status Judge(const internal::Touched& t, const std::string& dir) {
  std::vector<std::string> forms = {t.path};
  // A path "~/x" is thus judged twice, as "~/x" and as "./~/x", and both readings must be allowed.
  if (t.path.starts_with('~')) forms.push_back("./" + t.path);
  for (const std::string& p : forms) {
    const agentguard::Ask ask{.path = p, .shown = p, .workdir = dir};
    RETURN_IF_ERROR(t.change ? agentguard::MayChange(ask) : agentguard::MayRead(ask), t.shown);
  }
  // stat follows symbolic links, so the count is that of the file that would really be written. A
  // file that doesn't exist yet fails the call and passes. Only regular files are tested, since
  // folders commonly have more than one link. With a count of 3 the message speaks of 2 other
  // names.
  struct stat st;
  const std::string abs = t.path.starts_with('/') ? t.path : dir + "/" + t.path;
  if (t.change && ::stat(abs.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) {
    return base::Fail(t.shown + ": " + base::Quote(t.path) + " has " +
                      std::to_string(st.st_nlink - 1) +
                      " other name(s) (hard links), which writing it would change too");
  }
  return base::Ok();
}

// The working folder, the backend's files as the configuration declares
// them, as init is given them (backend_config) and as the last init
// recorded them, all judged before terraform runs. The plan file, the
// variables file and backend_config's local files are held besides to the
// filesystem tools' roots and protected folders, links resolved: terraform
// writes or reads each wherever it is told. The plan and variables files
// are given to terraform as the resolved path that was judged.
base::Result<Json> ConfinePaths(const Json& a, const std::string& dir, const internal::Use& use) {
  namespace fs = ::kestrova::embedded::filesystem;
  // terraform writes its working folder (.terraform, the lock file, a local
  // state) whatever the tool.
  RETURN_IF_ERROR(agentguard::MayChange({.path = dir, .shown = dir}), "argument working_dir");
  // A configuration or record that can't be read refuses the call, as the files terraform would
  // touch are then unknown.
  ASSIGN_OR_RETURN(internal::Backends backends, internal::ReadBackends(dir));
  ASSIGN_OR_RETURN(std::vector<internal::Touched> touched, internal::TouchedFiles(backends, use));
  for (const internal::Touched& t : touched) RETURN_IF_ERROR(Judge(t, dir));
  // Without one of these arguments there is no further path to hold to the roots, and the
  // arguments pass through unchanged.
  if (!a.is_object() ||
      (!a.contains("out") && !a.contains("var_file") && !a.contains("backend_config"))) {
    return a;
  }
  const fs::Roots roots(fs::DefaultRoots(), fs::ProtectedFolders());
  // Relative paths are taken against the working folder, where the child runs, and not against
  // this process's current folder.
  auto absolute = [&dir](std::string p) {
    p = pathx::Expand(p);
    return p.starts_with("/") ? p : dir + "/" + p;
  };
  // An entry terraform writes, as the path the check judged.
  auto written = [&](const std::string& p, const std::string& what) -> base::Result<std::string> {
    ASSIGN_OR_RETURN(fs::Entry e, roots.CheckEntry(absolute(p)), "argument " + what);
    // The root folder is special-cased to avoid a double slash: folder "/" with the name "p" gives
    // "/p", and folder "/w" gives "/w/p".
    const std::string& folder = e.folder.resolved;
    return (folder == "/" ? "" : folder) + "/" + e.name;
  };
  // Changes go into a copy, because the caller's arguments are needed again for the answer.
  Json out = a;
  if (auto plan = OptionalString(a, "out")) {
    ASSIGN_OR_RETURN(out["out"], written(*plan, "out"));
  }
  if (auto vars = OptionalString(a, "var_file")) {
    // The variables file is read, so the file itself is checked, whereas the plan file is checked
    // as an entry of its folder and need not exist yet.
    ASSIGN_OR_RETURN(fs::Target t, roots.Check(absolute(*vars)), "argument var_file");
    out["var_file"] = t.resolved;
  }
  // The local backend's files given to init are held to the roots too, but
  // passed on as given: another backend's "path" (consul's key) is no file,
  // and rewriting it would change it.
  if (use.init && internal::Effective(backends, use.backend_config).type == "local") {
    for (const auto& [key, value] : use.backend_config) {
      if (key != "path" && key != "workspace_dir") continue;
      auto judged = written(value, "backend_config " + key);
      // Only the verdict matters here; the resolved path is dropped and out keeps the value as
      // given.
      if (!judged) return base::Fail(judged.error());
    }
  }
  return out;
}

// init's preview: the state file and workspaces folder the backend will
// use, or its type.
std::string BackendPreview(const Json& a) {
  base::Result<std::string> dir = internal::WorkingDir(a);
  // A preview has no way to fail, so a bad folder adds nothing to the text; running the tool
  // reports it.
  if (!dir) return "";
  base::Result<internal::Backends> b = internal::ReadBackends(*dir);
  if (!b) return "; its backend cannot be read: " + b.error().Message();
  // Built the way the run builds it, so that the preview shows the backend with the given
  // backend_config applied, not just the declared one.
  const internal::Use use = UseOf(a, "init", false);
  const internal::Backend e = internal::Effective(*b, use.backend_config);
  // An empty origin means that no block or record gave the backend, so there is no place to name.
  const std::string what = e.where.empty()
                               ? "the default local backend"
                               : "backend " + base::Quote(e.type) + " (" + e.where + ")";
  // The paths are shown when the backend has local ones; for others the text ends with the type
  // and origin, as in "; backend "gcs" (main.tf)".
  if (auto local = internal::LocalPaths(e, *dir)) {
    return "; " + what + ": state " + local->state + ", workspaces " + local->workspaces;
  }
  return "; " + what;
}

base::Result<mcp::CallToolResult> ReadPlan(const Json& a, const Ran& ran) {
  Json plan = internal::ReadPlanStream(ran.out);
  // Reports the path as the caller gave it, not the resolved one handed to terraform.
  if (auto out = OptionalString(a, "out")) plan["plan_file"] = *out;
  return Answer(plan);
}

// The program prints the whole state; the one resource is picked out here, and the rest never
// reaches the answer.
base::Result<mcp::CallToolResult> ReadShowState(const Json& a, const Ran& ran) {
  ASSIGN_OR_REFUSE(Json state, ParseOutput(ran, "state"));
  const std::string address = StringArg(a, "address");
  Json r = internal::FindResource(state, address);
  if (r.is_null()) return ErrorResult("resource " + base::Quote(address) + " not found in state");
  if (r.contains("values")) {
    // Redaction must come before Answer. The mask itself, "sensitive_values", stays in the record,
    // but it marks places and holds no values.
    r["values"] = Redact(r["values"], r.value("sensitive_values", Json::object()), 0);
  }
  return Answer({{"address", address}, {"resource", r}});
}

base::Result<mcp::CallToolResult> ReadOutputs(const Json& a, const Ran& ran) {
  ASSIGN_OR_REFUSE(Json outputs, ParseOutput(ran, "outputs"));
  // Done before the lookup by name, so a single output is redacted just as the full map is.
  outputs = RedactOutputs(std::move(outputs));
  if (auto name = OptionalString(a, "name")) {
    auto it = outputs.find(*name);
    if (it == outputs.end()) return ErrorResult("output " + base::Quote(*name) + " not found");
    return Answer({{"name", *name}, {"output", *it}});
  }
  return Answer({{"outputs", outputs}});
}

// Makes the reader for commands whose printed text is the answer. The key names an argument to
// repeat beside the output: "address" gives {"address": ..., "output": ...}, and an empty key
// gives the output alone.
ReadFn TextAnswer(std::string key_from_args) {
  return [key = std::move(key_from_args)](const Json& a, const Ran& ran) {
    Json rec = Json::object();
    if (!key.empty()) rec[key] = StringArg(a, key);
    rec["output"] = TrimEnd(ran.out);
    return Answer(rec);
  };
}

// Builds the table of tools. A row that doesn't set read_only, such as plan, has its backend files
// judged as changes. Adding a tool means adding a row, but its name matters: UseOf recognises
// "init" and names ending in "_workspace".
std::vector<Tool> Table() {
  const Json address = Prop("string", "Resource address, such as aws_instance.web or module.db");
  const Json name = Prop("string", "Workspace name");
  return {
      {.name = "init",
       .description = "Initialise a Terraform working folder (terraform init): backend, modules "
                      "and providers.",
       .schema =
           ObjectSchema({{"working_dir", WorkingDirProp()},
                         {"upgrade", Prop("boolean", "Upgrade modules and providers")},
                         {"migrate_state", Prop("boolean", "Copy state to a new backend")},
                         {"backend_config", Prop("object", "Backend settings, key to value")}}),
       // With migrate_state it copies the state over whatever state the new
       // backend holds; the mark is the tool's, whatever its arguments.
       .destructive = true,
       .build = InitWords,
       .read = TextAnswer("")},
      {.name = "plan",
       .description = "Plan changes (terraform plan -json) and return each planned change, the "
                      "drift found, the summary and the diagnostics; optionally save the plan.",
       .schema = ObjectSchema(
           {{"working_dir", WorkingDirProp()},
            {"out", Prop("string", "File to save the plan to")},
            {"var_file", Prop("string", "Variables file")},
            {"destroy", Prop("boolean", "Plan to destroy")},
            {"refresh_only", Prop("boolean", "Only compare state with the real resources")},
            {"targets", StringArrayProp("Resource addresses to limit the plan to")},
            {"replace", StringArrayProp("Resource addresses to force to be replaced")}}),
       .build = PlanWords,
       .read = ReadPlan},
      {.name = "list_state",
       .description = "List the resource addresses in the Terraform state.",
       .schema = ObjectSchema({{"working_dir", WorkingDirProp()}}),
       .read_only = true,
       .build = [](const Json&) -> base::Result<std::vector<std::string>> {
         return Words({"state", "list", "-no-color"});
       },
       .read = [](const Json&, const Ran& ran) -> base::Result<mcp::CallToolResult> {
         return Answer({{"resources", internal::ReadLines(ran.out)}});
       }},
      {.name = "show_state",
       .description = "Show one resource as recorded in the Terraform state (sensitive values "
                      "redacted).",
       .schema =
           ObjectSchema({{"working_dir", WorkingDirProp()}, {"address", address}}, {"address"}),
       .read_only = true,
       .build = [](const Json& a) -> base::Result<std::vector<std::string>> {
         // The address never reaches the command line, since show prints everything; it is checked
         // so that a missing or malformed one is refused before terraform runs.
         ASSIGN_OR_RETURN(std::string addr, RequireString(a, "address"));
         RETURN_IF_ERROR(CheckWord("address", addr));
         return Words({"show", "-json", "-no-color"});
       },
       .read = ReadShowState},
      {.name = "get_outputs",
       .description = "Read the root module's outputs (terraform output -json), or one of them; "
                      "sensitive values are redacted.",
       .schema = ObjectSchema({{"working_dir", WorkingDirProp()},
                               {"name", Prop("string", "Output to read (default all)")}}),
       .read_only = true,
       .build = [](const Json&) -> base::Result<std::vector<std::string>> {
         // The whole map is requested even when one output is named. The JSON form carries the
         // "sensitive" marks that RedactOutputs needs.
         return Words({"output", "-no-color", "-json"});
       },
       .read = ReadOutputs},
      {.name = "remove_from_state",
       .description = "Remove a resource from the Terraform state without destroying it "
                      "(terraform state rm). Needs confirmation.",
       .schema =
           ObjectSchema({{"working_dir", WorkingDirProp()}, {"address", address}}, {"address"}),
       .destructive = true,
       .build =
           [](const Json& a) {
             return AddressWords(a, {"state", "rm", "-no-color"});
           },
       .read = TextAnswer("address")},
      {.name = "import_resource",
       .description = "Import an existing resource into the Terraform state under an address "
                      "(terraform import). Needs confirmation.",
       .schema = ObjectSchema({{"working_dir", WorkingDirProp()},
                               {"address", address},
                               {"id", Prop("string", "The resource's id in its provider")}},
                              {"address", "id"}),
       .destructive = true,
       .build = [](const Json& a) -> base::Result<std::vector<std::string>> {
         ASSIGN_OR_RETURN(std::string id, RequireString(a, "id"));
         RETURN_IF_ERROR(CheckWord("id", id));
         // The id is pushed after AddressWords returns, as it must follow the address: "import
         // -input=false -no-color -- aws_instance.web i-1". Coming after the "--", it is a plain
         // value too.
         ASSIGN_OR_RETURN(auto w, AddressWords(a, {"import", "-input=false", "-no-color"}));
         w.push_back(id);
         return w;
       },
       .read = TextAnswer("address")},
      {.name = "list_workspaces",
       .description = "List the Terraform workspaces and the current one.",
       .schema = ObjectSchema({{"working_dir", WorkingDirProp()}}),
       .read_only = true,
       .build = [](const Json&) -> base::Result<std::vector<std::string>> {
         return Words({"workspace", "list", "-no-color"});
       },
       .read = [](const Json&, const Ran& ran) -> base::Result<mcp::CallToolResult> {
         return Answer(internal::ReadWorkspaces(ran.out));
       }},
      {.name = "create_workspace",
       .description = "Create a Terraform workspace and switch to it.",
       .schema = ObjectSchema({{"working_dir", WorkingDirProp()}, {"name", name}}, {"name"}),
       .build = [](const Json& a) { return WorkspaceWords(a, "new"); },
       .read = TextAnswer("name")},
      {.name = "select_workspace",
       .description = "Switch to an existing Terraform workspace.",
       .schema = ObjectSchema({{"working_dir", WorkingDirProp()}, {"name", name}}, {"name"}),
       .build = [](const Json& a) { return WorkspaceWords(a, "select"); },
       .read = TextAnswer("name")},
      {.name = "delete_workspace",
       .description = "Delete a Terraform workspace; Terraform refuses one that still holds "
                      "resources. Needs confirmation.",
       .schema = ObjectSchema({{"working_dir", WorkingDirProp()}, {"name", name}}, {"name"}),
       .destructive = true,
       .build = [](const Json& a) { return WorkspaceWords(a, "delete"); },
       .read = TextAnswer("name")},
  };
}

// The refusal of a run that exited non-zero: the diagnostics of a -json
// stream when it has some, else what terraform wrote on stderr.
mcp::CallToolResult Failed(const std::vector<std::string>& words, const Ran& ran) {
  // Tries three sources in turn. Output that is no JSON stream gives no diagnostics, so commands
  // without -json fall through to stderr, and to stdout if that is empty as well.
  std::string why = internal::DiagnosticsText(internal::ReadPlanStream(ran.out));
  if (why.empty()) why = TrimEnd(ran.err);
  if (why.empty()) why = TrimEnd(ran.out);
  std::string what = words.empty() ? "terraform" : "terraform " + words[0];
  // These two are groups of subcommands, so the second word is needed to tell them apart:
  // "terraform state rm failed (exit status 1): ..." against "terraform init failed (...)".
  if (words.size() > 1 && (words[0] == "state" || words[0] == "workspace")) what += " " + words[1];
  const std::string status =
      ran.exit_code < 0 ? "killed by a signal" : "exit status " + std::to_string(ran.exit_code);
  return ErrorResult(what + " failed (" + status + "): " + why);
}

}  // namespace

// A configured path wins over PATH, and PATH over the folder in the home. The last candidate is
// returned without checking that it exists, so a missing program shows up when it is started. Only
// an unknown home gives "", which Run answers with its hint on installing.
std::string ResolveBinary(const Credentials& credentials) {
  if (auto it = credentials.find("terraform_path"); it != credentials.end() && !it->second.empty())
    return it->second;
  if (auto found = lib::proc::LookPath("terraform")) return *found;
  base::Result<std::string> home = lib::platform::Home();
  if (!home || home->empty()) return "";
  return (std::filesystem::path(*home) / ".kestrova" / "bin" / "terraform").string();
}

TerraformProvider::TerraformProvider(std::shared_ptr<ConfirmationStore> confirm,
                                     const Credentials& credentials)
    : BaseProvider(std::string(kSlug), "Terraform", std::move(confirm)),
      binary_(ResolveBinary(credentials)) {
  SetInstructions(std::string(kInstructions));
  std::vector<ToolSpec> specs;
  for (Tool& t : Table()) {
    // The lambdas below are called long after this loop, when the table and the locals are gone,
    // so they capture copies and not references.
    BuildFn build = t.build;
    ReadFn read = t.read;
    const std::string name = t.name;
    const bool read_only = t.read_only;
    const std::string binary = binary_;
    specs.push_back(ToolSpec{
        .Name = t.name,
        .Description = t.description,
        .InputSchema = t.schema,
        .Destructive = t.destructive,
        .ReadOnly = t.read_only,
        .Execute = [build, read, binary, name, read_only](const base::Context& ctx, const Json& a)
            -> base::Result<mcp::CallToolResult> {
          // The order matters: the folder is settled first, then the paths in it are judged, and
          // only then are the words built, from the confined arguments. Each step that fails ends
          // the call before terraform runs.
          ASSIGN_OR_REFUSE(std::string dir, internal::WorkingDir(a));
          ASSIGN_OR_REFUSE(Json confined, ConfinePaths(a, dir, UseOf(a, name, read_only)));
          ASSIGN_OR_REFUSE(std::vector<std::string> words, build(confined));
          ASSIGN_OR_REFUSE(Ran ran, internal::Run(ctx, binary, dir, words));
          // The readers expect the output of a successful run, so a failed one, including one
          // ended by a signal (-1), is turned into an error first.
          if (ran.exit_code != 0) return Failed(words, ran);
          return read(a, ran);
        },
        .Preview = [build, name](const Json& a) -> std::string {
          // Builds the same words as the run but from the unconfined arguments, so it starts
          // nothing and shows paths as written. Arguments the builder refuses are explained in the
          // text.
          base::Result<std::vector<std::string>> words = build(a);
          if (!words) return "Will not run terraform: " + words.error().Message();
          std::string text = "Will run: terraform";
          for (const std::string& w : *words) text += " " + w;
          if (auto dir = OptionalString(a, "working_dir")) text += " in " + *dir;
          if (name == "init") text += BackendPreview(a);
          return text;
        }});
  }
  RegisterTools(*this, std::move(specs));
}

// No process is kept between calls, so starting and stopping just mark the provider's state.
base::Status TerraformProvider::Start(const base::Context&) { return MarkRunning(*this); }
base::Status TerraformProvider::Stop(const base::Context&) { return MarkStopped(*this); }

embedded::Manifest TerraformProvider::Manifest() const {
  return StandardManifest(
      "Plan and manage Terraform configurations: init, plan, state, outputs and workspaces",
      "generic", false);
}

std::shared_ptr<TerraformProvider> New(std::shared_ptr<ConfirmationStore> confirm,
                                       const Credentials& credentials) {
  return std::make_shared<TerraformProvider>(std::move(confirm), credentials);
}

}  // namespace kestrova::embedded::terraform
