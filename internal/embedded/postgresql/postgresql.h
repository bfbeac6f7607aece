// The built-in provider "postgresql": the shared SQL tools (sql.h) on the
// PostgreSQL server an installation's configuration names. Reads use
// "read_url" inside a read-only transaction; changes use "write_url" and are
// held for confirmation by the gateway. With "auth" = "google" the database
// user is the Google principal's (GoogleDatabaseUser) and the password a
// fresh access token.
//
//   auto p = postgresql::New(store, {{"read_url", "postgresql://ro@db/app"}});
//   auto r = p->CallTool(ctx, {.name = "query", .arguments = {{"sql", "SELECT 1"}}});
//
// New connects to nothing; each URL gets a bounded pool at first use, kept
// until Stop.
//
// Threading: tools run concurrently; the pool registry and the Google source
// are guarded inside.
#ifndef KESTROVA_INTERNAL_EMBEDDED_POSTGRESQL_POSTGRESQL_H_
#define KESTROVA_INTERNAL_EMBEDDED_POSTGRESQL_POSTGRESQL_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/embedded/embedded.h"
#include "internal/embedded/sql/sql.h"

namespace kestrova::embedded::gcpauth {
class Source;
}  // namespace kestrova::embedded::gcpauth

namespace kestrova::embedded::postgresql {

class Pool;
struct Login;

// The installation's configuration keys.
inline constexpr std::string_view kReadURL = "read_url";
inline constexpr std::string_view kWriteURL = "write_url";
inline constexpr std::string_view kAuth = "auth";
inline constexpr std::string_view kAuthGoogle = "google";

// The sql::Database of the provider: the pool registry and the sign-in.
class Connections final : public sql::Database {
 public:
  explicit Connections(Json configuration);
  ~Connections() override;

  base::Result<sql::Rows> Read(const base::Context& ctx, const std::string& statement,
                               const std::vector<sql::Param>& params,
                               const sql::Limits& limits) override;
  base::Result<sql::Rows> Write(const base::Context& ctx, const std::string& statement,
                                const std::vector<sql::Param>& params,
                                const sql::Limits& limits) override;
  // Closes every pool; the next call opens them again.
  void Close();
  // The number of pools made so far.
  size_t PoolCount() const;

 private:
  base::Result<std::shared_ptr<Pool>> poolFor(std::string_view key);
  // How new connections sign in: as the URL says, or with Google.
  base::Result<std::function<base::Result<Login>(const base::Context&)>> loginFn();

  const Json config_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Pool>> pools_;  // guarded by mu_, by URL
  std::mutex google_mu_;
  std::shared_ptr<gcpauth::Source> google_;  // guarded by google_mu_; made at first use
};

class PostgreSQLProvider final : public BaseProvider {
 public:
  // `statement_timeout` bounds every statement the tools run.
  PostgreSQLProvider(std::shared_ptr<ConfirmationStore> confirm, Json configuration,
                     std::chrono::milliseconds statement_timeout);

  base::Status Start(const base::Context& ctx) override;
  base::Status Stop(const base::Context& ctx) override;
  embedded::Manifest Manifest() const override;
  Connections& Pools() { return *db_; }

 private:
  const std::shared_ptr<Connections> db_;
};

// `configuration` is the installation's configuration object (or null).
std::shared_ptr<PostgreSQLProvider> New(
    std::shared_ptr<ConfirmationStore> confirm, Json configuration,
    std::chrono::milliseconds statement_timeout = sql::kDefaultStatementTimeout);

// The database user of a Google principal's e-mail: a service account's
// without ".gserviceaccount.com" ("sa@p.iam"), as Cloud SQL names IAM
// service-account users; a person's e-mail whole.
std::string GoogleDatabaseUser(std::string_view email);

// The catalogue queries of PostgreSQL.
const sql::Dialect& PostgreSQLDialect();

}  // namespace kestrova::embedded::postgresql

#endif  // KESTROVA_INTERNAL_EMBEDDED_POSTGRESQL_POSTGRESQL_H_
