// Checks the shipped catalogue from its source files, independently of the
// loader: every call_tool("slug", "tool") literal must name a tool that the
// provider of that slug lists, for each provider compiled in.
#include <filesystem>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/embedded/modules/registry.h"
#include "internal/embedded/skills/skills.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::embedded::skills {
namespace {

// Providers whose skills are written but which are not compiled in yet;
// each leaves this list when it lands.
const std::set<std::string> kProvidersToCome = {"argocd", "cnpg", "docker", "kubernetes",
                                                "terraform"};

TEST(Catalogue, LoadsWithoutErrors) {
  auto r = kestrova::skills::LoadSkillsFromFS(Catalogue());
  for (const auto& e : r.errors) ADD_FAILURE() << e.Message();
  std::set<std::string> names;
  for (const auto& s : r.skills) EXPECT_TRUE(names.insert(s.Name).second) << "twice: " << s.Name;
  EXPECT_FALSE(r.skills.empty());
}

TEST(Catalogue, CompanionDocumentOnlyInIncidentResponse) {
  auto r = kestrova::skills::LoadSkillsFromFS(Catalogue());
  for (const auto& s : r.skills) {
    bool has = s.Guidance.find("_Source: ") != std::string::npos;
    EXPECT_EQ(has, s.Name == "sre-incident-response") << s.Name;
  }
}

TEST(Catalogue, EveryCallToolNamesAToolOfItsProvider) {
  std::map<std::string, std::set<std::string>> tools;
  auto store = NewConfirmationStore(std::chrono::hours(1));
  for (const auto& d : modules::List()) {
    auto p = d.Factory({.Confirm = store});
    for (const auto& t : p->Manifest().Meta.CLIConfig.Tools) tools[d.Slug].insert(t.Name);
  }
  const std::filesystem::path root =
      std::filesystem::path(KESTROVA_SOURCE_DIR) / "internal/embedded/skills/catalogue";
  const RE2 call(R"re(call_tool\(\s*"([^"]+)"\s*,\s*"([^"]+)")re");
  int checked = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::string text = lib::testing::ReadFile(e.path());
    re2::StringPiece in(text);
    std::string slug, tool;
    while (RE2::FindAndConsume(&in, call, &slug, &tool)) {
      const std::string where = e.path().filename().string() + ": " + slug + "/" + tool;
      if (kProvidersToCome.contains(slug)) continue;
      ASSERT_TRUE(tools.contains(slug)) << where << ": no such provider";
      EXPECT_TRUE(tools[slug].contains(tool)) << where << ": no such tool";
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace kestrova::embedded::skills
