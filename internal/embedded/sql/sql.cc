/*
 * Turns tool calls into Database calls and their rows into JSON results, and builds the text shown
 * before a write. A handler first takes its arguments through the checks here, and a bad one ends
 * as an error result with the driver never called. Reads then meet in one helper that calls
 * Database::Read, while execute calls Database::Write itself. Both shape their answer with
 * RowsToJson. The handlers share the driver and one constant copy of the options, and keep nothing
 * between calls.
 */
#include "internal/embedded/sql/sql.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/toolkit.h"
#include "lib/base/utf8.h"

namespace kestrova::embedded::sql {
namespace {

using base::Fail;
using base::Result;

// `text` whole up to kPreviewBytes; past it cut at a character boundary,
// with the count of bytes left out, so nothing is hidden without saying so.
std::string previewPart(std::string_view text) {
  if (text.size() <= kPreviewBytes) return std::string(text);
  // text[n] is the first byte left out. While it is a UTF-8 continuation byte (10xxxxxx) the cut
  // moves back, so a character goes in or out whole. With 65535 one-byte letters and then a
  // two-byte one, n drops from 65536 to 65535 and both bytes of the last letter count as not
  // shown.
  size_t n = kPreviewBytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return fmt::format("{}... ({} more bytes not shown)", text.substr(0, n), text.size() - n);
}

// Shared by query and execute, so both refuse the same statements. The limit counts bytes, not
// characters: 1048576 pass, 1048577 fail. The length is tested first, so an oversized text is
// never scanned for a NUL.
Result<std::string> statementFromArgs(const Json& a) {
  ASSIGN_OR_RETURN(std::string s, RequireString(a, "sql"));
  if (s.size() > kMaxStatementBytes) {
    return Fail(
        fmt::format("sql is too long ({} bytes, at most {})", s.size(), kMaxStatementBytes));
  }
  RETURN_IF_ERROR(RefuseNul("sql", s));
  return s;
}

// One character `raw` holds at its start, as ShownText writes it, and the
// bytes it takes; empty when it stands as it is.
std::pair<std::string, size_t> escapeOf(std::string_view raw) {
  const base::DecodedRune d = base::DecodeRune(raw);
  // The width tells a bad byte from a real U+FFFD in the text, which decodes to the same rune but
  // is three bytes wide and must not be written as \x{..}. Only one byte is consumed, so decoding
  // resumes at the very next one.
  if (d.rune == base::kRuneError && d.width == 1) {
    return {fmt::format("\\x{{{:02X}}}", static_cast<unsigned char>(raw[0])), 1};
  }
  if (d.rune == '\t' || d.rune == '\n' || base::IsPrint(d.rune)) return {"", d.width};
  return {fmt::format("\\u{{{:04X}}}", static_cast<uint32_t>(d.rune)), d.width};
}

// Only max_rows comes from the caller; the timeout is the provider's and max_bytes keeps its
// default. A value out of range is refused rather than clamped, so 0 and 100001 both fail.
Result<Limits> limitsFromArgs(const Json& a, const Options& o) {
  Limits l{.timeout = o.timeout};
  if (a.is_object() && a.contains("max_rows")) {
    std::optional<int64_t> n = Integer(a, "max_rows");
    if (!n || *n < 1 || *n > kMaxRowsLimit) {
      return Fail(fmt::format("max_rows must be an integer from 1 to {}", kMaxRowsLimit));
    }
    l.max_rows = *n;
  }
  return l;
}

std::string previewOf(const Options& o, const Json& a) {
  std::string text = fmt::format("Run on {}: {}", o.target, previewPart(StringArg(a, "sql")));
  // Params of another type are not shown, and none of them can run: ParamsFromArgs reads null as
  // no params and refuses the rest.
  if (a.is_object() && a.contains("params") && a["params"].is_array()) {
    // As JSON, so ["a","b"] and ["a b"] read apart.
    text += " with params " +
            previewPart(a["params"].dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  // Escaping comes last, over the joined text, so it covers the JSON of the params too. The
  // preview limit therefore counts raw bytes, and the escaped text can be longer.
  return ShownText(text);
}

Result<mcp::CallToolResult> rowsResult(const Rows& rows) { return JsonResult(RowsToJson(rows)); }

// A driver failure becomes an error result carrying its message, not a failed Result, so the
// caller of the tool gets to read it.
Result<mcp::CallToolResult> read(Database& db, const base::Context& ctx,
                                 const std::string& statement, std::vector<Param> params,
                                 const Limits& limits) {
  Result<Rows> r = db.Read(ctx, statement, params, limits);
  if (!r) return ErrorResult(r.error().Message());
  return rowsResult(*r);
}

Json schemaProp() { return Prop("string", "Schema (default: the database's default schema)"); }

}  // namespace

std::string ShownText(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    if (raw[i] == '\\') {
      // The run is taken whole because its meaning depends on what follows its last backslash.
      size_t run = raw.find_first_not_of('\\', i);
      if (run == std::string_view::npos) run = raw.size();
      const std::string_view rest = raw.substr(run);
      // Doubled only where a reader could take the last one for the start
      // of an escape.
      const bool before_escape = rest.starts_with("u{") || rest.starts_with("x{") ||
                                 (!rest.empty() && !escapeOf(rest).first.empty());
      out.append((run - i) * (before_escape ? 2 : 1), '\\');
      i = run;
      continue;
    }
    auto [escaped, width] = escapeOf(raw.substr(i));
    if (escaped.empty()) {
      out.append(raw.substr(i, width));
    } else {
      out += escaped;
    }
    i += width;
  }
  return out;
}

base::Status RefuseNul(std::string_view what, std::string_view text) {
  const size_t at = text.find('\0');
  if (at == std::string_view::npos) return {};
  return Fail(fmt::format(
      "{} holds a NUL byte at offset {}; the text sent would end there, so it is refused (remove "
      "the byte, or pass binary data as hex or base64)",
      what, at));
}

// Each element adds exactly one entry, NULL included, so the entry at index n stays bound to
// placeholder n+1. Absent or null params give an empty list.
Result<std::vector<Param>> ParamsFromArgs(const Json& a) {
  std::vector<Param> out;
  if (!a.is_object() || !a.contains("params") || a["params"].is_null()) return out;
  const Json& v = a["params"];
  if (!v.is_array()) return Fail("params must be an array");
  if (v.size() > kMaxParams) {
    return Fail(fmt::format("too many params ({}, at most {})", v.size(), kMaxParams));
  }
  for (const Json& p : v) {
    if (p.is_null()) {
      out.emplace_back(std::nullopt);
    } else if (p.is_string()) {
      // out.size() is the index of the element at hand, since the ones before it have each added
      // an entry.
      RETURN_IF_ERROR(
          RefuseNul(fmt::format("params[{}]", out.size()), p.get_ref<const std::string&>()));
      out.emplace_back(p.get<std::string>());
    } else if (p.is_boolean()) {
      out.emplace_back(p.get<bool>() ? "true" : "false");
    } else {
      out.emplace_back(p.dump());
    }
  }
  return out;
}

// Keys come out in the order they are set here. row_count is the number of rows kept, so for a cut
// result it is not the query's full count.
json::OrderedValue RowsToJson(const Rows& rows) {
  json::OrderedValue out = json::OrderedValue::object();
  // Without a command tag, rows_affected is left out as well, rather than reported as 0.
  if (!rows.command.empty()) {
    out["command"] = rows.command;
    out["rows_affected"] = rows.affected;
  }
  out["columns"] = rows.columns;
  json::OrderedValue list = json::OrderedValue::array();
  for (const auto& r : rows.rows) list.push_back(r);
  out["rows"] = std::move(list);
  out["row_count"] = rows.rows.size();
  out["truncated"] = rows.truncated;
  if (rows.truncated) out["note"] = rows.truncation;
  return out;
}

void RegisterSQLTools(BaseProvider& p, std::shared_ptr<Database> db, Options o) {
  // The handlers outlive this call, so each captures shared pointers by value; a reference to `o`
  // or `db` would dangle.
  auto opts = std::make_shared<const Options>(std::move(o));
  const Json params_prop = {
      {"type", "array"},
      {"description",
       "Values for the statement's placeholders ($1, $2, ...), in order; always use them "
       "instead of writing values into the SQL"}};
  RegisterTools(
      p, {
             {.Name = "list_schemas",
              .Description = "List the database's schemas.",
              .InputSchema = ObjectSchema({}),
              .ReadOnly = true,
              .Execute =
                  [db, opts](const base::Context& ctx, const Json&) {
                    // Only the timeout is set, so this list stops at kDefaultMaxRows, while
                    // list_tables and describe_table raise the cap to kMaxRowsLimit.
                    return read(*db, ctx, opts->dialect.list_schemas, {},
                                {.timeout = opts->timeout});
                  }},
             {.Name = "list_tables",
              .Description = "List the tables and views of a schema with their kind.",
              .InputSchema = ObjectSchema({{"schema", schemaProp()}}),
              .ReadOnly = true,
              .Execute = [db, opts](const base::Context& ctx,
                                    const Json& a) -> Result<mcp::CallToolResult> {
                std::string schema =
                    OptionalString(a, "schema").value_or(opts->dialect.default_schema);
                if (base::Status s = RefuseNul("schema", schema); !s) {
                  return ErrorResult(s.error().Message());
                }
                return read(*db, ctx, opts->dialect.list_tables, {schema},
                            {.max_rows = kMaxRowsLimit, .timeout = opts->timeout});
              }},
             {.Name = "describe_table",
              .Description = "Describe a table's columns: name, type, whether it may be null, its "
                             "default and whether it is part of the primary key.",
              .InputSchema = ObjectSchema(
                  {{"table", Prop("string", "Table name")}, {"schema", schemaProp()}}, {"table"}),
              .ReadOnly = true,
              .Execute = [db, opts](const base::Context& ctx,
                                    const Json& a) -> Result<mcp::CallToolResult> {
                ASSIGN_OR_REFUSE(std::string table, RequireString(a, "table"));
                std::string schema =
                    OptionalString(a, "schema").value_or(opts->dialect.default_schema);
                const Limits l{.max_rows = kMaxRowsLimit, .timeout = opts->timeout};
                // Both names are checked before the first Read, so a bad table name does not cost
                // a query. The schema goes first and is the one named when both are bad.
                for (const auto& [what, text] : {std::pair{"schema", &schema}, {"table", &table}}) {
                  if (base::Status s = RefuseNul(what, *text); !s) {
                    return ErrorResult(s.error().Message());
                  }
                }
                // Asked first so that an unknown table gives a clear error instead of what could
                // look like a table with no columns.
                Result<Rows> exists = db->Read(ctx, opts->dialect.table_exists, {schema, table}, l);
                if (!exists) return ErrorResult(exists.error().Message());
                if (exists->rows.empty()) {
                  return ErrorResult(fmt::format("table {}.{} not found", schema, table));
                }
                return read(*db, ctx, opts->dialect.describe_table, {schema, table}, l);
              }},
             {.Name = "query",
              .Description =
                  fmt::format("Run one read-only SQL statement (SELECT, WITH, EXPLAIN, SHOW) and "
                              "return its rows. It runs in a read-only transaction, so a write "
                              "is refused by the server. Returns {{columns, rows, row_count, "
                              "truncated}}; at most max_rows rows (default {}).",
                              kDefaultMaxRows),
              .InputSchema = ObjectSchema(
                  {{"sql", Prop("string", "One SQL statement")},
                   {"params", params_prop},
                   {"max_rows",
                    Prop("integer", fmt::format("Most rows to return (1 to {}, default {})",
                                                kMaxRowsLimit, kDefaultMaxRows))}},
                  {"sql"}),
              .ReadOnly = true,
              .Execute = [db, opts](const base::Context& ctx,
                                    const Json& a) -> Result<mcp::CallToolResult> {
                // With several bad arguments the first in this order is reported: sql, params,
                // max_rows.
                ASSIGN_OR_REFUSE(std::string statement, statementFromArgs(a));
                ASSIGN_OR_REFUSE(std::vector<Param> params, ParamsFromArgs(a));
                ASSIGN_OR_REFUSE(Limits limits, limitsFromArgs(a, *opts));
                return read(*db, ctx, statement, std::move(params), limits);
              }},
             {.Name = "execute",
              .Description = "Run one SQL statement that changes the database (INSERT, UPDATE, "
                             "DELETE, DDL) on the write connection and commit it. Returns the "
                             "command, the rows affected and any rows it returns.",
              .InputSchema = ObjectSchema(
                  {{"sql", Prop("string", "One SQL statement")}, {"params", params_prop}}, {"sql"}),
              .Destructive = true,
              .Execute = [db, opts](const base::Context& ctx,
                                    const Json& a) -> Result<mcp::CallToolResult> {
                ASSIGN_OR_REFUSE(std::string statement, statementFromArgs(a));
                ASSIGN_OR_REFUSE(std::vector<Param> params, ParamsFromArgs(a));
                // The one call to Write. execute takes no max_rows, so rows the statement returns
                // fall under the default limits.
                Result<Rows> r = db->Write(ctx, statement, params, {.timeout = opts->timeout});
                if (!r) return ErrorResult(r.error().Message());
                return rowsResult(*r);
              },
              .Preview = [opts](const Json& a) { return previewOf(*opts, a); }},
         });
}

}  // namespace kestrova::embedded::sql
