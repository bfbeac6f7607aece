// The "gcloud-bigquery" provider: datasets, tables, SQL queries and jobs
// over BigQuery v2's REST interface. Unlike the other Google Cloud
// providers it binds a client to each project a call names and keeps it
// until Stop, and it answers in the client's record shapes rather than the
// API's messages.
//
//   std::shared_ptr<embedded::EmbeddedProvider> p = gcloud_bigquery::New(confirm);
//   RETURN_IF_ERROR(p->Start(ctx));
//
// Every tool takes an optional project_id, GOOGLE_CLOUD_PROJECT otherwise.
// A call made before Start (or after Stop) still works on application
// default credentials. Safe from any thread, Stop included: a call keeps
// the client it took alive until it returns.
#ifndef KESTROVA_INTERNAL_EMBEDDED_GCLOUD_BIGQUERY_BIGQUERY_H_
#define KESTROVA_INTERNAL_EMBEDDED_GCLOUD_BIGQUERY_BIGQUERY_H_

#include <memory>
#include <string_view>

#include "internal/embedded/embedded.h"

namespace kestrova::embedded::gcloud_bigquery {

inline constexpr std::string_view kSlug = "gcloud-bigquery";
// Datasets or tables a list returns at most.
inline constexpr int kListLimit = 1000;

std::shared_ptr<EmbeddedProvider> New(std::shared_ptr<ConfirmationStore> confirm);

}  // namespace kestrova::embedded::gcloud_bigquery

#endif  // KESTROVA_INTERNAL_EMBEDDED_GCLOUD_BIGQUERY_BIGQUERY_H_
