// Skill files on any bytes: the YAML form, the Markdown form with its front
// matter, and the loader over a tree holding the input in each placement.
// Parsing and loading fail with an error, never a crash, a hang or another
// exception, and each file of the tree ends as exactly one skill or one
// error (a loose Markdown file without front matter as neither).
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include "internal/skills/skill.h"

namespace sk = ::kestrova::skills;

namespace {

void CheckSkill(const sk::SkillDef& s) {
  (void)sk::Validate(s);
  (void)sk::ValidateGuidance(s);
  sk::mcp::Json schema = sk::ToInputSchema(s);
  if (!schema.is_object() || schema.value("type", "") != "object") __builtin_trap();
  for (char c : sk::SearchText(s))
    if (c >= 'A' && c <= 'Z') __builtin_trap();
}

// Skills and errors that name `path`.
int Outcomes(const sk::LoadResult& r, const std::string& path) {
  int n = 0;
  for (const auto& s : r.skills) n += s.SourcePath == path;
  for (const auto& e : r.errors) {
    const std::string m = e.Message();
    for (std::string_view verb : {"walk ", "read ", "parse ", "validate "})
      n += m.starts_with(std::string(verb) + path + ": ");
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (auto y = sk::ParseYAMLSkill(text)) CheckSkill(*y);

  if (auto m = sk::ParseMarkdownSkill(text)) {
    // The guidance defaults hold for every Markdown skill.
    if (!m->IsGuidanceOnly || m->Version.empty() || m->Tier == 0 || m->Complexity.empty() ||
        m->Category.empty() || m->Triggers.empty())
      __builtin_trap();
    CheckSkill(*m);
  } else if (m.error().Message().empty()) {
    __builtin_trap();
  }

  auto tree = sk::MemoryTree({
      {"a/skill.yaml", text},
      {"b/SKILL.md", text},
      {"b/companion.md", text},
      {"c/loose.md", text},
  });
  sk::LoadResult r = sk::LoadSkillsFromFS(*tree);
  if (Outcomes(r, "a/skill.yaml") != 1 || Outcomes(r, "b/SKILL.md") != 1 ||
      Outcomes(r, "c/loose.md") > 1 || Outcomes(r, "b/companion.md") != 0)
    __builtin_trap();
  for (const auto& s : r.skills) CheckSkill(s);
  return 0;
}
