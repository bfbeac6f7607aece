/*
 * Converts the capability envelope between JSON and a plain struct and decides whether its
 * contents are acceptable. FromJSON only decodes; Normalize then replaces an empty envelope by the
 * default and refuses unknown versions and words; ValidateForClient last judges how the fields fit
 * together for one agent. That order matters, because ValidateForClient does not check the mode
 * words itself. The predicates at the end derive from the modes and tool lists what an agent can
 * reach, and validation uses two of them for its shell rules. The only state is a few constants
 * built on first use and never freed.
 */
#include "internal/runtimecaps/capabilities.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>

#include <nlohmann/json.hpp>

#include "fmt/format.h"
#include "lib/base/quote.h"
#include "lib/json/json.h"
#include "lib/json/strict.h"

namespace kestrova::runtimecaps {
namespace {

using lib::base::Fail;
using lib::base::Ok;
using lib::base::Quote;

// Words are compared byte for byte, so "Native" and " native" are both refused.
constexpr std::array<std::string_view, 4> kPresets = {kLockedDown, kGuardedDevelopment,
                                                      kClientDefault, kCustom};
constexpr std::array<std::string_view, 3> kFilesystemModes = {kDisabled, kReadOnly, kReadWrite};
constexpr std::array<std::string_view, 3> kShellModes = {kDisabled, kKestrova, kNative};
constexpr std::array<std::string_view, 2> kBrowserModes = {kDisabled, kNative};
constexpr std::array<std::string_view, 2> kEnvironmentModes = {kScrubbed, kInherit};

// What AllowedTools and BlockedTools may name for Claude Code and for Codex.
constexpr std::array<std::string_view, 11> kClaudeTools = {
    "Bash",         "Read",     "Edit",      "Write", "Glob", "Grep",
    "NotebookEdit", "WebFetch", "WebSearch", "Skill", "Task"};
// The shell is called "Shell" here and "Bash" for Claude; neither table accepts the other's word.
constexpr std::array<std::string_view, 10> kCodexFeatureGroups = {
    "Shell",     "WebSearch", "Browser", "ComputerUse", "Skills",
    "Subagents", "Apps",      "Plugins", "Hooks",       "ImageGeneration"};

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// The text parameters share one type, so two swapped arguments would still compile: after the
// preset come filesystem, shell, network and browser. The lists are left unset, which ToJSON
// writes as null.
RuntimeCapabilities Canonical(const char* preset, const char* fs, const char* shell,
                              const char* network, const char* browser, bool skills, bool subagents,
                              const char* environment) {
  return RuntimeCapabilities{.SchemaVersion = 1,
                             .Preset = preset,
                             .Filesystem = fs,
                             .Shell = shell,
                             .Network = network,
                             .Browser = browser,
                             .Skills = skills,
                             .Subagents = subagents,
                             .Environment = environment};
}

// Goes through Items, so a list that is set but empty passes just like an unset one.
bool ListsEmpty(const RuntimeCapabilities& c) {
  return Items(c.AllowedTools).empty() && Items(c.BlockedTools).empty() &&
         Items(c.AllowedCommands).empty() && Items(c.BlockedCommands).empty();
}

// Equal to `row` in the fields a preset fixes, with every list empty.
bool MatchesRow(const RuntimeCapabilities& c, const RuntimeCapabilities& row) {
  // AdditionalInstructions, UnreviewedDesktopBuilds and WithoutKestrovaMCP are not compared: a
  // locked_down envelope with extra instructions still matches its row.
  return c.SchemaVersion == row.SchemaVersion && c.Preset == row.Preset &&
         c.Filesystem == row.Filesystem && c.Shell == row.Shell && c.Network == row.Network &&
         c.Browser == row.Browser && c.Skills == row.Skills && c.Subagents == row.Subagents &&
         c.Environment == row.Environment && ListsEmpty(c);
}

// UnreviewedDesktopBuilds and WithoutKestrovaMCP are not looked at. An envelope that sets nothing
// else counts as empty, and Normalize answers it with a plain ClientDefault() in which both are
// false.
bool IsEmpty(const RuntimeCapabilities& c) {
  return c.SchemaVersion == 0 && c.Preset.empty() && c.Filesystem.empty() && c.Shell.empty() &&
         c.Network.empty() && c.Browser.empty() && c.Environment.empty() &&
         c.AdditionalInstructions.empty() && !c.Skills && !c.Subagents && ListsEmpty(c);
}

// A named preset stands for its whole row, so one changed mode or one list entry is refused:
// locked_down with Skills set fails, as does locked_down with a single blocked tool. "custom" has
// no row and passes.
Status CheckPresetFidelity(const RuntimeCapabilities& c) {
  std::optional<RuntimeCapabilities> row;
  if (c.Preset == kLockedDown) row = LockedDown();
  if (c.Preset == kGuardedDevelopment) row = GuardedDevelopment();
  if (c.Preset == kClientDefault) row = ClientDefault();
  if (!row || MatchesRow(c, *row)) return Ok();
  return Fail(fmt::format(
      "{} preset fields must match the canonical preset; use custom for overrides", c.Preset));
}

// Names are checked in both lists before overlaps are looked for, so an unknown tool is reported
// ahead of a conflict. Whether the commands can take effect at all is left to ValidateForClient.
Status ValidateClaude(const RuntimeCapabilities& c) {
  for (const TextList* list : {&c.AllowedTools, &c.BlockedTools}) {
    for (const std::string& t : Items(*list)) {
      if (!OneOf(kClaudeTools, t)) return Fail("unsupported Claude tool rule " + Quote(t));
    }
  }
  for (const std::string& t : Items(c.AllowedTools)) {
    if (Holds(c.BlockedTools, t))
      return Fail(fmt::format("Claude tool {} cannot be both allowed and blocked", Quote(t)));
  }
  // Commands are compared as whole texts: "ls" in both lists conflicts, "ls" against "ls -l" does
  // not.
  for (const std::string& cmd : Items(c.AllowedCommands)) {
    if (Holds(c.BlockedCommands, cmd))
      return Fail(fmt::format("Claude command {} cannot be both allowed and blocked", Quote(cmd)));
  }
  // Without native network, one allowed web tool is enough to back the browser: Network "kestrova"
  // with AllowedTools {"WebFetch"} passes, and with no allowed tools it is refused.
  if (c.Browser == kNative) {
    bool allowed_web = Holds(c.AllowedTools, "WebFetch") || Holds(c.AllowedTools, "WebSearch");
    bool both_blocked = Holds(c.BlockedTools, "WebFetch") && Holds(c.BlockedTools, "WebSearch");
    if (!(c.Network == kNative || (allowed_web && !both_blocked)))
      return Fail("Claude native browser access requires native network access");
  }
  return Ok();
}

// Conflicts are looked for between tools, not between the words of the rules: " Write " allowed
// and "PATCH" blocked both fold to "edit" and clash. The allowed set must therefore be complete
// before the blocked list is walked. Errors quote the rule as it was written, not the folded name.
Status ValidateKilo(const RuntimeCapabilities& c) {
  std::set<std::string> allowed;
  for (const std::string& rule : Items(c.AllowedTools)) {
    std::optional<std::string> tool = KiloToolForRule(rule);
    if (!tool) return Fail("unsupported Kilo tool rule " + Quote(rule));
    allowed.insert(*tool);
  }
  for (const std::string& rule : Items(c.BlockedTools)) {
    std::optional<std::string> tool = KiloToolForRule(rule);
    if (!tool) return Fail("unsupported Kilo tool rule " + Quote(rule));
    if (allowed.contains(*tool))
      return Fail(fmt::format("Kilo tool {} cannot be both allowed and blocked", Quote(rule)));
  }
  return Ok();
}

Status ValidateCodex(const RuntimeCapabilities& c) {
  for (const TextList* list : {&c.AllowedTools, &c.BlockedTools}) {
    for (const std::string& t : Items(*list)) {
      if (!OneOf(kCodexFeatureGroups, t))
        return Fail("unsupported Codex native feature rule " + Quote(t));
    }
  }
  for (const std::string& t : Items(c.AllowedTools)) {
    if (Holds(c.BlockedTools, t))
      return Fail(
          fmt::format("Codex native feature {} cannot be both allowed and blocked", Quote(t)));
  }
  // Both values are what remains after blocking, and a block beats the mode as well as an allowed
  // entry. With Browser "native" and "Browser" blocked, `browser` is false and nothing is asked of
  // the network; with only "Browser" allowed and no native network, `web_search` is false and the
  // envelope is refused.
  bool browser = (c.Browser == kNative || Holds(c.AllowedTools, "Browser")) &&
                 !Holds(c.BlockedTools, "Browser");
  bool web_search = (c.Network == kNative || Holds(c.AllowedTools, "WebSearch")) &&
                    !Holds(c.BlockedTools, "WebSearch");
  if (browser && !web_search)
    return Fail("Codex native browser access requires native network access");
  return Ok();
}

// Cuts blanks at both ends and keeps those inside, so "web fetch" stays two words.
std::string Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  // An all-blank text has no first character to keep; going on would call substr with npos, which
  // throws.
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(kSpace);
  // Both positions are inclusive, hence the + 1: for " Write " b is 1 and e is 5, giving 5
  // characters.
  return std::string(s.substr(b, e - b + 1));
}

// Keeps the difference between unset (null) and set but empty ([]), which ListFrom restores on
// reading.
lib::json::OrderedValue ListJSON(const TextList& list) {
  if (!list) return nullptr;
  lib::json::OrderedValue a = lib::json::OrderedValue::array();
  for (const std::string& s : *list) a.push_back(s);
  return a;
}

// Names the JSON keys and their types for the decoder. A new field needs an entry here as well as
// a line in ToJSON and in FromJSON.
const lib::json::Shape& EnvelopeShape() {
  using lib::json::Shape;
  // Built once, on the first call, even with several threads arriving together. It is never
  // deleted, so the returned reference stays valid during program exit.
  static const Shape* shape = new Shape(Shape::Record(
      "cli.runtimeCapabilities", {{"schema_version", Shape::Integer("uint32")},
                                  {"preset", Shape::String()},
                                  {"filesystem", Shape::String()},
                                  {"shell", Shape::String()},
                                  {"network", Shape::String()},
                                  {"browser", Shape::String()},
                                  {"skills", Shape::Bool()},
                                  {"subagents", Shape::Bool()},
                                  {"environment", Shape::String()},
                                  {"allowed_tools", Shape::ArrayOf(Shape::String())},
                                  {"blocked_tools", Shape::ArrayOf(Shape::String())},
                                  {"allowed_commands", Shape::ArrayOf(Shape::String())},
                                  {"blocked_commands", Shape::ArrayOf(Shape::String())},
                                  {"additional_instructions", Shape::String()},
                                  {"unreviewed_desktop_builds", Shape::Bool()}}));
  return *shape;
}

// A missing key and an explicit null both give an unset list, while [] gives a set, empty one.
TextList ListFrom(const lib::json::Value& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return std::nullopt;
  std::vector<std::string> out;
  // An element that is not a string becomes an empty text instead of being dropped, so the list
  // keeps its length.
  for (const auto& e : *it) out.push_back(e.is_string() ? e.get<std::string>() : "");
  return out;
}

}  // namespace

// Shell and network are "kestrova", not "disabled": the preset withholds the native ones only.
RuntimeCapabilities LockedDown() {
  return Canonical(kLockedDown, kDisabled, kKestrova, kKestrova, kDisabled, false, false,
                   kScrubbed);
}
// Differs from LockedDown in three fields besides the name: files can be read, and skills and
// subagents are on.
RuntimeCapabilities GuardedDevelopment() {
  return Canonical(kGuardedDevelopment, kReadOnly, kKestrova, kKestrova, kDisabled, true, true,
                   kScrubbed);
}
// The read-write filesystem goes with the native shell: ValidateForClient refuses an unblocked
// native shell over any narrower filesystem mode.
RuntimeCapabilities ClientDefault() {
  return Canonical(kClientDefault, kReadWrite, kNative, kNative, kNative, true, true, kInherit);
}

// Returns a reference into the caller's list, or to one shared empty vector when the list is
// unset. The reference is good only as long as that list lives, so don't keep the result of a call
// on a temporary.
const std::vector<std::string>& Items(const TextList& list) {
  static const std::vector<std::string>* const kNone = new std::vector<std::string>();
  return list ? *list : *kNone;
}

// Exact, case-sensitive comparison; only Kilo rules are folded, and that happens in
// KiloToolForRule.
bool Holds(const TextList& list, std::string_view entry) {
  const std::vector<std::string>& items = Items(list);
  return std::find(items.begin(), items.end(), entry) != items.end();
}

// The first failed check decides the message. Tool names, command rules and combinations of fields
// are not examined here, so an accepted envelope can still fail ValidateForClient.
Result<RuntimeCapabilities> Normalize(const RuntimeCapabilities& c) {
  // Must come before the version check, since an empty envelope has version 0 too and would be
  // refused there.
  if (IsEmpty(c)) return ClientDefault();
  if (c.SchemaVersion == 0)
    return Fail(
        "malformed runtime capability envelope: schema_version missing on a non-empty envelope");
  // Judged before any word, so an envelope of version 2 gets the advice to update rather than a
  // complaint about a word this version doesn't know.
  if (c.SchemaVersion != 1)
    return Fail(
        fmt::format("runtime capability schema version {} is unsupported; update kestrova-cli",
                    c.SchemaVersion));
  if (!OneOf(kPresets, c.Preset))
    return Fail("runtime capability preset " + Quote(c.Preset) + " is unsupported");
  if (!OneOf(kFilesystemModes, c.Filesystem))
    return Fail("runtime filesystem mode " + Quote(c.Filesystem) + " is unsupported");
  if (!OneOf(kShellModes, c.Shell))
    return Fail("runtime shell mode " + Quote(c.Shell) + " is unsupported");
  // The network takes the same three words as the shell, hence the shared table.
  if (!OneOf(kShellModes, c.Network))
    return Fail("runtime network mode " + Quote(c.Network) + " is unsupported");
  if (!OneOf(kBrowserModes, c.Browser))
    return Fail("runtime browser mode " + Quote(c.Browser) + " is unsupported");
  if (!OneOf(kEnvironmentModes, c.Environment))
    return Fail("runtime environment mode " + Quote(c.Environment) + " is unsupported");
  return c;
}

// Expects an envelope that Normalize has accepted. The checks run from the preset to the client's
// own rules to the shared shell rule, and the first failure is the one reported.
Status ValidateForClient(std::string_view client, const RuntimeCapabilities& c) {
  RETURN_IF_ERROR(CheckPresetFidelity(c));
  bool commands = !Items(c.AllowedCommands).empty() || !Items(c.BlockedCommands).empty();
  // Stands before the per-client checks, so a Codex envelope with command rules gets this message
  // even if its tool names are wrong as well.
  if (client != "claude" && commands)
    return Fail("native command rules are currently supported only for Claude");
  if (client == "claude") RETURN_IF_ERROR(ValidateClaude(c));
  if (client == "kilo") RETURN_IF_ERROR(ValidateKilo(c));
  if (client == "codex") RETURN_IF_ERROR(ValidateCodex(c));
  // Applies to blocking rules too: with a native shell, "Bash" blocked and "rm" in
  // BlockedCommands, the envelope is refused because no Bash is left for the rule to act on.
  if (client == "claude" && commands && !ClaudeShellReachable(c))
    return Fail("command rules require the Claude Bash tool to be available");
  // Holds for every client, also one without rules of its own. Blocking the shell lifts the
  // demand: Codex with Shell "native" and "Shell" blocked passes with the filesystem disabled.
  if (AnyNativeShell(c) && c.Filesystem != kReadWrite)
    return Fail("native shell access requires read-write filesystem access");
  return Ok();
}

// The preset name is compared as well, so a custom envelope with the very same modes is not the
// client default.
bool IsClientDefault(const RuntimeCapabilities& c) { return MatchesRow(c, ClientDefault()); }

// Looks at what is granted and ignores the blocked lists: an envelope that only blocks things
// gives false. Read-only file access is enough for true.
bool NativeClientToolsEnabled(const RuntimeCapabilities& c) {
  return c.Filesystem != kDisabled || c.Shell == kNative || c.Network == kNative ||
         c.Browser == kNative || c.Skills || c.Subagents || !Items(c.AllowedTools).empty() ||
         !Items(c.AllowedCommands).empty();
}

// Skills, subagents and read-only files don't count, so GuardedDevelopment() gives false. Blocked
// tools are not consulted: "ComputerUse" both allowed and blocked still gives true.
bool NativeExecutionEnabled(const RuntimeCapabilities& c) {
  if (c.Shell == kNative || c.Filesystem == kReadWrite || c.Network == kNative ||
      c.Browser == kNative)
    return true;
  for (const char* t : {"Bash", "Shell", "WebSearch", "Browser", "ComputerUse"}) {
    if (Holds(c.AllowedTools, t)) return true;
  }
  return false;
}

// A blocked "Bash" cancels what the shell mode grants but not an explicit "Shell" entry, while a
// blocked "Shell" cancels everything. With a native shell, "Shell" allowed and "Bash" blocked this
// gives true, where AnyNativeShell gives false.
bool CodexNativeShellAllowed(const RuntimeCapabilities& c) {
  return (ClaudeShellReachable(c) || Holds(c.AllowedTools, "Shell")) &&
         !Holds(c.BlockedTools, "Shell");
}

// A block wins over both the mode and an allowed entry. "Shell" plays no part in either list.
bool ClaudeShellReachable(const RuntimeCapabilities& c) {
  return (c.Shell == kNative || Holds(c.AllowedTools, "Bash")) && !Holds(c.BlockedTools, "Bash");
}

// A block on either name cancels every grant: "Bash" allowed with "Shell" blocked gives false
// here, though ClaudeShellReachable gives true.
bool AnyNativeShell(const RuntimeCapabilities& c) {
  return (c.Shell == kNative || Holds(c.AllowedTools, "Bash") || Holds(c.AllowedTools, "Shell")) &&
         !Holds(c.BlockedTools, "Bash") && !Holds(c.BlockedTools, "Shell");
}

std::optional<std::string> KiloToolForRule(std::string_view rule) {
  std::string r = Trim(rule);
  // Taken as unsigned char because std::tolower is undefined for the negative values a plain char
  // can hold.
  std::transform(r.begin(), r.end(), r.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  // Aliases are resolved first and lead to names in the table below: " Apply_Patch\t" is trimmed
  // and lowered to "apply_patch" and returned as "edit".
  if (r == "write" || r == "patch" || r == "apply_patch") return "edit";
  if (r == "shell") return "bash";
  if (r == "subagents" || r == "subagent") return "task";
  constexpr std::array<std::string_view, 12> kKiloTools = {
      "read",     "edit",      "glob",       "grep", "list",      "bash",
      "webfetch", "websearch", "codesearch", "task", "todowrite", "skill"};
  if (OneOf(kKiloTools, r)) return r;
  return std::nullopt;
}

// The ordered object writes keys in the order they are assigned, so moving a line changes the text
// that is produced.
std::string ToJSON(const RuntimeCapabilities& c) {
  lib::json::OrderedValue v = lib::json::OrderedValue::object();
  v["schema_version"] = c.SchemaVersion;
  v["preset"] = c.Preset;
  v["filesystem"] = c.Filesystem;
  v["shell"] = c.Shell;
  v["network"] = c.Network;
  v["browser"] = c.Browser;
  v["skills"] = c.Skills;
  v["subagents"] = c.Subagents;
  v["environment"] = c.Environment;
  v["allowed_tools"] = ListJSON(c.AllowedTools);
  v["blocked_tools"] = ListJSON(c.BlockedTools);
  v["allowed_commands"] = ListJSON(c.AllowedCommands);
  v["blocked_commands"] = ListJSON(c.BlockedCommands);
  v["additional_instructions"] = c.AdditionalInstructions;
  v["unreviewed_desktop_builds"] = c.UnreviewedDesktopBuilds;
  Result<std::string> text = lib::json::Marshal(v);
  if (!text) {
    // Only texts, booleans and one integer: the writer has nothing to refuse.
    fmt::print(stderr, "encode runtime capabilities: {}\n", text.error().Message());
    // The return type has no room for an error, so a failed encoding ends the process instead of
    // handing on a partial envelope.
    std::abort();
  }
  return *text;
}

Result<RuntimeCapabilities> FromJSON(std::string_view text) {
  lib::json::StrictOptions opts = lib::json::Lenient();
  opts.max_bytes = kMaxJSONBytes;
  opts.size_message = "runtime capabilities exceed 1 MiB";
  ASSIGN_OR_RETURN(lib::json::Value v, lib::json::DecodeStrict(text, EnvelopeShape(), opts));
  // The text "null" decodes to no object. Swapping in an empty one lets the lookups below find
  // nothing, and the result is the empty envelope that Normalize turns into the default.
  if (!v.is_object()) v = lib::json::Value::object();
  RuntimeCapabilities c;
  // Read in 64 bits so the range can be tested before narrowing. A bare cast would turn 4294967296
  // into 0, which means "absent".
  int64_t version = v.value("schema_version", int64_t{0});
  if (version < 0 || version > UINT32_MAX) {
    return Fail(fmt::format(
        "json: cannot unmarshal number {} into Go struct field runtimeCapabilities.schema_version "
        "of type uint32",
        version));
  }
  c.SchemaVersion = static_cast<uint32_t>(version);
  c.Preset = v.value("preset", "");
  c.Filesystem = v.value("filesystem", "");
  c.Shell = v.value("shell", "");
  c.Network = v.value("network", "");
  c.Browser = v.value("browser", "");
  c.Skills = v.value("skills", false);
  c.Subagents = v.value("subagents", false);
  c.Environment = v.value("environment", "");
  c.AllowedTools = ListFrom(v, "allowed_tools");
  c.BlockedTools = ListFrom(v, "blocked_tools");
  c.AllowedCommands = ListFrom(v, "allowed_commands");
  c.BlockedCommands = ListFrom(v, "blocked_commands");
  c.AdditionalInstructions = v.value("additional_instructions", "");
  // The last field the text carries; WithoutKestrovaMCP has no key and keeps its false default.
  c.UnreviewedDesktopBuilds = v.value("unreviewed_desktop_builds", false);
  return c;
}

}  // namespace kestrova::runtimecaps
