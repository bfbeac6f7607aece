// Skill files: the SkillDef record, its two file forms (a YAML document whose
// steps are Starlark, or a Markdown file whose body is guidance), their
// validation, the loader over a read-only file tree and the merge of the
// shipped catalogue with the user's folder.
//
//   auto [found, errors] = LoadSkillsFromFS(*DiskTree("/home/me/.kestrova/skills"));
//   auto [merged, errs] = MergeSkillSources(catalogue, user_tree.get());
//
// Loading never fails as a whole: each bad file is one error and is left out.
// Every function is thread-safe; trees are only read.
#ifndef KESTROVA_INTERNAL_SKILLS_SKILL_H_
#define KESTROVA_INTERNAL_SKILLS_SKILL_H_

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/result.h"
#include "lib/mcp/types.h"

namespace kestrova::skills {

using lib::base::Error;
using lib::base::Result;
using lib::base::Status;
namespace mcp = lib::mcp;

struct FieldDef {
  std::string Type;
  std::string Description;
  bool Required = false;
};

struct StepDef {
  std::string ID;
  std::string Description;
  std::string Code;
};

struct SkillDef {
  std::string Name;
  std::string Description;
  std::string Version;
  std::vector<std::string> Triggers;
  std::string Category;
  std::string Complexity;
  int64_t Tier = 0;
  std::vector<std::string> Tags;
  std::vector<std::string> Env;
  std::string Guidance;
  std::map<std::string, FieldDef> Inputs;  // ascending byte order of names
  std::map<std::string, FieldDef> Outputs;
  std::vector<StepDef> Steps;
  std::string SourcePath;
  bool IsUser = false;
  bool IsGuidanceOnly = false;
};

// The seven names a step id may not take.
inline constexpr std::string_view kReservedStepIDs[] = {"call_tool", "call_skill", "env",   "log",
                                                        "to_json",   "from_json",  "inputs"};

// Largest skill file read; a larger one is an error of that file.
inline constexpr size_t kMaxSkillFileBytes = 1 << 20;

// A read-only tree of files addressed by "/"-separated paths relative to its
// root ("." is the root itself).
class FileTree {
 public:
  struct Entry {
    std::string name;
    bool is_dir = false;
  };
  virtual ~FileTree() = default;
  // The entries of one folder in lexical order.
  virtual Result<std::vector<Entry>> List(const std::string& dir) const = 0;
  virtual Result<std::string> Read(const std::string& path) const = 0;
};

// A folder on disk. Only regular files are read (never a FIFO or device),
// each up to kMaxSkillFileBytes; links to folders are not followed, so a
// link cycle cannot trap the walk.
std::unique_ptr<FileTree> DiskTree(std::filesystem::path root);
// Files held in memory, keyed by path ("sre/incident-response/SKILL.md").
std::unique_ptr<FileTree> MemoryTree(std::map<std::string, std::string> files);

// The YAML document of a skill file; ignores keys it does not know.
Result<SkillDef> ParseYAMLSkill(std::string_view text);
// A Markdown skill with the guidance defaults applied; not validated.
Result<SkillDef> ParseMarkdownSkill(std::string_view content);

Status Validate(const SkillDef& s);
Status ValidateGuidance(const SkillDef& s);

struct LoadResult {
  std::vector<SkillDef> skills;
  std::vector<Error> errors;
};
LoadResult LoadSkillsFromFS(const FileTree& tree);
// Sorted by name; user skills replace catalogue skills of the same name.
LoadResult MergeSkillSources(const FileTree& catalogue, const FileTree* user);

mcp::Json ToInputSchema(const SkillDef& s);
std::string SearchText(const SkillDef& s);

}  // namespace kestrova::skills

#endif  // KESTROVA_INTERNAL_SKILLS_SKILL_H_
