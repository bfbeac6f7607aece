// The row decoder beside @google-cloud/bigquery: every value of a reply
// holding each column type must mean what the Node client decodes from it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/embedded/gcloud_bigquery/rows.h"
#include "lib/json/json.h"
#include "lib/proc/process.h"
#include "lib/proc/run.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::embedded::gcloud_bigquery::rows {

namespace json = ::kestrova::lib::json;
namespace {

namespace proc = ::kestrova::lib::proc;
using json::Value;

TEST(RowsPeerTest, EveryColumnTypeAgreesWithTheNodeClient) {
  const std::string testdata = KESTROVA_TESTDATA_DIR;
  const std::string source = KESTROVA_SOURCE_DIR;
  Value reply =
      Value::parse(lib::testing::ReadFile(source + "/test/gcp/lib/bigquery_all_types.json"));
  ASSERT_OK_AND_ASSIGN(std::vector<OJ> rows, DecodePage(reply));
  // What the tools write: Marshal's compact, HTML-safe text.
  ASSERT_OK_AND_ASSIGN(std::string ours, lib::json::Marshal(OJ(rows)));
  lib::testing::TempDir dir;
  const auto input = dir.Path() / "input.json";
  lib::testing::WriteFile(input, R"({"reply":)" + reply.dump() + R"(,"ours":)" + ours + "}");

  ASSERT_OK_AND_ASSIGN(std::string node, proc::LookPath("node"));
  std::vector<std::string> argv = {node, testdata + "/peer_compare.mjs",
                                   std::string(KESTROVA_SOURCE_DIR) + "/test/peers",
                                   input.string()};
  proc::Command cmd{.path = node, .args = argv, .env = proc::Environ()};
  ASSERT_OK_AND_ASSIGN(proc::RunResult r, proc::Run(base::Context::Background(), cmd));
  ASSERT_TRUE(r.state.Success()) << r.err.data;
  Value got = Value::parse(r.out.data);
  EXPECT_EQ(got["mismatches"], Value::array()) << got.dump(2);
  // 21 columns of 3 rows, the nested record's two fields in all three, the
  // repeated record's where it has elements.
  EXPECT_EQ(got["compared"], 3 * 21 + 2 * 2 + 2 * 2);
}

}  // namespace
}  // namespace kestrova::embedded::gcloud_bigquery::rows
