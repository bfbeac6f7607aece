// What the provider's tool files share: the clients record, the provider
// type, result helpers and the register functions.
#ifndef KESTROVA_INTERNAL_EMBEDDED_GCLOUD_STORAGE_INTERNAL_H_
#define KESTROVA_INTERNAL_EMBEDDED_GCLOUD_STORAGE_INTERNAL_H_

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/embedded/gcloud_frame/frame.h"
#include "internal/embedded/gcloud_storage/client.h"
#include "internal/embedded/gcloud_storage/records.h"
#include "internal/embedded/toolkit.h"
#include "lib/json/json.h"

namespace kestrova::embedded::gcloud_storage {

using base::Result;

struct Clients {
  std::shared_ptr<gcpauth::Source> creds;
  std::shared_ptr<const StorageClient> storage;
  // Absent when it could not be opened; the tools that need it say so.
  std::shared_ptr<const rest::Client> insights;
};

using StorageProvider = gcloud_frame::Provider<Clients>;

// "<what>: <cause>" as an error result.
inline mcp::CallToolResult Failed(std::string_view what, const base::Error& e) {
  return mcp::ErrorResult(std::string(what) + ": " + e.Message());
}
// A record at the top: its keys keep their record order.
mcp::CallToolResult RecordResult(const OJ& v);
// A map built by the tool: keys sorted.
inline mcp::CallToolResult MapResult(gcloud_frame::Envelope env) {
  return gcloud_frame::JsonResult(std::move(env));
}
// The texts of an argument object; "<name> holds no text values (<members>);
// nothing was changed" when it is a non-empty object without any.
Result<std::vector<std::pair<std::string, std::string>>> TextMembers(const Json& v,
                                                                     std::string_view name);

void registerBucketTools(StorageProvider& p);
void registerObjectTools(StorageProvider& p);
void registerTransferTools(StorageProvider& p);
void registerInsightsTools(StorageProvider& p);

// A Storage Insights dataset configuration in its plain record form.
OJ InsightsConfigRecord(const lib::json::Value& c);

// The storage client of a running provider, or the error result.
#define STORAGE(var)                                                            \
  auto var##_clients = p.Clients();                                             \
  if (!var##_clients) return mcp::ErrorResult(var##_clients.error().Message()); \
  const StorageClient& var = *(*var##_clients)->storage

}  // namespace kestrova::embedded::gcloud_storage

#endif  // KESTROVA_INTERNAL_EMBEDDED_GCLOUD_STORAGE_INTERNAL_H_
