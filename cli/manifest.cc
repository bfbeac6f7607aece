// `manifest` prints the built-in providers' self-descriptions as YAML in the
// server-directory layout; `list` prints the synced servers from the sealed
// cache (the desktop companion reads `list --json`). Neither signs in.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "cli/cli.h"
#include "cli/internal.h"
#include "internal/artifact/trust.h"
#include "internal/cache/runtime.h"
#include "internal/cache/tools.h"
#include "internal/embedded/modules/registry.h"
#include "internal/gateway/start/managed_verify.h"
#include "internal/serverstatus/serverstatus.h"
#include "lib/base/quote.h"
#include "lib/json/json.h"
#include "lib/yaml/emit.h"

namespace kestrova::cli {

namespace json = ::kestrova::lib::json;

using lib::base::Fail;
using lib::base::Ok;
using lib::cmdline::Args;
using lib::cmdline::CommandSpec;

namespace {

using Json = json::OrderedValue;

// Free maps (input schemas, annotations) are written with their keys sorted.
Json Sorted(const Json& v) {
  // Arrays keep their order, because position carries meaning there. Only objects nested inside
  // the items are rearranged.
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& item : v) out.push_back(Sorted(item));
    return out;
  }
  // Scalars end the recursion unchanged.
  if (!v.is_object()) return v;
  std::vector<std::string> keys;
  // An ordered object iterates in insertion order, so the keys are gathered and sorted first, then
  // inserted again in that order. A schema built as "type", "properties" comes out as
  // "properties", "type", at every depth.
  for (const auto& [k, unused] : v.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  Json out = Json::object();
  for (const std::string& k : keys) out[k] = Sorted(v[k]);
  return out;
}

// The fixed fields keep the order ToJson gives them. Only the two free maps of each tool go
// through Sorted, which makes the output independent of how a provider happened to build them.
Json ManifestDoc(const embedded::Manifest& m) {
  Json doc = embedded::ToJson(m);
  for (Json& tool : doc["meta"]["cli_config"]["tools"]) {
    for (const char* free_map : {"input_schema", "annotations"}) {
      // Indexing a missing key would add it, so the check keeps an absent map absent from the
      // YAML.
      if (tool.contains(free_map)) tool[free_map] = Sorted(tool[free_map]);
    }
  }
  return doc;
}

// The encoder's block text, then every line it indented moved two columns
// left, so the manifests are list items at column 0.
Result<std::string> marshalFactoryYAML(const std::vector<embedded::Manifest>& manifests) {
  Json dirs = Json::array();
  for (const auto& m : manifests) dirs.push_back(ManifestDoc(m));
  // Chooses the lists written on one line. The path server_directories, deployment, core has three
  // parts with "deployment" in the middle, so it prints as "core: [local, ci, dev]"; list
  // positions do not count as path parts.
  auto flow = [](const std::vector<std::string>& path) {
    return path.size() == 3 && path[1] == "deployment";
  };
  ASSIGN_OR_RETURN(std::string text,
                   lib::yaml::Marshal(Json{{"server_directories", dirs}}, {.flow = flow}));
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // A last line without a newline runs to the end of the text. start then becomes size + 1,
    // which ends the loop.
    if (nl == std::string::npos) nl = text.size();
    std::string_view line(text.data() + start, nl - start);
    // The first line of an item, "  - slug: git", becomes "- slug: git". The lines below it must
    // move by the same two columns or the nesting would change.
    if (line.starts_with("  - slug:")) {
      line.remove_prefix(2);
    } else if (line.starts_with("  ") && out.size() > 20) {
      // "server_directories:" and its newline are 20 bytes, so this branch works only once
      // something after that heading has been written. A line "    name: Git" becomes "  name:
      // Git"; lines that start at column 0 pass through as they are.
      line.remove_prefix(2);
    }
    out.append(line);
    out += '\n';
    start = nl + 1;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // The loop ends each line with a newline and the trim above removes the whole run at the end, so
  // the result has exactly one.
  return out + "\n";
}

// The whole text is built before the first byte goes out, so a marshalling failure leaves standard
// output empty. `what` appears only in the error message.
Status printManifests(Command& cmd, const std::vector<embedded::Manifest>& manifests,
                      std::string_view what) {
  auto text = marshalFactoryYAML(manifests);
  if (!text) return Fail(lib::base::Wrap(text.error(), fmt::format("failed to marshal {}", what)));
  cmd.OutOrStdout() << *text;
  return Ok();
}

Status runManifest(Command& cmd, const Args& args, bool all) {
  // Built with an empty context: the constructors do nothing with it.
  auto providers = embedded::modules::Providers({});
  // The flag is tested before the arguments, so `manifest --all docker` prints everything and
  // ignores the slug.
  if (all) {
    std::vector<embedded::Manifest> manifests;
    for (const auto& p : providers) manifests.push_back(p->Manifest());
    return printManifests(cmd, manifests, "manifests");
  }
  // Neither a slug nor the flag is not an error: the help is printed and the command succeeds.
  if (args.empty()) {
    cmd.OutOrStdout() << cmd.HelpString();
    return Ok();
  }
  for (const auto& p : providers) {
    embedded::Manifest m = p->Manifest();
    // The comparison is exact, so "Git" does not find "git" and ends in the not-found error below.
    if (m.Slug == args[0]) return printManifests(cmd, {m}, "manifest");
  }
  return Fail(fmt::format("embedded provider {} not found", lib::base::Quote(args[0])));
}

Status runList(Command& cmd, bool as_json) {
  ASSIGN_OR_RETURN(config::Config cfg, loadConfig());
  auto bundle = cache::LoadConfig(cache::CachePath(cfg.Product, cfg.Environment));
  // Every load failure, be it a missing file or one that is not sealed, gives the same advice, and
  // the underlying cause is not shown.
  if (!bundle) return Fail("no cached config — run 'kestrova sync' first");
  // The inputs the gateway's start-up judges managed packages with.
  std::unique_ptr<artifact::TrustSource> builtin = artifact::KestrovaKeys(cfg.Environment);
  // Both key sources are owned here and passed to Describe as plain pointers, as is the tool
  // cache, so all three must stay alive until the rows are built.
  std::unique_ptr<artifact::TrustSource> managed = gateway::ManagedKeys(cfg.Managed.PublisherKeys);
  cache::ToolCache tools = cache::NewToolCache(cache::ToolCacheDir(cfg.Product, cfg.Environment),
                                               std::chrono::minutes(15))
                               .ForBundle(*bundle);
  std::vector<serverstatus::Server> rows = serverstatus::Describe(
      *bundle, {.CacheDir = cache::CacheDir(cfg.Product, cfg.Environment),
                .Builtin = builtin.get(),
                .Managed = managed.get(),
                .CLIVersion = CLIVersion(),
                .ApprovalsPath = config::DefaultConfigDir() + "/local-mcp-approvals.json",
                .Tools = &tools});
  // This branch comes before the check for no rows, so a reader of the JSON gets {"servers":[]}
  // and not the sentence meant for people.
  if (as_json) {
    lib::json::OrderedValue servers = lib::json::OrderedValue::array();
    for (const auto& s : rows) servers.push_back(s.ToJSON());
    ASSIGN_OR_RETURN(std::string text,
                     lib::json::Marshal(lib::json::OrderedValue{{"servers", servers}}));
    cmd.OutOrStdout() << text << "\n";
    return Ok();
  }
  if (rows.empty()) {
    cmd.OutOrStdout() << "No servers configured.\n";
    return Ok();
  }
  // Line() brings its own newline, so none is added here.
  for (const auto& s : rows) cmd.OutOrStdout() << s.Line();
  return Ok();
}

}  // namespace

// The flag parser writes through the raw pointer and the run function reads the value later. The
// copy of the shared pointer in the lambda keeps the bool alive for as long as the command can
// run.
std::unique_ptr<Command> newManifestCmd() {
  auto all = std::make_shared<bool>(false);
  auto cmd = std::make_unique<Command>(CommandSpec{
      .use = "manifest [slug]",
      .short_help = "Print embedded provider manifest(s) as YAML",
      .long_help = "Print the manifest for a specific embedded provider by slug, or use --all to "
                   "print all manifests.",
      .args = lib::cmdline::MaximumNArgs(1),
      .run = [all](Command& c, const Args& a) { return runManifest(c, a, *all); }});
  cmd->Flags().BoolVar(all.get(), "all", false, "Print all embedded provider manifests");
  return cmd;
}

std::unique_ptr<Command> newListCmd() {
  auto as_json = std::make_shared<bool>(false);
  auto cmd = std::make_unique<Command>(
      CommandSpec{.use = "list",
                  .short_help = "List configured servers from cached config",
                  .run = [as_json](Command& c, const Args&) { return runList(c, *as_json); }});
  // Parsing sets the value before run is called, so the lambda must read it through the pointer; a
  // bool captured by value would stay false.
  cmd->Flags().BoolVar(as_json.get(), "json", false, "print the list as JSON");
  return cmd;
}

}  // namespace kestrova::cli
