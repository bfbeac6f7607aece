// The tools every SQL database provider shares: list schemas and tables,
// describe a table, run a read query and run a change. A provider supplies a
// Database (its driver) and registers the table on its BaseProvider.
//
//   RegisterSQLTools(*this, database, {.target = "PostgreSQL"});
//   // query {"sql": "SELECT * FROM t WHERE id = $1", "params": [7]}
//
// Reads go to Database::Read, which must run them where the server itself
// refuses a write (a read-only transaction on the read connection); the
// tools never parse SQL to decide what it does. Changes go to
// Database::Write and are marked destructive, so the gateway holds them for
// confirmation; their preview is the statement and params through
// ShownText. Values always travel as parameters; the catalogue tools pass
// their names as parameters too. No text with a NUL reaches the Database.
//
// Threading: the tools hold no state; the Database must take concurrent
// calls.
#ifndef KESTROVA_INTERNAL_EMBEDDED_SQL_SQL_H_
#define KESTROVA_INTERNAL_EMBEDDED_SQL_SQL_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/embedded/embedded.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/json/json.h"

namespace kestrova::embedded::sql {

namespace base = ::kestrova::lib::base;
namespace json = ::kestrova::lib::json;

// Rows a query returns unless the call asks for fewer.
inline constexpr int64_t kDefaultMaxRows = 1000;
// The most rows a call may ask for.
inline constexpr int64_t kMaxRowsLimit = 100000;
// Text of all cells kept per result; past it the result is cut.
inline constexpr size_t kMaxResultBytes = 4u << 20;
// The longest statement a call may send, and the most parameters.
inline constexpr size_t kMaxStatementBytes = 1u << 20;
inline constexpr size_t kMaxParams = 1000;
// A write's preview shows its statement, and its params as a JSON array,
// whole up to this many bytes each; past it, how many bytes are not shown.
inline constexpr size_t kPreviewBytes = 64u << 10;
// How long one statement may run unless the provider says otherwise.
inline constexpr std::chrono::milliseconds kDefaultStatementTimeout{30000};

// One parameter value as sent: SQL NULL, or its text.
using Param = std::optional<std::string>;

struct Limits {
  int64_t max_rows = kDefaultMaxRows;
  size_t max_bytes = kMaxResultBytes;
  std::chrono::milliseconds timeout = kDefaultStatementTimeout;
};

// What a statement returned, cut to the limits.
struct Rows {
  std::vector<std::string> columns;
  // Each row an array of cells: null, a number, a boolean or a text.
  std::vector<json::OrderedValue> rows;
  // Set when rows were left out; `truncation` says why.
  bool truncated = false;
  std::string truncation;
  // The server's command tag ("INSERT 0 3") and the rows it touched.
  std::string command;
  int64_t affected = 0;
};

// A database's catalogue queries in its own SQL; $1 and $2 are bound to the
// schema and table names.
struct Dialect {
  std::string default_schema;
  std::string list_schemas;    // one column per schema row
  std::string list_tables;     // $1 schema
  std::string describe_table;  // $1 schema, $2 table
  std::string table_exists;    // $1 schema, $2 table: one row when it does
};

class Database {
 public:
  virtual ~Database() = default;
  // A statement that must not change anything, run where the server
  // refuses a write.
  virtual base::Result<Rows> Read(const base::Context& ctx, const std::string& statement,
                                  const std::vector<Param>& params, const Limits& limits) = 0;
  // A statement that may change the database, committed when it succeeds.
  virtual base::Result<Rows> Write(const base::Context& ctx, const std::string& statement,
                                   const std::vector<Param>& params, const Limits& limits) = 0;
};

struct Options {
  // Names the database in previews: "Run on PostgreSQL: ...".
  std::string target;
  Dialect dialect;
  std::chrono::milliseconds timeout = kDefaultStatementTimeout;
};

// Registers list_schemas, list_tables, describe_table, query (read-only)
// and execute (destructive).
void RegisterSQLTools(BaseProvider& p, std::shared_ptr<Database> db, Options options);

// The "params" argument as parameters: null as NULL, a text as it is, a
// boolean as true/false, a number, array or object as its JSON text.
// "params must be an array" / "too many params (N, at most M)" /
// RefuseNul's text for a text value with a NUL.
base::Result<std::vector<Param>> ParamsFromArgs(const Json& args);

// `raw` as a preview shows it, so that what an approver reads is, byte for
// byte, what runs: tab, newline and every printable character stand as they
// are; any other character (CR, ESC and the other C0 and C1 controls, DEL,
// bidi and other format controls, unusual spaces, private-use and
// unassigned code points) is written \u{XXXX} with at least four upper-case
// hex digits, and a byte that is not UTF-8 \x{XX}. A run of backslashes
// that comes right before "u{", "x{" or a written character is doubled, so
// the shown text reads back to `raw` exactly and ordinary backslashes
// (E'\n', regular expressions) stand as they are.
std::string ShownText(std::string_view raw);

// "<what> holds a NUL byte at offset N; ..." when `text` holds one: libpq
// and argument vectors end a text at its first NUL, so the text that ran
// would be shorter than the one approved.
base::Status RefuseNul(std::string_view what, std::string_view text);

// The tool result of `rows`: {"columns", "rows", "row_count", "truncated"}
// and "note" when cut, "command" and "rows_affected" when set.
json::OrderedValue RowsToJson(const Rows& rows);

}  // namespace kestrova::embedded::sql

#endif  // KESTROVA_INTERNAL_EMBEDDED_SQL_SQL_H_
