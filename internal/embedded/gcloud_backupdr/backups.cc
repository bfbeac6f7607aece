// The plan association, data source, backup and operation tools.
#include <google/protobuf/message.h>

#include "internal/embedded/gcloud_backupdr/internal.h"

namespace kestrova::embedded::gcloud_backupdr {
namespace {

using base::Result;

// Shared text for the `name` argument of the tools that take any full resource name. It is a view
// of a literal, so each use below wraps it in std::string before passing it on.
constexpr std::string_view kFullName = "Required. Full resource name.";

// Builds the Fill for a list request. The lambda captures the three strings by value because it
// outlives this call: it is stored in a ListCall, and List runs it again for each page it fetches,
// so it must give the same request every time.
Fill Listing(std::string parent, std::string filter, std::string order_by) {
  return [parent, filter, order_by](Message& r) -> base::Status {
    RETURN_IF_ERROR(gcloud_frame::SetString(r, "parent", parent));
    // An empty filter or order leaves its field unset in the request. With filter "" and order_by
    // "name", only parent and order_by are written.
    if (!filter.empty()) RETURN_IF_ERROR(gcloud_frame::SetString(r, "filter", filter));
    if (!order_by.empty()) RETURN_IF_ERROR(gcloud_frame::SetString(r, "order_by", order_by));
    return {};
  };
}

// A tool of one `name` argument.
ToolSpec NameTool(
    std::string tool, std::string description, std::string name_text, bool destructive,
    std::string preview,
    std::function<mcp::CallToolResult(const base::Context&, const std::string&)> run) {
  // `run` and `preview` are copied into the lambdas, since the returned spec outlives this call.
  // The caller's `run` holds the provider by reference, so the provider must outlive the tool.
  return {
      .Name = std::move(tool),
      .Description = std::move(description),
      .InputSchema = ObjectSchema({{"name", Str(name_text)}}, {"name"}),
      .Destructive = destructive,
      .Execute = [run](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        // Declares the local `name`, which is then passed to `run`. The handlers given to NameTool
        // therefore never read the JSON arguments themselves.
        GCLOUD_REQUIRE(name, a, "name");
        return run(ctx, name);
      },
      .Preview = [preview](const Json& a) { return preview + StringArg(a, "name"); },
  };
}

// A list under a full parent name (a vault, a data source).
ToolSpec ParentList(BackupDRProvider& p, std::string tool, std::string description,
                    std::string parent_text, std::string method, std::string items, std::string key,
                    std::string action, std::string preview) {
  // Destructive is not set here, as listing changes nothing. Of the five arguments only parent is
  // required; page_size has no mention in Execute because List reads it straight from the raw
  // arguments.
  return {
      .Name = std::move(tool),
      .Description = std::move(description),
      .InputSchema = ObjectSchema({{"parent", Str(parent_text)},
                                   {"page_size", Int("Optional. Page size.")},
                                   {"page_token", Str(gcloud_frame::kPageTokenDescription)},
                                   {"filter", Str("Optional. Filter.")},
                                   {"order_by", Str("Optional. Order.")}},
                                  {"parent"}),
      .Execute = [&p, method, items, key, action](const base::Context& ctx,
                                                  const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(parent, a, "parent");
        // `items` names the repeated field of the reply and `key` names the array in the tool's
        // output, so the two may differ. No shape is given, which selects the plain form. The
        // action string is what a failure is reported under.
        return List(ctx, p, a,
                    {.method = method,
                     .fill = Listing(parent, StringArg(a, "filter"), StringArg(a, "order_by")),
                     .page_token = StringArg(a, "page_token"),
                     .items = items,
                     .key = key,
                     .action = action});
      },
      .Preview = [preview](const Json& a) { return preview + StringArg(a, "parent"); },
  };
}

// Makes a tool whose single argument is a whole request message written as JSON text. It suits
// calls whose requests have nested bodies that would be awkward to spell out as separate
// arguments.
ToolSpec FromJson(BackupDRProvider& p, std::string tool, std::string description, std::string text,
                  std::string method, std::string action, std::string preview) {
  // Destructive is fixed to true, so a read-only call should not be built with this helper. The
  // preview is a fixed sentence too: unlike NameTool's, it shows nothing of the arguments.
  return {
      .Name = std::move(tool),
      .Description = std::move(description),
      .InputSchema = ObjectSchema({{"request_json", Str(text)}}, {"request_json"}),
      .Destructive = true,
      .Execute = [&p, method, action](const base::Context& ctx,
                                      const Json& a) -> Result<mcp::CallToolResult> {
        // Passes the arguments on unread. StartFromRequestJson takes request_json out of them,
        // parses it into the request type of `method` and starts the operation.
        return StartFromRequestJson(ctx, p, a, method, action);
      },
      .Preview = FixedPreview(std::move(preview)),
  };
}

}  // namespace

// Registers the tools for backup plan associations: list, get, create, delete and the on-demand
// trigger. The specs are gathered in a vector and handed over in one call at the end; their
// lambdas keep a reference to `p`, not a copy.
void registerAssociationTools(BackupDRProvider& p) {
  std::vector<ToolSpec> tools;
  // Written out rather than built with ParentList, because the caller gives a project and a
  // location here and the parent name has to be put together from them.
  tools.push_back({
      .Name = "list_backup_plan_associations",
      .Description = "Lists all backup plan associations in a given project and location.",
      .InputSchema = ObjectSchema({{"project_id", Str(gcloud_frame::kProjectDescription)},
                                   {"location", Str("Required. Location.")},
                                   {"page_size", Int("Optional. Page size.")},
                                   {"page_token", Str(gcloud_frame::kPageTokenDescription)},
                                   {"filter", Str("Optional. Filter.")}},
                                  {"project_id", "location"}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        // A missing project_id or location ends the call here with LocationParent's refusal,
        // before any request is built.
        ASSIGN_OR_REFUSE(std::string parent, LocationParent(a));
        // The empty third argument of Listing leaves order_by unset, in line with the schema
        // above, which offers no such argument. The reply's backup_plan_associations come out
        // under the shorter key "associations".
        return List(ctx, p, a,
                    {.method = "ListBackupPlanAssociations",
                     .fill = Listing(parent, StringArg(a, "filter"), ""),
                     .page_token = StringArg(a, "page_token"),
                     .items = "backup_plan_associations",
                     .key = "associations",
                     .action = "list backup plan associations"});
      },
      .Preview =
          [](const Json& a) {
            // With project_id "p1" and location "us-central1" this reads "Will list backup plan
            // associations in p1/us-central1".
            return "Will list backup plan associations in " + StringArg(a, "project_id") + "/" +
                   StringArg(a, "location");
          },
  });
  // A read, so it is not marked destructive. Get waits for the reply and returns the whole
  // association, whereas the create, delete and trigger tools below return just an operation name.
  tools.push_back(NameTool("get_backup_plan_association",
                           "Gets details of a specific backup plan association.",
                           std::string(kFullName), false, "Will get backup plan association ",
                           [&p](const base::Context& ctx, const std::string& name) {
                             return Get(ctx, p, "GetBackupPlanAssociation",
                                        "get backup plan association", Named("name", name));
                           }));
  // The parent, the association's id and its body all come from the JSON text, so no project or
  // location argument exists to be combined with it.
  tools.push_back(
      FromJson(p, "create_backup_plan_association",
               "Associates a resource with a backup plan to start protection. Accepts full "
               "CreateBackupPlanAssociationRequest as JSON.",
               "Required. JSON-stringified CreateBackupPlanAssociationRequest.",
               "CreateBackupPlanAssociation", "create backup plan association",
               "Will create a backup plan association from request_json"));
  // Marked destructive because the resource loses its protection. Success means that the deletion
  // has been started: the result names the operation, whose progress can be read with
  // get_backupdr_operation.
  tools.push_back(NameTool("delete_backup_plan_association",
                           "Removes protection from a resource by deleting its association.",
                           std::string(kFullName), true, "Will delete backup plan association ",
                           [&p](const base::Context& ctx, const std::string& name) {
                             return StartOperation(ctx, p, "DeleteBackupPlanAssociation",
                                                   "delete backup plan association",
                                                   Named("name", name));
                           }));
  // Takes two required strings and an optional one, which NameTool cannot express, so the spec is
  // written in full. It is marked destructive although it adds a backup, since it starts work on
  // the service.
  tools.push_back({
      .Name = "trigger_backup",
      .Description = "Triggers an on-demand backup for a backup plan association. Accepts the rule "
                     "ID to invoke.",
      .InputSchema =
          ObjectSchema({{"name", Str("Required. Backup plan association resource name.")},
                        {"rule_id", Str("Required. The backup rule ID to trigger.")},
                        {"request_id", Str("Optional. Idempotency request ID.")}},
                       {"name", "rule_id"}),
      .Destructive = true,
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(name, a, "name");
        GCLOUD_REQUIRE(rule, a, "rule_id");
        std::string request_id = StringArg(a, "request_id");
        // This Fill captures by reference, unlike the one from Listing. That holds because
        // StartOperation runs it once, while building the request, and returns before `name`,
        // `rule` and `request_id` go out of scope. It must not be stored for later use.
        return StartOperation(
            ctx, p, "TriggerBackup", "trigger backup", [&](Message& r) -> base::Status {
              RETURN_IF_ERROR(gcloud_frame::SetString(r, "name", name));
              RETURN_IF_ERROR(gcloud_frame::SetString(r, "rule_id", rule));
              // An absent ID leaves the field unset rather than sending an empty one.
              if (!request_id.empty())
                RETURN_IF_ERROR(gcloud_frame::SetString(r, "request_id", request_id));
              return {};
            });
      },
      .Preview =
          [](const Json& a) {
            // For name "N" and rule_id "daily" this reads "Will trigger backup on N (rule=daily)".
            // The request ID is not shown.
            return "Will trigger backup on " + StringArg(a, "name") +
                   " (rule=" + StringArg(a, "rule_id") + ")";
          },
  });
  RegisterTools(p, std::move(tools));
}

// Registers the two read-only data source tools. The parent is a full vault name given by the
// caller, so LocationParent plays no part.
void registerDatasourceTools(BackupDRProvider& p) {
  std::vector<ToolSpec> tools;
  // The method and the reply field keep the API's spelling, ListDataSources and data_sources,
  // while the output key is "datasources". Changing the field name to match the key would break
  // the lookup in the reply.
  tools.push_back(ParentList(p, "list_datasources", "Lists all data sources within a backup vault.",
                             "Required. Backup vault resource name.", "ListDataSources",
                             "data_sources", "datasources", "list datasources",
                             "Will list datasources under "));
  tools.push_back(NameTool(
      "get_datasource", "Gets details of a specific data source.", std::string(kFullName), false,
      "Will get datasource ", [&p](const base::Context& ctx, const std::string& name) {
        return Get(ctx, p, "GetDataSource", "get datasource", Named("name", name));
      }));
  RegisterTools(p, std::move(tools));
}

// Registers the tools for backups themselves, for both kinds of restore and for reading
// operations. The deleting and restoring tools return an operation name, which the two operation
// tools at the end accept as their `name`.
void registerBackupTools(BackupDRProvider& p) {
  std::vector<ToolSpec> tools;
  // Here the reply field and the output key happen to be the same word, but they are still
  // separate arguments with separate uses.
  tools.push_back(ParentList(p, "list_backups", "Lists all backups for a given data source.",
                             "Required. Data source resource name.", "ListBackups", "backups",
                             "backups", "list backups", "Will list backups under "));
  tools.push_back(NameTool("get_backup", "Gets details of a specific backup.",
                           "Required. Full backup resource name.", false, "Will get backup ",
                           [&p](const base::Context& ctx, const std::string& name) {
                             return Get(ctx, p, "GetBackup", "get backup", Named("name", name));
                           }));
  // The one delete in this group. Like the other starting calls it reports the operation's name
  // and does not wait for the backup to be gone.
  tools.push_back(NameTool("delete_backup", "Deletes a specific backup from a vault.",
                           "Required. Full backup resource name.", true, "Will delete backup ",
                           [&p](const base::Context& ctx, const std::string& name) {
                             return StartOperation(ctx, p, "DeleteBackup", "delete backup",
                                                   Named("name", name));
                           }));
  tools.push_back(
      FromJson(p, "restore_backup",
               "Restores a backup to a target Compute Engine instance or disk. Accepts the full "
               "RestoreBackupRequest as JSON-stringified proto. See https://cloud.google.com/"
               "backup-disaster-recovery/docs/reference/rest/v1/"
               "projects.locations.backupVaults.dataSources.backups/restore for the schema.",
               "Required. JSON-stringified RestoreBackupRequest.", "RestoreBackup",
               "restore backup", "Will restore a backup from request_json"));
  // Calls the same RestoreBackup method as restore_backup. Only the tool's texts and the action
  // label differ, so a change to FromJson or StartFromRequestJson affects both tools.
  tools.push_back(
      FromJson(p, "csql_restore",
               "Restores a Cloud SQL backup to a target instance. Cloud SQL restore uses "
               "RestoreBackupRequest with Cloud SQL-specific target properties.",
               "Required. JSON-stringified RestoreBackupRequest with Cloud SQL target_properties.",
               "RestoreBackup", "restore Cloud SQL backup",
               "Will restore a Cloud SQL backup from request_json"));
  // One behaviour under two names: a Cloud SQL restore's operation is a
  // Backup and DR operation too.
  tools.push_back(NameTool("get_backupdr_operation",
                           "Retrieves the status of a long-running BackupDR operation.",
                           "Required. Full operation resource name.", false, "Will get operation ",
                           [&p](const base::Context& ctx, const std::string& name) {
                             // Takes neither a method name nor a Fill: GetOperation puts the name
                             // straight into a URL path.
                             return GetOperation(ctx, p, name);
                           }));
  tools.push_back(NameTool(
      "get_csql_operation",
      "Retrieves the status of a long-running Cloud SQL operation. Cloud SQL operations live "
      "under the sqladmin API; pass the full operation name returned by csql_restore.",
      "Required. Full operation resource name.", false, "Will get operation ",
      [&p](const base::Context& ctx, const std::string& name) {
        return GetOperation(ctx, p, name);
      }));
  // Moves the specs out, so `tools` must not be used after this line.
  RegisterTools(p, std::move(tools));
}

}  // namespace kestrova::embedded::gcloud_backupdr
