// Checks the shipped catalogue from its source files, independently of the
// loader: every call_tool("slug", "tool") literal must name a tool that the
// provider of that slug lists, for each provider compiled in. Every YAML
// skill is also run against a recording dispatcher with empty, filled and
// per-action inputs and with hostile tool answers: no run may fail, and each
// call a compiled-in provider would receive must use its schema's names.
#include <filesystem>
#include <mutex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "internal/embedded/modules/registry.h"
#include "internal/embedded/skills/skills.h"
#include "internal/skills/runtime.h"
#include "lib/base/log.h"
#include "lib/mcp/server.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::embedded::skills {
namespace {

using kestrova::skills::SkillDef;
using lib::base::Context;
using lib::base::Result;
using Json = mcp::Json;
using ::testing::Contains;
using ::testing::ElementsAre;

// Providers whose skills are written before the provider (or all of its
// tools) is compiled in. Each skill's calls are checked against the tool
// names the provider is to offer; a provider leaves this table once the
// registry lists every tool its skills call.
const std::map<std::string, std::set<std::string>>& ProvidersToCome() {
  // Empty at present, so KnownTool rests on the compiled-in providers alone and
  // ToComeTableNamesOnlyMissingTools has nothing to loop over. The map is allocated once and never
  // deleted, so the returned reference stays valid to the end of the process.
  static const auto* m = new std::map<std::string, std::set<std::string>>{};
  return *m;
}

// Tool name -> input schema, per slug, of every provider compiled in.
std::map<std::string, std::map<std::string, Json>> CompiledInTools() {
  std::map<std::string, std::map<std::string, Json>> tools;
  auto store = NewConfirmationStore(std::chrono::hours(1));
  for (const auto& d : modules::List()) {
    auto p = d.Factory({.Confirm = store});
    // A slug gets its entry only inside this loop, so a provider that lists no tools is missing
    // from the result and looks to the callers like one that is not compiled in.
    for (const auto& t : p->Manifest().Meta.CLIConfig.Tools) tools[d.Slug][t.Name] = t.InputSchema;
  }
  return tools;
}

// A compiled-in provider does not hide the to-come table: a tool missing from its manifest still
// passes when the table names it. Both maps are searched with find, so an unknown slug yields
// false and adds no entry.
bool KnownTool(const std::map<std::string, std::map<std::string, Json>>& compiled,
               const std::string& slug, const std::string& tool) {
  if (auto it = compiled.find(slug); it != compiled.end() && it->second.contains(tool)) return true;
  auto it = ProvidersToCome().find(slug);
  return it != ProvidersToCome().end() && it->second.contains(tool);
}

TEST(Catalogue, LoadsWithoutErrors) {
  auto r = kestrova::skills::LoadSkillsFromFS(Catalogue());
  for (const auto& e : r.errors) ADD_FAILURE() << e.Message();
  std::set<std::string> names;
  // insert() gives false for a name seen before. Later tests key their maps by skill name, where a
  // second skill of the same name would silently replace the first.
  for (const auto& s : r.skills) EXPECT_TRUE(names.insert(s.Name).second) << "twice: " << s.Name;
  EXPECT_FALSE(r.skills.empty());
}

TEST(Catalogue, CompanionDocumentOnlyInIncidentResponse) {
  auto r = kestrova::skills::LoadSkillsFromFS(Catalogue());
  for (const auto& s : r.skills) {
    // The comparison works in both directions: the named skill must carry the marker and all
    // others must not. That the named skill exists at all is asserted in
    // ShippedCountsWithoutUserSkills.
    bool has = s.Guidance.find("_Source: ") != std::string::npos;
    EXPECT_EQ(has, s.Name == "sre-incident-response") << s.Name;
  }
}

TEST(Catalogue, EveryCallToolNamesAToolOfItsProvider) {
  const auto compiled = CompiledInTools();
  // Reads the folder on disk and not the embedded tree, so files the loader ignores or rejects are
  // scanned as well.
  const std::filesystem::path root =
      std::filesystem::path(KESTROVA_SOURCE_DIR) / "internal/embedded/skills/catalogue";
  // Group 1 is the slug, group 2 the tool: call_tool("git", "git_add") yields git and git_add. \s*
  // also spans line breaks, so a call wrapped after the parenthesis or the comma matches. Names
  // held in variables or single quotes do not match; EverySkillRunsAgainstRecordedTools sees those
  // when the call is made.
  const RE2 call(R"re(call_tool\(\s*"([^"]+)"\s*,\s*"([^"]+)")re");
  int checked = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::string text = lib::testing::ReadFile(e.path());
    re2::StringPiece in(text);
    std::string slug, tool;
    // Each match moves `in` past itself, which ends the loop after the last one. `in` is only a
    // view, so `text` has to live as long as the loop.
    while (RE2::FindAndConsume(&in, call, &slug, &tool)) {
      const std::string where = e.path().filename().string() + ": " + slug + "/" + tool;
      EXPECT_TRUE(KnownTool(compiled, slug, tool)) << where << ": no such tool";
      ++checked;
    }
  }
  // Without this, an empty folder or a pattern that no longer fits the way skills write their
  // calls would pass with nothing checked.
  EXPECT_GT(checked, 0);
}

// A provider on the to-come table whose tools are all compiled in now
// belongs in the registry check alone: this keeps the table shrinking.
TEST(Catalogue, ToComeTableNamesOnlyMissingTools) {
  const auto compiled = CompiledInTools();
  for (const auto& [slug, names] : ProvidersToCome()) {
    auto it = compiled.find(slug);
    if (it == compiled.end()) continue;
    // An entry may stay until its last name is compiled in. With names a and b and only a offered,
    // `all` ends false and the entry is fine; once b is offered too, it ends true and the test
    // fails.
    bool all = true;
    for (const auto& n : names) all = all && it->second.contains(n);
    EXPECT_FALSE(all) << slug << " offers every tool of its entry: drop it from the table";
  }
}

// Captures the process-wide log for one test.
class LogCapture {
 public:
  LogCapture() {
    // SetLogOutput hands back the sink it replaces, which the destructor restores. The lambda
    // keeps `this`; the mutex member makes the class neither copyable nor movable, so that pointer
    // holds until then. Two captures have to be nested, or the wrong sink is left in place.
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

// Takes the text before the first slash, so "git/x.yaml" gives "git". A path without a slash comes
// back whole, because find returns npos and substr then takes everything.
std::string Folder(const SkillDef& s) { return s.SourcePath.substr(0, s.SourcePath.find('/')); }

// Skills, tier-1 and tier-2 YAML skills and Markdown skills per folder.
struct FolderCounts {
  int skills = 0, tier1 = 0, tier2 = 0, markdown = 0;
  bool operator==(const FolderCounts&) const = default;
};
// gtest picks this up by argument-dependent lookup, so a mismatch in FoldersTiersAndForms prints
// named counts instead of raw bytes.
std::ostream& operator<<(std::ostream& o, const FolderCounts& c) {
  return o << "{" << c.skills << " skills, " << c.tier1 << " tier 1, " << c.tier2 << " tier 2, "
           << c.markdown << " markdown}";
}

TEST(Catalogue, FoldersTiersAndForms) {
  // Each row reads skills, tier 1, tier 2, markdown, and the first number is the sum of the other
  // three: sre has 3 + 0 + 4 = 7. The first column adds up to 123, so adding a skill means
  // changing its row, both totals below and the count line in ShippedCountsWithoutUserSkills.
  const std::map<std::string, FolderCounts> want = {
      {"argocd", {12, 3, 9, 0}},     {"cnpg", {12, 3, 9, 0}},       {"docker", {12, 3, 9, 0}},
      {"filesystem", {10, 2, 8, 0}}, {"git", {12, 3, 9, 0}},        {"github-local", {12, 4, 8, 0}},
      {"kubernetes", {15, 6, 9, 0}}, {"oncall", {4, 3, 0, 1}},      {"playwright", {12, 2, 10, 0}},
      {"sre", {7, 3, 0, 4}},         {"terraform", {14, 4, 10, 0}}, {"utilities", {1, 1, 0, 0}},
  };
  auto r = kestrova::skills::LoadSkillsFromFS(Catalogue());
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.skills.size(), 123u);
  std::map<std::string, FolderCounts> got;
  for (const auto& s : r.skills) {
    // operator[] starts an unseen folder at zero counts, so a folder missing from `want` shows up
    // as a difference rather than being passed over.
    FolderCounts& c = got[Folder(s)];
    ++c.skills;
    // Markdown skills are counted before the tier is looked at, so theirs never matters here. A
    // YAML skill of any tier but 1 or 2 raises only the total, and its row then cannot match.
    if (s.IsGuidanceOnly)
      ++c.markdown;
    else if (s.Tier == 1)
      ++c.tier1;
    else if (s.Tier == 2)
      ++c.tier2;
  }
  EXPECT_EQ(got, want);

  // Merging with an empty user tree must change nothing: the same 123 skills, no errors and none
  // marked as the user's.
  auto merged =
      kestrova::skills::MergeSkillSources(Catalogue(), kestrova::skills::MemoryTree({}).get());
  EXPECT_TRUE(merged.errors.empty());
  EXPECT_EQ(merged.skills.size(), 123u);
  for (const auto& s : merged.skills) EXPECT_FALSE(s.IsUser) << s.Name;
}

// The shape every shipped YAML skill shares.
TEST(Catalogue, YAMLSkillsShareOneShape) {
  const std::map<std::string, std::string> prefix = {
      {"argocd", "argocd-"}, {"cnpg", "cnpg-"},       {"docker", "docker-"},  {"filesystem", "fs-"},
      {"git", "git-"},       {"github-local", "gh-"}, {"kubernetes", "k8s-"}, {"oncall", "oncall-"},
      {"playwright", "pw-"}, {"sre", "sre-"},         {"terraform", "tf-"},   {"utilities", "jwt-"},
  };
  // The \b keeps longer names out: my_env( does not match, because the underscore is a word
  // character and leaves no boundary before env. The parenthesis has to follow the name directly.
  const RE2 builtins(R"re(\b(call_skill|env|to_json|from_json)\()re");
  auto r = kestrova::skills::LoadSkillsFromFS(Catalogue());
  for (const auto& s : r.skills) {
    if (s.IsGuidanceOnly) continue;
    const std::string folder = Folder(s);
    // at() throws for a folder without a row in `prefix`, so a new catalogue folder fails this
    // test until its prefix is added.
    EXPECT_TRUE(s.Name.starts_with(prefix.at(folder))) << s.Name;
    EXPECT_EQ(s.Category, folder) << s.Name;
    EXPECT_EQ(s.Version, "1.0.0") << s.Name;
    EXPECT_GE(s.Triggers.size(), 2u) << s.Name;
    EXPECT_LE(s.Triggers.size(), 6u) << s.Name;
    EXPECT_FALSE(s.Tags.empty()) << s.Name;
    EXPECT_TRUE(s.Env.empty()) << s.Name;
    // Holds in both directions: on-call YAML skills must have no guidance and all other YAML
    // skills must have some. ShippedCountsWithoutUserSkills relies on it, since a skill without
    // guidance gets no prompt.
    EXPECT_EQ(s.Guidance.empty(), folder == "oncall") << s.Name;
    EXPECT_FALSE(s.Inputs.empty()) << s.Name;
    EXPECT_FALSE(s.Outputs.empty()) << s.Name;
    EXPECT_GE(s.Steps.size(), 1u) << s.Name;
    EXPECT_LE(s.Steps.size(), 3u) << s.Name;
    for (const auto& step : s.Steps) {
      std::string used;
      re2::StringPiece in(step.Code);
      while (RE2::FindAndConsume(&in, builtins, &used)) {
        // One exception only: jwt-inspect may use from_json. The other three functions are barred
        // for every shipped YAML skill, jwt-inspect included.
        EXPECT_TRUE(used == "from_json" && s.Name == "jwt-inspect") << s.Name << " uses " << used;
      }
    }
  }
}

// Without a user folder: 123 merged, 42 active skills and tools, 39 prompts
// (the three on-call YAML skills carry no guidance), and the count line.
TEST(Catalogue, ShippedCountsWithoutUserSkills) {
  lib::testing::TempDir home;
  // Both the variable and the home argument lead into the temporary folder, where "none" does not
  // exist, so skills installed on the machine that runs the test cannot add to the counts.
  lib::testing::ScopedEnv env({{"KESTROVA_SKILLS_DIR", (home.Path() / "none").string()}});
  // Has to be in place before Start, which writes the count line.
  LogCapture log;
  Provider p(NewConfirmationStore(std::chrono::hours(1)), DefaultSkillsDir(home.Path()));
  ASSERT_OK(p.Start(Context::Background()));
  std::vector<std::string> counts;
  for (const auto& l : log.Lines()) {
    if (l.find("[skills]") == std::string::npos) continue;
    // Drops whatever the logger puts ahead of the tag, and the line end. ElementsAre then asks for
    // exactly one line with this tag, so an extra message under [skills] fails the test too.
    std::string line = l.substr(l.find("[skills]"));
    if (line.ends_with('\n')) line.pop_back();
    counts.push_back(line);
  }
  EXPECT_THAT(counts, ElementsAre("[skills] loaded 42 skills (123 bundled total, 42 active)"));
  // By the table in FoldersTiersAndForms, 37 tier-1 skills and 5 Markdown skills make the 42; the
  // 81 tier-2 skills are the rest of the 123.
  EXPECT_EQ(p.Tools().size(), 42u);
  EXPECT_EQ(p.ListSkills().size(), 42u);
  EXPECT_FALSE(p.GetSkill("tf-state-move"));  // tier 2 stays inactive
  ASSERT_TRUE(p.GetSkill("sre-incident-response"));

  mcp::Server server({.name = "t", .version = "0"}, {.prompts = true});
  RegisterPrompts(server, p.ListSkills());
  auto resp = server.Handle(Context::Background(), nullptr,
                            Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "prompts/list"}});
  ASSERT_TRUE(resp && resp->contains("result")) << (resp ? resp->dump() : "no reply");
  std::set<std::string> prompts;
  for (const auto& pr : (*resp)["result"]["prompts"]) prompts.insert(pr["name"].get<std::string>());
  EXPECT_EQ(prompts.size(), 39u);
  for (const auto& s : p.ListSkills()) {
    // The prefix has to single out the three YAML skills. The Markdown skill in the oncall folder
    // must be named otherwise, since it is expected to have a prompt.
    const bool oncall_yaml = s.Name.starts_with("oncall-");
    EXPECT_EQ(prompts.contains("skill_" + s.Name), !oncall_yaml) << s.Name;
  }
}

// Answers every call with one canned text and records what was asked.
class RecordingDispatcher final : public kestrova::skills::ToolDispatcher {
 public:
  struct Call {
    std::string slug, tool;
    Json args;
  };
  // `answers` maps "slug/tool" to the text of that tool; others get `answer`.
  explicit RecordingDispatcher(std::string answer, std::map<std::string, std::string> answers = {})
      : answer_(std::move(answer)), answers_(std::move(answers)) {}
  Result<mcp::CallToolResult> DispatchSkillToolCall(const Context&, const std::string& slug,
                                                    const std::string& tool, Json args) override {
    // The call is recorded first and the answer is then always a successful result, even when its
    // text speaks of a failure. Under the lock, calls_ keeps the order of arrival, which the
    // checks that use front() and back() depend on.
    std::lock_guard l(mu_);
    calls_.push_back({slug, tool, std::move(args)});
    auto it = answers_.find(slug + "/" + tool);
    return mcp::TextResult(it == answers_.end() ? answer_ : it->second);
  }
  std::vector<Call> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  const std::string answer_;
  const std::map<std::string, std::string> answers_;
  std::mutex mu_;
  std::vector<Call> calls_;
};

// Text inputs carry shell syntax, so a step that builds a command line from
// them without quoting is caught below.
constexpr std::string_view kHostileText = "sample'; touch /tmp/pwned #";

// A type name that is unknown or empty falls through to text and so gets the hostile string as
// well. The values inside arrays and objects are plain words, so only text inputs probe the
// quoting.
Json SampleFor(const std::string& type) {
  if (type == "integer" || type == "number") return 2;
  if (type == "boolean") return true;
  if (type == "array") return Json::array({"sample"});
  if (type == "object") return Json{{"key", "value"}};
  // Correct single quoting must escape the quote after "sample", which breaks the text up, so it
  // can no longer be found whole in a command. Pasted in raw, or merely set between quotes, it
  // stays whole, and that is what EverySkillRunsAgainstRecordedTools searches for.
  return std::string(kHostileText);
}

// The words after "One of: " in an action input's description, up to "(".
std::vector<std::string> Actions(const SkillDef& s) {
  // An empty result means either no action input or a description in another form; callers treat
  // both as a skill without actions. ActionInputsListTheirActions keeps the second case from going
  // unnoticed.
  auto it = s.Inputs.find("action");
  if (it == s.Inputs.end()) return {};
  std::string d = it->second.Description;
  if (!d.starts_with("One of: ")) return {};
  // The lead-in is 8 characters long, so the length is the position of "(" less 8. "One of: list,
  // save or pop (default list)" has it at 26, and the 18 characters kept are "list, save or pop "
  // with the last blank.
  d = d.substr(8, d.find('(') == std::string::npos ? std::string::npos : d.find('(') - 8);
  std::vector<std::string> out;
  std::string word;
  // The added comma flushes the last word. Commas and blanks both end a word, so ", " produces an
  // empty one that is dropped, as is "or"; the example above yields list, save and pop. Other
  // punctuation would stay part of its word.
  for (char c : d + ",") {
    if (c == ',' || c == ' ') {
      if (!word.empty() && word != "or") out.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return out;
}

TEST(Catalogue, ActionInputsListTheirActions) {
  auto r = kestrova::skills::LoadSkillsFromFS(Catalogue());
  for (const auto& s : r.skills) {
    if (s.Inputs.contains("action")) {
      EXPECT_GE(Actions(s).size(), 2u) << s.Name << ": describe action as \"One of: a, b\"";
    }
  }
}

// Every YAML skill, run with no inputs, with every input filled, and with
// each of its actions (plus an unknown one), against tools that answer with
// an empty object, a failure text or a list: the run never fails, and calls
// to compiled-in tools use only the schema's argument names and, when every
// input is given, all of its required ones; no text input reaches a shell
// command line unquoted.
TEST(Catalogue, EverySkillRunsAgainstRecordedTools) {
  const auto compiled = CompiledInTools();
  auto loaded = kestrova::skills::LoadSkillsFromFS(Catalogue());
  // Takes in every loaded skill, tier 2 too, so the runtime here is given more skills than the 42
  // the provider activates.
  std::map<std::string, SkillDef> active;
  for (const auto& s : loaded.skills) active[s.Name] = s;
  int runs = 0;
  for (const auto& s : loaded.skills) {
    if (s.IsGuidanceOnly) continue;
    Json filled = Json::object();
    for (const auto& [name, f] : s.Inputs) filled[name] = SampleFor(f.Type);
    // A skill without an action input gets two sets, empty and filled. One with actions a and b
    // gets four: empty, then filled with a, with b and with the unknown action. Each set runs
    // against three answers, which makes 6 and 12 runs.
    std::vector<std::pair<std::string, Json>> input_sets = {{"empty", Json::object()}};
    std::vector<std::string> actions = Actions(s);
    if (actions.empty()) input_sets.push_back({"filled", filled});
    // Added only after the empty() test above, which would otherwise never see a skill without
    // actions. The break below keeps this name from skills that have no action input.
    actions.push_back("no-such-action");
    for (const auto& a : actions) {
      if (!s.Inputs.contains("action")) break;
      Json in = filled;
      in["action"] = a;
      input_sets.push_back({"filled, action " + a, in});
    }
    // Three shapes a skill has to cope with: an object that lacks every field it looks for, text
    // that is not JSON, and a list with mixed element types.
    for (const std::string answer : {"{}", "tool failed: not found", "[1, \"x\"]"}) {
      for (const auto& [label, in] : input_sets) {
        // A new dispatcher for each run, so Calls() holds the calls of this run alone.
        auto d = std::make_shared<RecordingDispatcher>(answer);
        kestrova::skills::Runtime rt(d, active);
        auto res = rt.Execute(Context::Background(), s, in);
        const std::string where = s.Name + " (" + label + "; tools answer " + answer + ")";
        ++runs;
        if (!res) {
          // Records the failure and goes on, so one test run names every failing combination of
          // skill, inputs and answer.
          ADD_FAILURE() << where << ": " << res.error().Message();
          continue;
        }
        for (const auto& c : d->Calls()) {
          EXPECT_TRUE(KnownTool(compiled, c.slug, c.tool))
              << where << ": " << c.slug << "/" << c.tool;
          if (c.slug == "shell" && c.args.contains("command") && c.args["command"].is_string()) {
            EXPECT_EQ(c.args["command"].get<std::string>().find(kHostileText), std::string::npos)
                << where << ": input reaches the shell unquoted: " << c.args["command"];
          }
          auto p = compiled.find(c.slug);
          // A tool known only from the to-come table has no schema to compare with, so the
          // argument checks end here for it.
          if (p == compiled.end() || !p->second.contains(c.tool)) continue;
          const Json& schema = p->second.at(c.tool);
          // A schema without properties counts as taking no arguments, so whatever a skill passes
          // to such a tool is reported.
          const Json props = schema.value("properties", Json::object());
          for (const auto& [k, v] : c.args.items())
            EXPECT_TRUE(props.contains(k)) << where << ": " << c.tool << " has no argument " << k;
          // With no inputs a skill may have nothing to put into a required argument, so this rule
          // covers the filled sets only. The argument names above are checked for the empty set as
          // well.
          if (label == "empty" || !schema.contains("required")) continue;
          for (const auto& req : schema["required"])
            EXPECT_TRUE(c.args.contains(req.get<std::string>()))
                << where << ": " << c.tool << " needs " << req;
        }
      }
    }
  }
  EXPECT_GT(runs, 0);
}

// A skill that writes files offers "overwrite" and, without it, leaves a
// file that already exists alone, with its required inputs given and in
// each of its actions.
TEST(Catalogue, FileWritingSkillsKeepExistingFiles) {
  auto loaded = kestrova::skills::LoadSkillsFromFS(Catalogue());
  std::map<std::string, SkillDef> active;
  for (const auto& s : loaded.skills) active[s.Name] = s;
  int writers = 0;
  for (const auto& s : loaded.skills) {
    bool writes = false;
    // A skill counts as a writer when the code of one of its steps holds the quoted name
    // "write_file". Steps that name the tool in another way are not covered by this test.
    for (const auto& step : s.Steps)
      writes = writes || step.Code.find("\"write_file\"") != std::string::npos;
    if (!writes) continue;
    ++writers;
    ASSERT_TRUE(s.Inputs.contains("overwrite")) << s.Name;
    Json in = Json::object();
    for (const auto& [name, f] : s.Inputs)
      if (f.Required) in[name] = SampleFor(f.Type);
    // Only required inputs are filled, so the skill's own defaults decide the rest; `overwrite` is
    // set to false outright and does not depend on its default.
    in["overwrite"] = false;
    std::vector<std::string> actions = Actions(s);
    // The empty name gives a skill without actions its one turn, and the loop then leaves the
    // action input unset.
    if (actions.empty()) actions.push_back("");
    for (const auto& a : actions) {
      if (!a.empty()) in["action"] = a;
      // Makes every path asked about look like an existing file of 3 bytes, while all other tools
      // answer {}. A skill that looks before it writes therefore has to hold back.
      auto d = std::make_shared<RecordingDispatcher>(
          "{}",
          std::map<std::string, std::string>{
              {"filesystem/get_file_info",
               R"({"path":"x","type":"file","size":3,"permissions":"-rw-r--r--","modified":"2026-01-01T00:00:00Z"})"}});
      kestrova::skills::Runtime rt(d, active);
      ASSERT_OK(rt.Execute(Context::Background(), s, in));
      for (const auto& c : d->Calls())
        EXPECT_FALSE(c.slug == "filesystem" && c.tool == "write_file")
            << s.Name << " overwrote " << c.args.value("path", "");
    }
  }
  EXPECT_GT(writers, 0);
}

using Calls = std::vector<RecordingDispatcher::Call>;

int CountCalls(const Calls& calls, const std::string& slug, const std::string& tool) {
  int n = 0;
  for (const auto& c : calls) n += c.slug == slug && c.tool == tool;
  return n;
}

// Joins the commands in call order and ends each with a line break. The checks use that: "prune
// -f\n" matches only if nothing follows -f, and comparing the whole text also shows a second
// command that was not expected.
std::string ShellCommands(const Calls& calls) {
  std::string out;
  for (const auto& c : calls)
    if (c.slug == "shell") out += c.args.value("command", "") + "\n";
  return out;
}

// Skills that change or remove things do so only when asked: each case runs
// one shipped skill against canned tools and checks what it sent.
TEST(Catalogue, ChangesOnlyWhenAsked) {
  const std::string failed_pod =
      R"({"items":[{"metadata":{"name":"web-1"},"status":{"phase":"Failed"}}]})";
  // One file and one folder, so a skill that took folders for files would send two moves instead
  // of one.
  const std::string folder = "[FILE] a.txt\n[DIR]  sub";
  struct Case {
    std::string skill;
    Json inputs;
    std::map<std::string, std::string> answers;
    std::function<void(const Calls&)> check;
  };
  const std::vector<Case> cases = {
      {"k8s-evicted-pod-cleanup",
       {{"namespace", "prod"}},
       {{"kubernetes/list_pods", failed_pod}},
       [](const Calls& c) { EXPECT_EQ(CountCalls(c, "kubernetes", "delete_pod"), 0); }},
      {"k8s-evicted-pod-cleanup",
       {{"namespace", "prod"}, {"confirm", true}},
       {{"kubernetes/list_pods", failed_pod}},
       [](const Calls& c) {
         // ASSERT leaves only this lambda, which is enough to keep back() away from an empty list.
         // back() also demands that the deletion is the last call of the run.
         ASSERT_EQ(CountCalls(c, "kubernetes", "delete_pod"), 1);
         EXPECT_EQ(c.back().args, (Json{{"namespace", "prod"}, {"name", "web-1"}}));
       }},
      {"docker-system-prune",
       Json::object(),
       {},
       [](const Calls& c) { EXPECT_EQ(ShellCommands(c).find("prune"), std::string::npos); }},
      {"docker-system-prune",
       {{"confirm", true}},
       {},
       [](const Calls& c) {
         // Once confirmed, the command carries -f, which skips docker's own prompt. Volumes still
         // stay out: confirm alone must not add --volumes.
         EXPECT_NE(ShellCommands(c).find("docker system prune -f\n"), std::string::npos);
         EXPECT_EQ(ShellCommands(c).find("--volumes"), std::string::npos);
       }},
      {"docker-volume-management",
       {{"action", "remove"}, {"name", "pgdata"}},
       {},
       [](const Calls& c) { EXPECT_EQ(CountCalls(c, "docker", "remove_volume"), 0); }},
      {"fs-bulk-rename",
       {{"path", "/tmp/d"}, {"prefix", "old-"}},
       {{"filesystem/list_directory", folder}},
       [](const Calls& c) { EXPECT_EQ(CountCalls(c, "filesystem", "move_file"), 0); }},
      {"fs-bulk-rename",
       {{"path", "/tmp/d"}, {"prefix", "old-"}, {"apply", true}},
       {{"filesystem/list_directory", folder}},
       [](const Calls& c) {
         ASSERT_EQ(CountCalls(c, "filesystem", "move_file"), 1);
         EXPECT_EQ(c.back().args,
                   (Json{{"source", "/tmp/d/a.txt"}, {"destination", "/tmp/d/old-a.txt"}}));
       }},
      {"fs-bulk-move-organize",
       {{"path", "/tmp/d"}},
       {{"filesystem/list_directory", folder}},
       [](const Calls& c) { EXPECT_EQ(CountCalls(c, "filesystem", "move_file"), 0); }},
      {"fs-find-replace",
       {{"path", "/tmp/d"}, {"pattern", "*.txt"}, {"find", "a"}, {"replace", "b"}},
       {{"filesystem/search_files", "/tmp/d/a.txt"}},
       [](const Calls& c) {
         // Unlike the moves above, the edit is sent even without `apply`, but as a dry run; the
         // flag has to be checked and not just the count.
         ASSERT_EQ(CountCalls(c, "filesystem", "edit_file"), 1);
         EXPECT_EQ(c.back().args["dryRun"], true);
       }},
      {"tf-state-remove",
       {{"address", "aws_s3_bucket.logs"}},
       {},
       [](const Calls& c) { EXPECT_EQ(CountCalls(c, "terraform", "remove_from_state"), 0); }},
      {"tf-state-move",
       {{"source", "a.b"}, {"destination", "module.m.a.b"}},
       {},
       [](const Calls& c) { EXPECT_NE(ShellCommands(c).find("-dry-run"), std::string::npos); }},
      {"tf-plan-apply",
       {{"action", "apply"}},
       {},
       [](const Calls& c) {
         // Compared as a whole, so apply may send this one command only. It names a plan file, and
         // -input=false keeps terraform from waiting for an answer.
         EXPECT_EQ(ShellCommands(c), "terraform apply -input=false -no-color 'kestrova.tfplan'\n");
       }},
      {"argocd-app-sync",
       {{"name", "web"}},
       {},
       [](const Calls& c) {
         // The sync goes out without a confirmation, but with pruning off, so Argo CD leaves
         // resources that are gone from the source in the cluster. front() also demands that it is
         // the first call.
         ASSERT_EQ(CountCalls(c, "argocd", "argocd_sync_application"), 1);
         EXPECT_EQ(c.front().args["prune"], false);
       }},
      {"argocd-appset-manage",
       {{"action", "apply"}, {"manifest", "kind: ApplicationSet\n"}},
       {},
       [](const Calls& c) {
         ASSERT_EQ(CountCalls(c, "kubernetes", "apply_resource"), 1);
         EXPECT_EQ(c.back().args["dry_run"], true);
       }},
      {"cnpg-connection-pooling",
       {{"action", "create"}, {"cluster", "pg"}, {"namespace", "db"}},
       {},
       [](const Calls& c) {
         ASSERT_EQ(CountCalls(c, "kubernetes", "apply_resource"), 1);
         EXPECT_EQ(c.back().args["dry_run"], true);
       }},
      {"cnpg-restore-pitr",
       {{"source", "pg"}, {"new_name", "pg-restored"}, {"namespace", "db"}},
       {{"kubernetes/get_resource",
         R"({"spec":{"storage":{"size":"5Gi"},"backup":{"barmanObjectStore":{"destinationPath":"s3://b/pg"}}}})"}},
       [](const Calls& c) {
         ASSERT_EQ(CountCalls(c, "kubernetes", "apply_resource"), 1);
         EXPECT_EQ(c.back().args["dry_run"], true);
         // The backup path of the source cluster, taken from the canned get_resource answer, has
         // to turn up in the manifest of the new one.
         EXPECT_NE(
             c.back().args["manifest"].get<std::string>().find("destinationPath: \"s3://b/pg\""),
             std::string::npos);
       }},
  };
  auto loaded = kestrova::skills::LoadSkillsFromFS(Catalogue());
  std::map<std::string, SkillDef> all;
  for (const auto& s : loaded.skills) all[s.Name] = s;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.skill + " " + tc.inputs.dump());
    // Has to come before all[tc.skill] below, which would add an empty skill for a misspelt name
    // and run that.
    ASSERT_TRUE(all.contains(tc.skill));
    auto d = std::make_shared<RecordingDispatcher>("{}", tc.answers);
    kestrova::skills::Runtime rt(d, all);
    ASSERT_OK(rt.Execute(Context::Background(), all[tc.skill], tc.inputs));
    tc.check(d->Calls());
  }
}

// The secret skill reports key names; the values the cluster returns never
// reach its result.
TEST(Catalogue, SecretSkillNeverReturnsValues) {
  auto loaded = kestrova::skills::LoadSkillsFromFS(Catalogue());
  std::map<std::string, SkillDef> all;
  for (const auto& s : loaded.skills) all[s.Name] = s;
  // Values sit in both places a Kubernetes secret allows, data and stringData, with a different
  // key in each, so a skill that handles only one of the two is caught.
  const std::string secret =
      R"({"metadata":{"name":"db","namespace":"prod"},"type":"Opaque","data":{"password":"aHVudGVyMg=="},"stringData":{"token":"s3cr3t-value"}})";
  auto d = std::make_shared<RecordingDispatcher>(
      "{}", std::map<std::string, std::string>{
                {"kubernetes/get_resource", secret},
                {"kubernetes/list_resources", R"({"items":[)" + secret + "]}"}});
  kestrova::skills::Runtime rt(d, all);
  for (const std::string action : {"keys", "list"}) {
    ASSERT_OK_AND_ASSIGN(
        auto r, rt.Execute(Context::Background(), all.at("k8s-secret-management"),
                           Json{{"action", action}, {"namespace", "prod"}, {"name", "db"}}));
    const std::string text = r.content.at(0).text;
    EXPECT_EQ(text.find("aHVudGVyMg=="), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cr3t-value"), std::string::npos) << text;
    if (action == "keys") {
      // The keys of both maps are merged: password comes from data, token from stringData. The
      // whole text is compared, so any further field in the result fails too.
      EXPECT_EQ(text, R"({"keys":["password","token"],"name":"db","type":"Opaque"})");
    } else {
      // `d` gathers the calls of both turns; "list" runs second, so back() is its own last call.
      EXPECT_EQ(d->Calls().back().args["output"], "summary");
    }
  }
}

// Log correlation over the most the tool returns by default (ten pods of 300
// lines each) stays inside the interpreter's step budget, and orders the
// matches in time across pods.
TEST(Catalogue, LogCorrelationFitsTheStepBudget) {
  std::string logs;
  for (int pod = 0; pod < 10; ++pod) {
    logs += "=== prod/api-" + std::to_string(pod) + " [app] ===\n";
    for (int i = 0; i < 300; ++i) {
      // i counts seconds, padded to two digits: 107 becomes 00:01:47. The pod number is the
      // fraction, so lines of the same second sort by pod. Errors fall on i = 7, 107 and 207,
      // three for each pod and 30 among the 3000 lines.
      logs += "2026-01-01T00:" + std::string(i / 60 < 10 ? "0" : "") + std::to_string(i / 60) +
              ":" + std::string(i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + "." +
              std::to_string(pod) + "Z " +
              (i % 100 == 7 ? "ERROR upstream timeout" : "GET /health 200") + "\n";
    }
  }
  auto loaded = kestrova::skills::LoadSkillsFromFS(Catalogue());
  std::map<std::string, SkillDef> all;
  for (const auto& s : loaded.skills) all[s.Name] = s;
  auto d = std::make_shared<RecordingDispatcher>(
      "{}", std::map<std::string, std::string>{{"kubernetes/get_pod_logs", logs}});
  kestrova::skills::Runtime rt(d, all);
  ASSERT_OK_AND_ASSIGN(auto r,
                       rt.Execute(Context::Background(), all.at("sre-log-correlation"),
                                  Json{{"namespace", "prod"}, {"label_selector", "app=api"}}));
  Json out = Json::parse(r.content.at(0).text);
  ASSERT_EQ(out["matches"].size(), 30u);
  EXPECT_EQ(out["matches"][0], "2026-01-01T00:00:07.0Z ERROR upstream timeout  (prod/api-0)");
  // In the log text, api-0's next error (00:01:47) stands ahead of api-1's first (00:00:07).
  // Getting api-1 here shows the matches were sorted by time and not left in pod order.
  EXPECT_EQ(out["matches"][1], "2026-01-01T00:00:07.1Z ERROR upstream timeout  (prod/api-1)");
}

// Hands each call straight to the compiled-in provider of its slug, so the
// skills read the tools' real output.
class ProviderDispatcher final : public kestrova::skills::ToolDispatcher {
 public:
  void Add(const std::string& slug, std::shared_ptr<EmbeddedProvider> p) { providers_[slug] = p; }
  Result<mcp::CallToolResult> DispatchSkillToolCall(const Context& ctx, const std::string& slug,
                                                    const std::string& tool, Json args) override {
    auto it = providers_.find(slug);
    // A skill that calls a provider the test has not added gets an error, not a made-up answer.
    if (it == providers_.end()) return lib::base::Fail("no provider " + slug);
    return it->second->CallTool(ctx, {.name = tool, .arguments = std::move(args)});
  }

 private:
  // Read without a lock, so all Add calls have to be done before the first skill runs.
  std::map<std::string, std::shared_ptr<EmbeddedProvider>> providers_;
};

// The filesystem skills against the real filesystem provider confined to a
// temporary folder: they parse its listings, search results and file
// records as it writes them, and their changes land on disk.
TEST(Catalogue, FilesystemSkillsAgainstTheRealProvider) {
  lib::testing::TempDir dir;
  // Where the temporary folder lies behind a symbolic link, as on macOS, the given and the
  // resolved path differ as strings. The resolved one serves for the allowed folder and for the
  // paths expected below.
  const std::filesystem::path root = std::filesystem::canonical(dir.Path());
  lib::testing::WriteFile(root / "a.txt", "same text\n");
  lib::testing::WriteFile(root / "b.txt", "same text\n");
  lib::testing::WriteFile(root / "c.txt", "other text\n");
  lib::testing::WriteFile(root / "big.log", std::string(5000, 'x'));
  std::filesystem::create_directories(root / "sub");

  auto d = std::make_shared<ProviderDispatcher>();
  for (const auto& desc : modules::List()) {
    if (desc.Slug != "filesystem") continue;
    d->Add("filesystem", desc.Factory({.Confirm = NewConfirmationStore(std::chrono::hours(1)),
                                       .Credentials = {{"allowed_paths", root.string()}}}));
  }
  auto loaded = kestrova::skills::LoadSkillsFromFS(Catalogue());
  std::map<std::string, SkillDef> all;
  for (const auto& s : loaded.skills) all[s.Name] = s;
  kestrova::skills::Runtime rt(d, all);
  auto run = [&](const std::string& skill, Json in) -> Json {
    auto r = rt.Execute(Context::Background(), all.at(skill), in);
    // The lambda returns a value, so it cannot use ASSERT, which needs a void function. A failed
    // run gives a null Json instead; its members have size 0, so the size assertions below end the
    // test before any element is read.
    if (!r) {
      ADD_FAILURE() << skill << ": " << r.error().Message();
      return Json();
    }
    return Json::parse(r->content.at(0).text);
  };

  Json dup = run("fs-duplicate-finder", {{"path", root.string()}});
  ASSERT_EQ(dup["duplicates"].size(), 1u) << dup.dump();
  // Two strings in braces become a JSON array, so the order of the two paths counts as well.
  EXPECT_EQ(dup["duplicates"][0]["paths"],
            (Json{(root / "a.txt").string(), (root / "b.txt").string()}));

  Json du = run("fs-disk-usage-report", {{"path", root.string()}, {"top", 2}});
  ASSERT_EQ(du["largest"].size(), 2u) << du.dump();
  EXPECT_EQ(du["largest"][0]["path"], (root / "big.log").string());
  EXPECT_EQ(du["largest"][0]["bytes"], 5000);
  // The total covers all four files and not only the top two: 5000 + 10 + 10 + 11 = 5031 bytes.
  EXPECT_EQ(du["total_bytes"], 5000 + 10 + 10 + 11);
  EXPECT_EQ(du["files_measured"], 4);

  Json tree = run("fs-directory-tree", {{"path", root.string()}});
  EXPECT_NE(tree["tree"].get<std::string>().find("sub/"), std::string::npos) << tree.dump();

  run("fs-find-replace",
      {{"path", root.string()}, {"pattern", "*.txt"}, {"find", "same"}, {"replace", "equal"}});
  EXPECT_EQ(lib::testing::ReadFile(root / "a.txt"), "same text\n");  // preview only
  run("fs-find-replace", {{"path", root.string()},
                          {"pattern", "*.txt"},
                          {"find", "same"},
                          {"replace", "equal"},
                          {"apply", true}});
  EXPECT_EQ(lib::testing::ReadFile(root / "a.txt"), "equal text\n");
  EXPECT_EQ(lib::testing::ReadFile(root / "b.txt"), "equal text\n");

  // Comes after the replacements, whose *.txt pattern needs the old names. Three results, for a, b
  // and c: big.log has no ".txt" in its name and sub is a folder.
  Json ren = run("fs-bulk-rename",
                 {{"path", root.string()}, {"find", ".txt"}, {"replace", ".md"}, {"apply", true}});
  EXPECT_EQ(ren["results"].size(), 3u) << ren.dump();
  EXPECT_TRUE(std::filesystem::exists(root / "a.md"));
  EXPECT_FALSE(std::filesystem::exists(root / "a.txt"));
  EXPECT_TRUE(std::filesystem::exists(root / "sub"));  // folders are not renamed
}

// The git skills against the real git provider on a fresh repository.
TEST(Catalogue, GitSkillsAgainstTheRealProvider) {
  lib::testing::TempDir dir;
  const std::string repo = (std::filesystem::canonical(dir.Path()) / "repo").string();
  auto d = std::make_shared<ProviderDispatcher>();
  std::shared_ptr<EmbeddedProvider> git;
  for (const auto& desc : modules::List()) {
    if (desc.Slug == "git")
      git = desc.Factory({.Confirm = NewConfirmationStore(std::chrono::hours(1))});
  }
  ASSERT_TRUE(git);
  d->Add("git", git);
  // Prepares and inspects the repository through the provider itself, so what a skill claims is
  // checked without using a skill. A tool can fail in two ways, with an error in place of a result
  // or with a result marked is_error, and both are reported.
  auto tool = [&](const std::string& name, Json args) -> std::string {
    auto r = git->CallTool(Context::Background(), {.name = name, .arguments = std::move(args)});
    if (!r || r->is_error)
      ADD_FAILURE() << name << ": " << (r ? r->content.at(0).text : r.error().Message());
    return r && !r->content.empty() ? r->content[0].text : "";
  };
  tool("git_init", {{"path", repo}, {"initial_branch", "main"}});
  // git refuses to commit without an identity and the machine may have none, so name and email are
  // set before the first commit.
  tool("git_set_config", {{"repo_path", repo}, {"key", "user.name"}, {"value", "Test User"}});
  tool("git_set_config",
       {{"repo_path", repo}, {"key", "user.email"}, {"value", "test@example.com"}});
  // Two commits, so that HEAD~1 exists for the recovery below and README.md has a committed state,
  // "second", for the stash to fall back to.
  for (const std::string msg : {"first", "second"}) {
    lib::testing::WriteFile(std::filesystem::path(repo) / "README.md", msg + "\n");
    tool("git_add", {{"repo_path", repo}, {"files", {"README.md"}}});
    tool("git_commit", {{"repo_path", repo}, {"message", msg}});
  }

  auto loaded = kestrova::skills::LoadSkillsFromFS(Catalogue());
  std::map<std::string, SkillDef> all;
  for (const auto& s : loaded.skills) all[s.Name] = s;
  kestrova::skills::Runtime rt(d, all);
  auto run = [&](const std::string& skill, Json in) -> Json {
    in["repo_path"] = repo;
    auto r = rt.Execute(Context::Background(), all.at(skill), in);
    if (!r) {
      ADD_FAILURE() << skill << ": " << r.error().Message();
      return Json();
    }
    return Json::parse(r->content.at(0).text);
  };

  run("git-release-tag", {{"name", "v1.0.0"}});
  EXPECT_NE(tool("git_list_tags", {{"repo_path", repo}}).find("v1.0.0"), std::string::npos);

  // An uncommitted change for the stash: save has to bring the file back to "second", and pop has
  // to restore this text. The listing is done in between, since pop takes the entry off the stack.
  lib::testing::WriteFile(std::filesystem::path(repo) / "README.md", "work in progress\n");
  run("git-stash-management", {{"action", "save"}, {"message", "half done"}});
  EXPECT_EQ(lib::testing::ReadFile(std::filesystem::path(repo) / "README.md"), "second\n");
  Json list = run("git-stash-management", {{"action", "list"}});
  EXPECT_NE(list.dump().find("half done"), std::string::npos) << list.dump();
  run("git-stash-management", {{"action", "pop"}});
  EXPECT_EQ(lib::testing::ReadFile(std::filesystem::path(repo) / "README.md"),
            "work in progress\n");

  Json rec = run("git-reflog-recovery",
                 {{"action", "recover"}, {"target", "HEAD~1"}, {"new_branch", "rescue"}});
  EXPECT_NE(tool("git_list_branches", {{"repo_path", repo}}).find("rescue"), std::string::npos)
      << rec.dump();

  // rescue points at the first commit, which main already contains, so the cleanup report has to
  // name it. This step needs the branch made by the recovery just above.
  Json cleanup = run("git-branch-cleanup", Json::object());
  EXPECT_NE(cleanup.dump().find("rescue"), std::string::npos) << cleanup.dump();
}

// Skills that build command lines, run by the real shell provider: the
// quoting, the find expressions and the tar options work as written, also
// for names with blanks and quotes.
TEST(Catalogue, ShellSkillsAgainstTheRealProvider) {
  lib::testing::TempDir dir;
  const std::filesystem::path root = std::filesystem::canonical(dir.Path());
  // The apostrophe would end a single-quoted word and the blanks would split a bare one, so each
  // command line below works only if the skill escapes its paths.
  const std::filesystem::path src = root / "it's a folder";
  lib::testing::WriteFile(src / "one.txt", "alpha\nbeta\n");
  lib::testing::WriteFile(src / "two.txt", "alpha\ngamma\n");

  auto d = std::make_shared<ProviderDispatcher>();
  for (const auto& desc : modules::List()) {
    if (desc.Slug == "shell" || desc.Slug == "filesystem")
      d->Add(desc.Slug, desc.Factory({.Confirm = NewConfirmationStore(std::chrono::hours(1)),
                                      .Credentials = {{"allowed_paths", root.string()}}}));
  }
  auto loaded = kestrova::skills::LoadSkillsFromFS(Catalogue());
  std::map<std::string, SkillDef> all;
  for (const auto& s : loaded.skills) all[s.Name] = s;
  kestrova::skills::Runtime rt(d, all);
  auto run = [&](const std::string& skill, Json in) -> std::string {
    auto r = rt.Execute(Context::Background(), all.at(skill), in);
    if (!r) {
      ADD_FAILURE() << skill << ": " << r.error().Message();
      return "";
    }
    return r->content.at(0).text;
  };

  std::string diff = run("fs-file-diff-compare", {{"left", (src / "one.txt").string()},
                                                  {"right", (src / "two.txt").string()}});
  EXPECT_NE(diff.find("-beta"), std::string::npos) << diff;
  EXPECT_NE(diff.find("+gamma"), std::string::npos) << diff;

  const std::string archive = (root / "a b.tar.gz").string();
  run("fs-archive-extract", {{"action", "create"}, {"archive", archive}, {"source", src.string()}});
  std::string listing = run("fs-archive-extract", {{"action", "list"}, {"archive", archive}});
  EXPECT_NE(listing.find("one.txt"), std::string::npos) << listing;
  std::string extracted =
      run("fs-archive-extract",
          {{"action", "extract"}, {"archive", archive}, {"destination", (root / "out").string()}});
  // The archive holds what is in the folder and not the folder itself, so two.txt lands directly
  // in "out".
  EXPECT_EQ(lib::testing::ReadFile(root / "out" / "two.txt"), "alpha\ngamma\n") << extracted;
  // Extraction never overwrites: a second run keeps the changed file.
  lib::testing::WriteFile(root / "out" / "two.txt", "changed\n");
  run("fs-archive-extract",
      {{"action", "extract"}, {"archive", archive}, {"destination", (root / "out").string()}});
  EXPECT_EQ(lib::testing::ReadFile(root / "out" / "two.txt"), "changed\n");

  const std::filesystem::path link = root / "link to one";
  run("fs-symlink-management",
      {{"action", "create"}, {"path", link.string()}, {"target", (src / "one.txt").string()}});
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  // Made directly and with a target that does not exist, so the listing has one working link and
  // one for its "== broken" section.
  std::filesystem::create_symlink(root / "missing", root / "dangling");
  std::string links = Json::parse(run("fs-symlink-management",
                                      {{"action", "list"}, {"path", root.string()}}))["result"]
                          .value("stdout", "");
  EXPECT_NE(links.find(link.string() + " -> " + (src / "one.txt").string()), std::string::npos)
      << links;
  EXPECT_NE(links.find("== broken"), std::string::npos) << links;
  // rfind takes the last mention, because the link may also be listed ahead of the heading; only
  // the last one has to come after it.
  EXPECT_GT(links.rfind((root / "dangling").string()), links.find("== broken")) << links;
  std::string refused =
      run("fs-symlink-management", {{"action", "remove"}, {"path", (src / "one.txt").string()}});
  EXPECT_NE(refused.find("not a symbolic link"), std::string::npos) << refused;
  EXPECT_TRUE(std::filesystem::exists(src / "one.txt"));
  run("fs-symlink-management", {{"action", "remove"}, {"path", link.string()}});
  // is_symlink looks at the link itself, while exists would follow it. Removing the link must
  // leave its target on disk.
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(std::filesystem::exists(src / "one.txt"));
}

// More command-line skills through the real shell, git and filesystem
// providers: bisect (which must leave the repository where it was), the
// permission audit's find expressions, zip archives and terraform fmt.
TEST(Catalogue, MoreShellSkillsAgainstTheRealProviders) {
  // The shell runs commands only in folders under the home folder, which
  // the test main points at a folder of its own.
  const std::filesystem::path root =
      std::filesystem::canonical(std::getenv("HOME")) / "shell-skills";
  // This folder is not a TempDir and can still hold the repository of an earlier run, whose
  // commits and branches would get in the way of the steps below.
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  auto d = std::make_shared<ProviderDispatcher>();
  std::shared_ptr<EmbeddedProvider> git;
  for (const auto& desc : modules::List()) {
    if (desc.Slug != "shell" && desc.Slug != "filesystem" && desc.Slug != "git") continue;
    auto p = desc.Factory({.Confirm = NewConfirmationStore(std::chrono::hours(1)),
                           .Credentials = {{"allowed_paths", root.string()}}});
    if (desc.Slug == "git") git = p;
    d->Add(desc.Slug, p);
  }
  auto loaded = kestrova::skills::LoadSkillsFromFS(Catalogue());
  std::map<std::string, SkillDef> all;
  for (const auto& s : loaded.skills) all[s.Name] = s;
  kestrova::skills::Runtime rt(d, all);
  auto run = [&](const std::string& skill, Json in) -> std::string {
    auto r = rt.Execute(Context::Background(), all.at(skill), in);
    if (!r) {
      ADD_FAILURE() << skill << ": " << r.error().Message();
      return "";
    }
    return r->content.at(0).text;
  };
  auto tool = [&](const std::string& name, Json args) {
    auto r = git->CallTool(Context::Background(), {.name = name, .arguments = std::move(args)});
    if (!r || r->is_error)
      ADD_FAILURE() << name << ": " << (r ? r->content.at(0).text : r.error().Message());
  };

  const std::string repo = (root / "repo").string();
  tool("git_init", {{"path", repo}, {"initial_branch", "main"}});
  tool("git_set_config", {{"repo_path", repo}, {"key", "user.name"}, {"value", "Test User"}});
  tool("git_set_config",
       {{"repo_path", repo}, {"key", "user.email"}, {"value", "test@example.com"}});
  // Four commits to one file: HEAD~3 is the oldest, "ok 1", and HEAD~1 is "broken 3", where the
  // branch `other` starts further down.
  for (const std::string body : {"ok 1", "ok 2", "broken 3", "broken 4"}) {
    lib::testing::WriteFile(std::filesystem::path(repo) / "state", body + "\n");
    tool("git_add", {{"repo_path", repo}, {"files", {"state"}}});
    tool("git_commit", {{"repo_path", repo}, {"message", "state " + body}});
  }
  std::string bisect =
      run("git-bisect-automate",
          {{"good", "HEAD~3"}, {"test_command", "grep -q ok state"}, {"repo_path", repo}});
  EXPECT_NE(bisect.find("is the first bad commit"), std::string::npos) << bisect;
  EXPECT_NE(bisect.find("state broken 3"), std::string::npos) << bisect;
  EXPECT_EQ(lib::testing::ReadFile(std::filesystem::path(repo) / "state"), "broken 4\n");  // reset

  // A merge stopped on a conflict: the conflicted file and both sides.
  tool("git_create_branch", {{"repo_path", repo}, {"name", "other"}, {"base", "HEAD~1"}});
  // `other` branched off before "broken 4", so both branches change the same line of `state` in
  // different ways and the merge has to stop on a conflict.
  tool("git_switch_branch", {{"repo_path", repo}, {"branch", "other"}});
  lib::testing::WriteFile(std::filesystem::path(repo) / "state", "other side\n");
  tool("git_add", {{"repo_path", repo}, {"files", {"state"}}});
  tool("git_commit", {{"repo_path", repo}, {"message", "other side"}});
  // The merge that follows is sent straight to the provider, because `tool` would report the
  // expected conflict as a failure.
  tool("git_switch_branch", {{"repo_path", repo}, {"branch", "main"}});
  (void)git->CallTool(
      Context::Background(),
      {.name = "git_merge", .arguments = {{"repo_path", repo}, {"branch", "other"}}});
  std::string conflicts =
      Json::parse(run("git-conflict-resolution", {{"repo_path", repo}}))["conflicts"].value(
          "stdout", "");
  // `state` is the only conflicted file, so its name stands alone ahead of the heading.
  EXPECT_TRUE(conflicts.starts_with("state\n--- commits on both sides:\n")) << conflicts;
  EXPECT_NE(conflicts.find("> "), std::string::npos) << conflicts;  // a commit of the other side
  EXPECT_NE(conflicts.find("< "), std::string::npos) << conflicts;  // and of this one

  const std::filesystem::path tree = root / "audit";
  // Four files, two findings: open.txt can be written by others, and id_ed25519 is a private key
  // that everyone can read at 0644. The .pub file is meant to be public and private.pem is limited
  // to its owner by 0600, so neither may be listed.
  lib::testing::WriteFile(tree / "open.txt", "x");
  std::filesystem::permissions(tree / "open.txt", std::filesystem::perms::others_write,
                               std::filesystem::perm_options::add);
  lib::testing::WriteFile(tree / "id_ed25519", "key");
  std::filesystem::permissions(tree / "id_ed25519", std::filesystem::perms(0644));
  lib::testing::WriteFile(tree / "id_ed25519.pub", "pub");
  lib::testing::WriteFile(tree / "private.pem", "key");
  std::filesystem::permissions(tree / "private.pem", std::filesystem::perms(0600));
  const std::string audit_text = run("fs-permissions-audit", {{"path", tree.string()}});
  // Without stdout, value() would give an empty text, and the two checks that a name is absent
  // would pass for no reason.
  ASSERT_TRUE(Json::parse(audit_text)["findings"].contains("stdout")) << audit_text;
  std::string audit = Json::parse(audit_text)["findings"].value("stdout", "");
  // The search for id_ed25519 starts at this heading, so a mention in an earlier section does not
  // count; with no heading, it starts at npos and finds nothing. The path is also the beginning of
  // id_ed25519.pub, so it proves the key was listed only together with the check that the .pub
  // name is absent.
  const size_t keys = audit.find("== keys");
  EXPECT_NE(audit.find((tree / "open.txt").string()), std::string::npos) << audit;
  EXPECT_NE(audit.find((tree / "id_ed25519").string(), keys), std::string::npos) << audit;
  EXPECT_EQ(audit.find("id_ed25519.pub"), std::string::npos) << audit;
  EXPECT_EQ(audit.find("private.pem"), std::string::npos) << audit;

  lib::testing::WriteFile(root / "z" / "a.txt", "zipped\n");
  // The ending of the archive name is all that tells these calls from the tar ones, and a round
  // trip shows the zip form works too.
  const std::string zip = (root / "z.zip").string();
  run("fs-archive-extract",
      {{"action", "create"}, {"archive", zip}, {"source", (root / "z").string()}});
  run("fs-archive-extract",
      {{"action", "extract"}, {"archive", zip}, {"destination", (root / "unz").string()}});
  EXPECT_EQ(lib::testing::ReadFile(root / "unz" / "a.txt"), "zipped\n");

  // The uneven blanks are something terraform fmt would rewrite, and it reports such files by
  // name.
  lib::testing::WriteFile(root / "tf" / "main.tf", "variable \"x\"   {\n  type=string\n}\n");
  std::string fmt = run("tf-validate-fmt", {{"working_dir", (root / "tf").string()}});
  EXPECT_NE(fmt.find("main.tf"), std::string::npos) << fmt;
}

}  // namespace
}  // namespace kestrova::embedded::skills
