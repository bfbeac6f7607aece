#include "internal/embedded/sql/sql.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/testing/status_matchers.h"

namespace kestrova::embedded::sql {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records what each tool hands the driver and answers one fixed row.
class RecordingDatabase final : public Database {
 public:
  struct Call {
    bool write;
    std::string statement;
    std::vector<Param> params;
    Limits limits;
  };
  base::Result<Rows> Read(const base::Context&, const std::string& s, const std::vector<Param>& p,
                          const Limits& l) override {
    calls.push_back({false, s, p, l});
    return answer;
  }
  base::Result<Rows> Write(const base::Context&, const std::string& s, const std::vector<Param>& p,
                           const Limits& l) override {
    calls.push_back({true, s, p, l});
    return answer;
  }
  std::vector<Call> calls;
  Rows answer{.columns = {"a"}, .rows = {json::OrderedValue::array({1})}};
};

class TestProvider final : public BaseProvider {
 public:
  TestProvider() : BaseProvider("db", "DB", nullptr) {}
  base::Status Start(const base::Context&) override { return {}; }
  base::Status Stop(const base::Context&) override { return {}; }
  embedded::Manifest Manifest() const override { return StandardManifest("", "custom", false); }
};

struct Fixture {
  Fixture() {
    RegisterSQLTools(p, db,
                     {.target = "DB",
                      .dialect = {.default_schema = "public",
                                  .list_schemas = "LS",
                                  .list_tables = "LT",
                                  .describe_table = "DT",
                                  .table_exists = "TE"}});
  }
  mcp::CallToolResult Call(const std::string& tool, const Json& args) {
    auto r = p.CallTool(base::Context::Background(), {.name = tool, .arguments = args});
    EXPECT_TRUE(r.has_value());
    return r ? *r : mcp::CallToolResult{};
  }
  std::shared_ptr<RecordingDatabase> db = std::make_shared<RecordingDatabase>();
  TestProvider p;
};

TEST(SQLTools, ReadToolsAreMarkedAndOnlyExecuteIsDestructive) {
  Fixture f;
  std::map<std::string, std::pair<bool, bool>> seen;
  for (const auto& t : f.p.Tools()) seen[t.Name] = {t.ReadOnly, t.Destructive};
  EXPECT_EQ(seen, (std::map<std::string, std::pair<bool, bool>>{{"describe_table", {true, false}},
                                                                {"execute", {false, true}},
                                                                {"list_schemas", {true, false}},
                                                                {"list_tables", {true, false}},
                                                                {"query", {true, false}}}));
  EXPECT_EQ(f.p.PreviewTool(base::Context::Background(), "execute",
                            {{"sql", "DELETE FROM t WHERE id = $1"}, {"params", {7}}}),
            "Run on DB: DELETE FROM t WHERE id = $1 with params [7]");
}

// The person approving a write sees what runs: the statement whole (here a
// long comment hides the clause that widens it to every row) and the
// params as JSON, so ["a","b"] and ["a b"] differ. Past kPreviewBytes the
// preview says how much it leaves out, and never splits a character.
TEST(SQLTools, PreviewShowsTheWholeWrite) {
  Fixture f;
  auto preview = [&](const Json& args) {
    return f.p.PreviewTool(base::Context::Background(), "execute", args);
  };
  const std::string widened = "UPDATE items SET price = 11 WHERE id = 1 /* ticket 4711; " +
                              std::string(2000, '.') + " */ OR true";
  EXPECT_EQ(preview({{"sql", widened}}), "Run on DB: " + widened);
  EXPECT_EQ(preview({{"sql", "SELECT $1, $2"}, {"params", {"a", "b"}}}),
            R"(Run on DB: SELECT $1, $2 with params ["a","b"])");
  EXPECT_EQ(preview({{"sql", "SELECT $1"}, {"params", {"a b"}}}),
            R"(Run on DB: SELECT $1 with params ["a b"])");
  EXPECT_EQ(preview({{"sql", "x"}, {"params", {nullptr, 7, true, "it's \"q\""}}}),
            R"(Run on DB: x with params [null,7,true,"it's \"q\""])");

  // "é" is two bytes; the first would be the last byte shown.
  const std::string head(kPreviewBytes - 1, 'a');
  const std::string tail = "é OR true";
  EXPECT_EQ(
      preview({{"sql", head + tail}}),
      "Run on DB: " + head + "... (" + std::to_string(tail.size()) + " more bytes not shown)");
  const std::string exact(kPreviewBytes, 'b');
  EXPECT_EQ(preview({{"sql", exact}}), "Run on DB: " + exact);
  const std::string big_param(kPreviewBytes, 'p');
  EXPECT_EQ(preview({{"sql", "x"}, {"params", {big_param}}}),
            "Run on DB: x with params [\"" + big_param.substr(0, kPreviewBytes - 2) +
                "... (4 more bytes not shown)");
}

// Values reach the driver as parameters, each JSON type as its text.
TEST(SQLTools, ParamsTravelApartFromTheStatement) {
  Fixture f;
  auto r = f.Call("query", {{"sql", "SELECT $1, $2, $3, $4, $5"},
                            {"params", {"o'hara", 42, true, nullptr, {{"k", 1}}}}});
  ASSERT_FALSE(r.is_error) << r.content.at(0).text;
  ASSERT_EQ(f.db->calls.size(), 1u);
  EXPECT_FALSE(f.db->calls[0].write);
  EXPECT_EQ(f.db->calls[0].statement, "SELECT $1, $2, $3, $4, $5");
  EXPECT_THAT(f.db->calls[0].params, ElementsAre(Param("o'hara"), Param("42"), Param("true"),
                                                 Param(), Param("{\"k\":1}")));
  EXPECT_EQ(f.db->calls[0].limits.max_rows, kDefaultMaxRows);
}

TEST(SQLTools, CatalogueToolsBindNamesAsParams) {
  Fixture f;
  f.Call("list_tables", Json::object());
  f.Call("describe_table", {{"table", "x\"; DROP"}, {"schema", "s"}});
  ASSERT_EQ(f.db->calls.size(), 3u);
  EXPECT_EQ(f.db->calls[0].statement, "LT");
  EXPECT_THAT(f.db->calls[0].params, ElementsAre(Param("public")));
  EXPECT_EQ(f.db->calls[1].statement, "TE");
  EXPECT_EQ(f.db->calls[2].statement, "DT");
  EXPECT_THAT(f.db->calls[2].params, ElementsAre(Param("s"), Param("x\"; DROP")));
}

TEST(SQLTools, DescribeOfAMissingTableSaysSo) {
  Fixture f;
  f.db->answer.rows.clear();
  auto r = f.Call("describe_table", {{"table", "nope"}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.content.at(0).text, "table public.nope not found");
}

TEST(SQLTools, BadArgumentsAreRefusedBeforeTheDriver) {
  Fixture f;
  struct Case {
    std::string tool;
    Json args;
    std::string want;
  } cases[] = {
      {"query", Json::object(), "missing required argument: sql"},
      {"query", {{"sql", "SELECT 1"}, {"params", "x"}}, "params must be an array"},
      {"query",
       {{"sql", "SELECT 1"}, {"max_rows", 0}},
       "max_rows must be an integer from 1 to 100000"},
      {"query", {{"sql", "SELECT 1"}, {"max_rows", 100001}}, "max_rows must be an integer"},
      {"query", {{"sql", std::string(kMaxStatementBytes + 1, ' ')}}, "sql is too long"},
      {"execute",
       {{"sql", "x"}, {"params", Json(std::vector<int>(kMaxParams + 1, 1))}},
       "too many params (1001, at most 1000)"},
      {"describe_table", Json::object(), "missing required argument: table"},
  };
  for (const auto& c : cases) {
    auto r = f.Call(c.tool, c.args);
    EXPECT_TRUE(r.is_error) << c.want;
    EXPECT_THAT(r.content.at(0).text, HasSubstr(c.want));
  }
  EXPECT_TRUE(f.db->calls.empty());
}

TEST(SQLTools, ResultSaysWhenCut) {
  Rows rows{.columns = {"n"},
            .rows = {json::OrderedValue::array({1})},
            .truncated = true,
            .truncation = "showing the first 1 rows; the query returned more"};
  json::OrderedValue v = RowsToJson(rows);
  EXPECT_EQ(v.dump(), R"({"columns":["n"],"rows":[[1]],"row_count":1,"truncated":true,)"
                      R"("note":"showing the first 1 rows; the query returned more"})");
  rows = {.command = "INSERT 0 2", .affected = 2};
  EXPECT_EQ(RowsToJson(rows).dump(),
            R"({"command":"INSERT 0 2","rows_affected":2,"columns":[],"rows":[],"row_count":0,)"
            R"("truncated":false})");
}

}  // namespace
}  // namespace kestrova::embedded::sql
