// The `skills` command group: the shipped catalogue merged with the user's
// skills folder, listed, shown, installed from the catalogue, a path or a
// URL, re-copied from the catalogue, removed and validated.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "cli/internal.h"
#include "cli/maintenance.h"
#include "internal/config/config.h"
#include "internal/embedded/skills/skills.h"
#include "internal/fsutil/fsutil.h"
#include "internal/skills/skill.h"
#include "lib/base/quote.h"
#include "lib/base/tabwriter.h"
#include "lib/net/http_client.h"

namespace kestrova::cli {

namespace fs = std::filesystem;
using kestrova::skills::FileTree;
using kestrova::skills::LoadResult;
using kestrova::skills::SkillDef;
using lib::base::Fail;
using lib::base::Ok;
using lib::cmdline::Args;
using lib::cmdline::CommandSpec;

namespace {

// Recognised with Is(): a folder install that installed nothing.
const Error kErrNoSkillsFound("no skills found");

// Largest download kept of a --url skill; the rest is ignored.
constexpr size_t kMaxDownloadBytes = 1 << 20;
constexpr std::chrono::seconds kDownloadTimeout{30};
// Namespaces nested deeper than this inside a --from folder are not walked.
constexpr int kMaxNamespaceDepth = 8;

// Just computes the path; the folder may not exist yet, so readers check isDir() first and
// installers create what they need.
std::string skillsDir() {
  return embedded::skills::DefaultSkillsDir(config::DefaultConfigDir()).string();
}

// The error_code form turns a missing or unreadable path into false instead of an exception. Links
// are followed here, unlike in realDir().
bool isDir(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The unsigned char parameter is needed because std::tolower is undefined for negative values,
// which plain char can give for non-ASCII bytes.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool sameCategory(const SkillDef& s, const std::string& want) {
  return lower(s.Category) == lower(want);
}

// A category or skill name becomes one folder name.
Status checkFolderName(std::string_view what, const std::string& name) {
  // A separator would spread one name over several path levels, and "." or ".." would point at the
  // parent folder itself or above it.
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos || name == "." ||
      name == "..") {
    return Fail(
        fmt::format("invalid {} {}: must be a single folder name", what, lib::base::Quote(name)));
  }
  return Ok();
}

std::string categoryOf(const SkillDef& s) { return s.Category.empty() ? "general" : s.Category; }

// A path without a slash is returned whole, and one that ends in a slash gives an empty string,
// which fileType() then treats as no skill file.
std::string lastElement(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Case counts: skill.YAML is no skill file.
enum class SkillFileType { kNone, kYAML, kMarkdown };
// The suffix alone decides, without a look at the content; the parsers find out later whether the
// bytes match.
SkillFileType fileType(std::string_view name) {
  if (name.ends_with(".md")) return SkillFileType::kMarkdown;
  if (name.ends_with(".yaml") || name.ends_with(".yml")) return SkillFileType::kYAML;
  return SkillFileType::kNone;
}

Status writeFile(const fs::path& path, std::string_view bytes) {
  return fsutil::WriteFileAtomic(path.string(), bytes, 0644);
}

Status makeDir(const fs::path& dir) {
  if (auto st = fsutil::MkdirAll(dir.string(), 0755); !st)
    return Fail(lib::base::Wrap(st.error(), fmt::format("create directory {}", dir.string())));
  return Ok();
}

// The merged list alone does not answer whether the user has a copy of a given skill, so the names
// found in the user's folder are kept beside it for isActive() and for install --inactive.
struct Loaded {
  LoadResult merged;
  std::set<std::string> user_names;
};

// Load errors are shown only in verbose mode, so one broken skill does not add noise to each
// command.
void warnAll(std::ostream& err, const std::vector<Error>& errors) {
  if (!Globals().verbose) return;
  for (const Error& e : errors) err << fmt::format("warning: {}\n", e.Message());
}

// The user's folder is optional: without it the merge gets a null pointer and user_names stays
// empty. With it the folder is loaded twice, once inside the merge and once alone to collect the
// names. The second load uses just the skills, because the errors reported are those of the merge.
Loaded loadAllSkills(std::ostream& err) {
  const FileTree& catalogue = embedded::skills::Catalogue();
  const std::string dir = skillsDir();
  std::unique_ptr<FileTree> user;
  if (isDir(dir)) user = kestrova::skills::DiskTree(dir);
  Loaded out{.merged = kestrova::skills::MergeSkillSources(catalogue, user.get())};
  warnAll(err, out.merged.errors);
  if (user) {
    for (const SkillDef& s : kestrova::skills::LoadSkillsFromFS(*user).skills)
      out.user_names.insert(s.Name);
  }
  return out;
}

// Tier 1 is active without being installed. A skill of another tier becomes active once a skill of
// the same name is in the user's folder.
bool isActive(const SkillDef& s, const Loaded& l) {
  return s.Tier == 1 || l.user_names.contains(s.Name);
}

Status runList(Command& cmd, bool available, const std::string& category) {
  Loaded l = loadAllSkills(cmd.ErrOrStderr());
  // Rows are collected first and printed by one Flush(), because the column widths depend on the
  // longest cell of the whole table.
  lib::base::TabWriter tw({.min_width = 0, .tab_width = 4, .padding = 2});
  tw.Write("NAME\tCATEGORY\tCOMPLEXITY\tTIER\tSOURCE\tSTATUS\n");
  for (const SkillDef& s : l.merged.skills) {
    const bool active = isActive(s, l);
    // Inactive skills are left out unless --available is set; the category filter below then
    // applies to whatever remains.
    if (!active && !available) continue;
    if (!category.empty() && !sameCategory(s, category)) continue;
    tw.Write(fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", s.Name, s.Category, s.Complexity, s.Tier,
                         s.IsUser ? "user" : "bundled", active ? "active" : "inactive"));
  }
  cmd.OutOrStdout() << tw.Flush();
  return Ok();
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? std::string(sep) : "") + v[i];
  return out;
}

Status runShow(Command& cmd, const std::string& name) {
  Loaded l = loadAllSkills(cmd.ErrOrStderr());
  // The name must match exactly, including case, while categories are compared without regard to
  // case.
  auto it = std::find_if(l.merged.skills.begin(), l.merged.skills.end(),
                         [&](const SkillDef& s) { return s.Name == name; });
  if (it == l.merged.skills.end())
    return Fail(fmt::format("skill {} not found", lib::base::Quote(name)));
  const SkillDef& s = *it;
  std::ostream& out = cmd.OutOrStdout();
  out << fmt::format("Name:        {}\n", s.Name) << fmt::format("Description: {}\n", s.Description)
      << fmt::format("Version:     {}\n", s.Version) << fmt::format("Category:    {}\n", s.Category)
      << fmt::format("Complexity:  {}\n", s.Complexity) << fmt::format("Tier:        {}\n", s.Tier)
      << fmt::format("Source:      {}\n", s.IsUser ? "user" : "bundled")
      << fmt::format("Status:      {}\n", isActive(s, l) ? "active" : "inactive");
  if (!s.Triggers.empty()) out << fmt::format("Triggers:    {}\n", join(s.Triggers, ", "));
  if (!s.Env.empty()) out << fmt::format("Env:         {}\n", join(s.Env, ", "));
  if (!s.Inputs.empty()) {
    out << fmt::format("Inputs:      {} field(s)\n", s.Inputs.size());
    for (const auto& [n, f] : s.Inputs)
      out << fmt::format("  - {}: {}{}\n", n, f.Type, f.Required ? " (required)" : "");
  }
  if (!s.Outputs.empty()) {
    out << fmt::format("Outputs:     {} field(s)\n", s.Outputs.size());
    for (const auto& [n, f] : s.Outputs) out << fmt::format("  - {}: {}\n", n, f.Type);
  }
  out << fmt::format("Steps:       {}\n", s.Steps.size());
  if (!s.Guidance.empty()) out << fmt::format("\nGuidance:\n{}\n", s.Guidance);
  return Ok();
}

// Gives "a/b" for "a/b/SKILL.md" and "." for a path with no slash, so the result can be passed to
// List() in both cases.
std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// A catalogue skill copied into the skills folder. A YAML skill becomes
// CATEGORY/NAME.yaml with the catalogue's bytes. A guidance skill keeps its
// form so that it loads again: a folder skill (SKILL.md and its companion
// documents) becomes the folder NAME, any other CATEGORY/NAME.md.
Status installSkill(const FileTree& catalogue, Command& cmd, const SkillDef& s) {
  // The skill's main file is read before a folder is created, so a failed read leaves the disk
  // untouched.
  auto bytes = catalogue.Read(s.SourcePath);
  if (!bytes)
    return Fail(lib::base::Wrap(bytes.error(),
                                fmt::format("read bundled skill {}", lib::base::Quote(s.Name))));
  const fs::path root = skillsDir();
  const std::string base = lastElement(s.SourcePath);
  // The stem may be in any case, but fileType() needs a lower-case .md: Skill.md counts as a
  // folder skill and SKILL.MD does not.
  if (fileType(base) == SkillFileType::kMarkdown && lower(base) == "skill.md") {
    RETURN_IF_ERROR(checkFolderName("skill name", s.Name));
    const fs::path dest = root / s.Name;
    RETURN_IF_ERROR(makeDir(dest));
    const std::string src_dir = dirOf(s.SourcePath);
    ASSIGN_OR_RETURN(std::vector<FileTree::Entry> entries, catalogue.List(src_dir),
                     fmt::format("read bundled skill {}", lib::base::Quote(s.Name)));
    for (const FileTree::Entry& e : entries) {
      // Just the files directly beside SKILL.md are copied. SKILL.md is itself one of these
      // entries, so it needs no separate write.
      if (e.is_dir) continue;
      ASSIGN_OR_RETURN(std::string data, catalogue.Read(src_dir + "/" + e.name),
                       fmt::format("read bundled skill {}", lib::base::Quote(s.Name)));
      if (auto st = writeFile(dest / e.name, data); !st)
        return Fail(
            lib::base::Wrap(st.error(), fmt::format("write skill {}", lib::base::Quote(s.Name))));
    }
    cmd.OutOrStdout() << fmt::format("Installed {} \u2192 {}\n", s.Name, dest.string());
    return Ok();
  }
  RETURN_IF_ERROR(checkFolderName("category", categoryOf(s)));
  const fs::path dir = root / categoryOf(s);
  RETURN_IF_ERROR(makeDir(dir));
  // The type picks the extension, so a catalogue file ending in .yml is written as .yaml.
  const std::string ext = fileType(base) == SkillFileType::kMarkdown ? ".md" : ".yaml";
  const fs::path dest = dir / (s.Name + ext);
  if (auto st = writeFile(dest, *bytes); !st)
    return Fail(
        lib::base::Wrap(st.error(), fmt::format("write skill {}", lib::base::Quote(s.Name))));
  cmd.OutOrStdout() << fmt::format("Installed {} \u2192 {}\n", s.Name, dest.string());
  return Ok();
}

// The text from the last "." of the last path element on.
std::string extensionOf(const std::string& source) {
  std::string base = lastElement(source);
  size_t dot = base.find_last_of('.');
  return dot == std::string::npos ? "" : base.substr(dot);
}

// Installs one skill held in memory, for both --from files and --url downloads. The source serves
// only for its last element, which gives the type and the extension; the folder and the file name
// come from the parsed skill. Parsing, validation and the category check all come before the first
// change on disk, so a rejected skill leaves nothing behind.
Status installFromData(Command& cmd, std::string_view bytes, const std::string& source,
                       const fs::path& target) {
  SkillDef s;
  switch (fileType(lastElement(source))) {
    case SkillFileType::kNone: return Fail("unsupported file type: must be .yaml, .yml, or .md");
    case SkillFileType::kMarkdown: {
      ASSIGN_OR_RETURN(s, kestrova::skills::ParseMarkdownSkill(bytes), "parse markdown");
      // Guidance skills have their own validation, separate from the Validate() used for YAML
      // skills below.
      RETURN_IF_ERROR(kestrova::skills::ValidateGuidance(s), "validate");
      break;
    }
    case SkillFileType::kYAML: {
      ASSIGN_OR_RETURN(s, kestrova::skills::ParseYAMLSkill(bytes), "parse yaml");
      RETURN_IF_ERROR(kestrova::skills::Validate(s), "validate");
      break;
    }
  }
  const std::string category = categoryOf(s);
  RETURN_IF_ERROR(checkFolderName("category", category));
  const fs::path dir = target / category;
  RETURN_IF_ERROR(makeDir(dir));
  const fs::path dest = dir / (s.Name + extensionOf(source));
  // The bytes are written as received rather than rebuilt from the parsed skill, and the source's
  // extension is kept: a .yml file stays .yml here, unlike in installSkill().
  RETURN_IF_ERROR(writeFile(dest, bytes), "write skill");
  cmd.OutOrStdout() << fmt::format("Installed {} \u2192 {}\n", s.Name, dest.string());
  return Ok();
}

// Disk reads of skill files in these commands go through here, so install, uninstall and validate
// share one size limit.
Result<std::string> readSkillFile(const std::string& path) {
  return fsutil::ReadRegularFile(path, kestrova::skills::kMaxSkillFileBytes);
}

// Entries of a folder in name order, links not followed.
Result<std::vector<fs::directory_entry>> listDir(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::directory_entry> out;
  // A failed step sets ec and ends the loop. The check after it then returns an error, so a caller
  // never takes a partly read folder for a complete one.
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    out.push_back(*it);
  if (ec) return Fail(fmt::format("open {}: {}", dir.string(), ec.message()));
  // Directory order is unspecified, so sorting makes the order of installs and messages the same
  // on each run.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  return out;
}

// is_directory() follows links, so the second test is needed to turn away a link to a folder.
// Without it a link back to a parent would send the recursive walks round in circles. If the type
// cannot be read, the answer is false.
bool realDir(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_directory(ec) && !e.is_symlink(ec);
}

// Copies a folder skill from disk. SKILL.md is parsed first because the destination is named after
// the skill inside it, not after the source folder: a folder tmp1 whose skill is called review
// ends up in review. A SKILL.md that cannot be read or parsed stops the install before a folder is
// made.
Status installSkillDir(Command& cmd, const fs::path& dir, const fs::path& target) {
  ASSIGN_OR_RETURN(std::string text, readSkillFile((dir / "SKILL.md").string()), "read SKILL.md");
  ASSIGN_OR_RETURN(SkillDef s, kestrova::skills::ParseMarkdownSkill(text), "parse SKILL.md");
  RETURN_IF_ERROR(checkFolderName("skill name", s.Name));
  const fs::path dest = target / s.Name;
  RETURN_IF_ERROR(makeDir(dest));
  ASSIGN_OR_RETURN(auto entries, listDir(dir), fmt::format("read dir {}", dir.string()));
  int written = 0;
  for (const fs::directory_entry& e : entries) {
    if (realDir(e)) continue;
    const std::string name = e.path().filename().string();
    auto data = readSkillFile(e.path().string());
    Status st = data ? writeFile(dest / name, *data) : Status(Fail(data.error()));
    // A companion file that cannot be copied costs a warning and not the whole install; the final
    // count covers just the files written.
    if (!st) {
      cmd.ErrOrStderr() << fmt::format("  warning: skip {}: {}\n", name, st.error().Message());
      continue;
    }
    ++written;
  }
  cmd.OutOrStdout() << fmt::format("Installed {} \u2192 {} ({} files)\n", s.Name, dest.string(),
                                   written);
  return Ok();
}

// Returns how many skills were installed from a file or a folder tree. A single file must succeed,
// while inside a folder each failure becomes a warning and the walk goes on. A subfolder with
// SKILL.md is one skill; one without it is a namespace and is handled by a recursive call with
// depth one higher.
Result<int> installFromPath(Command& cmd, const std::string& path, const fs::path& target,
                            int depth = 0) {
  struct stat st;
  // stat() follows links, so the path the user names may itself be a link. Links to folders found
  // further down are not entered, because realDir() refuses them.
  if (::stat(path.c_str(), &st) != 0)
    return Fail(lib::base::Wrap(fsutil::PathError("stat", path, errno), "stat " + path));
  if (!S_ISDIR(st.st_mode)) {
    ASSIGN_OR_RETURN(std::string bytes, readSkillFile(path), "read " + path);
    RETURN_IF_ERROR(installFromData(cmd, bytes, path, target));
    return 1;
  }
  ASSIGN_OR_RETURN(auto entries, listDir(path), "read dir " + path);
  std::ostream& err = cmd.ErrOrStderr();
  int count = 0;
  for (const fs::directory_entry& e : entries) {
    const std::string name = e.path().filename().string();
    if (realDir(e)) {
      std::error_code ec;
      if (fs::is_regular_file(e.path() / "SKILL.md", ec)) {
        if (auto s = installSkillDir(cmd, e.path(), target); !s) {
          err << fmt::format("warning: skip {}: {}\n", name, s.error().Message());
        } else {
          ++count;
        }
        // A folder with SKILL.md is finished here whether or not its install worked, so its
        // companion documents are not picked up as skills of their own.
        continue;
      }
      // The named folder has depth 0, so namespaces are walked down to depth 8 and a ninth level
      // gets the warning.
      if (depth + 1 > kMaxNamespaceDepth) {
        err << fmt::format("warning: namespace {}: nested too deep\n", name);
        continue;
      }
      auto n = installFromPath(cmd, e.path().string(), target, depth + 1);
      if (n) {
        count += *n;
      } else if (!n.error().Is(kErrNoSkillsFound)) {
        err << fmt::format("warning: namespace {}: {}\n", name, n.error().Message());
      }
      continue;
    }
    if (fileType(name) == SkillFileType::kNone) continue;
    auto bytes = readSkillFile(e.path().string());
    Status done = bytes ? installFromData(cmd, *bytes, name, target) : Status(Fail(bytes.error()));
    if (!done) {
      err << fmt::format("warning: skip {}: {}\n", e.path().string(), done.error().Message());
      continue;
    }
    ++count;
  }
  if (count == 0)
    return Fail(Error::WithCauses(fmt::format("{} in {}", kErrNoSkillsFound.Message(), path),
                                  {kErrNoSkillsFound}));
  // Nested calls print this line too. With two skills at the top and three in a namespace, the
  // output says 3 for the namespace and then 5 for the whole folder, not 2.
  cmd.OutOrStdout() << fmt::format("Installed {} skills from {}\n", count, path);
  return count;
}

// Only http and https reach the network; a YAML skill, whose steps run as
// code, is fetched over TLS only.
Status checkSkillURL(const std::string& url) {
  const std::string l = lower(url.substr(0, std::min<size_t>(url.size(), 8)));
  if (l.starts_with("https://")) return Ok();
  if (!l.starts_with("http://"))
    return Fail(fmt::format("fetch {}: only http and https URLs are supported", url));
  // Markdown may come over plain http. Any other name is refused here, before a request is made,
  // which covers .yaml and .yml as well as names with no known suffix.
  if (fileType(lastElement(url)) != SkillFileType::kMarkdown) {
    return Fail(fmt::format(
        "fetch {}: refusing plain http for a skill whose steps run; use an https URL", url));
  }
  return Ok();
}

Status installFromURL(Command& cmd, const std::string& url, const fs::path& target) {
  RETURN_IF_ERROR(checkSkillURL(url));
  // No redirects: a 3xx is a failed fetch, so https cannot turn into http.
  lib::net::Client client(lib::net::ClientOptions{
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDownloadTimeout)});
  std::string body;
  auto head = client.Stream(
      cmd.GetContext(), {.url = url}, [](const lib::net::Response& r) { return r.status == 200; },
      [&](std::string_view chunk) {
        // Each chunk is cut to the room left, so body never grows past the limit and the
        // subtraction cannot wrap. Returning false once the limit is reached says that no more is
        // wanted.
        body.append(chunk.substr(0, kMaxDownloadBytes - body.size()));
        return body.size() < kMaxDownloadBytes;
      });
  if (!head) return Fail(lib::base::Wrap(head.error(), "fetch " + url));
  // A reply with another status is not a transport error, so it has to be turned into a failure
  // here before the body is parsed.
  if (head->status != 200) return Fail(fmt::format("fetch {}: HTTP {}", url, head->status));
  return installFromData(cmd, body, lastElement(url), target);
}

// The sources are tried in a fixed order: --from, --url, --inactive, --category, then the name.
// The first one given wins, except that --category also narrows --inactive. A name passed along
// with a flag is ignored.
Status runInstall(Command& cmd, const Args& args, const std::string& category, bool inactive,
                  const std::string& from, const std::string& url) {
  const fs::path target = skillsDir();
  if (!from.empty()) {
    auto n = installFromPath(cmd, from, target);
    if (!n) return Fail(n.error());
    return Ok();
  }
  if (!url.empty()) return installFromURL(cmd, url, target);
  if (args.empty() && category.empty() && !inactive)
    return Fail("provide a skill name, use --category, use --from, or use --url");

  const FileTree& catalogue = embedded::skills::Catalogue();
  // Choices are made from the catalogue alone and not from the merged list, because installSkill()
  // reads SourcePath from the catalogue tree, where the path of a user's skill would not belong.
  LoadResult bundled = kestrova::skills::LoadSkillsFromFS(catalogue);
  warnAll(cmd.ErrOrStderr(), bundled.errors);
  Loaded l = loadAllSkills(cmd.ErrOrStderr());
  // These point into bundled.skills, which must stay unchanged until the install loop is done.
  std::vector<const SkillDef*> chosen;
  if (inactive) {
    for (const SkillDef& s : bundled.skills) {
      // Tier 1 skills are active anyway, so just tier 2 skills without a copy in the user's folder
      // are taken.
      if (s.Tier == 2 && !l.user_names.contains(s.Name) &&
          (category.empty() || sameCategory(s, category)))
        chosen.push_back(&s);
    }
    if (chosen.empty()) {
      cmd.OutOrStdout() << "All skills are already installed.\n";
      return Ok();
    }
  } else if (!category.empty()) {
    for (const SkillDef& s : bundled.skills)
      if (sameCategory(s, category)) chosen.push_back(&s);
    if (chosen.empty())
      return Fail(
          fmt::format("no bundled skills found in category {}", lib::base::Quote(category)));
  } else {
    for (const SkillDef& s : bundled.skills) {
      if (s.Name == args[0]) {
        chosen.push_back(&s);
        break;
      }
    }
    if (chosen.empty())
      return Fail(fmt::format("bundled skill {} not found", lib::base::Quote(args[0])));
  }
  // The first failure ends the command; skills installed before it stay in place.
  for (const SkillDef* s : chosen) RETURN_IF_ERROR(installSkill(catalogue, cmd, *s));
  return Ok();
}

// Leading blanks are skipped, so a file that starts with two empty lines and then "---" still
// counts. An empty or unreadable file gives false, which makes uninstall leave it alone.
bool hasFrontMatter(const fs::path& p) {
  auto text = readSkillFile(p.string());
  if (!text) return false;
  size_t b = text->find_first_not_of(" \t\r\n");
  return b != std::string::npos && std::string_view(*text).substr(b).starts_with("---");
}

// A folder that holds SKILL.md is one skill, matched by its folder name and
// removed whole; nothing inside it is matched on its own. Elsewhere only
// skill files (.yaml, .yml, .md) are matched, by their stem. Links are
// removed, never followed.
Status runUninstall(Command& cmd, const std::string& name) {
  const std::string root = skillsDir();
  // Matches are collected first and removed after the walk, so folders are not changed while they
  // are being listed. A name that occurs in several categories is removed from all of them.
  std::vector<fs::path> doomed;
  std::function<void(const fs::path&, int)> walk = [&](const fs::path& dir, int depth) {
    auto entries = listDir(dir);
    if (!entries) return;  // unreadable: passed over
    for (const fs::directory_entry& e : *entries) {
      const std::string base = e.path().filename().string();
      if (realDir(e)) {
        std::error_code ec;
        if (fs::exists(e.path() / "SKILL.md", ec)) {
          if (base == name) doomed.push_back(e.path());
          // This applies to folders with another name too; otherwise a companion document such as
          // notes.md could be deleted by uninstalling "notes".
          continue;
        }
        if (depth < kMaxNamespaceDepth) walk(e.path(), depth + 1);
        continue;
      }
      const SkillFileType type = fileType(base);
      // The stem ends at the last dot, so a.b.yaml is matched by "a.b" and not by "a".
      if (type == SkillFileType::kNone || base.substr(0, base.find_last_of('.')) != name) continue;
      // As the loader reads them, Markdown without front matter is a README.
      if (type == SkillFileType::kMarkdown && !hasFrontMatter(e.path())) continue;
      doomed.push_back(e.path());
    }
  };
  if (isDir(root)) walk(root, 0);
  for (const fs::path& p : doomed) {
    std::error_code ec;
    // remove_all() deletes a skill folder with its contents, but for a link it removes the link
    // and leaves the target.
    fs::remove_all(p, ec);
    if (ec) return Fail(fmt::format("remove {}: {}", p.string(), ec.message()));
    cmd.OutOrStdout() << fmt::format("Uninstalled {} (removed {})\n", name, p.string());
  }
  if (doomed.empty())
    return Fail(fmt::format("skill {} not found in {}", lib::base::Quote(name), root));
  return Ok();
}

Status runValidate(Command& cmd, const std::string& path) {
  ASSIGN_OR_RETURN(std::string text, readSkillFile(path), "read " + path);
  ASSIGN_OR_RETURN(SkillDef s, kestrova::skills::ParseYAMLSkill(text), "parse " + path);
  if (auto v = kestrova::skills::Validate(s); !v) {
    cmd.OutOrStdout() << fmt::format("INVALID: {}\n", v.error().Message());
    return Ok();
  }
  cmd.OutOrStdout() << fmt::format("VALID: {} ({} v{})\n", s.Name, s.Category, s.Version);
  return Ok();
}

Status runValidateAll(Command& cmd) {
  LoadResult r = kestrova::skills::LoadSkillsFromFS(embedded::skills::Catalogue());
  for (const Error& e : r.errors) cmd.ErrOrStderr() << fmt::format("INVALID: {}\n", e.Message());
  // Loaded skills and load errors together make the total: 40 loaded and 2 errors print 40/42. The
  // summary is printed before the command fails, so it is seen in both cases.
  cmd.OutOrStdout() << fmt::format("{}/{} bundled skills valid\n", r.skills.size(),
                                   r.skills.size() + r.errors.size());
  if (!r.errors.empty())
    return Fail(fmt::format("{} bundled skill(s) failed validation", r.errors.size()));
  return Ok();
}

// Goes through the skills in the user's folder and copies the catalogue's version of each one that
// has the same name, overwriting local edits to the files it writes. Bundled skills the user never
// installed are not added.
Status runSync(Command& cmd, bool dry_run) {
  const FileTree& catalogue = embedded::skills::Catalogue();
  std::map<std::string, SkillDef> bundled;
  for (SkillDef& s : kestrova::skills::LoadSkillsFromFS(catalogue).skills)
    bundled.emplace(s.Name, std::move(s));
  std::ostream& out = cmd.OutOrStdout();
  const std::string dir = skillsDir();
  std::vector<SkillDef> mine;
  if (isDir(dir))
    mine = kestrova::skills::LoadSkillsFromFS(*kestrova::skills::DiskTree(dir)).skills;
  if (mine.empty()) {
    out << "No installed skills found.\n";
    return Ok();
  }
  int synced = 0, skipped = 0;
  for (const SkillDef& s : mine) {
    auto it = bundled.find(s.Name);
    // No bundled skill has this name, so there is nothing to copy from and the user's own skill is
    // left as it is.
    if (it == bundled.end()) {
      ++skipped;
      if (Globals().verbose)
        out << fmt::format("  skip {} (user-authored, no bundled match)\n", s.Name);
      continue;
    }
    if (dry_run) {
      out << fmt::format("  would sync {}\n", s.Name);
      ++synced;
      continue;
    }
    // One failed copy does not stop the others. It is reported, and it counts as neither synced
    // nor skipped.
    if (auto st = installSkill(catalogue, cmd, it->second); !st) {
      cmd.ErrOrStderr() << fmt::format("  error syncing {}: {}\n", s.Name, st.error().Message());
      continue;
    }
    ++synced;
  }
  out << fmt::format("{} {} skills", dry_run ? "Would sync" : "Synced", synced);
  if (skipped) out << fmt::format(", skipped {} user-authored", skipped);
  out << "\n";
  return Ok();
}

}  // namespace

// Builds the group and returns it before a command line is parsed, so flag values cannot be local
// variables. The flag parser writes through raw pointers, and each run callback holds a shared_ptr
// to the same storage, which keeps it alive as long as the callback. Dropping that capture would
// leave the parser with a dangling pointer.
std::unique_ptr<Command> newSkillsCmd() {
  auto group =
      std::make_unique<Command>(CommandSpec{.use = "skills", .short_help = "Manage MCP skills"});

  auto list_available = std::make_shared<bool>(false);
  auto list_category = std::make_shared<std::string>();
  Command* list = group->AddCommand(
      CommandSpec{.use = "list",
                  .short_help = "List skills",
                  .run = [list_available, list_category](Command& c, const Args&) {
                    return runList(c, *list_available, *list_category);
                  }});
  list->Flags().BoolVar(list_available.get(), "available", false,
                        "Show all skills including inactive tier-2");
  list->Flags().StringVar(list_category.get(), "category", "", "Filter by category");

  // The install flags share one struct so that a single captured pointer keeps all four alive.
  struct InstallFlags {
    std::string category, from, url;
    bool inactive = false;
  };
  auto inf = std::make_shared<InstallFlags>();
  // The name is optional at this level because a flag can replace it; runInstall() reports the
  // case where neither is given.
  Command* install = group->AddCommand(
      CommandSpec{.use = "install [name]",
                  .short_help = "Install a skill from bundled library, local file, or URL",
                  .args = lib::cmdline::MaximumNArgs(1),
                  .run = [inf](Command& c, const Args& a) {
                    return runInstall(c, a, inf->category, inf->inactive, inf->from, inf->url);
                  }});
  install->Flags().StringVar(&inf->category, "category", "", "Install all skills in a category");
  install->Flags().BoolVar(&inf->inactive, "inactive", false,
                           "Install all inactive Tier 2 skills (combinable with --category)");
  install->Flags().StringVar(&inf->from, "from", "",
                             "Install from a local file path (.yaml or .md)");
  install->Flags().StringVar(&inf->url, "url", "", "Install from a URL (.yaml or .md)");

  group->AddCommand(
      CommandSpec{.use = "uninstall <name>",
                  .short_help = "Uninstall a user-installed skill",
                  .args = lib::cmdline::ExactArgs(1),
                  .run = [](Command& c, const Args& a) { return runUninstall(c, a[0]); }});
  group->AddCommand(CommandSpec{.use = "show <name>",
                                .short_help = "Show details of a skill",
                                .args = lib::cmdline::ExactArgs(1),
                                .run = [](Command& c, const Args& a) { return runShow(c, a[0]); }});
  group->AddCommand(
      CommandSpec{.use = "validate <path>",
                  .short_help = "Validate a skill YAML file",
                  .args = lib::cmdline::ExactArgs(1),
                  .run = [](Command& c, const Args& a) { return runValidate(c, a[0]); }});
  group->AddCommand(CommandSpec{
      .use = "validate-all",
      .short_help = "Validate every bundled skill and report a pass/fail summary",
      .long_help = "Walks every skill embedded under bundled/, parses and validates each one via "
                   "the same LoadSkillsFromFS path used at startup, and reports a summary. Exits "
                   "non-zero if any skill fails validation \u2014 suitable as a CI lint step.",
      .run = [](Command& c, const Args&) { return runValidateAll(c); }});
  auto dry = std::make_shared<bool>(false);
  Command* sync = group->AddCommand(CommandSpec{
      .use = "sync",
      .short_help = "Overwrite installed skills with latest bundled versions",
      .long_help = "Re-copies all user-installed skills from the embedded binary, picking up any "
                   "fixes or updates made in the codebase since the skills were originally "
                   "installed.",
      .run = [dry](Command& c, const Args&) { return runSync(c, *dry); }});
  sync->Flags().BoolVar(dry.get(), "dry-run", false, "Show what would be synced without writing");
  return group;
}

}  // namespace kestrova::cli
