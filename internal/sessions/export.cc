// A session as a Markdown or JSON document.
#include <chrono>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/fsutil/fsutil.h"
#include "internal/sessions/internal.h"
#include "internal/sessions/sessions.h"
#include "lib/base/quote.h"
#include "lib/base/timefmt.h"
#include "lib/base/utf8.h"
#include "lib/json/json.h"

namespace kestrova::sessions {

namespace json = ::kestrova::lib::json;
using base::Fail;

namespace {

// Both formats show this text when there is no transcript path: Markdown under the Conversation
// heading, JSON as the "note" member.
constexpr char kNoTranscript[] =
    "No local transcript: claude-desktop sessions keep conversation history inside the Desktop "
    "app.";

// The result depends on the zone of the machine that runs the export.
std::string localTime(int64_t unix_seconds) {
  return base::FormatRFC3339(base::WallTime(std::chrono::seconds(unix_seconds)),
                             base::TimeZone::Local());
}

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// A member that must be a text when present (null counts as absent).
bool textMember(const json::Value& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  // A missing or null member leaves *out untouched, so callers pass in empty strings. False is
  // kept for a member that is there with another type, such as a number.
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// A default-built Turn, with both fields empty, stands for a record to skip; RenderTranscript
// tests for that.
struct Turn {
  std::string speaker;
  std::string body;
};

// The turn of one transcript record: nullopt for a record that ends the
// transcript (not a record), an empty speaker for one that shows nothing.
std::optional<Turn> turnOf(const json::Value& v) {
  // A bare null is passed over and rendering goes on, while 7 or a list falls to the next check
  // and ends the transcript.
  if (v.is_null()) return Turn{};
  if (!v.is_object()) return std::nullopt;
  std::string type, role;
  if (!textMember(v, "type", &type)) return std::nullopt;
  const json::Value* content = nullptr;
  if (auto m = v.find("message"); m != v.end() && !m->is_null()) {
    if (!m->is_object() || !textMember(*m, "role", &role)) return std::nullopt;
    // Points into v, which the caller keeps alive for the whole call, so the content is not
    // copied.
    if (auto c = m->find("content"); c != m->end()) content = &*c;
  }
  // The shape checks come before this filter, so a "summary" record whose role is a number still
  // ends the transcript, while a well-formed one is skipped.
  if (type != "user" && type != "assistant") return Turn{};
  // The role wins over the type: type "user" with role "assistant" gives the speaker "Assistant",
  // and without a role it is "User".
  std::string speaker = role.empty() ? type : role;
  if (!speaker.empty()) speaker[0] = static_cast<char>(std::toupper(speaker[0]));
  if (!content) return Turn{};
  if (content->is_string()) {
    std::string text = content->get<std::string>();
    if (blank(text)) return Turn{};
    return Turn{speaker, text};
  }
  if (!content->is_array()) return Turn{};
  std::vector<std::string> parts;
  for (const json::Value& block : *content) {
    if (block.is_null()) continue;
    // Declared inside the loop so that a member missing from one block reads as empty instead of
    // keeping the previous block's value.
    std::string btype, text, name;
    // One block of another shape makes the content no list of blocks.
    if (!block.is_object() || !textMember(block, "type", &btype) ||
        !textMember(block, "text", &text) || !textMember(block, "name", &name)) {
      return Turn{};
    }
    // Blank texts are dropped but kept ones are not trimmed. Blocks of other types, such as
    // tool_result, add nothing, so a record made only of them shows no turn.
    if (btype == "text" && !blank(text)) parts.push_back(text);
    if (btype == "tool_use") parts.push_back("[tool: " + name + "]");
  }
  if (parts.empty()) return Turn{};
  std::string body;
  // A blank line separates the parts: a Bash call followed by "done" becomes "[tool:
  // Bash]\n\ndone".
  for (size_t i = 0; i < parts.size(); ++i) body += (i ? "\n\n" : "") + parts[i];
  return Turn{speaker, body};
}

// Both formats read through here, so they share the size limit and the "open transcript" prefix on
// errors.
base::Result<std::string> readTranscript(const std::string& path) {
  ASSIGN_OR_RETURN(std::string data, fsutil::ReadRegularFile(path, internal::kMaxTranscriptBytes),
                   "open transcript");
  return data;
}

base::Result<std::string> markdown(const Session& s, const std::string& transcript,
                                   const std::vector<DigestRef>& digests) {
  std::string out = fmt::format("# Session: {}\n\n", s.Title);
  out +=
      fmt::format("**ID:** {}\n**Slug:** {}\n**Workspace:** {}\n**Agent:** {}\n**Version:** {}\n",
                  s.ID, s.Slug, s.Workspace, s.Agent, s.Version);
  out += fmt::format("**Created:** {}\n**Last Active:** {}\n", localTime(s.TimeCreated),
                     localTime(s.TimeUpdated));
  if (s.ParentID) out += fmt::format("**Forked From:** {}\n", *s.ParentID);
  if (s.TimeArchived) out += fmt::format("**Archived:** {}\n", localTime(*s.TimeArchived));
  out += fmt::format("\n**Tokens:** {} input, {} output, {} reasoning\n", s.TokensInput,
                     s.TokensOutput, s.TokensReasoning);
  out += "\n## Conversation\n\n";
  // An empty path means no transcript was found. A file that exists but holds no records takes the
  // other branch and leaves the section empty, without the note.
  if (transcript.empty()) {
    out += std::string(kNoTranscript) + "\n";
  } else {
    ASSIGN_OR_RETURN(std::string data, readTranscript(transcript));
    out += internal::RenderTranscript(data);
  }
  if (!digests.empty()) {
    out += "\n## Memory\n";
    for (const DigestRef& d : digests) out += fmt::format("\n### {}\n\n{}\n", d.Name, d.Content);
  }
  return out;
}

base::Result<std::string> jsonDocument(const Session& s, const std::string& transcript,
                                       const std::vector<DigestRef>& digests) {
  // Built compact, then laid out: the transcript's records keep their own
  // member order and number texts.
  ASSIGN_OR_RETURN(std::string session, json::Canonical(internal::SessionJson(s)),
                   "marshal export");
  std::string doc = "{\"session\":" + session + ",\"transcript\":[";
  if (!transcript.empty()) {
    ASSIGN_OR_RETURN(std::string data, readTranscript(transcript));
    bool first = true;
    // Splitting stops at the first malformed value, and the records before it are still exported.
    // Unlike the Markdown path, records of any JSON type are kept, so a bare 7 appears in the
    // list.
    for (std::string_view text : internal::JsonValues(data)) {
      ASSIGN_OR_RETURN(std::string record, json::Compact(text, /*escape_html=*/true),
                       "marshal export");
      doc += (first ? "" : ",") + record;
      first = false;
    }
  }
  doc += "],\"memory\":[";
  for (size_t i = 0; i < digests.size(); ++i) {
    json::OrderedValue d = {{"name", digests[i].Name}, {"content", digests[i].Content}};
    ASSIGN_OR_RETURN(std::string text, json::Canonical(d), "marshal export");
    doc += (i ? "," : "") + text;
  }
  doc += "]";
  if (transcript.empty()) doc += ",\"note\":" + json::Quote(kNoTranscript);
  doc += "}";
  ASSIGN_OR_RETURN(std::string laid_out, json::Indent(doc), "marshal export");
  return laid_out;
}

}  // namespace

namespace internal {

// Failing to parse or a nullopt turn ends the rendering, with the turns so far returned; an empty
// turn is only skipped. Neither case is reported to the caller.
std::string RenderTranscript(std::string_view data) {
  std::string out;
  for (std::string_view text : JsonValues(data)) {
    auto v = json::Parse(text);
    if (!v) break;
    std::optional<Turn> turn = turnOf(*v);
    if (!turn) break;
    if (turn->speaker.empty() && turn->body.empty()) continue;
    out += fmt::format("**{}:**\n\n{}\n\n", turn->speaker, turn->body);
  }
  return out;
}

}  // namespace internal

base::Result<std::string> Store::ExportSessionContent(std::string_view id, std::string_view format,
                                                      const std::string& dir,
                                                      const std::vector<DigestRef>& digests) const {
  // The lookup comes before the format is checked, so an unknown id is reported even when the
  // format is unknown too.
  ASSIGN_OR_RETURN(Session * found, GetSession(id));
  Session s;
  {
    // The session is copied under the shared lock, so that formatting and reading the transcript
    // file work on a stable copy without holding up writers.
    std::shared_lock lock(mu_);
    s = *found;
  }
  std::string transcript = dir.empty() ? "" : FirstTranscript(dir);
  // An empty format means Markdown.
  if (format.empty() || format == "md") return markdown(s, transcript, digests);
  if (format == "json") return jsonDocument(s, transcript, digests);
  return Fail("unknown export format " + base::Quote(format));
}

}  // namespace kestrova::sessions
