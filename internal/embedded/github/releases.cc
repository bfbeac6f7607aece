// Release tools: list, read, create and delete a repository's releases.
#include <nlohmann/json.hpp>

#include "internal/embedded/github/internal.h"
#include "lib/json/json.h"

namespace kestrova::embedded::github {

namespace json = ::kestrova::lib::json;

namespace {

using json::OrderedValue;

// The collection path shared by list and create; get and delete append "/" and the id to it. It
// has no leading slash, so owner "o" and repo "r" give "repos/o/r/releases".
std::string releasesPath(const OwnerRepo& r) {
  return fmt::format("repos/{}/{}/releases", seg(r.owner), seg(r.repo));
}

// Any number but 0 names a release; GitHub refuses the ones it lacks.
base::Result<int64_t> releaseID(const Json& a) {
  // intArg cuts fractions and yields 0 for a missing, null or string value. So 1.9 becomes 1,
  // while 0.5 and "5" both become 0 and are refused below as if nothing had been given. A negative
  // id passes.
  int64_t id = intArg(a, "release_id");
  if (id == 0) return base::Fail("release_id is required");
  return id;
}

// Only a nonzero per_page goes into the query, so a missing value or an explicit 0 leaves the page
// size to GitHub. A fraction is cut first: 99.9 is sent as per_page=99.
CallToolResult listReleases(const GitHubProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(OwnerRepo r, parseOwnerRepo(a));
  std::vector<std::pair<std::string, std::string>> q;
  if (int64_t n = intArg(a, "per_page"); n != 0) q.push_back({"per_page", std::to_string(n)});
  return call(p, ctx, {.path = releasesPath(r), .query = std::move(q)}, "failed to list releases");
}

// Both arguments are checked before call runs, so a bad owner, repo or id is refused without a
// request. Owner and repo come first, and their error wins when the id is bad too.
CallToolResult getRelease(const GitHubProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(OwnerRepo r, parseOwnerRepo(a));
  ASSIGN_OR_REFUSE(int64_t id, releaseID(a));
  return call(p, ctx, {.path = fmt::format("{}/{}", releasesPath(r), id)}, "failed to get release");
}

// The tag is the one member that must be given, and an empty string counts as missing.
CallToolResult createRelease(const GitHubProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(OwnerRepo r, parseOwnerRepo(a));
  const std::string tag = stringArg(a, "tag_name");
  if (tag.empty()) return ErrorResult("tag_name is required");
  // All six members are sent every time, with "" or false for those not given, and OrderedValue
  // keeps them in the order written here. The tests compare the body as text, so reordering or
  // dropping a member breaks them. A draft or prerelease value that is not a boolean, such as
  // "yes", is sent as false.
  OrderedValue body = {{"tag_name", tag},
                       {"target_commitish", stringArg(a, "target_commitish")},
                       {"name", stringArg(a, "name")},
                       {"body", stringArg(a, "body")},
                       {"draft", boolArg(a, "draft")},
                       {"prerelease", boolArg(a, "prerelease")}};
  return call(p, ctx, {.method = "POST", .path = releasesPath(r), .body = std::move(body)},
              "failed to create release");
}

// Uses the client directly instead of call, because the result is a sentence built from the
// arguments and not the reply's body. The reply is looked at only for failure.
CallToolResult deleteRelease(const GitHubProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(OwnerRepo r, parseOwnerRepo(a));
  ASSIGN_OR_REFUSE(int64_t id, releaseID(a));
  ASSIGN_OR_REFUSE(const gh::Client* c, clientOf(p));
  auto res = c->Do(ctx, {.method = "DELETE", .path = fmt::format("{}/{}", releasesPath(r), id)});
  if (!res) return errResult("failed to delete release: {}", res.error().Message());
  return TextResult(fmt::format("Release {} deleted from {}/{}", id, r.owner, r.repo));
}

// The release previews print owner and repository as given.
PreviewFn numbered(std::string text) {
  // The text is captured by value because the returned function outlives this call. It is not a
  // compile-time constant, hence fmt::runtime, so a malformed placeholder shows up only when the
  // preview runs. The placeholders are filled in the order id, owner, repo. Nothing is validated
  // here: a missing id prints as 0.
  return [text](const Json& a) {
    return fmt::format(fmt::runtime(text), intArg(a, "release_id"), stringArg(a, "owner"),
                       stringArg(a, "repo"));
  };
}

// Shared by the get and delete schemas so that both describe the id alike.
Json idProp() { return Prop("integer", "Release ID"); }

}  // namespace

// Ties each tool's name and schema to its handler and preview. Create and delete are marked
// Destructive; list and get keep the default flags. A schema's required list does not replace the
// handlers' own checks, which still refuse empty or zero values.
void registerReleaseTools(GitHubProvider& p) {
  RegisterTools(
      p, {
             {.Name = "github_list_releases",
              .Description = "List releases for a GitHub repository.",
              .InputSchema = ownerRepoSchema(
                  {{"per_page", Prop("integer", "Number of results per page")}}, {}),
              .Execute = handlerOf(p, listReleases),
              .Preview =
                  [](const Json& a) {
                    // Reads the raw arguments without parseOwnerRepo, so a preview can show an
                    // owner that the handler would refuse.
                    return fmt::format("Will list releases for {}/{}", stringArg(a, "owner"),
                                       stringArg(a, "repo"));
                  }},
             {.Name = "github_get_release",
              .Description = "Get a release by ID from a GitHub repository.",
              .InputSchema = ownerRepoSchema({{"release_id", idProp()}}, {"release_id"}),
              .Execute = handlerOf(p, getRelease),
              .Preview = numbered("Will get release {} from {}/{}")},
             {.Name = "github_create_release",
              .Description = "Create a new release in a GitHub repository.",
              .InputSchema = ownerRepoSchema(
                  {{"tag_name", Prop("string", "Tag name for the release")},
                   {"name", Prop("string", "Release name")},
                   {"body", Prop("string", "Release body/description")},
                   {"target_commitish",
                    Prop("string",
                         "Commitish value that determines where the Git tag is created from")},
                   {"draft", Prop("boolean", "Whether to create a draft release")},
                   {"prerelease", Prop("boolean", "Whether to mark as a prerelease")}},
                  {"tag_name"}),
              .Destructive = true,
              .Execute = handlerOf(p, createRelease),
              .Preview =
                  [](const Json& a) {
                    // The tag is printed without quoting or escaping, so a tag holding quotation
                    // marks appears with them unchanged.
                    return fmt::format("Will create release {} in {}/{}", stringArg(a, "tag_name"),
                                       stringArg(a, "owner"), stringArg(a, "repo"));
                  }},
             {.Name = "github_delete_release",
              .Description = "Delete a release from a GitHub repository.",
              .InputSchema = ownerRepoSchema({{"release_id", idProp()}}, {"release_id"}),
              .Destructive = true,
              .Execute = handlerOf(p, deleteRelease),
              .Preview = numbered("Will delete release {} from {}/{}")},
         });
}

}  // namespace kestrova::embedded::github
