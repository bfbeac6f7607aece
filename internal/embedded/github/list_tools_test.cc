// The provider's whole tool list as agents receive it, against a golden
// file: names in registration order, descriptions, input schemas (member
// order included) and annotations.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/embedded/github/github.h"
#include "lib/json/json.h"
#include "lib/mcp/types.h"
#include "lib/testing/status_matchers.h"

namespace kestrova::embedded::github {
namespace {

constexpr char kGolden[] = KESTROVA_TESTDATA_DIR "/list_tools.json";

TEST(ListToolsTest, EqualsTheGoldenFile) {
  auto p = New(nullptr, std::nullopt);
  ASSERT_OK_AND_ASSIGN(auto tools, p->ListTools(base::Context::Background()));
  Json got = Json::array();
  for (const auto& t : tools) got.push_back(mcp::ToJson(t));
  ASSERT_OK_AND_ASSIGN(std::string text,
                       lib::json::Write(got, {.escape_html = false, .indent = true}));
  // KESTROVA_UPDATE_GOLDEN=1 rewrites the file; review its diff by hand.
  if (std::getenv("KESTROVA_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(kGolden, std::ios::binary) << text << "\n";
  }
  std::ifstream in(kGolden, std::ios::binary);
  std::stringstream want;
  want << in.rdbuf();
  ASSERT_FALSE(want.str().empty()) << kGolden;
  EXPECT_EQ(text + "\n", want.str());
  EXPECT_EQ(tools.size(), 64u);

  // The annotations follow the flags: destructive, read-only, or none.
  size_t destructive = 0, read_only = 0;
  for (const auto& t : got) {
    if (!t.contains("annotations")) continue;
    EXPECT_EQ(t["annotations"]["openWorldHint"], true) << t["name"];
    if (t["annotations"]["destructiveHint"] == true) ++destructive;
    if (t["annotations"]["readOnlyHint"] == true) ++read_only;
  }
  EXPECT_EQ(destructive, 25u);
  EXPECT_EQ(read_only, 8u);
}

}  // namespace
}  // namespace kestrova::embedded::github
