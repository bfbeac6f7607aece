// Issue tools: issues and issue comments.
#include <nlohmann/json.hpp>

#include "internal/embedded/github/internal.h"
#include "lib/base/quote.h"
#include "lib/base/utf8.h"
#include "lib/json/json.h"

namespace kestrova::embedded::github {

namespace json = ::kestrova::lib::json;

namespace {

using json::OrderedValue;
using Query = std::vector<std::pair<std::string, std::string>>;

// The issue reads ask for reactions with each issue and comment.
constexpr char kReactionsAccept[] = "application/vnd.github.squirrel-girl-preview";

// Gives repos/o/r/issues for o and r. There is no leading slash, because the path is joined to a
// base address that ends in one. Owner and repo each go through seg, so that a value stays one
// segment of the path.
std::string issuesPath(const OwnerRepo& r) {
  return fmt::format("repos/{}/{}/issues", seg(r.owner), seg(r.repo));
}
// The tail is appended as it stands, without escaping, so it must bring its own slash: number 12
// with "/comments" gives repos/o/r/issues/12/comments.
std::string issuePath(const OwnerRepo& r, int64_t number, std::string_view tail = "") {
  return fmt::format("repos/{}/{}/issues/{}{}", seg(r.owner), seg(r.repo), number, tail);
}

// Null means that the arguments are no object or lack the key. A key that is present with a JSON
// null still gives a pointer, so callers check the type as well. The pointer leads into `a` and is
// good only while `a` lives unchanged.
const Json* member(const Json& a, std::string_view key) {
  if (!a.is_object()) return nullptr;
  auto it = a.find(key);
  return it == a.end() ? nullptr : &*it;
}

// "a , b" filters by "a" and "b".
std::string labelFilter(std::string_view text) {
  std::string out;
  size_t pos = 0;
  // One pass per part; the part with no comma after it is the last. Empty parts are kept, so
  // "a,,b" comes back as "a,,b".
  while (true) {
    size_t comma = text.find(',', pos);
    // After a trailing comma pos equals text.size(), which substr accepts and answers with an
    // empty view. With no comma left the count is npos, which takes the rest of the text.
    std::string_view part = text.substr(pos, comma == std::string_view::npos ? comma : comma - pos);
    // pos is 0 on the first pass only, since later passes start at comma + 1. Testing `out` for
    // emptiness instead would lose the comma of ",a".
    if (pos != 0) out += ",";
    out += base::TrimSpace(part);
    if (comma == std::string_view::npos) return out;
    pos = comma + 1;
  }
}

// The string members of the array argument `key`, in order; nullopt when
// the argument is no array or holds no text, so the key is left out.
// An empty array is [] on the wire: GitHub clears the list only for [].
std::optional<OrderedValue> listArg(const Json& a, std::string_view key) {
  const Json* v = member(a, key);
  // An explicit null and a bare string such as "u" end here too, just like a missing key.
  if (v == nullptr || !v->is_array()) return std::nullopt;
  OrderedValue out = OrderedValue::array();
  for (const Json& e : *v) {
    // Members of other types are dropped one by one: ["bug", 3, "ui"] becomes ["bug", "ui"].
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  // Tells two empty results apart. [] stays [] and can clear a list, while [1, null] held
  // something but no text and gives nullopt. Without this test a list of wrongly typed members
  // would wipe the labels of an issue.
  if (out.empty() && !v->empty()) return std::nullopt;
  return out;
}

CallToolResult listIssues(const GitHubProvider& p, const base::Context& ctx, const Json& a) {
  // With false the call needs no issue number, only owner and repo. On a refusal the macro returns
  // from the handler, so nothing is sent.
  ASSIGN_OR_REFUSE(Target t, target(a, false));
  std::string state = stringArg(a, "state");
  // The preview of github_list_issues fills in the same default; change both together.
  if (state.empty()) state = "open";
  Query q = {{"state", state}};
  // Labels given as an array read as an empty string here, so they add no filter.
  if (auto labels = stringArg(a, "labels"); !labels.empty())
    q.push_back({"labels", labelFilter(labels)});
  if (auto sort = stringArg(a, "sort"); !sort.empty()) q.push_back({"sort", sort});
  // 0 stands for "not given" and leaves the parameter out, so the service picks the page size.
  // Other values go out as they are.
  if (int64_t n = intArg(a, "per_page"); n != 0) q.push_back({"per_page", std::to_string(n)});
  // The order of the pushes above does not show in the address: the query goes out sorted by name,
  // as in labels, per_page, sort, state.
  return call(p, ctx,
              {.path = issuesPath(t.repo), .query = std::move(q), .accept = kReactionsAccept},
              "failed to list issues");
}

CallToolResult getIssue(const GitHubProvider& p, const base::Context& ctx, const Json& a) {
  // With true a missing number is refused, and so are 0 and a text such as "12". A fraction is
  // cut, so 12.5 asks for issue 12.
  ASSIGN_OR_REFUSE(Target t, target(a, true));
  return call(p, ctx, {.path = issuePath(t.repo, t.number), .accept = kReactionsAccept},
              "failed to get issue");
}

CallToolResult createIssue(const GitHubProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(Target t, target(a, false));
  const std::string title = stringArg(a, "title");
  if (title.empty()) return ErrorResult("title is required");
  // The body key is sent even when the agent gives no text: title T alone gives
  // {"title":"T","body":""}.
  OrderedValue body = {{"title", title}, {"body", stringArg(a, "body")}};
  // A new issue has no labels or assignees to clear: [] and no key agree.
  if (auto labels = listArg(a, "labels"); labels && !labels->empty()) body["labels"] = *labels;
  if (auto who = listArg(a, "assignees"); who && !who->empty()) body["assignees"] = *who;
  // No accept is set on the writes, so they carry the default media type rather than the reactions
  // one.
  return call(p, ctx, {.method = "POST", .path = issuesPath(t.repo), .body = std::move(body)},
              "failed to create issue");
}

CallToolResult updateIssue(const GitHubProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(Target t, target(a, true));
  // Starts as an object rather than null, so that an update with nothing but a number still sends
  // {}.
  OrderedValue body = OrderedValue::object();
  // An empty string counts as not given: the key is left out and the issue keeps its present
  // value.
  for (const char* k : {"title", "body", "state"}) {
    if (auto v = stringArg(a, k); !v.empty()) body[k] = v;
  }
  // Unlike createIssue, an empty list is kept here, because on an existing issue [] removes the
  // labels it has. Only nullopt leaves the key out.
  if (auto labels = listArg(a, "labels")) body["labels"] = std::move(*labels);
  if (auto who = listArg(a, "assignees")) body["assignees"] = std::move(*who);
  return call(p, ctx,
              {.method = "PATCH", .path = issuePath(t.repo, t.number), .body = std::move(body)},
              "failed to update issue");
}

CallToolResult listIssueComments(const GitHubProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(Target t, target(a, true));
  // May stay empty, in which case the address ends in /comments with no question mark.
  Query q;
  if (int64_t n = intArg(a, "per_page"); n != 0) q.push_back({"per_page", std::to_string(n)});
  return call(p, ctx,
              {.path = issuePath(t.repo, t.number, "/comments"),
               .query = std::move(q),
               .accept = kReactionsAccept},
              "failed to list issue comments");
}

CallToolResult createIssueComment(const GitHubProvider& p, const base::Context& ctx,
                                  const Json& a) {
  // The target is checked before the text, so a call with number 0 and no body is told about the
  // number.
  ASSIGN_OR_REFUSE(Target t, target(a, true));
  const std::string text = stringArg(a, "body");
  if (text.empty()) return ErrorResult("body is required");
  return call(p, ctx,
              {.method = "POST",
               .path = issuePath(t.repo, t.number, "/comments"),
               .body = OrderedValue{{"body", text}}},
              "failed to create issue comment");
}

// The values tell the agent what to choose from. listIssues and updateIssue do not compare the
// state with them, so a new value here needs no change there.
Json enumProp(std::string_view description, std::vector<std::string> values) {
  Json p = Prop("string", description);
  p["enum"] = std::move(values);
  return p;
}

Json numberProp() { return Prop("integer", "Issue number"); }
Json perPage() { return Prop("integer", "Number of results per page (max 100)"); }

}  // namespace

// The place of an entry in this list is its place in the provider's tool list, which a golden file
// pins. The names in each schema's last argument are added after owner and repo: {"number"} makes
// owner, repo and number required. The three tools that write set Destructive; the three that read
// leave it unset.
void registerIssueTools(GitHubProvider& p) {
  RegisterTools(
      p, {
             {.Name = "github_list_issues",
              .Description = "List issues for a GitHub repository.",
              .InputSchema = ownerRepoSchema(
                  {{"state", enumProp("Filter by state: open, closed, or all (default: open)",
                                      {"open", "closed", "all"})},
                   {"labels", Prop("string", "Comma-separated list of label names to filter by")},
                   {"sort", enumProp("Sort by: created, updated, or comments",
                                     {"created", "updated", "comments"})},
                   {"per_page", perPage()}},
                  {}),
              .Execute = handlerOf(p, listIssues),
              .Preview =
                  [](const Json& a) {
                    // Previews do not refuse: they go through previewRepo instead of target, so
                    // bad arguments still give a sentence.
                    OwnerRepo r = previewRepo(a);
                    std::string state = stringArg(a, "state");
                    if (state.empty()) state = "open";
                    return fmt::format("Will list {} issues for {}/{}", state, r.owner, r.repo);
                  }},
             {.Name = "github_get_issue",
              .Description = "Get a specific issue from a GitHub repository.",
              .InputSchema = ownerRepoSchema({{"number", numberProp()}}, {"number"}),
              .Execute = handlerOf(p, getIssue),
              .Preview = numberedPreview("Will get issue #{} from {}/{}", "number")},
             {.Name = "github_create_issue",
              .Description = "Create a new issue in a GitHub repository.",
              .InputSchema = ownerRepoSchema(
                  {{"title", Prop("string", "Issue title")},
                   {"body", Prop("string", "Issue body")},
                   {"labels", StringArrayProp("Labels to apply to the issue")},
                   {"assignees", StringArrayProp("Usernames to assign to the issue")}},
                  {"title"}),
              .Destructive = true,
              .Execute = handlerOf(p, createIssue),
              .Preview =
                  [](const Json& a) {
                    // Quoting the title keeps its line breaks and quotation marks escaped, so the
                    // preview stays on one line.
                    OwnerRepo r = previewRepo(a);
                    return fmt::format("Will create issue {} in {}/{}",
                                       base::Quote(stringArg(a, "title")), r.owner, r.repo);
                  }},
             {.Name = "github_update_issue",
              .Description = "Update an existing issue in a GitHub repository.",
              .InputSchema = ownerRepoSchema(
                  {{"number", numberProp()},
                   {"title", Prop("string", "New issue title")},
                   {"body", Prop("string", "New issue body")},
                   {"state", enumProp("Issue state: open or closed", {"open", "closed"})},
                   {"labels", StringArrayProp("Labels to set on the issue")},
                   {"assignees", StringArrayProp("Usernames to assign to the issue")}},
                  {"number"}),
              .Destructive = true,
              .Execute = handlerOf(p, updateIssue),
              .Preview = numberedPreview("Will update issue #{} in {}/{}", "number")},
             {.Name = "github_list_issue_comments",
              .Description = "List comments on a GitHub issue.",
              .InputSchema =
                  ownerRepoSchema({{"number", numberProp()}, {"per_page", perPage()}}, {"number"}),
              .Execute = handlerOf(p, listIssueComments),
              .Preview = numberedPreview("Will list comments on issue #{} in {}/{}", "number")},
             {.Name = "github_create_issue_comment",
              .Description = "Add a comment to a GitHub issue.",
              .InputSchema = ownerRepoSchema(
                  {{"number", numberProp()}, {"body", Prop("string", "Comment body")}},
                  {"number", "body"}),
              .Destructive = true,
              .Execute = handlerOf(p, createIssueComment),
              .Preview = numberedPreview("Will add a comment to issue #{} in {}/{}", "number")},
         });
}

}  // namespace kestrova::embedded::github
