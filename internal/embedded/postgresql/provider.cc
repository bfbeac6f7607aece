/*
 * Puts the shared SQL tools on PostgreSQL by giving them a dialect and a Connections object. Read
 * and Write each pick a configured URL, find or make its pool, choose the sign-in and hand the
 * statement to Pool::Run. Configuration mistakes therefore surface on a call, not at construction.
 * The registry's lock is released before Pool::Run starts, so a slow statement does not hold up
 * pool lookups. Stop empties the registry, and a later call fills it again.
 */
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/gcpauth/gcpauth.h"
#include "internal/embedded/postgresql/pool.h"
#include "internal/embedded/postgresql/postgresql.h"
#include "internal/embedded/toolkit.h"

namespace kestrova::embedded::postgresql {
namespace {

using base::Fail;
using base::Result;

// The tool names and the $1 parameter style in this text must stay in step with what
// sql::RegisterSQLTools registers.
constexpr std::string_view kInstructions =
    "[Use these tools for the configured PostgreSQL database. query runs one read-only "
    "statement; execute runs one change and needs the user's confirmation. Always pass values "
    "through params ($1, $2, ...) instead of writing them into the SQL, and add LIMIT or "
    "WHERE to large reads.]";

// A missing key, a null or other non-string value and a configuration that is not an object all
// read as "", so callers have one "not set" case to test.
std::string configText(const Json& config, std::string_view key) {
  if (!config.is_object()) return "";
  auto it = config.find(std::string(key));
  return it != config.end() && it->is_string() ? it->get<std::string>() : "";
}

constexpr std::string_view kServiceAccountSuffix = ".gserviceaccount.com";

}  // namespace

std::string GoogleDatabaseUser(std::string_view email) {
  const size_t at = email.find('@');
  if (at != std::string_view::npos && email.ends_with(kServiceAccountSuffix) &&
      email.size() - kServiceAccountSuffix.size() > at + 1) {
    email.remove_suffix(kServiceAccountSuffix.size());
  }
  return std::string(email);
}

// In describe_table the LEFT JOINs keep columns without a default and tables without a primary
// key, where COALESCE turns the missing index into false. attnum > 0 leaves out system columns,
// and attisdropped those already dropped. Schema and table names arrive as $1 and $2, never as
// part of the SQL.
const sql::Dialect& PostgreSQLDialect() {
  // Built once, at first use, and never deleted, so references to it stay valid even during
  // program exit.
  static const sql::Dialect* d = new sql::Dialect{
      .default_schema = "public",
      .list_schemas =
          "SELECT n.nspname AS schema, pg_catalog.pg_get_userbyid(n.nspowner) AS owner "
          "FROM pg_catalog.pg_namespace n WHERE n.nspname !~ '^pg_' AND n.nspname <> "
          "'information_schema' ORDER BY 1",
      .list_tables =
          "SELECT c.relname AS name, CASE c.relkind WHEN 'r' THEN 'table' WHEN 'p' THEN "
          "'partitioned table' WHEN 'v' THEN 'view' WHEN 'm' THEN 'materialized view' WHEN 'f' "
          "THEN 'foreign table' END AS kind FROM pg_catalog.pg_class c JOIN "
          "pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = $1 AND "
          "c.relkind IN ('r','p','v','m','f') ORDER BY 1",
      .describe_table =
          "SELECT a.attname AS column, pg_catalog.format_type(a.atttypid, a.atttypmod) AS type, "
          "NOT a.attnotnull AS nullable, pg_catalog.pg_get_expr(d.adbin, d.adrelid) AS "
          "default, COALESCE(a.attnum = ANY(i.indkey), false) AS primary_key FROM "
          "pg_catalog.pg_attribute a JOIN pg_catalog.pg_class c ON c.oid = a.attrelid JOIN "
          "pg_catalog.pg_namespace n ON n.oid = c.relnamespace LEFT JOIN pg_catalog.pg_attrdef "
          "d ON d.adrelid = a.attrelid AND d.adnum = a.attnum LEFT JOIN pg_catalog.pg_index i "
          "ON i.indrelid = c.oid AND i.indisprimary WHERE n.nspname = $1 AND c.relname = $2 "
          "AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
      .table_exists =
          "SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON "
          "n.oid = c.relnamespace WHERE n.nspname = $1 AND c.relname = $2 AND "
          "c.relkind IN ('r','p','v','m','f')",
  };
  return *d;
}

Connections::Connections(Json configuration) : config_(std::move(configuration)) {}

Connections::~Connections() { Close(); }

void Connections::Close() {
  // The pools are moved out under the lock and closed after it is released, so closing does not
  // block poolFor. A call already holding a pool's shared_ptr keeps that object alive.
  std::map<std::string, std::shared_ptr<Pool>> pools;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pools.swap(pools_);
  }
  for (auto& [url, pool] : pools) pool->Close();
}

// Counts the pools now in the registry, so it is 0 again after Close.
size_t Connections::PoolCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pools_.size();
}

Result<std::shared_ptr<Pool>> Connections::poolFor(std::string_view key) {
  const std::string url = configText(config_, key);
  if (url.empty()) return Fail(fmt::format("{} is not configured for this database", key));
  std::lock_guard<std::mutex> lock(mu_);
  // Keyed by URL, not by configuration key: equal read and write URLs share one pool. The new
  // entry holds a null pointer until the next line fills it, which the lock hides from other
  // callers.
  auto [it, added] = pools_.try_emplace(url);
  if (added) it->second = std::make_shared<Pool>(url, kPoolSize);
  return it->second;
}

Result<LoginFn> Connections::loginFn() {
  const std::string auth = configText(config_, kAuth);
  // An empty function tells the pool to sign in as the URL says.
  if (auth.empty()) return LoginFn();
  if (auth != kAuthGoogle) return Fail(fmt::format("unknown auth {:?}", auth));
  // The function captures this, so it must not be called once the Connections is gone.
  return LoginFn([this](const base::Context& c) -> Result<Login> {
    std::shared_ptr<gcpauth::Source> source;
    {
      std::lock_guard<std::mutex> lock(google_mu_);
      // Creation stays under the lock so that concurrent first sign-ins share one source. If it
      // fails, google_ stays unset and the next sign-in tries again.
      if (!google_) {
        ASSIGN_OR_RETURN(google_, gcpauth::New(c), "google sign-in");
      }
      // The copy lets the e-mail and token be fetched without holding google_mu_.
      source = google_;
    }
    ASSIGN_OR_RETURN(std::string email, source->PrincipalEmail(c), "google sign-in");
    ASSIGN_OR_RETURN(lib::gcp::auth::AccessToken token, source->Token(c), "google sign-in");
    return Login{.user = GoogleDatabaseUser(email), .password = token.access_token};
  });
}

Result<sql::Rows> Connections::Read(const base::Context& ctx, const std::string& statement,
                                    const std::vector<sql::Param>& params,
                                    const sql::Limits& limits) {
  // The URL is checked before the sign-in, so a missing URL is the error reported when both are
  // wrong.
  ASSIGN_OR_RETURN(std::shared_ptr<Pool> pool, poolFor(kReadURL));
  ASSIGN_OR_RETURN(LoginFn login, loginFn());
  return pool->Run(ctx, login, statement, params, limits, Mode::kRead);
}

Result<sql::Rows> Connections::Write(const base::Context& ctx, const std::string& statement,
                                     const std::vector<sql::Param>& params,
                                     const sql::Limits& limits) {
  ASSIGN_OR_RETURN(std::shared_ptr<Pool> pool, poolFor(kWriteURL));
  ASSIGN_OR_RETURN(LoginFn login, loginFn());
  return pool->Run(ctx, login, statement, params, limits, Mode::kWrite);
}

PostgreSQLProvider::PostgreSQLProvider(std::shared_ptr<ConfirmationStore> confirm,
                                       Json configuration,
                                       std::chrono::milliseconds statement_timeout)
    : BaseProvider("postgresql", "PostgreSQL", std::move(confirm)),
      db_(std::make_shared<Connections>(std::move(configuration))) {
  // The tools receive the same Connections that Stop closes.
  SetInstructions(std::string(kInstructions));
  sql::RegisterSQLTools(
      *this, db_,
      {.target = "PostgreSQL", .dialect = PostgreSQLDialect(), .timeout = statement_timeout});
}

// Makes no connection, so a wrong URL or password does not fail here.
base::Status PostgreSQLProvider::Start(const base::Context&) { return MarkRunning(*this); }

base::Status PostgreSQLProvider::Stop(const base::Context&) {
  db_->Close();
  return MarkStopped(*this);
}

embedded::Manifest PostgreSQLProvider::Manifest() const {
  return StandardManifest("Query and change a PostgreSQL database.", "custom", false);
}

std::shared_ptr<PostgreSQLProvider> New(std::shared_ptr<ConfirmationStore> confirm,
                                        Json configuration,
                                        std::chrono::milliseconds statement_timeout) {
  return std::make_shared<PostgreSQLProvider>(std::move(confirm), std::move(configuration),
                                              statement_timeout);
}

}  // namespace kestrova::embedded::postgresql
