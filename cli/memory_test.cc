// The memory command group.
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/testkit/test_tree.h"
#include "internal/memory/memory.h"
#include "internal/sessions/test_home.h"
#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"

namespace kestrova::cli {

using testkit::Ran;
using testkit::RunTree;

namespace json = ::kestrova::lib::json;
namespace {

using ::testing::HasSubstr;

class MemoryCmdTest : public sessions::HomeTest {
 protected:
  Ran Run(const std::vector<std::string>& args, const std::string& input = "") {
    return RunTree(args, input);
  }
  // Goes through the store directly, not through a command, so a test can prepare entries without
  // relying on what it tests. ASSERT in a helper ends the helper alone, not the calling test.
  void Remember(const std::string& text) {
    ASSERT_OK_AND_ASSIGN(auto m, memory::Open(memory::DefaultPath()));
    ASSERT_OK(m->PerformSave({.Action = "remember", .Text = text}));
    ASSERT_OK(m->Save());
  }
};

TEST_F(MemoryCmdTest, ReadingCommandsNeverWriteTheStore) {
  EXPECT_EQ(Run({"memory", "recall", "pnpm"}).out, "No results found.\n");
  EXPECT_FALSE(std::filesystem::exists(memory::DefaultPath())) << "a first run creates nothing";
  Remember("Use pnpm for installs");
  // Taken after the entry is saved; the comparison at the end covers the commands run in between.
  auto before = std::filesystem::last_write_time(memory::DefaultPath());
  Ran recall = Run({"memory", "recall", "pnpm"});
  ASSERT_TRUE(recall.ok) << recall.err;
  auto j = json::Value::parse(recall.out);
  EXPECT_EQ(j["mode"], "search");
  EXPECT_FALSE(j["results"].empty());
  // An unknown source is expected to show the project section, not to fail.
  EXPECT_THAT(Run({"memory", "show", "--source", "nonsense"}).out, HasSubstr("## Project"));
  EXPECT_EQ(Run({"memory", "show", "--source", "decisions"}).ok, true);
  // Even a value that is no duration passes, as the option is not interpreted.
  EXPECT_EQ(Run({"memory", "gc", "--sessions-older-than", "garbage"}).out,
            "0 session digests in memory (max 20, auto-pruned on write).\n");
  EXPECT_EQ(std::filesystem::last_write_time(memory::DefaultPath()), before);
}

// A gateway saving while a forget runs keeps its entry.
TEST_F(MemoryCmdTest, ForgetAsksAndKeepsOthersChanges) {
  Remember("Use pnpm for installs");
  // Opened before the forget and saved after it, so this holder works from an older copy of the
  // store.
  ASSERT_OK_AND_ASSIGN(auto gateway, memory::Open(memory::DefaultPath()));
  // The word "yes" spelled out counts as a refusal; the runs below confirm with "Y" and "y".
  EXPECT_THAT(Run({"memory", "forget", "use-pnpm"}, "yes\n").out, HasSubstr("Cancelled."));
  ASSERT_OK(gateway->PerformSave({.Action = "remember", .Text = "Tests run with ctest"}));
  ASSERT_OK(gateway->Save());
  ASSERT_OK_AND_ASSIGN(auto m, memory::Open(memory::DefaultPath()));
  std::string project = m->ShowSource("project");
  // Cuts the key out of the first entry: "- some-key :: text" loses two characters in front and
  // all from " :: " on, leaving "some-key".
  std::string key = project.substr(project.find("- ") + 2);
  key = key.substr(0, key.find(" :: "));
  Ran forget = Run({"memory", "forget", key}, "Y\n");
  ASSERT_TRUE(forget.ok) << forget.err;
  ASSERT_OK_AND_ASSIGN(auto after, memory::Open(memory::DefaultPath()));
  std::string now = after->ShowSource("project");
  // Searching for the key with its separator avoids a match on the same words inside another
  // entry's text.
  EXPECT_EQ(now.find(key + " :: "), std::string::npos) << now;
  EXPECT_THAT(now, HasSubstr("ctest")) << "the other holder's entry survives";
  // Forgetting an unknown key is answered with a message.
  EXPECT_THAT(Run({"memory", "forget", "no-such-key"}, "y\n").out,
              HasSubstr("No entry found for \"no-such-key\""));
}

}  // namespace
}  // namespace kestrova::cli
