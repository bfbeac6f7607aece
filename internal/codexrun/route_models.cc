// The platform's model routes as Codex catalogue entries: a route to a model
// the catalogue supports is that model's entry under the route's name; any
// other is the catalogue's generic entry, made safe for an unknown model.
// Entries are edited member by member, so what is not touched stays as the
// installed Codex wrote it (numbers included).
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "internal/codexrun/codexrun.h"
#include "internal/gatewaycred/gatewaycred.h"
#include "lib/base/utf8.h"
#include "lib/json/json.h"
#include "lib/json/raw.h"

namespace kestrova::codexrun {
namespace {

namespace json = ::kestrova::lib::json;
using lib::base::Error;
using lib::base::Fail;
using lib::base::Ok;
using lib::base::Result;
using lib::base::Status;
using Entry = json::RawObject;
using gatewaycred::CodexRouteModel;

constexpr std::string_view kRouteLevels[] = {"low", "medium", "high"};

// Exact, case-sensitive match: "medium" passes, while "minimal" and "xhigh" do not.
bool IsRouteLevel(std::string_view level) {
  for (std::string_view l : kRouteLevels) {
    if (l == level) return true;
  }
  return false;
}

// The member as a text (a bool); missing or of another kind: "" (false).
std::string EntryString(const Entry& e, const std::string& member) {
  auto it = e.members.find(member);
  if (it == e.members.end() || json::KindOf(it->second) != json::RawKind::kString) return "";
  Result<json::Value> v = json::ParseValue(it->second);
  return v && v->is_string() ? v->get<std::string>() : "";
}
// Compares the raw JSON, so no parse is needed. The text "true" keeps its quotes in raw form and
// therefore counts as false.
bool EntryBool(const Entry& e, const std::string& member) {
  auto it = e.members.find(member);
  return it != e.members.end() && it->second == "true";
}

// Members hold raw JSON, so a string has to pass through here before it is stored; storing it bare
// would break the encoded entry.
std::string Text(std::string_view s) { return json::Quote(s); }

// Removes the phrase with the space before it: "an agent based on GPT-5.1-codex-max, then" becomes
// "an agent, then". A dot or dash is taken only when a letter or digit follows, so in "based on
// GPT-5. Go." the full stop stays.
std::string DropBasedOnGPT(std::string_view text) {
  static const re2::RE2 kBasis(R"(\s+based on GPT-[0-9]+(?:[.\-][0-9A-Za-z]+)*)");
  std::string out(text);
  re2::RE2::GlobalReplace(&out, kBasis, "");
  return out;
}

// Runs fn over the decoded text and quotes the result again, so patterns see real characters and
// not JSON escapes. A missing or null member is fine and left alone; any other kind is an error
// that names the member, with the entry unchanged.
Status RewriteCatalogString(Entry& e, const std::string& member,
                            std::string (*fn)(std::string_view)) {
  auto it = e.members.find(member);
  if (it == e.members.end() || json::IsNull(it->second)) return Ok();
  Result<json::Value> v = json::ParseValue(it->second);
  if (!v || !v->is_string()) {
    return Fail(Error::Wrap(v ? Error("not a text") : v.error(), "decode " + member));
  }
  it->second = Text(fn(v->get<std::string>()));
  return Ok();
}

// Overwrites these members, or creates those the source entry lacks. Nulling upgrade and
// availability_nux keeps the source model's notices from showing under the alias.
void SetRouteIdentity(Entry& e, const std::string& alias, std::string_view description) {
  e.members["slug"] = Text(alias);
  e.members["display_name"] = Text(alias);
  e.members["description"] = Text(description);
  e.members["supported_in_api"] = "true";
  e.members["visibility"] = Text("list");
  e.members["upgrade"] = "null";
  e.members["availability_nux"] = "null";
}

// Cuts the list to the levels IsRouteLevel accepts, then repairs the two members that name a level
// so they don't point at one that was removed. Kept levels retain their raw text, descriptions
// included.
Status LimitReasoningLevels(Entry& e) {
  auto it = e.members.find("supported_reasoning_levels");
  if (it == e.members.end() || json::IsNull(it->second)) return Ok();
  auto bad = [](const Error& err) {
    return Fail(Error::Wrap(err, "decode supported_reasoning_levels"));
  };
  Result<std::vector<std::string_view>> levels = json::RawElements(it->second);
  if (!levels) return bad(levels.error());
  std::vector<std::string_view> kept;
  std::set<std::string> efforts;
  std::string last;
  for (std::string_view raw : *levels) {
    Result<Entry> level = json::ParseRawObject(raw);
    if (!level) return bad(level.error());
    std::string effort = EntryString(*level, "effort");
    if (!IsRouteLevel(effort)) continue;
    kept.push_back(raw);
    efforts.insert(effort);
    // Ends as the last kept level in list order, not the highest by rank.
    last = effort;
  }
  if (kept.empty()) return Ok();  // nothing to offer in its place
  std::string list = "[";
  for (size_t i = 0; i < kept.size(); ++i) list += (i ? "," : "") + std::string(kept[i]);
  // The kept views point into the old list text, so the new one is built apart and assigned only
  // when complete.
  it->second = list + "]";
  // With low and high kept, a default of "minimal" becomes "high"; with medium also kept it
  // becomes "medium".
  const std::string fallback = efforts.contains("medium") ? "medium" : last;
  // A member that is absent is not added, and one naming a kept level is not changed.
  for (const char* member : {"default_reasoning_level", "multi_agent_reasoning_effort"}) {
    if (e.members.contains(member) && !efforts.contains(EntryString(e, member))) {
      e.members[member] = Text(fallback);
    }
  }
  return Ok();
}

// The copy keeps the installed model's own limits and prompts; route.context_window is not used
// here.
Entry RenamedEntry(const Entry& upstream, const CodexRouteModel& route) {
  Entry e = upstream;
  std::string shown = EntryString(upstream, "display_name");
  SetRouteIdentity(e, route.alias,
                   shown.empty() ? "Kestrova model route" : "Kestrova model route to " + shown);
  return e;
}

// Works on a copy, so the template can serve several routes. A malformed member of the template
// fails the whole call, since the caller passes the error on.
Result<Entry> TranslatedEntry(const Entry& tmpl, const CodexRouteModel& route) {
  Entry e = tmpl;
  SetRouteIdentity(e, route.alias, "Kestrova model route");
  // Features the template's own model has and an unknown one may lack.
  for (const char* off : {"use_responses_lite", "supports_search_tool", "support_verbosity"}) {
    e.members[off] = "false";
  }
  for (const char* none :
       {"service_tiers", "additional_speed_tiers", "experimental_supported_tools"}) {
    e.members[none] = "[]";
  }
  // Zero or less counts as no known window, and the template's values stay.
  if (route.context_window > 0) {
    e.members["context_window"] = std::to_string(route.context_window);
    e.members["max_context_window"] = std::to_string(route.context_window);
  }
  RETURN_IF_ERROR(LimitReasoningLevels(e));
  RETURN_IF_ERROR(RewriteCatalogString(e, "base_instructions", DropBasedOnGPT));
  // The prompt sits one object deeper, so that object is decoded, edited and encoded back into the
  // member; its other members are kept.
  if (auto it = e.members.find("model_messages");
      it != e.members.end() && !json::IsNull(it->second)) {
    Result<Entry> msgs = json::ParseRawObject(it->second);
    if (!msgs) return Fail(Error::Wrap(msgs.error(), "decode model_messages"));
    RETURN_IF_ERROR(RewriteCatalogString(*msgs, "instructions_template", DropBasedOnGPT));
    ASSIGN_OR_RETURN(it->second, json::EncodeRawObject(*msgs));
  }
  return e;
}

// Prefers the first listed entry that is not lite, then the first listed one, then simply the
// first. Returns null only for an empty list.
const Entry* GenericTemplate(const std::vector<const Entry*>& entries) {
  for (const Entry* e : entries) {
    if (EntryString(*e, "visibility") == "list" && !EntryBool(*e, "use_responses_lite")) return e;
  }
  for (const Entry* e : entries) {
    if (EntryString(*e, "visibility") == "list") return e;
  }
  return entries.empty() ? nullptr : entries.front();
}

}  // namespace

// Indexes the catalogue's entries by slug, builds an entry for each route whose alias is free, and
// puts the new ones after the existing ones. Whenever nothing is added, the input comes back byte
// for byte.
Result<std::string> AddCodexRouteModels(std::string_view catalog,
                                        const std::vector<CodexRouteModel>& routes) {
  // Checked before parsing, so with no routes even a catalogue that is not JSON passes through.
  if (routes.empty()) return std::string(catalog);
  Result<Entry> doc = json::ParseRawObject(catalog);
  if (!doc) return Fail(Error::Wrap(doc.error(), "decode Codex model catalog"));
  auto bad_models = [](const Error& err) {
    return Fail(Error::Wrap(err, "decode Codex model catalog models"));
  };
  auto models_it = doc->members.find("models");
  if (models_it == doc->members.end()) return bad_models(Error("unexpected end of JSON input"));
  Result<std::vector<std::string_view>> raw_models = json::RawElements(models_it->second);
  if (!raw_models) return bad_models(raw_models.error());
  std::vector<Entry> entries;
  // The maps and lists below keep pointers into this vector, so it must not grow or be moved from
  // once they are filled.
  entries.reserve(raw_models->size());
  for (std::string_view raw : *raw_models) {
    Result<Entry> e = json::ParseRawObject(raw);
    if (!e) return bad_models(e.error());
    entries.push_back(std::move(*e));
  }

  std::set<std::string> taken;
  std::map<std::string, const Entry*> supported_by_slug;
  std::vector<const Entry*> supported;
  for (const Entry& e : entries) {
    std::string slug = EntryString(e, "slug");
    taken.insert(slug);
    // Unsupported entries still reserve their slug above but cannot serve as a source. When a slug
    // repeats, emplace fails for the later entry and the first one wins.
    if (EntryBool(e, "supported_in_api") && supported_by_slug.emplace(slug, &e).second) {
      supported.push_back(&e);
    }
  }
  const Entry* tmpl = GenericTemplate(supported);
  if (!tmpl) return std::string(catalog);

  std::vector<std::string> added;
  for (const CodexRouteModel& route : routes) {
    // Existing models take precedence over routes, and an earlier route over a later one with the
    // same alias.
    if (taken.contains(route.alias)) continue;
    Entry e;
    if (auto up = supported_by_slug.find(route.upstream_model); up != supported_by_slug.end()) {
      e = RenamedEntry(*up->second, route);
    } else {
      ASSIGN_OR_RETURN(e, TranslatedEntry(*tmpl, route));
    }
    ASSIGN_OR_RETURN(std::string text, json::EncodeRawObject(e));
    added.push_back(std::move(text));
    taken.insert(route.alias);
  }
  if (added.empty()) return std::string(catalog);

  std::string list = "[";
  bool first = true;
  // Existing models go back as their raw text rather than through the parsed entries, which keeps
  // their numbers as written.
  for (std::string_view raw : *raw_models) {
    list += (first ? "" : ",") + std::string(raw);
    first = false;
  }
  for (const std::string& text : added) {
    list += (first ? "" : ",") + text;
    first = false;
  }
  // raw_models holds views into this member's text, so it may be replaced only after the loop
  // above has copied them.
  models_it->second = list + "]";
  return json::EncodeRawObject(*doc);
}

}  // namespace kestrova::codexrun
