// The backup vault, backup plan and protectable-resource tools.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/gcloud_backupdr/backupdr.h"
#include "internal/embedded/gcloud_backupdr/internal.h"
#include "lib/json/json.h"

namespace kestrova::embedded::gcloud_backupdr {

namespace json = ::kestrova::lib::json;
namespace {

namespace pb = ::google::protobuf;
using base::Result;
using OJ = json::OrderedValue;

constexpr std::string_view kFullName = "Required. Full resource name.";
constexpr int64_t kSecondsPerDay = 86400;

// filter and order_by when not empty.
Fill Filtered(std::string parent, std::string filter, std::string order_by) {
  return [parent, filter, order_by](Message& r) -> base::Status {
    RETURN_IF_ERROR(gcloud_frame::SetString(r, "parent", parent));
    if (!filter.empty()) RETURN_IF_ERROR(gcloud_frame::SetString(r, "filter", filter));
    if (!order_by.empty()) RETURN_IF_ERROR(gcloud_frame::SetString(r, "order_by", order_by));
    return {};
  };
}

// A vault as a list item: its name, its state by the enum's name (the
// number when the enum has none for it) and the vault itself.
Result<OJ> VaultItem(const Message& vault) {
  const pb::FieldDescriptor* f = vault.GetDescriptor()->FindFieldByName("state");
  if (f == nullptr || f->enum_type() == nullptr) return base::Fail("BackupVault has no state enum");
  int number = vault.GetReflection()->GetEnumValue(vault, f);
  const pb::EnumValueDescriptor* v = f->enum_type()->FindValueByNumber(number);
  ASSIGN_OR_RETURN(OJ plain, gcloud_frame::PlainItem(vault));
  OJ item = OJ::object();
  item["name"] = gcloud_frame::GetString(vault, "name");
  item["state"] = v != nullptr ? v->name() : std::to_string(number);
  item["vault"] = std::move(plain);
  return item;
}

std::string Preview(std::string_view format_head, const Json& a,
                    std::initializer_list<const char*> keys, std::string_view sep) {
  std::string out(format_head);
  bool first = true;
  for (const char* k : keys) {
    if (!first) out += sep;
    first = false;
    out += StringArg(a, k);
  }
  return out;
}

}  // namespace

void registerVaultTools(BackupDRProvider& p) {
  std::vector<ToolSpec> tools;
  tools.push_back({
      .Name = "list_backup_vaults",
      .Description = "Lists all backup vaults in a given project and location.",
      .InputSchema =
          ObjectSchema({{"project_id", Str(gcloud_frame::kProjectDescription)},
                        {"location", Str("Required. Vault location (e.g. 'us-central1').")},
                        {"page_size", Int(gcloud_frame::kPageSizeDescription)},
                        {"page_token", Str(gcloud_frame::kPageTokenDescription)},
                        {"filter", Str("Optional. Filter expression.")},
                        {"order_by", Str("Optional. Sort expression.")}},
                       {"project_id", "location"}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        ASSIGN_OR_REFUSE(std::string parent, LocationParent(a));
        return List(ctx, p, a,
                    {.method = "ListBackupVaults",
                     .fill = Filtered(parent, StringArg(a, "filter"), StringArg(a, "order_by")),
                     .page_token = StringArg(a, "page_token"),
                     .items = "backup_vaults",
                     .key = "vaults",
                     .action = "list backup vaults",
                     .shape = VaultItem});
      },
      .Preview =
          [](const Json& a) {
            return Preview("Will list backup vaults in ", a, {"project_id", "location"}, "/");
          },
  });
  tools.push_back({
      .Name = "get_backup_vault",
      .Description = "Gets details of a specific backup vault.",
      .InputSchema = ObjectSchema(
          {{"name",
            Str("Required. Full resource name 'projects/.../locations/.../backupVaults/...'.")}},
          {"name"}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(name, a, "name");
        return Get(ctx, p, "GetBackupVault", "get backup vault", Named("name", name));
      },
      .Preview = [](const Json& a) { return "Will get backup vault " + StringArg(a, "name"); },
  });
  tools.push_back({
      .Name = "create_backup_vault",
      .Description = "Creates a new backup vault. Returns the long-running operation name.",
      .InputSchema = ObjectSchema(
          {{"project_id", Str(gcloud_frame::kProjectDescription)},
           {"location", Str("Required. Vault location.")},
           {"backup_vault_name", Str("Required. New vault ID.")},
           {"description", Str("Optional. Description for the vault.")},
           {"minimum_retention_days", Int("Required. Minimum enforced retention in days.")}},
          {"project_id", "location", "backup_vault_name", "minimum_retention_days"}),
      .Destructive = true,
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(project, a, "project_id");
        GCLOUD_REQUIRE(location, a, "location");
        GCLOUD_REQUIRE(vault_id, a, "backup_vault_name");
        int64_t days = Integer(a, "minimum_retention_days").value_or(0);
        if (days <= 0) return mcp::ErrorResult("minimum_retention_days must be a positive integer");
        // Beyond this the retention's nanosecond count would overflow.
        if (days > kMaxRetentionDays)
          return mcp::ErrorResult("minimum_retention_days must be a positive integer of at most " +
                                  std::to_string(kMaxRetentionDays) + " days");
        std::string description = StringArg(a, "description");
        return StartOperation(
            ctx, p, "CreateBackupVault", "create backup vault", [&](Message& r) -> base::Status {
              RETURN_IF_ERROR(gcloud_frame::SetString(
                  r, "parent", "projects/" + project + "/locations/" + location));
              RETURN_IF_ERROR(gcloud_frame::SetString(r, "backup_vault_id", vault_id));
              ASSIGN_OR_RETURN(Message * vault, gcloud_frame::Mutable(r, "backup_vault"));
              if (!description.empty())
                RETURN_IF_ERROR(gcloud_frame::SetString(*vault, "description", description));
              ASSIGN_OR_RETURN(
                  Message * retention,
                  gcloud_frame::Mutable(*vault, "backup_minimum_enforced_retention_duration"));
              const pb::FieldDescriptor* seconds =
                  retention->GetDescriptor()->FindFieldByName("seconds");
              if (seconds == nullptr) return base::Fail("Duration has no seconds");
              retention->GetReflection()->SetInt64(retention, seconds, days * kSecondsPerDay);
              return {};
            });
      },
      .Preview =
          [](const Json& a) {
            return "Will create backup vault " + StringArg(a, "backup_vault_name") + " in " +
                   StringArg(a, "project_id") + "/" + StringArg(a, "location") + " (retention=" +
                   std::to_string(Integer(a, "minimum_retention_days").value_or(0)) + "d)";
          },
  });
  tools.push_back({
      .Name = "delete_backup_vault",
      .Description = "Deletes a backup vault. Returns the long-running operation name.",
      .InputSchema = ObjectSchema(
          {{"name", Str(kFullName)},
           {"force", Prop("boolean", "Optional. Force-delete with associated datasources.")}},
          {"name"}),
      .Destructive = true,
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(name, a, "name");
        bool force = Flag(a, "force");
        return StartOperation(ctx, p, "DeleteBackupVault", "delete backup vault",
                              [&](Message& r) -> base::Status {
                                RETURN_IF_ERROR(gcloud_frame::SetString(r, "name", name));
                                if (force) RETURN_IF_ERROR(gcloud_frame::SetBool(r, "force", true));
                                return {};
                              });
      },
      .Preview = [](const Json& a) { return "Will delete backup vault " + StringArg(a, "name"); },
  });
  RegisterTools(p, std::move(tools));
}

void registerPlanTools(BackupDRProvider& p) {
  std::vector<ToolSpec> tools;
  tools.push_back({
      .Name = "list_backup_plans",
      .Description = "Lists all backup plans in a given project and location.",
      .InputSchema = ObjectSchema({{"project_id", Str(gcloud_frame::kProjectDescription)},
                                   {"location", Str("Required. Location.")},
                                   {"page_size", Int("Optional. Page size.")},
                                   {"page_token", Str(gcloud_frame::kPageTokenDescription)},
                                   {"filter", Str("Optional. Filter.")},
                                   {"order_by", Str("Optional. Order.")}},
                                  {"project_id", "location"}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        ASSIGN_OR_REFUSE(std::string parent, LocationParent(a));
        return List(ctx, p, a,
                    {.method = "ListBackupPlans",
                     .fill = Filtered(parent, StringArg(a, "filter"), StringArg(a, "order_by")),
                     .page_token = StringArg(a, "page_token"),
                     .items = "backup_plans",
                     .key = "plans",
                     .action = "list backup plans"});
      },
      .Preview =
          [](const Json& a) {
            return Preview("Will list backup plans in ", a, {"project_id", "location"}, "/");
          },
  });
  tools.push_back({
      .Name = "get_backup_plan",
      .Description = "Gets details of a specific backup plan.",
      .InputSchema = ObjectSchema({{"name", Str(kFullName)}}, {"name"}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(name, a, "name");
        return Get(ctx, p, "GetBackupPlan", "get backup plan", Named("name", name));
      },
      .Preview = [](const Json& a) { return "Will get backup plan " + StringArg(a, "name"); },
  });
  tools.push_back({
      .Name = "create_backup_plan",
      .Description = "Creates a new backup plan with defined rules and retention. Because "
                     "backup-plan rules have many nested "
                     "fields, this tool accepts the full CreateBackupPlanRequest as a "
                     "JSON-stringified proto. Refer to the "
                     "BackupDR v1 API reference "
                     "(https://cloud.google.com/backup-disaster-recovery/docs/reference/rest/v1/"
                     "projects.locations.backupPlans/create) for the JSON shape.",
      .InputSchema = ObjectSchema(
          {{"request_json", Str("Required. JSON-stringified CreateBackupPlanRequest.")}},
          {"request_json"}),
      .Destructive = true,
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        return StartFromRequestJson(ctx, p, a, "CreateBackupPlan", "create backup plan");
      },
      .Preview = FixedPreview("Will create a backup plan from request_json"),
  });
  tools.push_back({
      .Name = "update_backup_plan",
      .Description =
          "Modifies an existing backup plan. Accepts the full UpdateBackupPlanRequest as a "
          "JSON-stringified proto.",
      .InputSchema = ObjectSchema(
          {{"request_json", Str("Required. JSON-stringified UpdateBackupPlanRequest.")}},
          {"request_json"}),
      .Destructive = true,
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        return StartFromRequestJson(ctx, p, a, "UpdateBackupPlan", "update backup plan");
      },
      .Preview = FixedPreview("Will update a backup plan from request_json"),
  });
  tools.push_back({
      .Name = "delete_backup_plan",
      .Description = "Deletes a backup plan. Returns the long-running operation name.",
      .InputSchema = ObjectSchema({{"name", Str(kFullName)}}, {"name"}),
      .Destructive = true,
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(name, a, "name");
        return StartOperation(ctx, p, "DeleteBackupPlan", "delete backup plan",
                              Named("name", name));
      },
      .Preview = [](const Json& a) { return "Will delete backup plan " + StringArg(a, "name"); },
  });
  RegisterTools(p, std::move(tools));
}

void registerProtectableTools(BackupDRProvider& p) {
  std::vector<ToolSpec> tools;
  tools.push_back({
      .Name = "find_protectable_resources",
      .Description =
          "Discovers resources (Compute VMs, disks, Cloud SQL instances) that can be protected by "
          "Backup and DR.",
      .InputSchema =
          ObjectSchema({{"project_id", Str(gcloud_frame::kProjectDescription)},
                        {"location", Str("Required. Location.")},
                        {"resource_type",
                         Str("Required. Resource type, e.g. 'compute.googleapis.com/Instance' or "
                             "'sqladmin.googleapis.com/Instance'.")},
                        {"page_size", Int("Optional. Page size.")},
                        {"page_token", Str(gcloud_frame::kPageTokenDescription)}},
                       {"project_id", "location", "resource_type"}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        ASSIGN_OR_REFUSE(std::string parent, LocationParent(a));
        GCLOUD_REQUIRE(type, a, "resource_type");
        return List(ctx, p, a,
                    {.method = "FetchDataSourceReferencesForResourceType",
                     .fill = [parent, type](Message& r) -> base::Status {
                       RETURN_IF_ERROR(gcloud_frame::SetString(r, "parent", parent));
                       return gcloud_frame::SetString(r, "resource_type", type);
                     },
                     .page_token = StringArg(a, "page_token"),
                     .items = "data_source_references",
                     .key = "resources",
                     .action = "find protectable resources"});
      },
      .Preview =
          [](const Json& a) {
            return "Will find protectable " + StringArg(a, "resource_type") + " in " +
                   StringArg(a, "project_id") + "/" + StringArg(a, "location");
          },
  });
  RegisterTools(p, std::move(tools));
}

}  // namespace kestrova::embedded::gcloud_backupdr
