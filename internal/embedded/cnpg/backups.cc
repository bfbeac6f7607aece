// The backup tools: create_backup asks for an on-demand backup with a
// Backup object, as `kubectl cnpg backup` does (named after the cluster and
// the time); list_backups shows the Backup and ScheduledBackup objects.
#include <fmt/chrono.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "internal/embedded/cnpg/internal.h"
#include "internal/embedded/sql/sql.h"

namespace kestrova::embedded::cnpg {
namespace {

using base::Result;
using OValue = json::OrderedValue;

// Sent with the create, so the API server records the written fields under this name; the cluster
// tools patch with the same one.
constexpr std::string_view kFieldManager = "kestrova-cnpg";
// Spelled as they go into the Backup's spec. The match in oneOf is exact, so "plugin" passes and
// "Plugin" is refused.
const std::vector<std::string> kMethods = {"barmanObjectStore", "volumeSnapshot", "plugin"};
const std::vector<std::string> kTargets = {"primary", "prefer-standby"};

bool oneOf(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Checks the optional arguments before ReadCluster, so a misspelt method or target is refused
// before the cluster is looked up. A failed create is turned into an error result with the
// namespace and name in its text.
Result<mcp::CallToolResult> createBackup(CNPGProvider& p, const base::Context& ctx, const Json& a) {
  const std::string method = OptionalString(a, "method").value_or("");
  const std::string target = OptionalString(a, "target").value_or("");
  if (!method.empty() && !oneOf(kMethods, method)) {
    return ErrorResult("method must be one of " + ListText(kMethods));
  }
  if (!target.empty() && !oneOf(kTargets, target)) {
    return ErrorResult("target must be one of " + ListText(kTargets));
  }
  ASSIGN_OR_REFUSE(ClusterRef c, ReadCluster(p, ctx, a));
  std::string name = OptionalString(a, "backup_name").value_or("");
  // The default name is the cluster's plus 14 digits, year down to second, so "pg" gives "pg-" and
  // the digits. Flooring to seconds matters because %S would print a fraction for a finer clock
  // unit. Two requests within one second get the same name, and the API server refuses the second
  // as already existing.
  if (name.empty()) {
    name = fmt::format("{}-{:%Y%m%d%H%M%S}", c.name,
                       std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  }
  json::Value spec = {{"cluster", {{"name", c.name}}}};
  // An omitted argument stays out of the spec, so the cluster's own setting applies; an empty
  // string would be sent as a value of its own.
  if (!method.empty()) spec["method"] = method;
  if (!target.empty()) spec["target"] = target;
  json::Value backup = {{"apiVersion", "postgresql.cnpg.io/v1"},
                        {"kind", "Backup"},
                        {"metadata", {{"name", name}, {"namespace", c.ns}}},
                        {"spec", spec}};
  Result<json::Value> r = c.client->Create(ctx, {.gvr = kBackups, .namespace_ = c.ns}, backup,
                                           {.field_manager = std::string(kFieldManager)});
  if (!r) {
    return ErrorResult(
        fmt::format("failed to create backup {}/{}: {}", c.ns, name, r.error().Message()));
  }
  OValue out = OValue::object();
  out["name"] = name;
  out["namespace"] = c.ns;
  out["cluster"] = c.name;
  out["method"] = method.empty() ? "the cluster's default" : method;
  if (!target.empty()) out["target"] = target;
  // A successful create means just that the object was stored; the backup itself need not have
  // started, hence the pointer to list_backups.
  out["message"] = fmt::format(
      "Backup {} requested; it runs asynchronously: watch its phase with list_backups until it "
      "is completed.",
      name);
  return JsonResult(out);
}

// Fetches both kinds with the same filter, then flattens selected fields into one ordered object.
// If either listing fails the call is refused as a whole, with no half result.
Result<mcp::CallToolResult> listBackups(CNPGProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(std::string ns, RequireText(a, "namespace"));
  ASSIGN_OR_REFUSE(auto client, ClientFromArgs(p, ctx, a));
  const std::string cluster = OptionalString(a, "cluster").value_or("");
  // Holds references to `client`, `ns` and `cluster`, so it must not outlive this call. Its error
  // names the resource, which tells the two listings apart.
  auto items = [&](const lib::kube::GroupVersionResource& gvr) -> Result<std::vector<json::Value>> {
    ASSIGN_OR_RETURN(json::Value list, client->List(ctx, {.gvr = gvr, .namespace_ = ns}),
                     "failed to list " + gvr.resource);
    std::vector<json::Value> out;
    // An answer without an `items` array counts as nothing found, not as an error.
    if (!list["items"].is_array()) return out;
    for (const auto& o : list["items"]) {
      // The filter runs here, on the listing of the whole namespace. The name must match exactly:
      // "pg" leaves out the backups of "pg-old", and no cluster argument keeps everything.
      if (cluster.empty() || Text(o, {"spec", "cluster", "name"}) == cluster) out.push_back(o);
    }
    return out;
  };
  ASSIGN_OR_REFUSE(std::vector<json::Value> backups, items(kBackups));
  ASSIGN_OR_REFUSE(std::vector<json::Value> scheduled, items(kScheduledBackups));
  OValue b = OValue::array();
  for (const auto& o : backups) {
    OValue x = OValue::object();
    x["name"] = Text(o, {"metadata", "name"});
    x["cluster"] = Text(o, {"spec", "cluster", "name"});
    std::string method = Text(o, {"spec", "method"});
    // A Backup requested without a method has none in its spec, which is what create_backup sends
    // when the argument is omitted; the status is then asked for it.
    x["method"] = method.empty() ? Text(o, {"status", "method"}) : method;
    x["phase"] = Text(o, {"status", "phase"});
    x["startedAt"] = Text(o, {"status", "startedAt"});
    x["stoppedAt"] = Text(o, {"status", "stoppedAt"});
    x["error"] = Text(o, {"status", "error"});
    b.push_back(std::move(x));
  }
  OValue s = OValue::array();
  for (const auto& o : scheduled) {
    OValue x = OValue::object();
    x["name"] = Text(o, {"metadata", "name"});
    x["cluster"] = Text(o, {"spec", "cluster", "name"});
    x["schedule"] = Text(o, {"spec", "schedule"});
    json::Value suspend = At(o, {"spec", "suspend"});
    // Testing the type first keeps get<bool> from throwing on a missing field, so a schedule
    // without `suspend` shows as false.
    x["suspend"] = suspend.is_boolean() && suspend.get<bool>();
    x["lastScheduleTime"] = Text(o, {"status", "lastScheduleTime"});
    x["nextScheduleTime"] = Text(o, {"status", "nextScheduleTime"});
    s.push_back(std::move(x));
  }
  OValue out = OValue::object();
  out["backups"] = std::move(b);
  out["scheduledBackups"] = std::move(s);
  return JsonResult(out);
}

}  // namespace

// The handlers capture `p` by reference, so the provider must outlive the tools registered on it.
// create_backup is marked destructive and brings a preview; list_backups is read-only and has
// none.
void RegisterBackupTools(CNPGProvider& p) {
  RegisterTools(
      p,
      {
          {.Name = "create_backup",
           .Description = "Request an on-demand backup of a cluster (a Backup object, as "
                          "`kubectl cnpg backup`). It runs asynchronously.",
           .InputSchema = ToolSchema(
               {{"name", Prop("string", "Name of the Cluster")},
                {"namespace", Prop("string", "Namespace of the Cluster")},
                {"method", Prop("string",
                                "barmanObjectStore, volumeSnapshot or plugin (default: "
                                "the cluster's)")},
                {"target", Prop("string", "primary or prefer-standby (default: the cluster's)")},
                {"backup_name", Prop("string", "Name of the Backup (default: <cluster>-<time>)")}},
               {"name", "namespace"}),
           .Destructive = true,
           .Execute = [&p](const base::Context& ctx,
                           const Json& a) { return createBackup(p, ctx, a); },
           .Preview =
               [&p](const Json& a) {
                 return sql::ShownText("Create a backup of cluster " + PreviewRef(p, a));
               }},
          {.Name = "list_backups",
           .Description = "List the Backup and ScheduledBackup objects of a namespace, optionally "
                          "of one cluster: phase, method, start and end.",
           .InputSchema = ToolSchema({{"namespace", Prop("string", "Namespace")},
                                      {"cluster", Prop("string", "Only this cluster's")}},
                                     {"namespace"}),
           .ReadOnly = true,
           .Execute = [&p](const base::Context& ctx,
                           const Json& a) { return listBackups(p, ctx, a); }},
      });
}

}  // namespace kestrova::embedded::cnpg
