// Pull request tools: pulls, merges, reviews, review comments and changed
// files.
#include <nlohmann/json.hpp>

#include "internal/embedded/github/internal.h"
#include "lib/json/json.h"

namespace kestrova::embedded::github {

namespace json = ::kestrova::lib::json;

namespace {

using json::OrderedValue;
using Query = std::vector<std::pair<std::string, std::string>>;

// The review-comment operations ask for reactions and the comfort-fade
// line fields.
constexpr char kReviewCommentAccept[] =
    "application/vnd.github.squirrel-girl-preview, "
    "application/vnd.github.comfort-fade-preview+json";

// Builds the path without a leading slash, for example repos/o/r/pulls/7/merge for owner o, repo
// r, number 7 and tail "/merge". Owner and repo pass through seg, but tail is appended as it is,
// so callers pass fixed text that begins with a slash.
std::string pullPath(const OwnerRepo& r, int64_t number, std::string_view tail = "") {
  return fmt::format("repos/{}/{}/pulls/{}{}", seg(r.owner), seg(r.repo), number, tail);
}

// Adds the key only for a non-empty string. A missing argument and an empty string look the same
// here, and GitHub then applies its own default.
void addText(Query& q, const Json& a, const char* key) {
  if (auto v = stringArg(a, key); !v.empty()) q.push_back({key, v});
}
// Zero stands for "not given", so page 0 is never sent. Other values go through without a range
// check: per_page 500 is sent as 500.
void addNumber(Query& q, const Json& a, const char* key) {
  if (int64_t n = intArg(a, key); n != 0) q.push_back({key, std::to_string(n)});
}
// The body counterpart of addText. Since an empty string adds no key, a PATCH built with this
// leaves that field of the pull request unchanged instead of clearing it.
void putText(OrderedValue& body, const Json& a, const char* key) {
  if (auto v = stringArg(a, key); !v.empty()) body[key] = v;
}

// The false passed to target means that no pull request number is needed, as the path names the
// whole collection.
CallToolResult listPulls(const GitHubProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(Target t, target(a, false));
  // The order of these pushes does not show in the request: the URL goes out with its query keys
  // sorted, base before head before page.
  Query q;
  for (const char* k : {"state", "head", "base", "sort"}) addText(q, a, k);
  for (const char* k : {"page", "per_page"}) addNumber(q, a, k);
  // The last argument names the operation and becomes the prefix of a failure text, as in "list
  // pulls: GET ...: 500 boom".
  return call(p, ctx,
              {.path = fmt::format("repos/{}/{}/pulls", seg(t.repo.owner), seg(t.repo.repo)),
               .query = std::move(q)},
              "list pulls");
}

// With true, target also demands a number. Fractions are cut off, so 7.9 reads pull request 7,
// while 0.5 becomes 0 and is refused as missing.
CallToolResult getPull(const GitHubProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(Target t, target(a, true));
  return call(p, ctx, {.path = pullPath(t.repo, t.number)}, "get pull");
}

// Checks the three required texts here, so an incomplete call is refused without a request. The
// schema lists them as required as well, but the handler does not rely on that.
CallToolResult createPull(const GitHubProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(Target t, target(a, false));
  const std::string title = stringArg(a, "title"), head = stringArg(a, "head"),
                    base = stringArg(a, "base");
  if (title.empty() || head.empty() || base.empty()) {
    return ErrorResult("title, head, and base are required");
  }
  // body and draft are always sent, as "" and false when not given, unlike the optional fields of
  // updatePull, which are left out.
  OrderedValue body = {{"title", title},
                       {"head", head},
                       {"base", base},
                       {"body", stringArg(a, "body")},
                       {"draft", boolArg(a, "draft")}};
  return call(p, ctx,
              {.method = "POST",
               .path = fmt::format("repos/{}/{}/pulls", seg(t.repo.owner), seg(t.repo.repo)),
               .body = std::move(body)},
              "create pull");
}

// Sends only the fields that were given, so the others keep their values on GitHub.
CallToolResult updatePull(const GitHubProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(Target t, target(a, true));
  // Begins as an empty object so that a call with no optional field still sends {} as its body.
  OrderedValue body = OrderedValue::object();
  for (const char* k : {"title", "body", "state"}) putText(body, a, k);
  // GitHub refuses a base change on a pull request being closed.
  if (stringArg(a, "state") != "closed") putText(body, a, "base");
  return call(p, ctx,
              {.method = "PATCH", .path = pullPath(t.repo, t.number), .body = std::move(body)},
              "update pull");
}

// Merges with GitHub's defaults for whatever is not given. A sha pins the merge to one head
// commit: if the branch has moved since, GitHub refuses the merge.
CallToolResult mergePull(const GitHubProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(Target t, target(a, true));
  // Refuses a string that is not 40 lowercase hex digits, such as abc123, before anything is sent.
  // An absent sha comes back empty and is left out of the body below.
  ASSIGN_OR_REFUSE(std::string sha, optionalSHA(a, "sha"));
  OrderedValue body = OrderedValue::object();
  for (const char* k : {"commit_message", "commit_title", "merge_method"}) putText(body, a, k);
  if (!sha.empty()) body["sha"] = sha;
  return call(
      p, ctx,
      {.method = "PUT", .path = pullPath(t.repo, t.number, "/merge"), .body = std::move(body)},
      "merge pull");
}

// Of the list operations under a single pull request, this one passes on page as well as per_page.
CallToolResult listPullReviews(const GitHubProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(Target t, target(a, true));
  Query q;
  for (const char* k : {"page", "per_page"}) addNumber(q, a, k);
  return call(p, ctx, {.path = pullPath(t.repo, t.number, "/reviews"), .query = std::move(q)},
              "list reviews");
}

// Submits the review in one step with its event. The event text is only checked for being
// non-empty, so an unknown action is left for GitHub to reject.
CallToolResult createPullReview(const GitHubProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(Target t, target(a, true));
  const std::string event = stringArg(a, "event");
  // Tested before commit_id, so a call that lacks the event and also has a malformed commit_id
  // reports the event.
  if (event.empty()) return ErrorResult("event is required");
  ASSIGN_OR_REFUSE(std::string commit, optionalSHA(a, "commit_id"));
  // An empty body is sent as "", while commit_id is added only when given, because GitHub reviews
  // the head commit when the key is absent.
  OrderedValue body = {{"body", stringArg(a, "body")}, {"event", event}};
  if (!commit.empty()) body["commit_id"] = commit;
  return call(
      p, ctx,
      {.method = "POST", .path = pullPath(t.repo, t.number, "/reviews"), .body = std::move(body)},
      "create review");
}

// Sends the special Accept value, as createPullComment does, so that listed and newly created
// comments come back in the same form.
CallToolResult listPullComments(const GitHubProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(Target t, target(a, true));
  Query q;
  addNumber(q, a, "per_page");
  return call(p, ctx,
              {.path = pullPath(t.repo, t.number, "/comments"),
               .query = std::move(q),
               .accept = kReviewCommentAccept},
              "list comments");
}

// Only the number and the text are required here. The commit, path and position that place the
// comment in the diff are passed on when given, and GitHub judges whether they suffice.
CallToolResult createPullComment(const GitHubProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(Target t, target(a, true));
  const std::string text = stringArg(a, "body");
  if (text.empty()) return ErrorResult("body is required");
  OrderedValue body = {{"body", text}};
  // Unlike the commit_id of a review, this one goes through putText without a check of its form,
  // so a short value such as abc reaches GitHub.
  putText(body, a, "commit_id");
  putText(body, a, "path");
  // Positions in a diff count from 1, so 0 can mean "not given". A fraction is cut off, and 4.6 is
  // sent as 4.
  if (int64_t pos = intArg(a, "position"); pos != 0) body["position"] = pos;
  return call(p, ctx,
              {.method = "POST",
               .path = pullPath(t.repo, t.number, "/comments"),
               .body = std::move(body),
               .accept = kReviewCommentAccept},
              "create comment");
}

// Returns one page of files. Only per_page is read, and the schema offers no page argument either.
CallToolResult listPullFiles(const GitHubProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(Target t, target(a, true));
  Query q;
  addNumber(q, a, "per_page");
  return call(p, ctx, {.path = pullPath(t.repo, t.number, "/files"), .query = std::move(q)},
              "list files");
}

// These three helpers keep the wording of shared arguments the same across the tool schemas.
Json numberProp() { return Prop("integer", "Pull request number"); }
// The maximum is advice to the caller: neither the schema entry nor addNumber enforces it.
Json perPage() { return Prop("integer", "Results per page (max 100)"); }
Json page() { return Prop("integer", "Page number (1-based; default first page)"); }

}  // namespace

// Ties each handler above to its tool name, schema and preview. ownerRepoSchema puts owner and
// repo in front of the listed required names, so the lists here hold only the additional ones.
// Tools that change something on GitHub set Destructive, and a new one must do the same. The
// format strings given to numberedPreview take the number, the owner and the repo in that order.
void registerPRTools(GitHubProvider& p) {
  RegisterTools(
      p,
      {
          {.Name = "github_list_pulls",
           .Description = "List pull requests in a GitHub repository.",
           .InputSchema = ownerRepoSchema(
               {{"state", Prop("string", "Filter by state: open, closed, or all")},
                {"sort", Prop("string", "Sort by: created, updated, or popularity")},
                {"base", Prop("string", "Filter by base branch name")},
                {"head", Prop("string", "Filter by head user or head user:branch")},
                {"per_page", perPage()},
                {"page", page()}},
               {}),
           .Execute = handlerOf(p, listPulls),
           .Preview =
               [](const Json& a) {
                 // previewRepo returns empty names for an invalid owner or repo instead of an
                 // error, so a preview may end in "/". The refusal comes when the tool runs.
                 OwnerRepo r = previewRepo(a);
                 std::string state = stringArg(a, "state");
                 // Spells out GitHub's default for the reader. The request itself carries no state
                 // in this case.
                 if (state.empty()) state = "open";
                 return fmt::format("Will list {} pull requests in {}/{}", state, r.owner, r.repo);
               }},
          {.Name = "github_get_pull",
           .Description = "Get a single pull request.",
           .InputSchema = ownerRepoSchema({{"number", numberProp()}}, {"number"}),
           .Execute = handlerOf(p, getPull),
           .Preview = numberedPreview("Will get pull request #{} in {}/{}", "number")},
          {.Name = "github_create_pull",
           .Description = "Create a new pull request.",
           .InputSchema = ownerRepoSchema(
               {{"title", Prop("string", "Pull request title")},
                {"head",
                 Prop("string", "The name of the branch where your changes are implemented")},
                {"base", Prop("string", "The name of the branch you want the changes pulled into")},
                {"body", Prop("string", "Pull request body")},
                {"draft", Prop("boolean", "Create as a draft pull request")}},
               {"title", "head", "base"}),
           .Destructive = true,
           .Execute = handlerOf(p, createPull),
           .Preview =
               [](const Json& a) {
                 // Previews do not check required arguments, so a missing title or branch simply
                 // shows as empty text.
                 OwnerRepo r = previewRepo(a);
                 return fmt::format("Will create pull request '{}' ({} -> {}) in {}/{}",
                                    stringArg(a, "title"), stringArg(a, "head"),
                                    stringArg(a, "base"), r.owner, r.repo);
               }},
          {.Name = "github_update_pull",
           .Description = "Update an existing pull request.",
           .InputSchema = ownerRepoSchema({{"number", numberProp()},
                                           {"title", Prop("string", "New title")},
                                           {"body", Prop("string", "New body")},
                                           {"state", Prop("string", "New state: open or closed")},
                                           {"base", Prop("string", "New base branch")}},
                                          {"number"}),
           .Destructive = true,
           .Execute = handlerOf(p, updatePull),
           .Preview = numberedPreview("Will update pull request #{} in {}/{}", "number")},
          {.Name = "github_merge_pull",
           .Description = "Merge a pull request.",
           .InputSchema = ownerRepoSchema(
               {{"number", numberProp()},
                {"commit_title", Prop("string", "Title for the merge commit")},
                {"commit_message", Prop("string", "Message for the merge commit")},
                {"merge_method", Prop("string", "Merge method: merge, squash, or rebase")},
                {"sha",
                 Prop("string",
                      "Expected 40-character head SHA. When sha is set GitHub merges only if "
                      "the PR head is exactly that commit.")}},
               {"number"}),
           .Destructive = true,
           .Execute = handlerOf(p, mergePull),
           .Preview =
               [](const Json& a) {
                 OwnerRepo r = previewRepo(a);
                 std::string method = stringArg(a, "merge_method");
                 // Names the method GitHub uses when none is given, while mergePull leaves the key
                 // out of its body.
                 if (method.empty()) method = "merge";
                 // The method doubles as the verb of the sentence, as in "Will squash pull request
                 // #7 in o/r".
                 std::string out = fmt::format("Will {} pull request #{} in {}/{}", method,
                                               intArg(a, "number"), r.owner, r.repo);
                 // Shows the sha as given, without the form check of mergePull, so a preview can
                 // mention a value that the call itself would refuse.
                 if (auto sha = stringArg(a, "sha"); !sha.empty())
                   out += " only if its head is " + sha;
                 return out;
               }},
          {.Name = "github_list_pull_reviews",
           .Description = "List reviews on a pull request.",
           .InputSchema = ownerRepoSchema(
               {{"number", numberProp()}, {"per_page", perPage()}, {"page", page()}}, {"number"}),
           .Execute = handlerOf(p, listPullReviews),
           .Preview = numberedPreview("Will list reviews on pull request #{} in {}/{}", "number")},
          {.Name = "github_create_pull_review",
           .Description = "Create a review on a pull request.",
           .InputSchema = ownerRepoSchema(
               {{"number", numberProp()},
                {"body", Prop("string", "Review body text")},
                {"event", Prop("string", "Review action: APPROVE, REQUEST_CHANGES, or COMMENT")},
                {"commit_id", Prop("string",
                                   "Optional 40-character SHA of the commit to review (defaults to "
                                   "the PR head)")}},
               {"number", "event"}),
           .Destructive = true,
           .Execute = handlerOf(p, createPullReview),
           .Preview =
               [](const Json& a) {
                 // The number is read with intArg, as in the request, so 7.8 shows as #7.
                 OwnerRepo r = previewRepo(a);
                 return fmt::format("Will submit {} review on pull request #{} in {}/{}",
                                    stringArg(a, "event"), intArg(a, "number"), r.owner, r.repo);
               }},
          {.Name = "github_list_pull_comments",
           .Description = "List review comments on a pull request.",
           .InputSchema =
               ownerRepoSchema({{"number", numberProp()}, {"per_page", perPage()}}, {"number"}),
           .Execute = handlerOf(p, listPullComments),
           .Preview =
               numberedPreview("Will list review comments on pull request #{} in {}/{}", "number")},
          {.Name = "github_create_pull_comment",
           .Description = "Add a review comment on a pull request.",
           .InputSchema = ownerRepoSchema(
               {{"number", numberProp()},
                {"body", Prop("string", "Comment body")},
                {"commit_id", Prop("string", "SHA of the commit to comment on")},
                {"path", Prop("string", "Relative file path to comment on")},
                {"position", Prop("integer", "Line index in the diff to comment on")}},
               {"number", "body"}),
           .Destructive = true,
           .Execute = handlerOf(p, createPullComment),
           .Preview =
               numberedPreview("Will add a review comment on pull request #{} in {}/{}", "number")},
          {.Name = "github_list_pull_files",
           .Description = "List files changed in a pull request.",
           .InputSchema =
               ownerRepoSchema({{"number", numberProp()}, {"per_page", perPage()}}, {"number"}),
           .Execute = handlerOf(p, listPullFiles),
           .Preview =
               numberedPreview("Will list files changed in pull request #{} in {}/{}", "number")},
      });
}

}  // namespace kestrova::embedded::github
