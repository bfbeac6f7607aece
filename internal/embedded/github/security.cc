// Security, checks and branch-protection tools: Dependabot alerts of an
// organisation, check runs and the combined status of a ref, a branch's
// rules and classic protection, and three guarded changes (dismiss an alert,
// dismiss a review, update a pull request branch behind a head-SHA guard).
#include <array>

#include <nlohmann/json.hpp>

#include "internal/embedded/github/internal.h"
#include "lib/base/percent.h"
#include "lib/base/utf8.h"
#include "lib/json/json.h"

namespace kestrova::embedded::github {

namespace json = ::kestrova::lib::json;

namespace {

using json::OrderedValue;
using Query = std::vector<std::pair<std::string, std::string>>;

// Matching is exact and case-sensitive, so "OPEN" is refused. The order here is the order the
// refusal message prints, and the tests compare that text in full.
constexpr std::array<std::string_view, 4> kAlertStates = {"open", "dismissed", "fixed",
                                                          "auto_dismissed"};
constexpr std::array<std::string_view, 4> kSeverities = {"low", "medium", "high", "critical"};
// The tool's schema description spells out the same five words by hand, so a change here needs the
// same change in registerSecurityTools.
constexpr std::array<std::string_view, 5> kDismissReasons = {
    "fix_started", "inaccurate", "no_bandwidth", "not_used", "tolerable_risk"};
// GitHub's limit, in characters (code points), not bytes.
constexpr size_t kMaxDismissComment = 280;

// Sent only where a request sets .accept: this one for check runs, the next for the branch update.
// The other requests leave the field unset, and the tests then expect the plain v3 media type.
constexpr char kChecksAccept[] = "application/vnd.github.antiope-preview+json";
constexpr char kUpdateBranchAccept[] = "application/vnd.github.lydian-preview+json";

// Compares whole strings, case included. An empty string matches none of the lists above, so a
// caller with an optional argument must test for empty first, while a required one, such as
// dismissed_reason, gets its missing case refused by this same check.
template <size_t N>
bool oneOf(const std::array<std::string_view, N>& list, std::string_view v) {
  for (std::string_view x : list) {
    if (x == v) return true;
  }
  return false;
}

// "[a b c]", as the messages print a list.
template <size_t N>
std::string listText(const std::array<std::string_view, N>& list) {
  // For kSeverities this gives "[low medium high critical]".
  return fmt::format("[{}]", fmt::join(list, " "));
}

// Counts decoded code points rather than bytes: 280 copies of a two-byte letter are 560 bytes but
// count as 280, and so still fit kMaxDismissComment.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    auto r = base::DecodeRune(s);
    // A decode that reports width 0 still drops one byte; without that the view would never shrink
    // and the loop would not end.
    s.remove_prefix(r.width > 0 ? r.width : 1);
    ++n;
  }
  return n;
}

// Has no leading slash, like the "orgs/..." path built by hand below. Owner and repo are escaped
// one by one, so neither can add a path segment; callers append the rest of the path already
// escaped.
std::string repoPath(const OwnerRepo& r) {
  return fmt::format("repos/{}/{}", seg(r.owner), seg(r.repo));
}

// A value of the "after" query parameter of a next-page link, or "".
std::string nextCursor(const gh::Links& links) {
  // An empty link means the last page, and an unparsable one is treated the same way, so the
  // caller sees an empty next_cursor instead of an error.
  if (links.next_url.empty()) return "";
  auto u = gh::ParseURL(links.next_url);
  if (!u) return "";
  // The query is taken raw and decoded here once: "after=Y3Vy%3D" yields "Y3Vy=". The caller hands
  // that plain value back as the after argument, where it goes into the query as a value to be
  // encoded again; returning it still escaped would encode it twice. The first "after" wins.
  for (const auto& [k, v] : base::FormDecodeLenient(u->raw_query)) {
    if (k == "after") return v;
  }
  return "";
}

// A JSON text with members in order, GitHub's `raw` body among them as
// received (numbers and member order kept), laid out with two-space indent.
CallToolResult rawEnvelope(std::vector<std::pair<std::string, std::string>> members) {
  // The second half of each member is JSON text, not a string value: callers pass "true", "null",
  // a number's digits or a whole body. The object is pieced together as text because parsing the
  // body into a value could rewrite a number such as 1.50 or reorder members.
  std::string text = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) text += ",";
    text += lib::json::Quote(members[i].first) + ":";
    auto compact = lib::json::Compact(members[i].second, /*escape_html=*/true);
    if (!compact) return errResult("json marshal: {}", compact.error().Message());
    text += *compact;
  }
  text += "}";
  auto out = lib::json::Indent(text);
  if (!out) return errResult("json marshal: {}", out.error().Message());
  return TextResult(std::move(*out));
}

// The shared path for requests whose answer is decoded: find the client, send, keep the page links
// if asked, decode, drop nulls. Any failing step returns its error, and the handler puts the name
// of its operation in front. The ordered value keeps GitHub's member order.
base::Result<OrderedValue> call(const GitHubProvider& p, const base::Context& ctx,
                                const gh::Request& req, gh::Links* links = nullptr) {
  ASSIGN_OR_RETURN(const gh::Client* c, clientOf(p));
  ASSIGN_OR_RETURN(gh::Response res, c->Do(ctx, req));
  if (links != nullptr) *links = res.links;
  // An empty body is not valid JSON, so it must leave before the parse. The result is then a null
  // value on success, which is why the list handlers test is_array or is_object before they read
  // from it.
  if (res.body.empty()) return OrderedValue();
  ASSIGN_OR_RETURN(OrderedValue v, lib::json::ParseOrdered(res.body),
                   fmt::format("{} {}: decode answer", req.method, res.url));
  // Members that GitHub sends as null vanish from the result: {"id":1,"name":"ci","app":null} is
  // returned with id and name only. The branch tools use rawGet and so keep their nulls.
  gh::DropNulls(v);
  return v;
}

// Checks the arguments first and sends one request only if all of them pass. Paging goes by cursor
// here, so there is no page argument, and one that is given is ignored.
CallToolResult listOrgDependabotAlerts(const GitHubProvider& p, const base::Context& ctx,
                                       const Json& a) {
  const std::string org = stringArg(a, "org");
  if (org.empty()) return ErrorResult("org is required");
  // The name becomes a path segment of its own; "." or ".." there would change which path is
  // addressed, and dots are not something escaping removes.
  if (auto refusal = refuseDotSegment("org", org)) return std::move(*refusal);
  std::string state = stringArg(a, "state");
  if (state.empty()) state = "open";
  if (!oneOf(kAlertStates, state))
    return errResult("state must be one of {}", listText(kAlertStates));
  // Optional, so empty means no filter and is left out of the query; only a non-empty value is
  // held against the list.
  const std::string severity = stringArg(a, "severity");
  if (!severity.empty() && !oneOf(kSeverities, severity)) {
    return errResult("severity must be one of {}", listText(kSeverities));
  }
  ASSIGN_OR_REFUSE(int64_t per_page, perPageArg(a));
  // The order of the pairs does not show in the URL: the requests the tests expect have the
  // parameters sorted by name, for example per_page before state. State is sent even when it is
  // the default.
  Query q = {{"state", state}, {"per_page", std::to_string(per_page)}};
  if (!severity.empty()) q.push_back({"severity", severity});
  if (auto eco = stringArg(a, "ecosystem"); !eco.empty()) q.push_back({"ecosystem", eco});
  if (auto after = stringArg(a, "after"); !after.empty()) q.push_back({"after", after});
  gh::Links links;
  auto v = call(p, ctx,
                {.path = fmt::format("orgs/{}/dependabot/alerts", seg(org)), .query = std::move(q)},
                &links);
  if (!v) return errResult("list org dependabot alerts: {}", v.error().Message());
  // An answer that is not an array, such as an empty body decoded to null, becomes an empty list,
  // so "alerts" is an array in each successful result.
  json::Value out = {{"alerts", v->is_array() ? *v : OrderedValue::array()},
                     {"next_cursor", nextCursor(links)}};
  return jsonResult(out);
}

// The ref's "/"-separated parts, each escaped; none may be ".", ".." or empty.
base::Result<std::string> refArg(const Json& a) {
  // A ref may contain slashes that must stay separators: "feature/a b" becomes "feature/a%20b".
  // For that reason each part is checked, not just the whole; "heads/../../../user" would
  // otherwise climb out of the commits path.
  const std::string ref = stringArg(a, "ref");
  if (ref.empty()) return base::Fail("ref is required");
  // The check answers with a finished tool result, while this function returns a Result, so the
  // refusal's text is moved into an error that the caller's ASSIGN_OR_REFUSE turns back into a
  // refusal.
  if (auto refusal = refuseDotSegments("ref", ref))
    return base::Fail(refusal->content.front().text);
  return escapeSegments(ref);
}

// Unlike refArg, the whole name is one path segment: "release/1.x" becomes "release%2F1.x". The
// branch endpoints put more path after the name or end with it, so a bare slash would be read as a
// separator. Only a name that is exactly "." or ".." needs refusing.
base::Result<std::string> branchArg(const Json& a) {
  const std::string branch = stringArg(a, "branch");
  if (branch.empty()) return base::Fail("branch is required");
  if (auto refusal = refuseDotSegment("branch", branch))
    return base::Fail(refusal->content.front().text);
  return seg(branch);
}

CallToolResult listCheckRuns(const GitHubProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(OwnerRepo r, parseOwnerRepo(a));
  ASSIGN_OR_REFUSE(std::string ref, refArg(a));
  std::string filter = stringArg(a, "filter");
  // The default is filled in before the check and then sent explicitly, so the request carries
  // filter=latest even if the caller gave none.
  if (filter.empty()) filter = "latest";
  if (filter != "latest" && filter != "all") return ErrorResult("filter must be latest or all");
  ASSIGN_OR_REFUSE(int64_t per_page, perPageArg(a));
  ASSIGN_OR_REFUSE(int64_t page, pageArg(a));
  // pageQuery leaves the page out when none was asked for: the default request has per_page=100
  // and no page parameter.
  Query q = pageQuery(per_page, page);
  q.push_back({"filter", filter});
  if (auto name = stringArg(a, "check_name"); !name.empty()) q.push_back({"check_name", name});
  gh::Links links;
  auto v = call(p, ctx,
                {.path = fmt::format("{}/commits/{}/check-runs", repoPath(r), ref),
                 .query = std::move(q),
                 .accept = kChecksAccept},
                &links);
  if (!v) return errResult("list check runs: {}", v.error().Message());
  // Starts from a complete result, so the three members are present whatever GitHub answers. An
  // answer of {} gives an empty list, the link's next page and a total of 0.
  json::Value out = {
      {"check_runs", OrderedValue::array()}, {"next_page", links.next}, {"total_count", 0}};
  if (v->is_object()) {
    // Each member is copied only if it has the expected type; a wrong one leaves the default above
    // in place rather than failing the call.
    if (auto runs = v->find("check_runs"); runs != v->end() && runs->is_array())
      out["check_runs"] = *runs;
    if (auto n = v->find("total_count"); n != v->end() && n->is_number()) out["total_count"] = *n;
  }
  return jsonResult(out);
}

// Passes on what GitHub answered instead of picking members, as listCheckRuns does; an answer that
// is not an object becomes an empty one, so that next_page can still be set.
CallToolResult getCombinedStatus(const GitHubProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(OwnerRepo r, parseOwnerRepo(a));
  ASSIGN_OR_REFUSE(std::string ref, refArg(a));
  ASSIGN_OR_REFUSE(int64_t per_page, perPageArg(a));
  ASSIGN_OR_REFUSE(int64_t page, pageArg(a));
  gh::Links links;
  auto v = call(p, ctx,
                {.path = fmt::format("{}/commits/{}/status", repoPath(r), ref),
                 .query = pageQuery(per_page, page)},
                &links);
  if (!v) return errResult("get combined status: {}", v.error().Message());
  // A map: GitHub's members sorted, with the page link beside them.
  json::Value out = v->is_object() ? json::Value(*v) : json::Value::object();
  // Set after the copy, so it replaces a member of the same name in the answer. It is 0 when the
  // link header names no numeric next page.
  out["next_page"] = links.next;
  return jsonResult(out);
}

// Uses rawGet and rawEnvelope instead of call, since the rules are promised verbatim: decoding
// would drop nulls and could change how numbers are written.
CallToolResult getBranchRules(const GitHubProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(OwnerRepo r, parseOwnerRepo(a));
  ASSIGN_OR_REFUSE(std::string branch, branchArg(a));
  ASSIGN_OR_REFUSE(int64_t per_page, perPageArg(a));
  ASSIGN_OR_REFUSE(int64_t page, pageArg(a));
  auto raw = rawGet(p, ctx, fmt::format("{}/rules/branches/{}", repoPath(r), branch),
                    pageQuery(per_page, page));
  if (!raw) return errResult("get branch rules: {}", raw.error().Message());
  // rawEnvelope needs valid JSON for each member, so an empty body is replaced by an empty list
  // before it gets there.
  std::string body = raw->body.empty() ? "[]" : raw->body;
  return rawEnvelope(
      {{"next_page", std::to_string(raw->response.links.next)}, {"rules", std::move(body)}});
}

CallToolResult getBranchProtection(const GitHubProvider& p, const base::Context& ctx,
                                   const Json& a) {
  ASSIGN_OR_REFUSE(OwnerRepo r, parseOwnerRepo(a));
  ASSIGN_OR_REFUSE(std::string branch, branchArg(a));
  auto raw = rawGet(p, ctx, fmt::format("{}/branches/{}/protection", repoPath(r), branch), {});
  if (!raw) {
    // The error need not be an answer from GitHub, so er can be null and is tested before its
    // message is read. The text comparison is exact: "branch not protected" in lower case stays an
    // error.
    const gh::ErrorResponse* er = gh::AsErrorResponse(raw.error());
    // Only this answer means "no protection"; a missing branch or a hidden
    // repository is a 404 too, with another message.
    if (isNotFound(raw.error()) && er != nullptr && er->message == "Branch not protected") {
      return jsonResult(json::Value{{"protected", false}});
    }
    return errResult("get branch protection: {}", raw.error().Message());
  }
  // Both values are JSON text here, hence "true" in quotes, which prints as a boolean. An empty
  // body becomes null, as an empty text could not be embedded.
  return rawEnvelope(
      {{"protected", "true"}, {"protection", raw->body.empty() ? "null" : raw->body}});
}

// Validates every argument before the PATCH goes out, so a refused call changes nothing. A
// fractional number is cut to its integer part: 4.7 addresses alert 4.
CallToolResult dismissDependabotAlert(const GitHubProvider& p, const base::Context& ctx,
                                      const Json& a) {
  ASSIGN_OR_REFUSE(OwnerRepo r, parseOwnerRepo(a));
  ASSIGN_OR_REFUSE(int64_t number, requirePositive(a, "number"));
  const std::string reason = stringArg(a, "dismissed_reason");
  if (!oneOf(kDismissReasons, reason)) {
    return errResult("dismissed_reason is required and must be one of {}",
                     listText(kDismissReasons));
  }
  const std::string comment = stringArg(a, "dismissed_comment");
  // The limit is inclusive: 280 characters pass and 281 are refused here, without a request.
  if (runeCount(comment) > kMaxDismissComment) {
    return errResult("dismissed_comment must be at most {} characters", kMaxDismissComment);
  }
  // An ordered value, so the members are sent in the order written: state, dismissed_reason, then
  // dismissed_comment. The tests compare the body as text.
  OrderedValue body = {{"state", "dismissed"}, {"dismissed_reason", reason}};
  // An empty comment is left out of the body rather than sent as "".
  if (!comment.empty()) body["dismissed_comment"] = comment;
  auto v = call(p, ctx,
                {.method = "PATCH",
                 .path = fmt::format("{}/dependabot/alerts/{}", repoPath(r), number),
                 .body = std::move(body)});
  if (!v) return errResult("dismiss dependabot alert: {}", v.error().Message());
  return jsonResult(*v);
}

// Takes two ids that are easily swapped: number is the pull request and review_id the review
// within it, and the path needs them in that order. The message is required and a blank argument
// is refused before anything is sent.
CallToolResult dismissPullReview(const GitHubProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(OwnerRepo r, parseOwnerRepo(a));
  ASSIGN_OR_REFUSE(int64_t number, requirePositive(a, "number"));
  ASSIGN_OR_REFUSE(int64_t review, requirePositive(a, "review_id"));
  const std::string message = stringArg(a, "message");
  if (message.empty()) return ErrorResult("message is required");
  auto v =
      call(p, ctx,
           {.method = "PUT",
            .path = fmt::format("{}/pulls/{}/reviews/{}/dismissals", repoPath(r), number, review),
            .body = OrderedValue{{"message", message}}});
  if (!v) return errResult("dismiss pull review: {}", v.error().Message());
  return jsonResult(*v);
}

// Talks to the client directly instead of through call, because call fails on a body it cannot
// decode, and here the status alone decides the outcome.
CallToolResult updatePullBranch(const GitHubProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(OwnerRepo r, parseOwnerRepo(a));
  ASSIGN_OR_REFUSE(int64_t number, requirePositive(a, "number"));
  // Must be the full 40 lowercase hex digits; a short form such as "0123456" is refused. GitHub
  // compares it with the current head and answers 422 if the branch has moved, so the update does
  // not run on commits the caller has not seen.
  ASSIGN_OR_REFUSE(std::string sha, requireSHA(a, "expected_head_sha"));
  ASSIGN_OR_REFUSE(const gh::Client* c, clientOf(p));
  // GitHub takes the update as a job: 202 with {"message", "url"}.
  auto res = c->Do(ctx, {.method = "PUT",
                         .path = fmt::format("{}/pulls/{}/update-branch", repoPath(r), number),
                         .body = OrderedValue{{"expected_head_sha", sha}},
                         .accept = kUpdateBranchAccept});
  if (!res) return errResult("update pull branch: {}", res.error().Message());
  // "accepted" means the job was taken, not that the branch is already updated. The two texts
  // start empty so that they are present even if the body gives none.
  json::Value out = {{"accepted", true}, {"message", ""}, {"url", ""}};
  // A parse failure is passed over on purpose of the result: by now GitHub has taken the job, and
  // an error would tell the caller that nothing happened.
  if (auto v = lib::json::ParseOrdered(res->body); v && v->is_object()) {
    for (const char* k : {"message", "url"}) {
      if (auto m = v->find(k); m != v->end() && m->is_string()) out[k] = *m;
    }
  }
  return jsonResult(out);
}

// The text only informs the caller; the range is enforced by perPageArg in the handlers. A value
// of 0 counts as the default 100, while 101 and -1 are refused.
Json perPageProp() { return Prop("integer", "Results per page (max 100, default 100)"); }
Json pageProp() { return Prop("integer", "Page number to fetch (default 1)"); }
// For arguments read by refArg, which keeps slashes as separators; branchProp goes with branchArg,
// which escapes them.
Json refProp() { return Prop("string", "Commit SHA, branch or tag"); }
Json branchProp() { return Prop("string", "Branch name"); }

}  // namespace

// Ties each handler above to its tool name, schema and preview. The order matters to the tests,
// which find the first tool by name and the others by offset: the five read-only tools come first,
// then the three destructive ones. Marking a changing tool ReadOnly, or placing it among the first
// five, breaks that split.
void registerSecurityTools(GitHubProvider& p) {
  RegisterTools(
      p,
      {
          {.Name = "github_list_org_dependabot_alerts",
           .Description =
               "List Dependabot alerts for an organization. Cursor-paginated: pass the returned "
               "next_cursor as after to fetch the next page.",
           .InputSchema = ObjectSchema(
               {{"org", Prop("string", "Organization login")},
                {"state", Prop("string",
                               "Alert state: open (default), dismissed, fixed, or auto_dismissed")},
                {"severity", Prop("string", "Filter by severity: low, medium, high, or critical")},
                {"ecosystem", Prop("string", "Filter by package ecosystem (e.g. pip, npm, go)")},
                {"per_page", perPageProp()},
                {"after",
                 Prop("string", "Pagination cursor returned as next_cursor by a previous call")}},
               {"org"}),
           .ReadOnly = true,
           .Execute = handlerOf(p, listOrgDependabotAlerts),
           .Preview =
               [](const Json& a) {
                 // Previews read the arguments without the handler's checks and send nothing, so
                 // they must cope with missing or invalid values.
                 return fmt::format("Will list Dependabot alerts for organization {}",
                                    stringArg(a, "org"));
               }},
          {.Name = "github_list_check_runs",
           .Description = "List check runs for a ref (commit SHA, branch or tag).",
           .InputSchema = ownerRepoSchema(
               {{"ref", refProp()},
                {"filter",
                 Prop("string",
                      "latest (default) returns the most recent run per check; all returns "
                      "every run")},
                {"check_name", Prop("string", "Return only check runs with this name")},
                {"per_page", perPageProp()},
                {"page", pageProp()}},
               {"ref"}),
           .ReadOnly = true,
           .Execute = handlerOf(p, listCheckRuns),
           .Preview = repoPreview("Will list check runs in {}/{}")},
          {.Name = "github_get_combined_status",
           .Description = "Get the combined commit status (legacy status API) for a ref.",
           .InputSchema = ownerRepoSchema(
               {{"ref", refProp()}, {"per_page", perPageProp()}, {"page", pageProp()}}, {"ref"}),
           .ReadOnly = true,
           .Execute = handlerOf(p, getCombinedStatus),
           .Preview = repoPreview("Will get the combined status in {}/{}")},
          {.Name = "github_get_branch_rules",
           .Description = "List the ruleset rules that apply to a branch. The GitHub response is "
                          "passed through "
                          "verbatim (including rule parameters such as "
                          "required_status_checks[].integration_id).",
           .InputSchema = ownerRepoSchema(
               {{"branch", branchProp()}, {"per_page", perPageProp()}, {"page", pageProp()}},
               {"branch"}),
           .ReadOnly = true,
           .Execute = handlerOf(p, getBranchRules),
           .Preview = repoPreview("Will get branch rules in {}/{}")},
          {.Name = "github_get_branch_protection",
           .Description =
               "Get classic branch protection for a branch. Requires the Administration: read "
               "permission. Returns {\"protected\": false} only when GitHub answers 404 \"Branch "
               "not "
               "protected\"; any other error (including a 404 for a missing branch or inaccessible "
               "repo) is an error result, otherwise {\"protected\": true, \"protection\": "
               "<verbatim "
               "response>}.",
           .InputSchema = ownerRepoSchema({{"branch", branchProp()}}, {"branch"}),
           .ReadOnly = true,
           .Execute = handlerOf(p, getBranchProtection),
           .Preview = repoPreview("Will get branch protection in {}/{}")},
          {.Name = "github_dismiss_dependabot_alert",
           .Description = "Dismiss a Dependabot alert with a reason and optional comment.",
           .InputSchema = ownerRepoSchema(
               {{"number", Prop("integer", "Dependabot alert number")},
                {"dismissed_reason",
                 Prop("string",
                      "One of: fix_started, inaccurate, no_bandwidth, not_used, tolerable_risk")},
                {"dismissed_comment", Prop("string", "Optional comment (max 280 characters)")}},
               {"number", "dismissed_reason"}),
           .Destructive = true,
           .Execute = handlerOf(p, dismissDependabotAlert),
           .Preview =
               [](const Json& a) {
                 // Uses previewRepo instead of parseOwnerRepo, since a preview returns plain text
                 // and has no way to refuse. The number is cut as in the handler, so 3.9 shows as
                 // #3.
                 OwnerRepo r = previewRepo(a);
                 return fmt::format("Will dismiss Dependabot alert #{} in {}/{} (reason: {})",
                                    intArg(a, "number"), r.owner, r.repo,
                                    stringArg(a, "dismissed_reason"));
               }},
          {.Name = "github_dismiss_pull_review",
           .Description = "Dismiss a pull request review.",
           .InputSchema =
               ownerRepoSchema({{"number", Prop("integer", "Pull request number")},
                                {"review_id", Prop("integer", "Review ID")},
                                {"message", Prop("string", "Reason for dismissing the review")}},
                               {"number", "review_id", "message"}),
           .Destructive = true,
           .Execute = handlerOf(p, dismissPullReview),
           .Preview =
               [](const Json& a) {
                 OwnerRepo r = previewRepo(a);
                 return fmt::format("Will dismiss review {} on pull request #{} in {}/{}",
                                    intArg(a, "review_id"), intArg(a, "number"), r.owner, r.repo);
               }},
          {.Name = "github_update_pull_branch",
           .Description = "Update a pull request branch with the latest base branch changes. "
                          "GitHub applies the "
                          "update only if the PR head is still expected_head_sha.",
           .InputSchema =
               ownerRepoSchema({{"number", Prop("integer", "Pull request number")},
                                {"expected_head_sha",
                                 Prop("string", "40-character SHA the PR head must currently be")}},
                               {"number", "expected_head_sha"}),
           .Destructive = true,
           .Execute = handlerOf(p, updatePullBranch),
           .Preview =
               [](const Json& a) {
                 OwnerRepo r = previewRepo(a);
                 // Shows the expected head as given, even a value such as "abc" that the handler
                 // would refuse.
                 return fmt::format(
                     "Will update the branch of pull request #{} in {}/{} (expected head {})",
                     intArg(a, "number"), r.owner, r.repo, stringArg(a, "expected_head_sha"));
               }},
      });
}

}  // namespace kestrova::embedded::github
