#include "internal/skills/skill.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::skills {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

SkillDef Valid() {
  return {.Name = "good-skill",
          .Description = "does a useful thing",
          .Version = "1.0.0",
          .Triggers = {"do it"},
          .Complexity = "basic",
          .Tier = 1,
          .Steps = {{.ID = "one", .Code = "return 1"}}};
}

std::string ErrorOf(const Status& s) { return s ? "" : s.error().Message(); }

TEST(Validate, FirstFailingRuleInOrder) {
  struct Case {
    std::string name;
    std::function<void(SkillDef&)> change;
    std::string want;
  } cases[] = {
      {"ok", [](SkillDef&) {}, ""},
      {"short name", [](SkillDef& s) { s.Name = "ab"; }, "name must be 3-50 characters, got 2"},
      {"upper", [](SkillDef& s) { s.Name = "Bad-name"; },
       "name \"Bad-name\" must be kebab-case (lowercase alphanumeric and hyphens)"},
      {"leading hyphen", [](SkillDef& s) { s.Name = "-abc"; },
       "name \"-abc\" must be kebab-case (lowercase alphanumeric and hyphens)"},
      {"trailing hyphen", [](SkillDef& s) { s.Name = "abc-"; },
       "name \"abc-\" must be kebab-case (lowercase alphanumeric and hyphens)"},
      {"double hyphen ok", [](SkillDef& s) { s.Name = "a--b"; }, ""},
      {"description", [](SkillDef& s) { s.Description = "short"; },
       "description must be 10-500 characters, got 5"},
      {"eleven triggers before complexity",
       [](SkillDef& s) {
         s.Triggers.assign(11, "t");
         s.Complexity = "hard";
       },
       "triggers must have 1-10 entries, got 11"},
      {"complexity", [](SkillDef& s) { s.Complexity = "hard"; },
       "complexity must be basic, intermediate, or advanced, got \"hard\""},
      {"tier 3", [](SkillDef& s) { s.Tier = 3; }, "tier must be 1 or 2, got 3"},
      {"version", [](SkillDef& s) { s.Version = "1.0"; },
       "version must be semver (e.g. 1.0.0), got \"1.0\""},
      {"no steps", [](SkillDef& s) { s.Steps.clear(); }, "at least one step is required"},
      {"reserved id", [](SkillDef& s) { s.Steps[0].ID = "inputs"; },
       "step 0: id \"inputs\" conflicts with a reserved builtin name"},
      {"steps is not reserved", [](SkillDef& s) { s.Steps[0].ID = "steps"; }, ""},
      {"second step without code", [](SkillDef& s) { s.Steps.push_back({.ID = "two"}); },
       "step 1: code is required"},
      {"empty id", [](SkillDef& s) { s.Steps[0].ID = ""; }, "step 0: id is required"},
  };
  for (const auto& c : cases) {
    SkillDef s = Valid();
    c.change(s);
    EXPECT_EQ(ErrorOf(Validate(s)), c.want) << c.name;
  }
}

TEST(ParseMarkdownSkill, DefaultsAndErrors) {
  ASSERT_OK_AND_ASSIGN(
      SkillDef s, ParseMarkdownSkill(
                      "\n  ---\nname: pod-fix\ndescription: fixes pods well\n---\n\n# Body\n\n"));
  EXPECT_TRUE(s.IsGuidanceOnly);
  EXPECT_EQ(s.Guidance, "# Body");
  EXPECT_EQ(s.Version, "1.0.0");
  EXPECT_EQ(s.Tier, 1);
  EXPECT_EQ(s.Complexity, "basic");
  EXPECT_EQ(s.Category, "guidance");
  EXPECT_THAT(s.Triggers, ElementsAre("pod fix"));

  EXPECT_EQ(ParseMarkdownSkill("# no front matter").error().Message(),
            "missing YAML frontmatter (must start with ---)");
  EXPECT_EQ(ParseMarkdownSkill("---\nname: x\n").error().Message(),
            "missing closing --- for frontmatter");
  EXPECT_THAT(ParseMarkdownSkill("---\nname: [x\n---\nbody").error().Message(),
              ::testing::StartsWith("parse frontmatter: yaml: "));
}

std::vector<std::string> Names(const LoadResult& r) {
  std::vector<std::string> out;
  for (const auto& s : r.skills) out.push_back(s.Name);
  return out;
}

std::vector<std::string> Messages(const LoadResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.errors) out.push_back(e.Message());
  return out;
}

constexpr char kYAML[] = R"(name: {}
description: a skill that checks things
version: 1.0.0
triggers: [check]
complexity: basic
tier: {}
unknown_key: ignored
inputs:
  target: {{type: string, description: what to check, required: true}}
  depth: {{type: integer, description: how deep}}
steps:
  - id: one
    description: first
    code: |
      return {{"a": 1}}
)";

std::string YAMLSkill(std::string name, int tier = 1) { return fmt::format(kYAML, name, tier); }

TEST(LoadSkillsFromFS, FormsPlacementsAndErrors) {
  auto tree = MemoryTree({
      {"a/good.yaml", YAMLSkill("good-one")},
      {"a/bad.yml", YAMLSkill("ab")},
      {"a/README.md", "# just docs"},
      {"b/SKILL.md", "---\nname: folder-skill\ndescription: a folder skill\n---\nBody text"},
      {"b/notes.md", "Notes text"},
      {"b/zeta.md", "Zeta text"},
      {"b/sub/loose.md", "---\nname: nested-loose\ndescription: loose in a subfolder\n---\nLoose"},
      {"c/SKILL.md", "no front matter"},
      {"d/SKILL.MD", "---\nname: upper-ext\ndescription: never loaded\n---\nx"},
      {"d/other.md", "---\nname: hidden-by-marker\ndescription: companion of d\n---\nx"},
      {"e/empty.md", "---\nname: empty-body\ndescription: nothing below\n---\n"},
      {"f/open.md", "---\nname: never-closed\n"},
      {"g/notes.txt", "not a skill"},
  });
  LoadResult r = LoadSkillsFromFS(*tree);
  EXPECT_THAT(Names(r), ElementsAre("good-one", "folder-skill", "nested-loose"));
  EXPECT_THAT(Messages(r),
              ElementsAre("validate a/bad.yml: name must be 3-50 characters, got 2",
                          "parse c/SKILL.md: missing YAML frontmatter (must start with ---)",
                          "validate e/empty.md: guidance content is required for SKILL.md files",
                          "parse f/open.md: missing closing --- for frontmatter"));
  const SkillDef& good = r.skills[0];
  EXPECT_EQ(good.SourcePath, "a/good.yaml");
  EXPECT_FALSE(good.IsGuidanceOnly);
  EXPECT_EQ(good.Steps[0].Code, "return {\"a\": 1}\n");
  EXPECT_TRUE(good.Inputs.at("target").Required);
  EXPECT_EQ(
      r.skills[1].Guidance,
      "Body text\n\n---\n_Source: notes.md_\nNotes text\n\n---\n_Source: zeta.md_\nZeta text");
  EXPECT_EQ(r.skills[2].Guidance, "Loose");
}

TEST(LoadSkillsFromFS, EmptyTree) {
  LoadResult r = LoadSkillsFromFS(*MemoryTree({}));
  EXPECT_THAT(r.skills, IsEmpty());
  EXPECT_THAT(r.errors, IsEmpty());
}

TEST(LoadSkillsFromFS, HostileYAMLIsAnErrorNotACrash) {
  auto tree = MemoryTree({
      {"deep.yaml", std::string(100000, '[')},
      {"deepblock.yaml", std::string(20000, '-') + "\n"},
      {"dashes.yaml",
       [] {
         std::string s;
         for (int i = 0; i < 5000; ++i) s += "- ";
         return s + "x\n";
       }()},
      {"tier.yaml", "name: abc\ntier: [1]\n"},
  });
  LoadResult r = LoadSkillsFromFS(*tree);
  EXPECT_THAT(r.skills, IsEmpty());
  ASSERT_EQ(r.errors.size(), 4u);
  EXPECT_THAT(r.errors[0].Message(),
              ::testing::StartsWith("parse dashes.yaml: yaml: nesting deeper"));
  EXPECT_THAT(r.errors[1].Message(),
              ::testing::StartsWith("parse deep.yaml: yaml: nesting deeper"));
}

TEST(DiskTree, ReadsOnlyRegularFilesAndCapsSize) {
  lib::testing::TempDir dir;
  lib::testing::WriteFile(dir.Path() / "ok.yaml", YAMLSkill("disk-skill"));
  ASSERT_EQ(::mkfifo((dir.Path() / "fifo.yaml").c_str(), 0600), 0);
  lib::testing::WriteFile(dir.Path() / "huge.yaml", std::string(kMaxSkillFileBytes + 1, '#'));
  LoadResult r = LoadSkillsFromFS(*DiskTree(dir.Path()));
  EXPECT_THAT(Names(r), ElementsAre("disk-skill"));
  EXPECT_THAT(Messages(r), ElementsAre("read fifo.yaml: fifo.yaml: not a regular file",
                                       ::testing::HasSubstr("huge.yaml: larger than")));
}

TEST(MergeSkillSources, UserReplacesCatalogueOnlyWhenValid) {
  auto cat = MemoryTree(
      {{"x/a.yaml", YAMLSkill("alpha-skill", 2)}, {"x/b.yaml", YAMLSkill("beta-skill")}});
  auto user = MemoryTree({{"alpha.yaml", YAMLSkill("alpha-skill", 1)},
                          {"beta.yaml", YAMLSkill("beta-skill", 3)},
                          {"new.yaml", YAMLSkill("gamma-skill", 2)}});
  LoadResult r = MergeSkillSources(*cat, user.get());
  EXPECT_THAT(Names(r), ElementsAre("alpha-skill", "beta-skill", "gamma-skill"));
  EXPECT_TRUE(r.skills[0].IsUser);
  EXPECT_EQ(r.skills[0].Tier, 1);
  EXPECT_FALSE(r.skills[1].IsUser);  // the user's tier-3 copy failed validation
  EXPECT_TRUE(r.skills[2].IsUser);
  EXPECT_THAT(Messages(r), ElementsAre("validate beta.yaml: tier must be 1 or 2, got 3"));
}

TEST(ToInputSchema, PropertiesAndSortedRequired) {
  SkillDef s = Valid();
  EXPECT_EQ(ToInputSchema(s).dump(), R"({"type":"object","properties":{}})");
  s.Inputs = {{"zeta", {.Type = "string", .Description = "z", .Required = true}},
              {"alpha", {.Type = "integer", .Description = "a", .Required = true}},
              {"mid", {.Type = "boolean", .Description = "m"}}};
  EXPECT_EQ(
      ToInputSchema(s).dump(),
      R"({"type":"object","properties":{"alpha":{"type":"integer","description":"a"},)"
      R"("mid":{"type":"boolean","description":"m"},"zeta":{"type":"string","description":"z"}},)"
      R"("required":["alpha","zeta"]})");
}

TEST(SearchText, LowerCaseInOrder) {
  SkillDef s = Valid();
  s.Category = "Git";
  s.Triggers = {"Do It"};
  s.Tags = {"TAG"};
  EXPECT_EQ(SearchText(s), "good-skill does a useful thing git do it tag");
}

}  // namespace
}  // namespace kestrova::skills
