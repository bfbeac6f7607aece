// What the Backup and DR tool files share: the client of a started
// provider and the steps every tool is made of. Only this folder includes
// it.
#ifndef KESTROVA_INTERNAL_EMBEDDED_GCLOUD_BACKUPDR_INTERNAL_H_
#define KESTROVA_INTERNAL_EMBEDDED_GCLOUD_BACKUPDR_INTERNAL_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/embedded/gcloud_frame/api.h"
#include "internal/embedded/gcloud_frame/frame.h"
#include "internal/embedded/toolkit.h"
#include "lib/gcp/rest/rest.h"

namespace google::protobuf {
class Message;
}

namespace kestrova::embedded::gcloud_backupdr {

namespace base = ::kestrova::lib::base;
namespace rest = ::kestrova::lib::gcp::rest;
using google::protobuf::Message;

using Clients = gcloud_frame::OneClient;
using BackupDRProvider = gcloud_frame::Provider<Clients>;
using Fill = std::function<base::Status(Message&)>;

const gcloud_frame::Api& BackupDRApi();

// The list convention: page_size, then the request `fill` builds for each
// page, the items of `items` of each reply shaped by `shape` (the plain
// form when unset), under `key` with "count" and "next_page_token".
using ShapeFn = gcloud_frame::ShapeFn;
struct ListCall {
  std::string method;  // "ListBackupVaults"
  Fill fill;           // everything but page_size and page_token
  std::string page_token;
  std::string items;   // "backup_vaults"
  std::string key;     // "vaults"
  std::string action;  // "list backup vaults"
  ShapeFn shape;
};
mcp::CallToolResult List(const base::Context& ctx, const BackupDRProvider& p, const Json& args,
                         ListCall call);

// One request; the reply message in the canonical form.
mcp::CallToolResult Get(const base::Context& ctx, const BackupDRProvider& p,
                        std::string_view method, std::string_view action, const Fill& fill);
// One request that starts an operation; {"operation": its name}.
mcp::CallToolResult StartOperation(const base::Context& ctx, const BackupDRProvider& p,
                                   std::string_view method, std::string_view action,
                                   const Fill& fill);
// The request of `method` read whole from request_json, then sent as Start.
mcp::CallToolResult StartFromRequestJson(const base::Context& ctx, const BackupDRProvider& p,
                                         const Json& args, std::string_view method,
                                         std::string_view action);
// A long-running operation by name, in the canonical form.
mcp::CallToolResult GetOperation(const base::Context& ctx, const BackupDRProvider& p,
                                 const std::string& name);

// Fills `field` with `value`.
Fill Named(std::string field, std::string value);
// "projects/<project_id>/locations/<location>", or the refusal of the
// first of the two that is missing.
base::Result<std::string> LocationParent(const Json& args);

using gcloud_frame::Int;
using gcloud_frame::Str;

void registerVaultTools(BackupDRProvider& p);
void registerPlanTools(BackupDRProvider& p);
void registerAssociationTools(BackupDRProvider& p);
void registerDatasourceTools(BackupDRProvider& p);
void registerBackupTools(BackupDRProvider& p);
void registerProtectableTools(BackupDRProvider& p);

}  // namespace kestrova::embedded::gcloud_backupdr

#endif  // KESTROVA_INTERNAL_EMBEDDED_GCLOUD_BACKUPDR_INTERNAL_H_
