// Reading skill files. YAML goes through yaml-cpp, whose parser recurses per
// level of nesting, so a document is scanned for its nesting first and a
// deep one refused before the parser sees it.
#include "internal/skills/skill.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "lib/base/quote.h"

namespace kestrova::skills {
namespace {

using lib::base::Fail;
using lib::base::Ok;
using lib::base::Quote;
using lib::base::Wrap;

// Deeper YAML than this is refused (skills are a few levels deep).
constexpr int kMaxYAMLDepth = 64;
// Folder depth the loader walks (a tree deeper is reported and cut off).
constexpr int kMaxWalkDepth = 32;

std::string Upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values, which a plain char can hold for bytes above 127,
  // hence the cast.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test comes first, as the subtraction would wrap around for a text shorter than the
  // suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Returns a view into the caller's text, which must outlive the result.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Tree paths use "/" and name the root ".", so DirOf("net/a.md") is "net" and DirOf("a.md") is
// ".".
std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Adds no "./" at the root, so a path built here and taken apart by DirOf gives the same folder
// name again. The loader compares such names as plain strings.
std::string Join(const std::string& dir, const std::string& name) {
  return dir == "." ? name : dir + "/" + name;
}

// An over-estimate of a document's nesting: open flow brackets, and per line
// the indentation and "- ", "? " markers that open blocks. Text inside block
// scalars counts too, which only makes the estimate larger.
Status CheckDepth(std::string_view text) {
  // Kept across lines, because a bracket may be closed on a later line, while the leading marks
  // are counted afresh for each line.
  int flow = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find('\n', i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(i, end - i);
    int block = 0;
    size_t j = 0;
    // Each leading character counts as one, so the limit for a line is 4 * 64 = 256 of them.
    while (j < line.size() &&
           (line[j] == ' ' || line[j] == '-' || line[j] == '?' || line[j] == ':')) {
      ++block;
      ++j;
    }
    char quote = 0;
    for (; j < line.size(); ++j) {
      char c = line[j];
      if (quote) {
        if (c == quote) quote = 0;
        continue;
      }
      if (c == '"' || c == '\'')
        quote = c;
      else if (c == '#')
        break;
      else if (c == '[' || c == '{')
        ++flow;
      else if ((c == ']' || c == '}') && flow > 0)
        --flow;
    }
    if (flow > kMaxYAMLDepth || block > 4 * kMaxYAMLDepth)
      return Fail(fmt::format("yaml: nesting deeper than {} levels", kMaxYAMLDepth));
    // On the last line end equals the text's size, so i goes one past it and the loop stops.
    i = end + 1;
  }
  return Ok();
}

// A missing key and a null both give an empty text and no error; whether a field may be empty is
// left to the validators. Scalars keep the text as written, so an unquoted 1.0 stays "1.0". A list
// or a map is an error.
Result<std::string> Str(const YAML::Node& n, std::string_view key) {
  if (!n || n.IsNull()) return std::string();
  if (!n.IsScalar()) return Fail(fmt::format("yaml: field {}: expected a text", key));
  return n.Scalar();
}

// One element that is a list or a map fails the whole list, while a null element becomes an empty
// text.
Result<std::vector<std::string>> StrList(const YAML::Node& n, std::string_view key) {
  std::vector<std::string> out;
  if (!n || n.IsNull()) return out;
  if (!n.IsSequence()) return Fail(fmt::format("yaml: field {}: expected a list", key));
  for (const auto& e : n) {
    ASSIGN_OR_RETURN(std::string s, Str(e, key));
    out.push_back(std::move(s));
  }
  return out;
}

// An entry without a value, such as "namespace:", is kept with a default FieldDef. If a name comes
// up twice, the later entry replaces the earlier one.
Result<std::map<std::string, FieldDef>> Fields(const YAML::Node& n, std::string_view key) {
  std::map<std::string, FieldDef> out;
  if (!n || n.IsNull()) return out;
  if (!n.IsMap()) return Fail(fmt::format("yaml: field {}: expected a map", key));
  for (const auto& kv : n) {
    ASSIGN_OR_RETURN(std::string name, Str(kv.first, key));
    FieldDef f;
    // Held as const so that v["type"] picks the lookup that does not add a missing key to the
    // node.
    const YAML::Node& v = kv.second;
    if (v && !v.IsNull()) {
      if (!v.IsMap()) return Fail(fmt::format("yaml: field {}.{}: expected a map", key, name));
      ASSIGN_OR_RETURN(f.Type, Str(v["type"], "type"));
      ASSIGN_OR_RETURN(f.Description, Str(v["description"], "description"));
      // as<bool> throws when the value is not a boolean; ParseYAMLSkill catches that and turns it
      // into an error.
      if (v["required"] && !v["required"].IsNull()) f.Required = v["required"].as<bool>();
    }
    out[name] = std::move(f);
  }
  return out;
}

// Copies the known keys and ignores others. An empty document gives a default SkillDef, not an
// error, and it is the validators that then refuse it for its empty name. Type mismatches fail
// here, while ranges and required fields are checked later.
Result<SkillDef> FromNode(const YAML::Node& root) {
  SkillDef s;
  if (!root || root.IsNull()) return s;
  if (!root.IsMap()) return Fail("yaml: a skill document must be a map");
  ASSIGN_OR_RETURN(s.Name, Str(root["name"], "name"));
  ASSIGN_OR_RETURN(s.Description, Str(root["description"], "description"));
  ASSIGN_OR_RETURN(s.Version, Str(root["version"], "version"));
  ASSIGN_OR_RETURN(s.Triggers, StrList(root["triggers"], "triggers"));
  ASSIGN_OR_RETURN(s.Category, Str(root["category"], "category"));
  ASSIGN_OR_RETURN(s.Complexity, Str(root["complexity"], "complexity"));
  // Throws for a value that is not a whole number, caught in ParseYAMLSkill. Without the key the
  // field keeps its initial value.
  if (root["tier"] && !root["tier"].IsNull()) s.Tier = root["tier"].as<int64_t>();
  ASSIGN_OR_RETURN(s.Tags, StrList(root["tags"], "tags"));
  ASSIGN_OR_RETURN(s.Env, StrList(root["env"], "env"));
  ASSIGN_OR_RETURN(s.Guidance, Str(root["guidance"], "guidance"));
  ASSIGN_OR_RETURN(s.Inputs, Fields(root["inputs"], "inputs"));
  ASSIGN_OR_RETURN(s.Outputs, Fields(root["outputs"], "outputs"));
  const YAML::Node steps = root["steps"];
  if (steps && !steps.IsNull()) {
    if (!steps.IsSequence()) return Fail("yaml: field steps: expected a list");
    for (const auto& st : steps) {
      if (!st.IsMap()) return Fail("yaml: field steps: expected a list of maps");
      StepDef d;
      ASSIGN_OR_RETURN(d.ID, Str(st["id"], "id"));
      ASSIGN_OR_RETURN(d.Description, Str(st["description"], "description"));
      ASSIGN_OR_RETURN(d.Code, Str(st["code"], "code"));
      s.Steps.push_back(std::move(d));
    }
  }
  return s;
}

// Fills in only what the frontmatter left empty, so values given there win. Without triggers the
// name serves as one, with hyphens turned into spaces: "disk-cleanup" gives "disk cleanup".
void ApplyGuidanceDefaults(SkillDef& s) {
  s.IsGuidanceOnly = true;
  if (s.Version.empty()) s.Version = "1.0.0";
  if (s.Tier == 0) s.Tier = 1;
  if (s.Complexity.empty()) s.Complexity = "basic";
  if (s.Category.empty()) s.Category = "guidance";
  if (s.Triggers.empty()) {
    std::string t = s.Name;
    std::replace(t.begin(), t.end(), '-', ' ');
    s.Triggers.push_back(std::move(t));
  }
}

// Needs at least two characters, with a letter or digit at both ends, so "-ab" and "ab-" fail
// while "a-b" passes. The static pattern is compiled once, on first use.
const RE2& NamePattern() {
  static const RE2 re("^[a-z0-9][a-z0-9-]*[a-z0-9]$");
  return re;
}

bool IsSkillMD(const std::string& name) { return Upper(name) == "SKILL.MD"; }

// Companion documents of a folder skill, each "---\n_Source: name_\n" and
// its text, in byte order.
std::vector<std::string> CompanionDocs(const FileTree& tree, const std::string& dir,
                                       const std::string& own) {
  // Companions are optional: a folder or document that cannot be read is left out and the skill
  // still loads.
  std::vector<std::string> docs;
  auto entries = tree.List(dir);
  if (!entries) return docs;
  for (const auto& e : *entries) {
    // The skill's own file is skipped whatever the case of its letters, so its text is not added
    // to itself. Subfolders are not entered.
    if (e.is_dir || !EndsWith(e.name, ".md") || Upper(e.name) == Upper(own)) continue;
    auto text = tree.Read(Join(dir, e.name));
    if (!text) continue;
    docs.push_back("---\n_Source: " + e.name + "_\n" + *text);
  }
  std::sort(docs.begin(), docs.end());
  return docs;
}

// Depth-first over the tree in lexical order; `fn` gets each path, whether it
// is a folder, and the error of an entry that could not be read.
void Walk(const FileTree& tree, const std::string& dir, int depth,
          const std::function<void(const std::string&, bool, const Error*)>& fn) {
  auto entries = tree.List(dir);
  if (!entries) {
    // Reports the folder and ends only this level, so the walk goes on with its siblings.
    fn(dir, true, &entries.error());
    return;
  }
  for (const auto& e : *entries) {
    std::string path = Join(dir, e.name);
    fn(path, e.is_dir, nullptr);
    if (!e.is_dir) continue;
    // The root has depth 0, so folders 1 to 31 levels down are entered and one at level 32 is
    // reported and not listed. Such a folder reaches fn twice, first as an entry and then with the
    // error. The cut also bounds the recursion.
    if (depth + 1 >= kMaxWalkDepth) {
      Error err(fmt::format("deeper than {} folders", kMaxWalkDepth));
      fn(path, true, &err);
      continue;
    }
    Walk(tree, path, depth + 1, fn);
  }
}

// Reads from a folder on disk, with each path taken relative to root_. It keeps no open handles or
// cached listings between calls, so two walks can see different contents if the folder changes.
class Disk final : public FileTree {
 public:
  explicit Disk(std::filesystem::path root) : root_(std::move(root)) {}

  Result<std::vector<Entry>> List(const std::string& dir) const override {
    std::error_code ec;
    std::vector<Entry> out;
    std::filesystem::directory_iterator it(root_ / dir, ec), end;
    if (ec) return Fail(fmt::format("open {}: {}", dir, ec.message()));
    for (; it != end; it.increment(ec)) {
      if (ec) return Fail(fmt::format("read {}: {}", dir, ec.message()));
      // Does not follow links, so a link to a folder is listed as a non-folder and Walk does not
      // enter it. Otherwise a link to a parent folder would send the walk round in circles.
      auto st = it->symlink_status(ec);
      // An entry whose status cannot be read is left out; the next increment resets ec, so this
      // does not fail the listing.
      if (ec) continue;
      out.push_back(
          {.name = it->path().filename().string(), .is_dir = std::filesystem::is_directory(st)});
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops and the error
    // has to be picked up here. Without this check a partial listing would pass for a full one.
    if (ec) return Fail(fmt::format("read {}: {}", dir, ec.message()));
    // The system gives entries in no fixed order, and Walk's lexical order rests on this sort.
    std::sort(out.begin(), out.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return out;
  }

  Result<std::string> Read(const std::string& path) const override {
    std::string full = (root_ / path).string();
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    int fd = ::open(full.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
    // Closes the descriptor on each of the returns below, the error ones included.
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0) return Fail(fmt::format("stat {}: {}", path, std::strerror(errno)));
    // Tests the opened descriptor and not the path, so the file checked is the one that is read.
    // Folders, FIFOs and devices are refused.
    if (!S_ISREG(st.st_mode)) return Fail(fmt::format("{}: not a regular file", path));
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        // A signal can interrupt read before any data has arrived, in which case the call is
        // simply repeated.
        if (errno == EINTR) continue;
        return Fail(fmt::format("read {}: {}", path, std::strerror(errno)));
      }
      if (n == 0) break;
      // Counts the bytes really read and not the size from fstat, so a file that grows meanwhile
      // stays bounded too. A file of exactly the limit is accepted.
      if (out.size() + static_cast<size_t>(n) > kMaxSkillFileBytes)
        return Fail(fmt::format("{}: larger than {} bytes", path, kMaxSkillFileBytes));
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  std::filesystem::path root_;
};

// Holds only files; folders exist as parts of their paths. With "net/SKILL.md" and "net/ports.md"
// the root lists a single entry, the folder "net".
class Memory final : public FileTree {
 public:
  explicit Memory(std::map<std::string, std::string> files) : files_(std::move(files)) {}

  Result<std::vector<Entry>> List(const std::string& dir) const override {
    // The slash at the end keeps "net" from matching "network/a.md". For the root the prefix is
    // empty and matches each path.
    std::string prefix = dir == "." ? "" : dir + "/";
    // The map merges the files of one folder into one name and keeps the names sorted, so no
    // separate sort is needed.
    std::map<std::string, bool> names;
    for (const auto& [path, text] : files_) {
      if (!path.starts_with(prefix)) continue;
      std::string rest = path.substr(prefix.size());
      auto slash = rest.find('/');
      if (slash == std::string::npos)
        names.emplace(rest, false);
      else
        names[rest.substr(0, slash)] = true;
    }
    // A folder with nothing beneath it cannot be told from a missing one and is an error; an empty
    // root is just an empty list.
    if (names.empty() && dir != ".") return Fail(fmt::format("open {}: file does not exist", dir));
    std::vector<Entry> out;
    for (auto& [name, is_dir] : names) out.push_back({.name = name, .is_dir = is_dir});
    return out;
  }

  Result<std::string> Read(const std::string& path) const override {
    auto it = files_.find(path);
    if (it == files_.end()) return Fail(fmt::format("open {}: file does not exist", path));
    return it->second;
  }

 private:
  std::map<std::string, std::string> files_;
};

}  // namespace

// Does not check the root. If it is missing, the loader's first listing fails and shows up as a
// "walk ." error.
std::unique_ptr<FileTree> DiskTree(std::filesystem::path root) {
  return std::make_unique<Disk>(std::move(root));
}

std::unique_ptr<FileTree> MemoryTree(std::map<std::string, std::string> files) {
  return std::make_unique<Memory>(std::move(files));
}

// The size and nesting checks must come before YAML::Load, since they keep oversized input away
// from the recursive parser.
Result<SkillDef> ParseYAMLSkill(std::string_view text) {
  if (text.size() > kMaxSkillFileBytes)
    return Fail(fmt::format("yaml: document larger than {} bytes", kMaxSkillFileBytes));
  RETURN_IF_ERROR(CheckDepth(text));
  // yaml-cpp reports syntax errors and failed conversions by throwing, while callers here expect a
  // Result, so exceptions from both parsing and FromNode are turned into errors at this point.
  try {
    return FromNode(YAML::Load(std::string(text)));
  } catch (const YAML::Exception& e) {
    // The parser counts lines from zero, hence the one added.
    return Fail(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return Fail(fmt::format("yaml: {}", e.what()));
  }
}

// Splits the text into frontmatter and body. "---\nname: disk-check\n---\nText" gives "name:
// disk-check" to the YAML parser and "Text" as the guidance. Line numbers in YAML errors count
// from the first non-blank line of the frontmatter, not from the top of the file.
Result<SkillDef> ParseMarkdownSkill(std::string_view content) {
  std::string_view text = TrimSpace(content);
  if (!text.starts_with("---")) return Fail("missing YAML frontmatter (must start with ---)");
  std::string_view rest = text.substr(3);
  // The newline is part of the search, so dashes in the middle of a line do not end the
  // frontmatter.
  auto close = rest.find("\n---");
  if (close == std::string_view::npos) return Fail("missing closing --- for frontmatter");
  std::string_view front = TrimSpace(rest.substr(0, close));
  // Skips the four characters of the match, the newline and three dashes.
  std::string_view body = TrimSpace(rest.substr(close + 4));
  ASSIGN_OR_RETURN(SkillDef s, ParseYAMLSkill(front), "parse frontmatter");
  // The body replaces a guidance key from the frontmatter, even when the body is empty.
  s.Guidance = std::string(body);
  ApplyGuidanceDefaults(s);
  return s;
}

// Stops at the first broken rule, so a skill with several faults yields one error at a time. It
// changes nothing and fills in no defaults: a YAML skill has to state its version, complexity,
// tier and triggers itself.
Status Validate(const SkillDef& s) {
  if (s.Name.size() < 3 || s.Name.size() > 50)
    return Fail(fmt::format("name must be 3-50 characters, got {}", s.Name.size()));
  if (!RE2::FullMatch(s.Name, NamePattern()))
    return Fail(fmt::format("name {} must be kebab-case (lowercase alphanumeric and hyphens)",
                            Quote(s.Name)));
  if (s.Description.size() < 10 || s.Description.size() > 500)
    return Fail(fmt::format("description must be 10-500 characters, got {}", s.Description.size()));
  if (s.Triggers.empty() || s.Triggers.size() > 10)
    return Fail(fmt::format("triggers must have 1-10 entries, got {}", s.Triggers.size()));
  if (s.Complexity != "basic" && s.Complexity != "intermediate" && s.Complexity != "advanced")
    return Fail(fmt::format("complexity must be basic, intermediate, or advanced, got {}",
                            Quote(s.Complexity)));
  if (s.Tier != 1 && s.Tier != 2) return Fail(fmt::format("tier must be 1 or 2, got {}", s.Tier));
  // Exactly three groups of digits: "1.0.0" passes, "1.0" and "1.0.0-beta" do not.
  static const RE2 version(R"(^\d+\.\d+\.\d+$)");
  if (!RE2::FullMatch(s.Version, version))
    return Fail(fmt::format("version must be semver (e.g. 1.0.0), got {}", Quote(s.Version)));
  if (s.Steps.empty()) return Fail("at least one step is required");
  for (size_t i = 0; i < s.Steps.size(); ++i) {
    const StepDef& st = s.Steps[i];
    // Steps are counted from zero in these messages, so the first one is "step 0".
    if (st.ID.empty()) return Fail(fmt::format("step {}: id is required", i));
    // Later steps can use a step's ID as a variable holding its result, so an ID equal to a
    // reserved name would clash with it.
    for (std::string_view r : kReservedStepIDs)
      if (st.ID == r)
        return Fail(
            fmt::format("step {}: id {} conflicts with a reserved builtin name", i, Quote(st.ID)));
    if (st.Code.empty()) return Fail(fmt::format("step {}: code is required", i));
  }
  return Ok();
}

// Applies to skills read from Markdown. Compared with Validate it allows longer descriptions, up
// to 1000, and asks for guidance instead of steps.
Status ValidateGuidance(const SkillDef& s) {
  if (s.Name.size() < 3 || s.Name.size() > 50)
    return Fail(fmt::format("name must be 3-50 characters, got {}", s.Name.size()));
  if (!RE2::FullMatch(s.Name, NamePattern()))
    return Fail(fmt::format("name {} must be kebab-case", Quote(s.Name)));
  if (s.Description.size() < 10 || s.Description.size() > 1000)
    return Fail(
        fmt::format("description must be 10-1000 characters, got {}", s.Description.size()));
  if (s.Guidance.empty()) return Fail("guidance content is required for SKILL.md files");
  return Ok();
}

// Walks the tree twice. The first pass collects the folders that hold a SKILL.md, because a
// companion such as "net/A.md" comes before "net/SKILL.md" in the order of the walk and could not
// be recognised in time. The second pass loads the skills. A file that fails adds an error and the
// rest still load, so callers should look at both lists.
LoadResult LoadSkillsFromFS(const FileTree& tree) {
  LoadResult out;
  std::vector<std::string> skill_dirs;
  Walk(tree, ".", 0, [&](const std::string& path, bool is_dir, const Error* err) {
    // Errors are passed over here, as the second walk meets them again and records them; adding
    // them in both would list them twice.
    if (!err && !is_dir && IsSkillMD(BaseName(path))) skill_dirs.push_back(DirOf(path));
  });
  auto in_skill_dir = [&](const std::string& dir) {
    return std::find(skill_dirs.begin(), skill_dirs.end(), dir) != skill_dirs.end();
  };
  Walk(tree, ".", 0, [&](const std::string& path, bool is_dir, const Error* err) {
    if (err) {
      out.errors.push_back(Wrap(*err, "walk " + path));
      return;
    }
    if (is_dir) return;
    const std::string name = BaseName(path);
    // Records a failed read itself, so the callers below only have to return.
    auto read = [&]() -> Result<std::string> {
      auto text = tree.Read(path);
      if (!text) out.errors.push_back(Wrap(text.error(), "read " + path));
      return text;
    };
    if (EndsWith(path, ".yaml") || EndsWith(path, ".yml")) {
      auto text = read();
      if (!text) return;
      auto s = ParseYAMLSkill(*text);
      if (!s) return out.errors.push_back(Wrap(s.error(), "parse " + path));
      s->SourcePath = path;
      if (auto v = Validate(*s); !v)
        return out.errors.push_back(Wrap(v.error(), "validate " + path));
      out.skills.push_back(std::move(*s));
      return;
    }
    if (!EndsWith(path, ".md")) return;
    const bool folder_skill = IsSkillMD(name);
    // Covers documents directly in the skill's folder. One in a subfolder, such as
    // "net/docs/x.md", belongs to "net/docs" and is treated like a standalone file.
    if (!folder_skill && in_skill_dir(DirOf(path))) return;  // a companion document
    auto text = read();
    if (!text) return;
    // Without frontmatter an ordinary document is passed over silently, whereas a SKILL.md goes on
    // to the parser and is reported as an error.
    if (!folder_skill && !TrimSpace(*text).starts_with("---")) return;  // a README
    auto s = ParseMarkdownSkill(*text);
    if (!s) return out.errors.push_back(Wrap(s.error(), "parse " + path));
    s->SourcePath = path;
    if (folder_skill) {
      auto docs = CompanionDocs(tree, DirOf(path), name);
      if (!docs.empty()) {
        s->Guidance += "\n\n";
        for (size_t i = 0; i < docs.size(); ++i) s->Guidance += (i ? "\n\n" : "") + docs[i];
      }
    }
    // Runs after the companions are added, so a SKILL.md with an empty body passes if its folder
    // has other documents to supply the guidance.
    if (auto v = ValidateGuidance(*s); !v)
      return out.errors.push_back(Wrap(v.error(), "validate " + path));
    out.skills.push_back(std::move(*s));
  });
  return out;
}

// Merges by name, with the user's skills put in last, so one of the same name replaces the
// catalogue's whole definition and no fields are mixed. Within one source the file walked later
// wins. The result comes out in name order, and errors from both sources are kept, the catalogue's
// first.
LoadResult MergeSkillSources(const FileTree& catalogue, const FileTree* user) {
  LoadResult out;
  std::map<std::string, SkillDef> by_name;
  LoadResult cat = LoadSkillsFromFS(catalogue);
  out.errors = std::move(cat.errors);
  for (auto& s : cat.skills) by_name[s.Name] = std::move(s);
  if (user) {
    LoadResult mine = LoadSkillsFromFS(*user);
    for (auto& e : mine.errors) out.errors.push_back(std::move(e));
    for (auto& s : mine.skills) {
      // Set from the source and not from the document, since FromNode reads no such key.
      s.IsUser = true;
      by_name[s.Name] = std::move(s);
    }
  }
  for (auto& [name, s] : by_name) out.skills.push_back(std::move(s));
  return out;
}

mcp::Json ToInputSchema(const SkillDef& s) {
  // Json::object() is spelled out so that a skill without inputs still has "properties" as {} and
  // not null.
  mcp::Json schema = {{"type", "object"}, {"properties", mcp::Json::object()}};
  mcp::Json required = mcp::Json::array();
  for (const auto& [name, f] : s.Inputs) {
    schema["properties"][name] = {{"type", f.Type}, {"description", f.Description}};
    if (f.Required) required.push_back(name);
  }
  // The key is left out when no input is required, rather than written as an empty list.
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

// Joins name, description, category, triggers and tags with spaces and lowercases the whole, so a
// search term must be lowercase to match. Guidance and step code are not part of it.
std::string SearchText(const SkillDef& s) {
  std::string out = s.Name + " " + s.Description + " " + s.Category;
  for (const auto& t : s.Triggers) out += " " + t;
  for (const auto& t : s.Tags) out += " " + t;
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace kestrova::skills
