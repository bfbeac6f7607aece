// The provider against a real PostgreSQL server started in a throwaway
// folder (testserver.h).
#include "internal/embedded/postgresql/postgresql.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/postgresql/pool.h"
#include "internal/embedded/postgresql/testserver.h"
#include "lib/json/json.h"
#include "test/gcp/cc/fake_gcp.h"
#include "lib/testing/status_matchers.h"

namespace kestrova::embedded::postgresql {
namespace {

namespace json = ::kestrova::lib::json;
using ::testing::HasSubstr;

constexpr char kReaderPassword[] = "reader-pw";
constexpr char kWriterPassword[] = "writer-pw";

class PostgreSQLTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = TestServer::Start();
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = s->release();
    for (const char* sql :
         {"CREATE ROLE reader LOGIN PASSWORD 'reader-pw'",
          "CREATE ROLE writer LOGIN PASSWORD 'writer-pw'", "CREATE DATABASE app OWNER writer",
          "CREATE DATABASE secret", "REVOKE CONNECT ON DATABASE secret FROM PUBLIC"}) {
      ASSERT_OK(server_->Psql(sql));
    }
    ASSERT_OK(server_->Psql(
        "SET ROLE writer;"
        "CREATE SCHEMA shop;"
        "CREATE TABLE shop.items (id serial PRIMARY KEY, name text NOT NULL, price numeric "
        "DEFAULT 0, active boolean DEFAULT true);"
        "INSERT INTO shop.items (name, price) VALUES ('apple', 1.5), ('pear', 2);"
        "CREATE TABLE shop.audit (n int);"
        "CREATE FUNCTION shop.bump() RETURNS int VOLATILE LANGUAGE sql AS "
        "'INSERT INTO shop.audit VALUES (1) RETURNING n';"
        "GRANT USAGE ON SCHEMA shop TO reader;"
        "GRANT SELECT ON ALL TABLES IN SCHEMA shop TO reader;"
        "GRANT INSERT ON shop.audit TO reader;"
        "GRANT EXECUTE ON FUNCTION shop.bump() TO reader;"
        "GRANT INSERT, UPDATE, DELETE ON shop.items TO reader;",
        "app"));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // A provider reading as "reader" (who could also write outside a
  // read-only transaction) and writing as "writer".
  std::shared_ptr<PostgreSQLProvider> Provider(Json extra = Json::object()) {
    Json config = {{"read_url", server_->URL("reader", kReaderPassword, "app")},
                   {"write_url", server_->URL("writer", kWriterPassword, "app")}};
    for (auto& [k, v] : extra.items()) config[k] = v;
    return New(nullptr, config);
  }

  struct Out {
    bool is_error = true;
    std::string text;
    json::Value value;
  };
  static Out Call(PostgreSQLProvider& p, const std::string& tool, const Json& args,
                  const base::Context& ctx = base::Context::Background()) {
    auto r = p.CallTool(ctx, {.name = tool, .arguments = args});
    if (!r) return {true, r.error().Message(), nullptr};
    Out o{r->is_error, r->content.at(0).text, nullptr};
    if (!o.is_error) {
      auto v = json::Parse(o.text);
      if (v) o.value = *v;
    }
    return o;
  }
  static std::string Count(const std::string& table) {
    auto r = server_->Psql("SELECT count(*) FROM " + table, "app");
    return r ? *r : r.error().Message();
  }

  static TestServer* server_;
};

TestServer* PostgreSQLTest::server_ = nullptr;

// Waits until the server holds `n` sessions whose last statement is LIKE
// `pattern`.
bool WaitForSessions(TestServer& server, const std::string& pattern, int n) {
  const std::string sql = "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '" + pattern +
                          "' AND application_name = 'kestrova'";
  for (int i = 0; i < 200; ++i) {
    auto r = server.Psql(sql);
    if (r && *r == std::to_string(n) + "\n") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

TEST_F(PostgreSQLTest, CatalogueTools) {
  auto p = Provider();
  Out schemas = Call(*p, "list_schemas", Json::object());
  ASSERT_FALSE(schemas.is_error) << schemas.text;
  EXPECT_EQ(schemas.value["columns"], json::Value({"schema", "owner"}));
  EXPECT_THAT(schemas.value["rows"].dump(), HasSubstr(R"(["shop","writer"])"));
  EXPECT_THAT(schemas.value["rows"].dump(), ::testing::Not(HasSubstr("pg_catalog")));

  Out tables = Call(*p, "list_tables", {{"schema", "shop"}});
  ASSERT_FALSE(tables.is_error) << tables.text;
  EXPECT_EQ(tables.value["rows"], json::Value::parse(R"([["audit","table"],["items","table"]])"));

  Out items = Call(*p, "describe_table", {{"schema", "shop"}, {"table", "items"}});
  ASSERT_FALSE(items.is_error) << items.text;
  EXPECT_EQ(items.value["columns"],
            json::Value({"column", "type", "nullable", "default", "primary_key"}));
  EXPECT_EQ(items.value["rows"][0],
            json::Value::parse(
                R"j(["id","integer",false,"nextval('shop.items_id_seq'::regclass)",true])j"));
  EXPECT_EQ(items.value["rows"][1], json::Value::parse(R"(["name","text",false,null,false])"));
  EXPECT_EQ(items.value["rows"][2], json::Value::parse(R"(["price","numeric",true,"0",false])"));

  Out missing = Call(*p, "describe_table", {{"schema", "shop"}, {"table", "nope"}});
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(missing.text, "table shop.nope not found");
}

TEST_F(PostgreSQLTest, ReadWithParamsKeepsValuesOutOfTheSQL) {
  auto p = Provider();
  Out r =
      Call(*p, "query",
           {{"sql", "SELECT id, name, price, active FROM shop.items WHERE name = $1 OR name = $2"},
            {"params", {"pear", "x' OR '1'='1"}}});
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(r.value["rows"], json::Value::parse(R"([[2,"pear","2",true]])"));
  EXPECT_EQ(r.value["row_count"], 1);
  EXPECT_EQ(r.value["truncated"], false);

  Out nulls = Call(*p, "query", {{"sql", "SELECT $1::int IS NULL AS n"}, {"params", {nullptr}}});
  ASSERT_FALSE(nulls.is_error) << nulls.text;
  EXPECT_EQ(nulls.value["rows"], json::Value::parse("[[true]]"));
}

// A read runs in a read-only transaction: the server refuses every write,
// however it is phrased, and nothing changes. The reader role may write
// shop.audit and shop.items outside such a transaction.
TEST_F(PostgreSQLTest, ReadToolCannotWrite) {
  auto p = Provider();
  const std::string before_items = Count("shop.items"), before_audit = Count("shop.audit");
  struct Case {
    std::string sql;
    std::string want;
  } cases[] = {
      {"WITH gone AS (DELETE FROM shop.items RETURNING *) SELECT count(*) FROM gone",
       "read-only transaction"},
      {"SELECT shop.bump()", "read-only transaction"},
      {"SELECT 1; DROP TABLE shop.items", "cannot insert multiple commands"},
      {"INSERT INTO shop.audit VALUES (2)", "read-only transaction"},
  };
  for (const auto& c : cases) {
    Out r = Call(*p, "query", {{"sql", c.sql}});
    EXPECT_TRUE(r.is_error) << c.sql << ": " << r.text;
    EXPECT_THAT(r.text, HasSubstr(c.want)) << c.sql;
  }
  EXPECT_EQ(Count("shop.items"), before_items);
  EXPECT_EQ(Count("shop.audit"), before_audit);
}

TEST_F(PostgreSQLTest, WriteIsDestructiveAndApplies) {
  auto p = Provider();
  EXPECT_TRUE(p->IsDestructive("execute"));
  EXPECT_FALSE(p->IsDestructive("query"));
  EXPECT_EQ(
      p->PreviewTool(base::Context::Background(), "execute",
                     {{"sql", "INSERT INTO shop.items (name) VALUES ($1)"}, {"params", {"plum"}}}),
      R"(Run on PostgreSQL: INSERT INTO shop.items (name) VALUES ($1) with params ["plum"])");
  Out r = Call(*p, "execute",
               {{"sql", "INSERT INTO shop.items (name) VALUES ($1), ($2) RETURNING name"},
                {"params", {"plum", "fig"}}});
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(r.value["command"], "INSERT 0 2");
  EXPECT_EQ(r.value["rows_affected"], 2);
  EXPECT_EQ(r.value["rows"], json::Value::parse(R"([["plum"],["fig"]])"));
  ASSERT_OK_AND_ASSIGN(std::string names,
                       server_->Psql("SELECT string_agg(name, ',' ORDER BY id) FROM shop.items "
                                     "WHERE name IN ('plum','fig')",
                                     "app"));
  EXPECT_EQ(names, "plum,fig\n");
  Out bad = Call(*p, "execute", {{"sql", "DELETE FROM shop.items; DROP TABLE shop.items"}});
  EXPECT_TRUE(bad.is_error);
  EXPECT_THAT(bad.text, HasSubstr("cannot insert multiple commands"));
  ASSERT_OK(server_->Psql("DELETE FROM shop.items WHERE name IN ('plum','fig')", "app"));
}

// The preview of a held write is what the server runs. A NUL, which libpq
// would end the statement at (here turning a one-row DELETE into one of
// every row), is refused before anything is sent; CR, ESC and bidi
// controls are shown escaped while the statement runs unchanged, byte for
// byte.
TEST_F(PostgreSQLTest, HeldWritePreviewIsWhatRuns) {
  auto p = Provider();
  ASSERT_OK(
      server_->Psql("SET ROLE writer; CREATE TABLE notes (id serial, body text);"
                    "INSERT INTO notes (body) VALUES ('keep'), ('keep too'), ('drop-me')",
                    "app"));
  const Json cut = {{"sql", std::string("DELETE FROM notes\0 WHERE body = 'drop-me'", 41)}};
  EXPECT_EQ(p->PreviewTool(base::Context::Background(), "execute", cut),
            R"(Run on PostgreSQL: DELETE FROM notes\u{0000} WHERE body = 'drop-me')");
  Out refused = Call(*p, "execute", cut);
  EXPECT_TRUE(refused.is_error);
  EXPECT_THAT(refused.text, HasSubstr("sql holds a NUL byte at offset 17"));
  Out param = Call(*p, "execute",
                   {{"sql", "DELETE FROM notes WHERE body = $1"},
                    {"params", {std::string("drop-me\0tail", 12)}}});
  EXPECT_TRUE(param.is_error);
  EXPECT_THAT(param.text, HasSubstr("params[0] holds a NUL byte at offset 7"));
  EXPECT_EQ(Count("notes"), "3\n");

  const std::vector<std::string> bodies = {"a\r-- WHERE id = 1", "\x1b[8mhidden\x1b[0m",
                                           "\u202e1 = 1\u2066", "tab\tline\nback\\slash"};
  std::string values;
  for (const auto& b : bodies) values += (values.empty() ? "('" : ", ('") + b + "')";
  const std::string insert = "INSERT INTO notes (body) VALUES " + values + " RETURNING body";
  const std::string shown =
      p->PreviewTool(base::Context::Background(), "execute", {{"sql", insert}});
  EXPECT_EQ(shown, "Run on PostgreSQL: " + sql::ShownText(insert));
  for (std::string_view raw : {"\r", "\x1b", "\u202e", "\u2066"}) {
    EXPECT_THAT(shown, ::testing::Not(HasSubstr(std::string(raw))));
  }
  EXPECT_THAT(shown, HasSubstr(R"(('a\u{000D}-- WHERE id = 1'), ('\u{001B}[8mhidden)"));
  Out ran = Call(*p, "execute", {{"sql", insert}});
  ASSERT_FALSE(ran.is_error) << ran.text;
  EXPECT_EQ(ran.value["command"], "INSERT 0 4");
  json::Value want = json::Value::array();
  for (const auto& b : bodies) want.push_back({b});
  EXPECT_EQ(ran.value["rows"], want);
  ASSERT_OK(server_->Psql("DROP TABLE notes", "app"));
}

// The pool itself refuses a NUL too, before it opens a connection.
TEST_F(PostgreSQLTest, PoolSendsNoTextWithANul) {
  Pool pool(server_->URL("writer", kWriterPassword, "app"), 1);
  const std::string nul("\0", 1);
  auto statement = pool.Run(base::Context::Background(), nullptr, "SELECT 1" + nul + "; x", {}, {},
                            Mode::kWrite);
  ASSERT_FALSE(statement.has_value());
  EXPECT_THAT(statement.error().Message(), HasSubstr("NUL"));
  auto param = pool.Run(base::Context::Background(), nullptr, "SELECT $1, $2", {"a", "b" + nul}, {},
                        Mode::kRead);
  ASSERT_FALSE(param.has_value());
  EXPECT_THAT(param.error().Message(), HasSubstr("parameter $2 holds a NUL byte"));
  EXPECT_EQ(pool.IdleCount(), 0u);
}

// Runs `f` on a thread of its own. A call that has not returned after a
// minute is spinning where nothing can stop it, so the program ends.
template <typename F>
auto Returns(F f) {
  auto done = std::async(std::launch::async, std::move(f));
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    std::fprintf(stderr, "the call did not return within a minute\n");
    std::_Exit(1);
  }
  return done.get();
}

// COPY to or from the client puts the connection in a state the tools'
// reads cannot leave: each such call is refused at once, its connection
// closed (never pooled), whatever the tool, and the pool keeps answering.
TEST_F(PostgreSQLTest, CopyIsRefusedAndItsConnectionClosed) {
  auto p = Provider();
  const std::string before = Count("shop.audit");
  const struct Case {
    std::string tool;
    std::string sql;
  } cases[] = {
      {"query", "COPY (SELECT 1) TO STDOUT"},
      {"query", "COPY shop.items TO STDOUT WITH (FORMAT csv)"},
      {"execute", "COPY shop.audit FROM STDIN"},
      {"execute", "COPY (SELECT g FROM generate_series(1, 1000000) g) TO STDOUT"},
      {"query", "COPY (SELECT 2) TO STDOUT"},
  };
  for (const Case& c : cases) {
    Out r = Returns([&] { return Call(*p, c.tool, {{"sql", c.sql}}); });
    EXPECT_TRUE(r.is_error) << c.sql;
    EXPECT_THAT(r.text, HasSubstr("COPY to or from the client (STDIN, STDOUT) is not supported"))
        << c.sql;
  }
  Out two = Returns([&] { return Call(*p, "query", {{"sql", "SELECT 2"}}); });
  ASSERT_FALSE(two.is_error) << two.text;
  EXPECT_EQ(two.value["rows"], json::Value({{2}}));
  Out wrote = Returns([&] { return Call(*p, "execute", {{"sql", "SELECT 3"}}); });
  ASSERT_FALSE(wrote.is_error) << wrote.text;
  EXPECT_EQ(Count("shop.audit"), before);
  // The copying sessions are gone from the server, not parked in a pool.
  EXPECT_TRUE(WaitForSessions(*server_, "COPY%", 0));

  // A pool of one: the copy's connection is not kept, and the next call
  // gets a fresh one rather than waiting for a connection that never frees.
  Pool pool(server_->URL("reader", kReaderPassword, "app"), 1);
  auto copy = Returns([&] {
    return pool.Run(base::Context::Background(), nullptr, "COPY (SELECT 1) TO STDOUT", {}, {},
                    Mode::kRead);
  });
  ASSERT_FALSE(copy.has_value());
  EXPECT_EQ(pool.IdleCount(), 0u);
  base::ScopedContext ctx(base::WithTimeout(base::Context::Background(), std::chrono::seconds(10)));
  auto next = pool.Run(ctx.ctx(), nullptr, "SELECT 2", {}, {}, Mode::kRead);
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  EXPECT_EQ(json::OrderedValue(next->rows).dump(), "[[2]]");
  EXPECT_EQ(pool.IdleCount(), 1u);
}

// An empty statement (only a comment) is a clear error, and its
// connection stays in the pool.
TEST_F(PostgreSQLTest, EmptyStatementIsAClearError) {
  Pool pool(server_->URL("reader", kReaderPassword, "app"), 1);
  auto r = pool.Run(base::Context::Background(), nullptr, "-- nothing", {}, {}, Mode::kRead);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "the statement is empty (blanks or comments only)");
  EXPECT_EQ(pool.IdleCount(), 1u);
}

TEST_F(PostgreSQLTest, StatementTimeOutEndsTheQuery) {
  Json config = {{"read_url", server_->URL("reader", kReaderPassword, "app")}};
  auto p = New(nullptr, config, std::chrono::milliseconds(500));
  Out r = Call(*p, "query", {{"sql", "SELECT pg_sleep(60)"}});
  EXPECT_TRUE(r.is_error);
  EXPECT_THAT(r.text, HasSubstr("the statement ran past its time-out of 500ms"));
  EXPECT_THAT(r.text, HasSubstr("SQLSTATE 57014"));
  // The caller's own deadline ends a wait as well.
  auto q = Provider();
  base::ScopedContext ctx(base::WithTimeout(base::Context::Background(), std::chrono::seconds(1)));
  Out late = Call(*q, "query", {{"sql", "SELECT pg_sleep(60)"}}, ctx.ctx());
  EXPECT_TRUE(late.is_error);
  EXPECT_THAT(late.text, HasSubstr("deadline"));
  // Both connections went back clean: the next read works on each.
  EXPECT_FALSE(Call(*p, "query", {{"sql", "SELECT 1"}}).is_error);
  EXPECT_FALSE(Call(*q, "query", {{"sql", "SELECT 1"}}).is_error);
}

TEST_F(PostgreSQLTest, LargeResultIsCappedAndSaysSo) {
  auto p = Provider();
  Out r = Call(*p, "query", {{"sql", "SELECT g, md5(g::text) FROM generate_series(1, 100000) g"}});
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(r.value["row_count"], 1000);
  EXPECT_EQ(r.value["rows"].size(), 1000u);
  EXPECT_EQ(r.value["truncated"], true);
  EXPECT_THAT(r.value["note"].get<std::string>(),
              HasSubstr("showing the first 1000 rows; the statement returned more"));
  Out most = Call(*p, "query",
                  {{"sql", "SELECT g FROM generate_series(1, 100000) g"}, {"max_rows", 10000}});
  ASSERT_FALSE(most.is_error) << most.text;
  EXPECT_EQ(most.value["row_count"], 10000);
  EXPECT_EQ(most.value["rows"].back(), json::Value({10000}));
  // Wide rows stop at the byte budget first.
  Out wide =
      Call(*p, "query", {{"sql", "SELECT repeat('x', 100000) FROM generate_series(1, 100)"}});
  ASSERT_FALSE(wide.is_error) << wide.text;
  EXPECT_EQ(wide.value["truncated"], true);
  EXPECT_LT(wide.value["row_count"].get<int>(), 100);
  EXPECT_THAT(wide.value["note"].get<std::string>(), HasSubstr("bytes"));
}

TEST_F(PostgreSQLTest, SignInAndPermissionFailuresAreClearErrors) {
  struct Case {
    std::string name;
    std::string url;
    std::string want;
  } cases[] = {
      {"wrong password", server_->URL("reader", "wrong", "app"),
       "password authentication failed for user \"reader\""},
      {"database the user may not open", server_->URL("reader", kReaderPassword, "secret"),
       "permission denied for database \"secret\""},
      {"no such database", server_->URL("reader", kReaderPassword, "nope"),
       "database \"nope\" does not exist"},
  };
  for (const auto& c : cases) {
    auto p = New(nullptr, {{"read_url", c.url}});
    Out r = Call(*p, "query", {{"sql", "SELECT 1"}});
    EXPECT_TRUE(r.is_error) << c.name;
    EXPECT_THAT(r.text, HasSubstr("connect: ")) << c.name;
    EXPECT_THAT(r.text, HasSubstr(c.want)) << c.name;
    EXPECT_THAT(r.text, ::testing::Not(HasSubstr(kReaderPassword))) << c.name;
  }
  Out unset = Call(*Provider({{"write_url", nullptr}}), "execute", {{"sql", "SELECT 1"}});
  EXPECT_TRUE(unset.is_error);
  EXPECT_EQ(unset.text, "write_url is not configured for this database");
  Out auth = Call(*Provider({{"auth", "kerberos"}}), "query", {{"sql", "SELECT 1"}});
  EXPECT_EQ(auth.text, "unknown auth \"kerberos\"");
}

TEST_F(PostgreSQLTest, ServerThatIsDownIsAClearError) {
  ASSERT_OK_AND_ASSIGN(auto other, TestServer::Start());
  auto p = New(nullptr, {{"read_url", other->URL("postgres", TestServer::kPassword, "postgres")}});
  ASSERT_FALSE(Call(*p, "query", {{"sql", "SELECT 1"}}).is_error);
  ASSERT_OK(other->Stop());
  // The pooled connection is dead and no new one can be made.
  Out r = Call(*p, "query", {{"sql", "SELECT 1"}});
  EXPECT_TRUE(r.is_error);
  EXPECT_THAT(r.text, HasSubstr("connect: "));
  EXPECT_THAT(r.text, HasSubstr("No such file or directory"));
}

// Waits until the server runs `n` statements that start with `prefix`.
bool WaitForActive(TestServer& server, const std::string& prefix, int n) {
  const std::string sql = "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '" + prefix +
                          "%' AND state = 'active'";
  for (int i = 0; i < 200; ++i) {
    auto r = server.Psql(sql);
    if (r && *r == std::to_string(n) + "\n") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// A pool of one never opens a second connection: a call that finds it busy
// waits, and its deadline ends the wait.
TEST_F(PostgreSQLTest, PoolHoldsItsBound) {
  Pool pool(server_->URL("reader", kReaderPassword, "app"), 1);
  std::thread busy([&] {
    auto r =
        pool.Run(base::Context::Background(), nullptr, "SELECT pg_sleep(1.5)", {}, {}, Mode::kRead);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
  });
  ASSERT_TRUE(WaitForActive(*server_, "SELECT pg_sleep(1.5)", 1));
  base::ScopedContext ctx(
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300)));
  auto r = pool.Run(ctx.ctx(), nullptr, "SELECT 1", {}, {}, Mode::kRead);
  auto n = server_->Psql(
      "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'kestrova' AND usename = "
      "'reader'");
  busy.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("wait for a free connection"));
  EXPECT_EQ(n.value_or(""), "1\n");
  EXPECT_EQ(pool.IdleCount(), 1u);
}

// What one caller leaves in its session (an advisory lock, which even the
// read's ROLLBACK keeps; a SET or a prepared statement a committed write
// keeps; a temporary table) is gone for the next caller of the same pooled
// connection, and the connection itself is kept.
TEST_F(PostgreSQLTest, PooledConnectionForgetsTheLastCallersSession) {
  struct Case {
    std::string name;
    std::string leave;
    Mode mode;
    std::string probe;  // run with psql when `probe_by_psql`, else on the pool
    bool probe_by_psql;
    std::string want;
  } cases[] = {
      {"advisory lock", "SELECT pg_advisory_lock(42)", Mode::kRead,
       "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = 42", true, "0\n"},
      {"setting", "SET search_path = shop", Mode::kWrite, "SHOW search_path", false,
       R"([["\"$user\", public"]])"},
      {"prepared statement", "PREPARE leftover AS SELECT 1", Mode::kWrite,
       "SELECT count(*) FROM pg_prepared_statements", false, "[[0]]"},
      {"temporary table", "CREATE TEMP TABLE scratch (x int)", Mode::kWrite,
       "SELECT count(*) FROM pg_class WHERE relname = 'scratch'", false, "[[0]]"},
  };
  for (const Case& c : cases) {
    Pool pool(server_->URL("writer", kWriterPassword, "app"), 1);
    const auto run = [&](const std::string& sql, Mode mode) {
      return pool.Run(base::Context::Background(), nullptr, sql, {}, {}, mode);
    };
    ASSERT_OK_AND_ASSIGN(sql::Rows before, run("SELECT pg_backend_pid()", Mode::kRead));
    ASSERT_TRUE(run(c.leave, c.mode).has_value()) << c.name;
    std::string got;
    if (c.probe_by_psql) {
      ASSERT_OK_AND_ASSIGN(got, server_->Psql(c.probe, "app"));
    } else {
      ASSERT_OK_AND_ASSIGN(sql::Rows probe, run(c.probe, Mode::kRead));
      got = json::OrderedValue(probe.rows).dump();
    }
    EXPECT_EQ(got, c.want) << c.name;
    ASSERT_OK_AND_ASSIGN(sql::Rows after, run("SELECT pg_backend_pid()", Mode::kRead));
    EXPECT_EQ(after.rows, before.rows) << c.name << ": the connection was not kept";
    EXPECT_EQ(pool.IdleCount(), 1u) << c.name;
  }
}

// A connection whose reset the server refuses, or whose reset leaves it in
// a copy, is closed, not pooled; the call that used it still gets its
// answer.
TEST_F(PostgreSQLTest, ConnectionThatCannotBeResetIsDropped) {
  for (const char* reset : {"DISCARD NOTHING", "COPY (SELECT 1) TO STDOUT"}) {
    Pool pool(server_->URL("reader", kReaderPassword, "app"), 1);
    {
      base::ScopedOverride refuse(SessionResetSeam(), [reset] { return std::string(reset); });
      ASSERT_OK_AND_ASSIGN(sql::Rows r, Returns([&] {
                             return pool.Run(base::Context::Background(), nullptr, "SELECT 7", {},
                                             {}, Mode::kRead);
                           }));
      EXPECT_EQ(json::OrderedValue(r.rows).dump(), "[[7]]");
      EXPECT_EQ(pool.IdleCount(), 0u) << reset;
    }
    ASSERT_OK(pool.Run(base::Context::Background(), nullptr, "SELECT 1", {}, {}, Mode::kRead));
    EXPECT_EQ(pool.IdleCount(), 1u) << reset;
  }
}

// A server process that stops answering (here: stopped by a signal) ends
// the call once the cancel request goes unanswered too; nothing waits for
// ever, and the stuck connection is dropped.
TEST_F(PostgreSQLTest, SilentServerEndsTheCall) {
  Pool pool(server_->URL("reader", kReaderPassword, "app"), 1);
  ASSERT_OK_AND_ASSIGN(sql::Rows pid, pool.Run(base::Context::Background(), nullptr,
                                               "SELECT pg_backend_pid()", {}, {}, Mode::kRead));
  const pid_t backend = static_cast<pid_t>(pid.rows.at(0).at(0).get<int64_t>());
  ASSERT_EQ(::kill(backend, SIGSTOP), 0);
  base::ScopedContext ctx(base::WithTimeout(base::Context::Background(), std::chrono::seconds(1)));
  auto r = pool.Run(ctx.ctx(), nullptr, "SELECT 1", {}, {}, Mode::kRead);
  ::kill(backend, SIGCONT);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "the server did not answer the cancel request");
  EXPECT_EQ(pool.IdleCount(), 0u);
  EXPECT_TRUE(
      pool.Run(base::Context::Background(), nullptr, "SELECT 1", {}, {}, Mode::kRead).has_value());
}

// With auth "google" the database user is the principal's, as Cloud SQL
// names it (here the fake's service-account key, tester@p.iam.gserviceaccount.com,
// signs in as tester@p.iam) and the password a token from its token
// endpoint. This server cannot check a Google token, so the role is let in
// without one; without credentials the call fails before connecting.
TEST_F(PostgreSQLTest, GoogleSignIn) {
  test::gcp::FakeGcp gcp;
  ASSERT_TRUE(gcp.Ready());
  const std::string email = "tester@p.iam";
  ASSERT_OK(server_->Psql("CREATE ROLE \"" + email + "\" LOGIN"));
  ASSERT_OK(server_->TrustUser(email));
  const Json config = {{"read_url", server_->URL("someone", "unused", "app")}, {"auth", "google"}};
  test::gcp::FakeGcpEnvironment env(gcp);
  {
    auto p = New(nullptr, config);
    Out r = Call(*p, "query", {{"sql", "SELECT current_user AS u"}});
    ASSERT_FALSE(r.is_error) << r.text;
    EXPECT_EQ(r.value["rows"], json::Value({{email}}));
  }
  lib::testing::ScopedEnv no_key(std::map<std::string, std::optional<std::string>>{
      {"GOOGLE_APPLICATION_CREDENTIALS", "/nonexistent/key.json"}});
  auto p = New(nullptr, config);
  Out r = Call(*p, "query", {{"sql", "SELECT 1"}});
  EXPECT_TRUE(r.is_error);
  EXPECT_THAT(r.text, HasSubstr("google sign-in: "));
}

// Only a service account's address loses its domain's tail; a person's
// e-mail, and one that merely looks alike, stays whole.
TEST(GoogleDatabaseUserTest, ServiceAccountsLoseTheSuffix) {
  const std::pair<std::string, std::string> cases[] = {
      {"sa@proj.iam.gserviceaccount.com", "sa@proj.iam"},
      {"123-compute@developer.gserviceaccount.com", "123-compute@developer"},
      {"alice@example.com", "alice@example.com"},
      {"bob@notgserviceaccount.com", "bob@notgserviceaccount.com"},
      {"carol@.gserviceaccount.com", "carol@.gserviceaccount.com"},
      {"x.gserviceaccount.com", "x.gserviceaccount.com"},
  };
  for (const auto& [email, want] : cases) EXPECT_EQ(GoogleDatabaseUser(email), want) << email;
}

}  // namespace
}  // namespace kestrova::embedded::postgresql
