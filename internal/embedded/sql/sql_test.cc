#include "internal/embedded/sql/sql.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/base/utf8.h"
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

// Reads a preview's text back the way an approver would: the \u{...} and
// \x{...} forms as the character or byte they stand for, a doubled
// backslash before such a form as one.
std::string ReadBack(std::string_view shown) {
  std::string out;
  size_t i = 0;
  while (i < shown.size()) {
    if (shown[i] != '\\') {
      out += shown[i++];
      continue;
    }
    size_t end = shown.find_first_not_of('\\', i);
    if (end == std::string_view::npos) end = shown.size();
    size_t run = end - i;
    const std::string_view rest = shown.substr(end);
    if (!rest.starts_with("u{") && !rest.starts_with("x{")) {
      out.append(run, '\\');
      i = end;
      continue;
    }
    out.append(run / 2, '\\');
    i = end;
    if (run % 2 == 0) continue;
    const size_t close = shown.find('}', i);
    EXPECT_NE(close, std::string_view::npos) << shown;
    if (close == std::string_view::npos) return out;
    const uint32_t v = std::stoul(std::string(shown.substr(i + 2, close - i - 2)), nullptr, 16);
    if (rest[0] == 'x') {
      out += static_cast<char>(v);
    } else {
      base::AppendRune(out, v);
    }
    i = close + 1;
  }
  return out;
}

// An approver sees every character that could hide or reorder what runs
// (NUL, CR, ESC, bidi and other format controls, C1 controls, DEL, a byte
// that is not UTF-8) in an escaped form, while tab, newline, ordinary
// backslashes and any printable text stand as they are; and the shown text
// reads back to the raw one exactly, a backslash that looks like an escape
// included.
TEST(ShownText, EscapesWhatHidesAndReadsBackExactly) {
  const struct Case {
    std::string raw;
    std::string shown;
  } cases[] = {
      {"DELETE FROM notes", "DELETE FROM notes"},
      {std::string("DELETE FROM notes\0 WHERE body = 'drop-me'", 41),
       "DELETE FROM notes\\u{0000} WHERE body = 'drop-me'"},
      {"DELETE FROM t\r-- WHERE id = 1", "DELETE FROM t\\u{000D}-- WHERE id = 1"},
      {"SELECT '\x1b[8mhidden\x1b[0m'", "SELECT '\\u{001B}[8mhidden\\u{001B}[0m'"},
      {"SELECT 1 /* \u202e */ -- \u2066x\u2069 \u200f",
       "SELECT 1 /* \\u{202E} */ -- \\u{2066}x\\u{2069} \\u{200F}"},
      {"a\u0085b\x7f\u00a0\ufeff\U000e0041", "a\\u{0085}b\\u{007F}\\u{00A0}\\u{FEFF}\\u{E0041}"},
      {"a\xff"
       "b\xc3",
       "a\\x{FF}b\\x{C3}"},
      {"SELECT E'a\\nb', '\\d+' ~ x,\n\tnext line, \u00e9\u4e2d\ufffd",
       "SELECT E'a\\nb', '\\d+' ~ x,\n\tnext line, \u00e9\u4e2d\ufffd"},
      // Backslashes that would read as the start of an escape are doubled.
      {"SELECT '\\u{202E}'", "SELECT '\\\\u{202E}'"},
      {"SELECT '\\\\x{41}'", "SELECT '\\\\\\\\x{41}'"},
      {"SELECT '\\\x1b'", "SELECT '\\\\\\u{001B}'"},
      {"trailing \\", "trailing \\"},
      {"u{0041} x{41}", "u{0041} x{41}"},
  };
  for (const Case& c : cases) {
    const std::string shown = ShownText(c.raw);
    EXPECT_EQ(shown, c.shown) << c.raw;
    EXPECT_EQ(ReadBack(shown), c.raw) << shown;
    for (size_t i = 0; i < shown.size();) {
      const base::DecodedRune d = base::DecodeRune(std::string_view(shown).substr(i));
      EXPECT_TRUE(d.rune == '\t' || d.rune == '\n' || (d.width > 1 || d.rune != base::kRuneError))
          << shown;
      EXPECT_TRUE(d.rune == '\t' || d.rune == '\n' || base::IsPrint(d.rune))
          << "U+" << std::hex << static_cast<uint32_t>(d.rune) << " shown raw in " << shown;
      i += d.width;
    }
  }
}

// The preview of a held write is built from the same text that runs: the
// issue of a statement cut at a NUL, or one that a terminal would draw
// otherwise, cannot be approved as something else. The params' JSON is
// escaped the same way and still reads back to the values sent.
TEST(SQLTools, PreviewOfAWriteIsWhatRuns) {
  Fixture f;
  const std::string statement = "UPDATE t SET a = $1\r-- WHERE id = 1\n\u202eWHERE b = '\x1b[8m'";
  const Json params = {"x\u2067y", "\\u{41}", nullptr, 3};
  const Json args = {{"sql", statement}, {"params", params}};
  const std::string shown = f.p.PreviewTool(base::Context::Background(), "execute", args);
  const std::string prefix = "Run on DB: ";
  const std::string middle = " with params ";
  ASSERT_TRUE(shown.starts_with(prefix)) << shown;
  const std::string back = ReadBack(shown);
  const size_t at = back.rfind(middle);
  ASSERT_NE(at, std::string::npos) << back;
  EXPECT_EQ(back.substr(prefix.size(), at - prefix.size()), statement);
  EXPECT_EQ(Json::parse(back.substr(at + middle.size())), params);
  EXPECT_THAT(shown, HasSubstr("$1\\u{000D}-- WHERE"));
  EXPECT_THAT(shown, HasSubstr(R"(["x\u{2067}y","\\\\u{41}",null,3])"));

  auto r = f.Call("execute", args);
  ASSERT_FALSE(r.is_error) << r.content.at(0).text;
  ASSERT_EQ(f.db->calls.size(), 1u);
  EXPECT_EQ(f.db->calls[0].statement, statement);
  EXPECT_THAT(f.db->calls[0].params,
              ElementsAre(Param("x\u2067y"), Param("\\u{41}"), Param(), Param("3")));
}

// A NUL would end the text libpq sends (and the argument psql gets): what
// ran would be the text before it. Every text that reaches the driver is
// refused with a NUL, before the driver sees anything.
TEST(SQLTools, TextWithANulIsRefusedBeforeTheDriver) {
  Fixture f;
  const std::string nul("\0", 1);
  const struct Case {
    std::string tool;
    Json args;
    std::string want;
  } cases[] = {
      {"execute",
       {{"sql", "DELETE FROM notes" + nul + " WHERE body = 'drop-me'"}},
       "sql holds a NUL byte at offset 17"},
      {"query", {{"sql", "SELECT 1" + nul}}, "sql holds a NUL byte at offset 8"},
      {"execute",
       {{"sql", "DELETE FROM t WHERE a = $1 OR a = $2"}, {"params", {"ok", "x" + nul + "y"}}},
       "params[1] holds a NUL byte at offset 1"},
      {"query", {{"sql", "SELECT $1"}, {"params", {nul}}}, "params[0] holds a NUL byte"},
      {"list_tables", {{"schema", "public" + nul + "x"}}, "schema holds a NUL byte at offset 6"},
      {"describe_table", {{"table", "t" + nul}}, "table holds a NUL byte at offset 1"},
      {"describe_table", {{"table", "t"}, {"schema", nul + "s"}}, "schema holds a NUL byte"},
  };
  for (const Case& c : cases) {
    auto r = f.Call(c.tool, c.args);
    EXPECT_TRUE(r.is_error) << c.want;
    EXPECT_THAT(r.content.at(0).text, HasSubstr(c.want));
  }
  EXPECT_TRUE(f.db->calls.empty());
  // A NUL written as JSON inside an object param is its escape, not a NUL.
  auto ok = f.Call("query", {{"sql", "SELECT $1"}, {"params", {{{"k", nul}}}}});
  EXPECT_FALSE(ok.is_error) << ok.content.at(0).text;
  ASSERT_EQ(f.db->calls.size(), 1u);
  EXPECT_THAT(f.db->calls[0].params, ElementsAre(Param(R"({"k":"\u0000"})")));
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
