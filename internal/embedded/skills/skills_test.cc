/*
 * Tests the provider from start to tool call against an in-memory catalogue and a temporary user
 * folder, and the prompt text by itself. The fixture supplies both sources, the YAML helper writes
 * minimal skills, and LogCapture with Containing lets tests compare log lines exactly. The cases
 * cover which skills become active, an unusable user folder and a catalogue that cannot be listed.
 */
#include "internal/embedded/skills/skills.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/base/log.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::embedded::skills {
namespace {

using lib::base::Context;
using lib::base::Result;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// `code` lands in a literal block indented by six spaces, so further lines of it would have to
// bring that indentation themselves. `extra` is placed between top-level keys and must end with a
// newline if it is not empty.
std::string YAML(const std::string& name, int tier, const std::string& code = "return 1",
                 const std::string& extra = "") {
  return "name: " + name + "\ndescription: the " + name + " skill\nversion: 1.0.0\n" +
         "triggers: [go]\ncomplexity: basic\ntier: " + std::to_string(tier) + "\n" + extra +
         "steps:\n  - id: main\n    code: |\n      " + code + "\n";
}

// Captures the process-wide log for one test.
class LogCapture {
 public:
  LogCapture() {
    // The sink holds `this`, so the destructor has to put the old sink back before the members go
    // away. The mutex is there because lines can be logged from other threads.
    old_ = lib::base::SetLogOutput([this](std::string_view line) {
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { lib::base::SetLogOutput(old_); }
  std::vector<std::string> Lines() {
    std::lock_guard l(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  lib::base::LogSink old_;
};

// Keeps the lines that contain `s`, cut to start at its first occurrence and without one final
// newline, so a prefix added by the logger does not matter: "abc [skills] x\n" becomes "[skills]
// x".
std::vector<std::string> Containing(const std::vector<std::string>& lines, std::string_view s) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.find(s) != std::string::npos) {
      std::string line = l.substr(l.find(s));
      if (line.ends_with('\n')) line.pop_back();
      out.push_back(line);
    }
  return out;
}

std::vector<std::string> ToolNames(Provider& p) {
  std::vector<std::string> out;
  for (const auto& t : p.Tools()) out.push_back(t.Name);
  return out;
}

class SkillsProviderTest : public ::testing::Test {
 protected:
  // Four of these load: cat-one, cat-two, cat-three and cat-guide. broken.yaml is rejected for its
  // one-character name, and extra.md becomes part of cat-guide's text. As a fixture member the
  // tree outlives the providers, which are local to the test bodies.
  std::unique_ptr<kestrova::skills::FileTree> catalogue_ = kestrova::skills::MemoryTree({
      {"t/one.yaml", YAML("cat-one", 1)},
      {"t/two.yaml", YAML("cat-two", 2)},
      {"t/three.yaml", YAML("cat-three", 2)},
      {"g/help/SKILL.md", "---\nname: cat-guide\ndescription: guidance on things\n---\nRead this."},
      {"g/help/extra.md", "More."},
      {"t/broken.yaml", YAML("x", 1)},
  });
  lib::testing::TempDir user_;
  std::shared_ptr<ConfirmationStore> store_ = NewConfirmationStore(std::chrono::hours(1));
};

TEST_F(SkillsProviderTest, ActiveSkillsToolsAndCountLine) {
  // Same name as a catalogue skill of tier 2: this both activates cat-two and replaces its code.
  lib::testing::WriteFile(user_.Path() / "two.yaml", YAML("cat-two", 2, "return 'mine'"));
  lib::testing::WriteFile(user_.Path() / "new.yaml", YAML("user-new", 2));
  lib::testing::WriteFile(
      user_.Path() / "t3.md",
      "---\nname: user-tier-three\ndescription: never offered\ntier: 3\n---\nx");
  lib::testing::ScopedEnv env({{"KESTROVA_SKILLS_DIR", user_.Path().string()}});
  LogCapture log;
  // The variable set above wins, so the config directory given here is never used.
  Provider p(store_, DefaultSkillsDir("/nonexistent-config"), catalogue_.get());
  EXPECT_THAT(p.Manifest().Meta.CLIConfig.Tools, IsEmpty());
  EXPECT_EQ(p.Status().State, "stopped");
  ASSERT_OK(p.Start(Context::Background()));
  EXPECT_EQ(p.Status().State, "running");
  EXPECT_THAT(ToolNames(p),
              ElementsAre("skill_cat-guide", "skill_cat-one", "skill_cat-two", "skill_user-new"));
  EXPECT_EQ(p.Manifest().Meta.CLIConfig.Tools.size(), 4u);
  // Tier 2 and absent from the user's folder, so it is merged but not active.
  EXPECT_FALSE(p.GetSkill("cat-three"));
  ASSERT_TRUE(p.GetSkill("cat-two"));
  EXPECT_TRUE(p.GetSkill("cat-two")->IsUser);
  EXPECT_THAT(Containing(log.Lines(), "[skills]"),
              ElementsAre("[skills] load warning: validate t/broken.yaml: name must be 3-50 "
                          "characters, got 1",
                          "[skills] loaded 4 skills (6 bundled total, 4 active)"));

  auto r = p.CallTool(Context::Background(), {.name = "skill_cat-two"});
  ASSERT_OK(r);
  // The catalogue's version would return 1, so this text proves that the user's file ran.
  EXPECT_EQ(r->content[0].text, "mine");
  r = p.CallTool(Context::Background(), {.name = "skill_cat-guide"});
  ASSERT_OK(r);
  EXPECT_EQ(r->content[0].text, "Read this.\n\n---\n_Source: extra.md_\nMore.");
  EXPECT_EQ(p.PreviewTool(Context::Background(), "skill_cat-guide", Json::object()),
            "Get guidance: guidance on things");
}

TEST_F(SkillsProviderTest, UnusableUserFolderIsSilent) {
  lib::testing::WriteFile(user_.Path() / "file", "x");
  // One path is a plain file and the other does not exist; both must act like having no user
  // folder.
  for (auto dir : {user_.Path() / "file", user_.Path() / "missing"}) {
    LogCapture log;
    Provider p(store_, dir, catalogue_.get());
    ASSERT_OK(p.Start(Context::Background()));
    // With the catalogue alone, cat-one and cat-guide are active out of 4. The longer search text
    // keeps the broken.yaml warning out of the comparison.
    EXPECT_THAT(Containing(log.Lines(), "[skills] loaded"),
                ElementsAre("[skills] loaded 2 skills (4 bundled total, 2 active)"));
  }
}

// Start gives up at its first List call, and that call's message is what the wrapped error must
// carry.
class BrokenTree final : public kestrova::skills::FileTree {
 public:
  Result<std::vector<Entry>> List(const std::string&) const override {
    return lib::base::Fail("bad archive");
  }
  Result<std::string> Read(const std::string&) const override { return lib::base::Fail("bad"); }
};

TEST_F(SkillsProviderTest, UnreadableCatalogueFailsStart) {
  BrokenTree broken;
  Provider p(store_, user_.Path(), &broken);
  auto s = p.Start(Context::Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "open bundled skills: bad archive");
  // The failed start must leave the state from before it, with no tools registered.
  EXPECT_EQ(p.Status().State, "stopped");
  EXPECT_THAT(p.Tools(), IsEmpty());
}

TEST(Prompts, Text) {
  SkillDef bare{.Name = "bare", .Guidance = "Do it."};
  EXPECT_EQ(PromptText(bare, {}), "# Skill: bare\n\nDo it.\n\n");
  // Input "b" is given first but expected after "a", since inputs print in name order. The second
  // step has no description and falls back to its ID, and the undeclared argument "zzz" is still
  // printed.
  SkillDef full{.Name = "full",
                .Guidance = "G",
                .Inputs = {{"b", {.Type = "string", .Description = "bee"}},
                           {"a", {.Type = "integer", .Description = "ay", .Required = true}}},
                .Outputs = {{"out", {.Type = "object", .Description = "result"}}},
                .Steps = {{.ID = "first", .Description = "Look"}, {.ID = "second"}}};
  EXPECT_EQ(
      PromptText(full, {{"a", "1"}, {"zzz", "extra"}}),
      "# Skill: full\n\nG\n\n## Inputs\n\n- **a** (integer) (required): ay\n- **b** (string): "
      "bee\n\n## Outputs\n\n- **out** (object): result\n\n## Steps\n\n1. Look\n2. "
      "second\n\n## Provided Arguments\n\n- a: 1\n- zzz: extra\n");
}

}  // namespace
}  // namespace kestrova::embedded::skills
