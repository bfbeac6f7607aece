// Inside the BigQuery provider: the provider record, the steps every
// handler shares and the register functions of its tool families. Only
// this folder includes it.
#ifndef KESTROVA_INTERNAL_EMBEDDED_GCLOUD_BIGQUERY_PROVIDER_H_
#define KESTROVA_INTERNAL_EMBEDDED_GCLOUD_BIGQUERY_PROVIDER_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/embedded/gcloud_frame/frame.h"
#include "internal/embedded/gcpauth/gcpauth.h"
#include "internal/embedded/toolkit.h"
#include "lib/gcp/rest/rest.h"
#include "lib/json/json.h"

namespace kestrova::embedded::gcloud_bigquery {

using base::Result;
namespace rest = ::kestrova::lib::gcp::rest;

class BigQueryProvider final : public gcloud_frame::ProviderBase {
 public:
  BigQueryProvider(const gcloud_frame::Spec& spec, std::shared_ptr<ConfirmationStore> confirm)
      : ProviderBase(spec, std::move(confirm)) {}

  base::Status Stop(const base::Context& ctx) override {
    std::lock_guard lock(mu_);
    // Calls still running hold their own share of a client; it closes when
    // the last of them is done.
    clients_.clear();
    creds_.reset();
    return ProviderBase::Stop(ctx);
  }

  // The project's client, made on first use. Held under mu_ throughout, so
  // two calls for a new project make one client.
  Result<std::shared_ptr<const rest::Client>> ClientFor(const base::Context& ctx,
                                                        const std::string& project);

 protected:
  Result<std::shared_ptr<const void>> Build(const base::Context&,
                                            const gcloud_frame::Connection& conn) override {
    {
      std::lock_guard lock(mu_);
      creds_ = conn.creds;
    }
    // The probe proves a client can be built on the credentials; it sends
    // nothing and never enters the cache.
    { rest::Client probe(conn.RestOptions("bigquery")); }
    return std::shared_ptr<const void>(std::make_shared<int>(0));
  }

 private:
  std::mutex mu_;
  std::shared_ptr<gcpauth::Source> creds_;                              // guarded by mu_
  std::map<std::string, std::shared_ptr<const rest::Client>> clients_;  // guarded by mu_
};

// project_id when it is a non-empty text, else GOOGLE_CLOUD_PROJECT; "" when
// neither is set.
std::string ProjectOf(const Json& a);
// ProjectOf, or the refusal when it is "".
Result<std::string> RequireProject(const Json& a);
// "<what>: <cause>" as the error result.
mcp::CallToolResult Failed(std::string_view what, const base::Error& e);
// One call whose reply is JSON; an empty reply is {}.
Result<lib::json::Value> CallJson(const base::Context& ctx, const rest::Client& c,
                                  const rest::CallRequest& req);
// A client record at the top: its keys keep their record order.
mcp::CallToolResult Record(const lib::json::OrderedValue& v);

using gcloud_frame::Bool;
using gcloud_frame::Str;
extern const std::pair<std::string, Json> kProjectProp;

void registerJobTools(BigQueryProvider& p);

// The steps every handler begins with: the project, the required texts in
// order, then the project's client.
#define PROJECT(var) ASSIGN_OR_REFUSE(std::string var, RequireProject(a))
#define CLIENT(var, project)                                                          \
  auto var##_or = p.ClientFor(ctx, project);                                          \
  if (!var##_or) return Failed("failed to create BigQuery client", var##_or.error()); \
  const rest::Client& var = **var##_or

}  // namespace kestrova::embedded::gcloud_bigquery

#endif  // KESTROVA_INTERNAL_EMBEDDED_GCLOUD_BIGQUERY_PROVIDER_H_
