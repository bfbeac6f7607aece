// Result rows of BigQuery's REST replies (jobs.getQueryResults,
// tabledata.list) turned into the row objects the tools answer with: one
// object per row from column name to value, keys in byte order, values by
// column type (exact NUMERIC fractions, UTC timestamps, nested records,
// repeated lists). Ask for timestamps as int64 microseconds
// (formatOptions.useInt64Timestamp=true): that is the form read here.
//
//   ASSIGN_OR_RETURN(rows::Decoder d, rows::Decoder::ForSchema(page["schema"]));
//   ASSIGN_OR_RETURN(lib::json::OrderedValue row, d.Row(page["rows"][0]));
//
// A Decoder is immutable once made and may be shared between threads. A
// FLOAT NaN or infinity is kept as such: writing it out is what fails.
#ifndef KESTROVA_INTERNAL_EMBEDDED_GCLOUD_BIGQUERY_ROWS_H_
#define KESTROVA_INTERNAL_EMBEDDED_GCLOUD_BIGQUERY_ROWS_H_

#include <cstddef>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/result.h"
#include "lib/json/json.h"

namespace kestrova::embedded::gcloud_bigquery::rows {

namespace base = ::kestrova::lib::base;
using OJ = lib::json::OrderedValue;

class Decoder {
 public:
  // From a reply's "schema" ({"fields": [...]}); an unknown column type
  // fails here with "unrecognized type: <TYPE>", a schema nested deeper
  // than records can be, or not of the reply's shape, fails too.
  static base::Result<Decoder> ForSchema(const lib::json::Value& schema);

  // One row ({"f": [{"v": ...}, ...]}) as its row object.
  base::Result<OJ> Row(const lib::json::Value& row) const;
  // Every row of a reply's "rows" (absent or null: none), at most `limit`.
  base::Result<std::vector<OJ>> Rows(const lib::json::Value& rows, size_t limit = SIZE_MAX) const;

  struct Field;  // internal

 private:
  explicit Decoder(std::shared_ptr<const Field> root) : root_(std::move(root)) {}
  std::shared_ptr<const Field> root_;  // a record of the top-level columns
};

// One page at once: the reply's schema and rows, at most `limit` of them.
base::Result<std::vector<OJ>> DecodePage(const lib::json::Value& page, size_t limit = SIZE_MAX);

// A NUMERIC or BIGNUMERIC text ("1.25", "-0.125", "7", "1e3") as the exact
// value: the integer when whole ("7"), else "numerator/denominator" in
// lowest terms ("5/4", "-1/8").
base::Result<std::string> ExactDecimal(std::string_view text);

}  // namespace kestrova::embedded::gcloud_bigquery::rows

#endif  // KESTROVA_INTERNAL_EMBEDDED_GCLOUD_BIGQUERY_ROWS_H_
