// Organisation tools: the user's organisations, one organisation, its teams
// and a team's members. None is bound to a repository.
#include <nlohmann/json.hpp>

#include "internal/embedded/github/internal.h"

namespace kestrova::embedded::github {
namespace {

// GitHub's own page size, sent when the agent gives none.
constexpr int64_t kDefaultPerPage = 30;

// Only 0 is replaced: the service bounds the rest.
int64_t perPage(const Json& a) {
  // An absent per_page reads as 0, and a fraction is cut: 7.9 becomes 7.
  int64_t n = intArg(a, "per_page");
  return n != 0 ? n : kDefaultPerPage;
}

// The parameter is part of each list request, even when the agent gives none: {} leads to
// per_page=30.
std::vector<std::pair<std::string, std::string>> pageOf(const Json& a) {
  return {{"per_page", std::to_string(perPage(a))}};
}

// The way to the service that all four handlers share. A client that cannot be had ends the call
// before any request, with its own message; a failed request gets `what` in front, as in "failed
// to list orgs: GET ...".
CallToolResult get(const GitHubProvider& p, const base::Context& ctx, gh::Request req,
                   const std::string& what) {
  auto c = clientOf(p);
  if (!c) return ErrorResult(c.error().Message());
  auto v = (*c)->DoJSON(ctx, req);
  // `what` can hold an organisation name from the agent, so it is passed as an argument. Inside
  // the format text, braces in the name would be read as placeholders.
  if (!v) return errResult("{}: {}", what, v.error().Message());
  return jsonResult(*v);
}

// The organisation as one path segment; "." and ".." would leave it.
base::Result<std::string> orgArg(const Json& a, std::string_view missing) {
  // The name is returned unescaped, because callers also put it in their messages; they have to
  // run it through seg for the path.
  std::string org = stringArg(a, "org");
  if (org.empty()) return base::Fail(std::string(missing));
  // The refusal is a finished tool result. Its text is taken out and turned into an error, so that
  // callers handle both failures through one macro.
  if (auto refusal = refuseDotSegment("org", org)) return base::Fail(refusal->content.front().text);
  return org;
}

CallToolResult listOrgs(const GitHubProvider& p, const base::Context& ctx, const Json& a) {
  return get(p, ctx, {.path = "user/orgs", .query = pageOf(a)}, "failed to list orgs");
}

CallToolResult getOrg(const GitHubProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(std::string org, orgArg(a, "org is required"));
  // The path takes the escaped name and the message the raw one.
  return get(p, ctx, {.path = "orgs/" + seg(org)}, fmt::format("failed to get org {}", org));
}

CallToolResult listTeams(const GitHubProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(std::string org, orgArg(a, "org is required"));
  return get(p, ctx, {.path = fmt::format("orgs/{}/teams", seg(org)), .query = pageOf(a)},
             fmt::format("failed to list teams in {}", org));
}

CallToolResult listTeamMembers(const GitHubProvider& p, const base::Context& ctx, const Json& a) {
  const std::string team = stringArg(a, "team_slug");
  // Both are tested together, so the message is the same whichever is missing.
  if (stringArg(a, "org").empty() || team.empty())
    return ErrorResult("org and team_slug are required");
  // The org is known to be non-empty here, so the empty text is not used; the call is made for the
  // dot check. It runs before the check of team_slug, so a bad org is reported first.
  ASSIGN_OR_REFUSE(std::string org, orgArg(a, ""));
  if (auto refusal = refuseDotSegment("team_slug", team)) return std::move(*refusal);
  return get(
      p, ctx,
      {.path = fmt::format("orgs/{}/teams/{}/members", seg(org), seg(team)), .query = pageOf(a)},
      fmt::format("failed to list members of team {}/{}", org, team));
}

Json perPageProp() { return Prop("integer", "Number of results per page (max 100)"); }
Json orgProp() { return Prop("string", "Organization name"); }

}  // namespace

// The four tools must stay together and in this order, between the release and the search tools; a
// test finds them by position. A schema without a second argument has no "required" list.
void registerOrgTools(GitHubProvider& p) {
  RegisterTools(
      p,
      {
          {.Name = "github_list_orgs",
           .Description = "List organizations for the authenticated user.",
           .InputSchema = ObjectSchema({{"per_page", perPageProp()}}),
           .Execute = handlerOf(p, listOrgs),
           .Preview =
               [](const Json& a) {
                 // Uses the same helper as the request, so the preview names the size that will be
                 // sent: 30 for 0, and -3 for -3.
                 return fmt::format(
                     "Will list organizations for the authenticated user (per_page: {})",
                     perPage(a));
               }},
          {.Name = "github_get_org",
           .Description = "Get an organization.",
           .InputSchema = ObjectSchema({{"org", orgProp()}}, {"org"}),
           .Execute = handlerOf(p, getOrg),
           .Preview =
               [](const Json& a) { return "Will get organization: " + stringArg(a, "org"); }},
          {.Name = "github_list_teams",
           .Description = "List teams in an organization.",
           .InputSchema = ObjectSchema({{"org", orgProp()}, {"per_page", perPageProp()}}, {"org"}),
           .Execute = handlerOf(p, listTeams),
           .Preview =
               [](const Json& a) {
                 return fmt::format("Will list teams in organization {} (per_page: {})",
                                    stringArg(a, "org"), perPage(a));
               }},
          {.Name = "github_list_team_members",
           .Description = "List members of a team.",
           .InputSchema = ObjectSchema({{"org", orgProp()},
                                        {"team_slug", Prop("string", "Team slug")},
                                        {"per_page", perPageProp()}},
                                       {"org", "team_slug"}),
           .Execute = handlerOf(p, listTeamMembers),
           .Preview =
               [](const Json& a) {
                 // The values are shown as given, with no check for empty or dotted names; that
                 // happens when the tool runs.
                 return fmt::format("Will list members of team {}/{} (per_page: {})",
                                    stringArg(a, "org"), stringArg(a, "team_slug"), perPage(a));
               }},
      });
}

}  // namespace kestrova::embedded::github
