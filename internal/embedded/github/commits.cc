// Commit tools: a branch's history, one commit, and the comparison of two.
#include <nlohmann/json.hpp>

#include "internal/embedded/github/internal.h"

namespace kestrova::embedded::github {
namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

// The result has no leading slash and no trailing one, so each tool appends its own tail: owner
// "o" and repo "r" give repos/o/r, to which listCommits adds /commits. Both names pass through seg
// on their own, so neither can add a segment to the path.
std::string repoPath(const OwnerRepo& r) {
  return fmt::format("repos/{}/{}", seg(r.owner), seg(r.repo));
}

// Shared tail of the three tools: it sends the request and turns the JSON answer into the tool
// result. The label in what only prefixes failures, as in "list commits: GET ...: 404 Not Found".
CallToolResult get(const GitHubProvider& p, const base::Context& ctx, gh::Request req,
                   std::string_view what) {
  auto c = clientOf(p);
  // Having no client is reported without the label, since no request was made.
  if (!c) return ErrorResult(c.error().Message());
  auto v = (*c)->DoJSON(ctx, req);
  if (!v) return errResult("{}: {}", what, v.error().Message());
  return jsonResult(*v);
}

CallToolResult listCommits(const GitHubProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(OwnerRepo r, parseOwnerRepo(a));
  Query q;
  // stringArg yields "" for a missing value and for one of another type, so both drop out of the
  // query and GitHub falls back to the default branch.
  if (auto sha = stringArg(a, "sha"); !sha.empty()) q.push_back({"sha", sha});
  if (auto path = stringArg(a, "path"); !path.empty()) q.push_back({"path", path});
  // Passed on as given: GitHub applies its own default and bounds.
  if (int64_t n = intArg(a, "per_page"); n != 0) q.push_back({"per_page", std::to_string(n)});
  // The order of insertion is not the order on the wire: the tests expect path, then per_page,
  // then sha.
  return get(p, ctx, {.path = repoPath(r) + "/commits", .query = std::move(q)}, "list commits");
}

CallToolResult getCommit(const GitHubProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(OwnerRepo r, parseOwnerRepo(a));
  const std::string sha = stringArg(a, "sha");
  // A sha given as a number, such as 7, also reads as empty and is refused here before any
  // request.
  if (sha.empty()) return ErrorResult("sha is required");
  // Escaping keeps "/" inside the segment, but "." and ".." would still be
  // resolved into another address.
  if (auto refusal = refuseDotSegment("sha", sha)) return std::move(*refusal);
  return get(p, ctx, {.path = repoPath(r) + "/commits/" + seg(sha)}, "get commit");
}

// Base and head are escaped one by one and then joined, so a slash in a branch name cannot split
// the segment: main and topic/a give main...topic%2Fa.
CallToolResult compareCommits(const GitHubProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(OwnerRepo r, parseOwnerRepo(a));
  const std::string base = stringArg(a, "base"), head = stringArg(a, "head");
  if (base.empty() || head.empty()) return ErrorResult("base and head are required");
  // One segment holding "...", so it can never be "." or "..".
  return get(p, ctx, {.path = fmt::format("{}/compare/{}...{}", repoPath(r), seg(base), seg(head))},
             "compare commits");
}

}  // namespace

// Each entry pairs a handler, which may reach GitHub, with a preview that only formats the
// arguments. A preview must therefore cope with arguments the handler would refuse.
void registerCommitTools(GitHubProvider& p) {
  RegisterTools(
      p,
      {
          {.Name = "github_list_commits",
           .Description = "List commits on a branch.",
           .InputSchema = ownerRepoSchema(
               {{"sha", Prop("string", "Branch name, tag, or SHA to list commits from")},
                {"path", Prop("string", "Only commits containing this file path will be returned")},
                {"per_page", Prop("integer", "Number of results per page")}},
               {}),
           .Execute = handlerOf(p, listCommits),
           .Preview =
               [](const Json& a) {
                 // previewRepo reports no error: for an owner of "." both names come out empty and
                 // the text ends in "on /".
                 OwnerRepo r = previewRepo(a);
                 std::string sha = stringArg(a, "sha");
                 if (sha.empty()) return fmt::format("Will list commits on {}/{}", r.owner, r.repo);
                 return fmt::format("Will list commits on {}/{} (ref: {})", r.owner, r.repo, sha);
               }},
          {.Name = "github_get_commit",
           .Description = "Get a specific commit by SHA.",
           .InputSchema = ownerRepoSchema({{"sha", Prop("string", "Commit SHA")}}, {"sha"}),
           .Execute = handlerOf(p, getCommit),
           .Preview =
               [](const Json& a) {
                 OwnerRepo r = previewRepo(a);
                 return fmt::format("Will get commit {} on {}/{}", stringArg(a, "sha"), r.owner,
                                    r.repo);
               }},
          {.Name = "github_compare_commits",
           .Description = "Compare two commits.",
           .InputSchema =
               ownerRepoSchema({{"base", Prop("string", "Base commit SHA, branch, or tag")},
                                {"head", Prop("string", "Head commit SHA, branch, or tag")}},
                               {"base", "head"}),
           .ReadOnly = true,
           .Execute = handlerOf(p, compareCommits),
           .Preview =
               [](const Json& a) {
                 OwnerRepo r = previewRepo(a);
                 return fmt::format("Will compare {}...{} on {}/{}", stringArg(a, "base"),
                                    stringArg(a, "head"), r.owner, r.repo);
               }},
      });
}

}  // namespace kestrova::embedded::github
