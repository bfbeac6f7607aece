// Repository and branch tools.
#include <nlohmann/json.hpp>

#include "internal/embedded/github/internal.h"
#include "lib/base/quote.h"
#include "lib/json/json.h"

namespace kestrova::embedded::github {

namespace json = ::kestrova::lib::json;

namespace {

using base::Quote;
using Query = std::vector<std::pair<std::string, std::string>>;

// The schemas of both list tools state this number in their text, so change them together.
constexpr int64_t kDefaultPerPage = 30;

// These two keep the owner and repo wording the same in the schemas below.
Json ownerProp() { return Prop("string", "Repository owner (user or org)"); }
Json repoProp() { return Prop("string", "Repository name"); }

// The list tools here always send a page size, unlike the release list, which leaves out a zero. A
// missing value or 0 becomes 30, while 50 stays 50; a negative number is passed on unchanged.
int64_t listPerPage(const Json& a) {
  int64_t n = intArg(a, "per_page");
  return n == 0 ? kDefaultPerPage : n;
}

// A service failure as the handler's error result.
CallToolResult failed(const std::string& what, const base::Error& e) {
  return ErrorResult(what + ": " + e.Message());
}

// Declares var in the calling scope, or returns the refusal from the calling function. It
// therefore works only as a statement of its own inside a handler.
#define OWNER_REPO_OR_REFUSE(var, a) ASSIGN_OR_REFUSE(OwnerRepo var, parseOwnerRepo(a))
// Evaluates expr once and, if it holds a refusal, returns that from the calling function. The name
// refusal lives only inside the if, so the macro can be used repeatedly in one function. It
// expands to a bare if, so an else written after it would attach to that if.
#define REFUSE_IF(expr)         \
  if (auto refusal = (expr)) {  \
    return std::move(*refusal); \
  }

// Looks the owner up as a user first and, if that fails, as an organization, so the caller need
// not say which it is. An empty list from the first lookup is a success and ends the search.
base::Result<CallToolResult> listRepos(const GitHubProvider& p, const base::Context& ctx,
                                       const Json& a) {
  const std::string owner = stringArg(a, "owner");
  if (owner.empty()) return ErrorResult("owner is required");
  // The owner becomes a path segment, and a dot segment would change which path is meant:
  // "users/../repos" resolves to "repos". The check comes before the client is fetched, so nothing
  // is sent.
  REFUSE_IF(refuseDotSegment("owner", owner));
  ASSIGN_OR_REFUSE(const gh::Client* c, clientOf(p));
  Query q = {{"per_page", std::to_string(listPerPage(a))}};
  // Type and sort are passed on as given, without checking them against the values listed in the
  // schema; empty ones are left out.
  if (auto t = stringArg(a, "type"); !t.empty()) q.push_back({"type", t});
  if (auto s = stringArg(a, "sort"); !s.empty()) q.push_back({"sort", s});
  // The query is copied, not moved, because the organization lookup needs it again. Any failure
  // here leads on to that lookup, not only a 404.
  auto users = c->DoJSON(ctx, {.path = "users/" + seg(owner) + "/repos", .query = q});
  if (users) return jsonResult(*users);
  auto orgs = c->DoJSON(ctx, {.path = "orgs/" + seg(owner) + "/repos", .query = q});
  // Only the second error is reported; the one from the user lookup is dropped.
  if (!orgs) return failed("failed to list repos for " + Quote(owner), orgs.error());
  return jsonResult(*orgs);
}

// Returns the repository record as decoded, without trimming its members.
base::Result<CallToolResult> getRepo(const GitHubProvider& p, const base::Context& ctx,
                                     const Json& a) {
  OWNER_REPO_OR_REFUSE(r, a);
  ASSIGN_OR_REFUSE(const gh::Client* c, clientOf(p));
  auto repo = c->DoJSON(ctx, {.path = "repos/" + seg(r.owner) + "/" + seg(r.repo)});
  if (!repo) return failed(fmt::format("failed to get repo {}/{}", r.owner, r.repo), repo.error());
  return jsonResult(*repo);
}

// Creates the repository under org when one is given, otherwise under the account the client acts
// for. The name goes into the JSON body and not the path, so it is only checked for being empty,
// while org is a path segment and gets the dot check.
base::Result<CallToolResult> createRepo(const GitHubProvider& p, const base::Context& ctx,
                                        const Json& a) {
  const std::string name = stringArg(a, "name");
  if (name.empty()) return ErrorResult("name is required");
  const std::string org = stringArg(a, "org");
  if (!org.empty()) REFUSE_IF(refuseDotSegment("org", org));
  ASSIGN_OR_REFUSE(const gh::Client* c, clientOf(p));
  // The description is left out when empty, but the two flags are always sent. With only name "n"
  // the body is {"name":"n","private":false,"auto_init":false}.
  json::OrderedValue body = {{"name", name}};
  if (auto d = stringArg(a, "description"); !d.empty()) body["description"] = d;
  body["private"] = boolArg(a, "private");
  body["auto_init"] = boolArg(a, "auto_init");
  // An org of "o" gives "orgs/o/repos"; an empty one gives "user/repos", where "user" is a literal
  // part of GitHub's path and not a login.
  const std::string path = org.empty() ? "user/repos" : "orgs/" + seg(org) + "/repos";
  auto repo = c->DoJSON(ctx, {.method = "POST", .path = path, .body = std::move(body)});
  if (!repo) return failed("failed to create repo " + Quote(name), repo.error());
  return jsonResult(*repo);
}

// Uses Do and not DoJSON because the reply's body is not needed: the confirmation is built from
// the arguments.
base::Result<CallToolResult> deleteRepo(const GitHubProvider& p, const base::Context& ctx,
                                        const Json& a) {
  OWNER_REPO_OR_REFUSE(r, a);
  ASSIGN_OR_REFUSE(const gh::Client* c, clientOf(p));
  auto res = c->Do(ctx, {.method = "DELETE", .path = "repos/" + seg(r.owner) + "/" + seg(r.repo)});
  if (!res) return failed(fmt::format("failed to delete repo {}/{}", r.owner, r.repo), res.error());
  return TextResult(fmt::format("Repository {}/{} deleted", r.owner, r.repo));
}

// Lists the branches and trims each record in place before returning it, so the result keeps the
// service's order and number of entries.
base::Result<CallToolResult> listBranches(const GitHubProvider& p, const base::Context& ctx,
                                          const Json& a) {
  OWNER_REPO_OR_REFUSE(r, a);
  ASSIGN_OR_REFUSE(const gh::Client* c, clientOf(p));
  auto list = c->DoJSON(ctx, {.path = "repos/" + seg(r.owner) + "/" + seg(r.repo) + "/branches",
                              .query = {{"per_page", std::to_string(listPerPage(a))}}});
  // Must come before the trimming, which dereferences list.
  if (!list) {
    return failed(fmt::format("failed to list branches for {}/{}", r.owner, r.repo), list.error());
  }
  // Branch records: name, commit, protected and protection.
  if (list->is_array()) {
    for (auto& b : *list) {
      // An element that is not an object is left in the list as it came.
      if (!b.is_object()) continue;
      // Starts as an explicit object so that a record with none of the four members becomes {} and
      // not null.
      json::OrderedValue kept = json::OrderedValue::object();
      for (const char* k : {"name", "commit", "protected", "protection"}) {
        // A member the record lacks is left out and not set to null. The loop's order, not the
        // reply's, decides the order of the output.
        if (auto it = b.find(k); it != b.end()) kept[k] = *it;
      }
      // b refers into the list, so this replaces the record there. The wanted members were copied
      // out beforehand, as the assignment destroys the old ones.
      b = std::move(kept);
    }
  }
  return jsonResult(*list);
}

// Returns the body exactly as received, through rawGet and TextResult, with no decoding or
// trimming. The records here can therefore hold more members than those from listBranches.
base::Result<CallToolResult> getBranch(const GitHubProvider& p, const base::Context& ctx,
                                       const Json& a) {
  OWNER_REPO_OR_REFUSE(r, a);
  const std::string branch = stringArg(a, "branch");
  if (branch.empty()) return ErrorResult("branch is required");
  // The name is checked and escaped as one piece, whereas deleteBranch uses the plural helpers
  // refuseDotSegments and escapeSegments.
  REFUSE_IF(refuseDotSegment("branch", branch));
  auto raw = rawGet(
      p, ctx, fmt::format("repos/{}/{}/branches/{}", seg(r.owner), seg(r.repo), seg(branch)), {});
  if (!raw) {
    return failed(fmt::format("failed to get branch {} in {}/{}", Quote(branch), r.owner, r.repo),
                  raw.error());
  }
  return TextResult(std::move(raw->body));
}

// Works in two steps: find the commit to start from, then create a reference to it. With from_sha
// the first step is skipped and one request is sent; otherwise the source branch is read first,
// which makes two. The steps are separate requests, so the source branch may move on between them,
// and the new branch then starts at the commit that was read.
base::Result<CallToolResult> createBranch(const GitHubProvider& p, const base::Context& ctx,
                                          const Json& a) {
  OWNER_REPO_OR_REFUSE(r, a);
  const std::string branch = stringArg(a, "branch");
  if (branch.empty()) return ErrorResult("branch is required");
  // An empty sha stands for "not given" from here on and selects the lookup below.
  ASSIGN_OR_REFUSE(std::string sha, optionalSHA(a, "from_sha"));
  const std::string from_branch = stringArg(a, "from_branch");
  // Refused before any request, since either argument alone would decide the starting commit.
  // Giving neither is allowed and means main.
  if (!sha.empty() && !from_branch.empty()) {
    return ErrorResult("from_sha and from_branch are mutually exclusive");
  }
  const std::string repo_path = "repos/" + seg(r.owner) + "/" + seg(r.repo);
  if (sha.empty()) {
    // The preview of github_create_branch repeats this default, so the two must change together.
    const std::string source = from_branch.empty() ? "main" : from_branch;
    // The source name goes into a path and so needs the check. The new branch name is sent in the
    // body instead.
    REFUSE_IF(refuseDotSegment("from_branch", source));
    // This c is local to the block; the one fetched after it for the POST is a separate variable.
    ASSIGN_OR_REFUSE(const gh::Client* c, clientOf(p));
    // Shared by the failures of the lookup, so that a missing source branch is not mistaken for a
    // failure to create the new one.
    const std::string what =
        fmt::format("failed to get source branch {} in {}/{}", Quote(source), r.owner, r.repo);
    // Redirects are not followed, so the commit is read only from the branch that was asked for.
    auto res = c->Do(
        ctx, {.path = repo_path + "/branches/" + seg(source), .redirects = gh::Redirects::kNone});
    if (!res) return failed(what, res.error());
    // Do can succeed with a status other than 200, and such a reply must not be read as a branch.
    // A 301, for example, is reported as "HTTP 301".
    if (res->status != 200) return failed(what, base::Error(fmt::format("HTTP {}", res->status)));
    auto parsed = lib::json::ParseOrdered(res->body);
    if (!parsed) return failed(what, parsed.error());
    if (parsed->is_object()) {
      auto commit = parsed->find("commit");
      // Each level is checked for presence and type before it is used, because get<std::string>
      // throws on a value that is not a string.
      if (commit != parsed->end() && commit->is_object()) {
        auto s = commit->find("sha");
        if (s != commit->end() && s->is_string()) sha = s->get<std::string>();
      }
    }
  }
  ASSIGN_OR_REFUSE(const gh::Client* c, clientOf(p));
  // GitHub's reference endpoint wants the full name, so branch "dev" is sent as "refs/heads/dev"
  // along with the commit's sha.
  auto ref =
      c->DoJSON(ctx, {.method = "POST",
                      .path = repo_path + "/git/refs",
                      .body = json::OrderedValue{{"ref", "refs/heads/" + branch}, {"sha", sha}}});
  if (!ref) {
    return failed(
        fmt::format("failed to create branch {} in {}/{}", Quote(branch), r.owner, r.repo),
        ref.error());
  }
  // The reference record: ref, url, object (type, sha, url), node_id.
  json::OrderedValue out = json::OrderedValue::object();
  // Only members that are present are copied, in the order of this list. A reply that is not an
  // object gives {}.
  if (ref->is_object()) {
    for (const char* k : {"ref", "url", "object", "node_id"}) {
      if (auto it = ref->find(k); it != ref->end()) out[k] = *it;
    }
  }
  return jsonResult(out);
}

// Deletes the reference behind the branch, under git/refs/heads, which is the same place where
// createBranch makes it.
base::Result<CallToolResult> deleteBranch(const GitHubProvider& p, const base::Context& ctx,
                                          const Json& a) {
  OWNER_REPO_OR_REFUSE(r, a);
  const std::string branch = stringArg(a, "branch");
  if (branch.empty()) return ErrorResult("branch is required");
  // A branch name may contain slashes, as in "feature/x", so the check is made with the plural
  // helper, to match escapeSegments in the path below. It has to run before the path is built.
  REFUSE_IF(refuseDotSegments("branch", branch));
  ASSIGN_OR_REFUSE(const gh::Client* c, clientOf(p));
  auto res = c->Do(ctx, {.method = "DELETE",
                         .path = fmt::format("repos/{}/{}/git/refs/heads/{}", seg(r.owner),
                                             seg(r.repo), escapeSegments(branch))});
  if (!res) {
    return failed(
        fmt::format("failed to delete branch {} in {}/{}", Quote(branch), r.owner, r.repo),
        res.error());
  }
  return TextResult(fmt::format("Branch {} deleted from {}/{}", Quote(branch), r.owner, r.repo));
}

}  // namespace

// Connects each tool's schema, handler and preview. The four tools that create or delete are
// marked Destructive; the ones that list or get are not. Argument names in a schema must match the
// strings its handler and preview read, because nothing else ties them together and a misspelt one
// simply reads as empty or zero.
void registerRepoTools(GitHubProvider& p) {
  RegisterTools(
      p, {
             {.Name = "github_list_repos",
              .Description = "List repositories for a user or organization",
              .InputSchema = ObjectSchema(
                  {{"owner", ownerProp()},
                   {"type", Prop("string", "Type of repositories to list (all, owner, member)")},
                   {"sort", Prop("string", "Sort field (created, updated, pushed, full_name)")},
                   {"per_page", Prop("integer", "Results per page (default 30)")}},
                  {"owner"}),
              .Execute = handlerOf(p, listRepos),
              .Preview =
                  [](const Json& a) {
                    // The owner is quoted, so an empty one remains visible in the sentence.
                    return "List repositories for " + Quote(stringArg(a, "owner"));
                  }},
             {.Name = "github_get_repo",
              .Description = "Get a repository",
              .InputSchema =
                  ObjectSchema({{"owner", ownerProp()}, {"repo", repoProp()}}, {"owner", "repo"}),
              .Execute = handlerOf(p, getRepo),
              .Preview =
                  [](const Json& a) {
                    // Previews read the arguments directly and send nothing, so this one appears
                    // even for a repository that does not exist.
                    return fmt::format("Get repository {}/{}", stringArg(a, "owner"),
                                       stringArg(a, "repo"));
                  }},
             {.Name = "github_create_repo",
              .Description = "Create a new repository",
              .InputSchema = ObjectSchema(
                  {{"name", Prop("string", "Repository name")},
                   {"description", Prop("string", "Repository description")},
                   {"private", Prop("boolean", "Whether the repository is private")},
                   {"auto_init", Prop("boolean", "Initialize with a README")},
                   {"org",
                    Prop("string", "Organization to create the repo under (empty for personal)")}},
                  {"name"}),
              .Destructive = true,
              .Execute = handlerOf(p, createRepo),
              .Preview =
                  [](const Json& a) {
                    // Follows the same choice as createRepo: org "o" and name "n" show as "o/n",
                    // and without an org only "n" is shown, since the account's login is not known
                    // here.
                    const std::string org = stringArg(a, "org");
                    if (!org.empty())
                      return fmt::format("Create repository {}/{}", org, stringArg(a, "name"));
                    return fmt::format("Create repository {}", stringArg(a, "name"));
                  }},
             {.Name = "github_delete_repo",
              .Description = "Delete a repository",
              .InputSchema =
                  ObjectSchema({{"owner", ownerProp()}, {"repo", repoProp()}}, {"owner", "repo"}),
              .Destructive = true,
              .Execute = handlerOf(p, deleteRepo),
              .Preview =
                  [](const Json& a) {
                    // Prints owner and repo as given; refusing bad ones is left to deleteRepo.
                    return fmt::format("Delete repository {}/{}", stringArg(a, "owner"),
                                       stringArg(a, "repo"));
                  }},
             {.Name = "github_list_branches",
              .Description = "List branches for a repository",
              .InputSchema =
                  ObjectSchema({{"owner", ownerProp()},
                                {"repo", repoProp()},
                                {"per_page", Prop("integer", "Results per page (default 30)")}},
                               {"owner", "repo"}),
              .Execute = handlerOf(p, listBranches),
              .Preview =
                  [](const Json& a) {
                    // The page size is not mentioned, so calls that differ only in per_page have
                    // the same preview.
                    return fmt::format("List branches for {}/{}", stringArg(a, "owner"),
                                       stringArg(a, "repo"));
                  }},
             {.Name = "github_get_branch",
              .Description = "Get a specific branch",
              .InputSchema = ObjectSchema({{"owner", ownerProp()},
                                           {"repo", repoProp()},
                                           {"branch", Prop("string", "Branch name")}},
                                          {"owner", "repo", "branch"}),
              .Execute = handlerOf(p, getBranch),
              .Preview =
                  [](const Json& a) {
                    // The branch is quoted to set it apart from the words around it, while owner
                    // and repo are joined by a slash and left plain.
                    return fmt::format("Get branch {} in {}/{}", Quote(stringArg(a, "branch")),
                                       stringArg(a, "owner"), stringArg(a, "repo"));
                  }},
             {.Name = "github_create_branch",
              .Description = "Create a new branch",
              .InputSchema = ObjectSchema(
                  {{"owner", ownerProp()},
                   {"repo", repoProp()},
                   {"branch", Prop("string", "New branch name")},
                   {"from_branch", Prop("string",
                                        "Source branch to create from (default: main). Mutually "
                                        "exclusive with from_sha")},
                   {"from_sha",
                    Prop("string",
                         "40-character commit SHA to create the branch at, without reading a "
                         "branch. Mutually exclusive with from_branch")}},
                  {"owner", "repo", "branch"}),
              .Destructive = true,
              .Execute = handlerOf(p, createBranch),
              .Preview =
                  [](const Json& a) {
                    // The sha is tested first, so if both sources are given the preview shows the
                    // sha form, although createBranch refuses that combination. The sha is printed
                    // as typed, before optionalSHA has looked at it.
                    const std::string sha = stringArg(a, "from_sha");
                    if (!sha.empty()) {
                      return fmt::format("Create branch {} at {} in {}/{}",
                                         Quote(stringArg(a, "branch")), sha, stringArg(a, "owner"),
                                         stringArg(a, "repo"));
                    }
                    std::string from = stringArg(a, "from_branch");
                    // Names the default, so the user sees which branch will be read even when none
                    // was given.
                    if (from.empty()) from = "main";
                    return fmt::format("Create branch {} from {} in {}/{}",
                                       Quote(stringArg(a, "branch")), Quote(from),
                                       stringArg(a, "owner"), stringArg(a, "repo"));
                  }},
             {.Name = "github_delete_branch",
              .Description = "Delete a branch",
              .InputSchema = ObjectSchema({{"owner", ownerProp()},
                                           {"repo", repoProp()},
                                           {"branch", Prop("string", "Branch name to delete")}},
                                          {"owner", "repo", "branch"}),
              .Destructive = true,
              .Execute = handlerOf(p, deleteBranch),
              .Preview =
                  [](const Json& a) {
                    // Worded like the confirmation from deleteBranch, with the branch quoted in
                    // both.
                    return fmt::format("Delete branch {} from {}/{}", Quote(stringArg(a, "branch")),
                                       stringArg(a, "owner"), stringArg(a, "repo"));
                  }},
         });
}

}  // namespace kestrova::embedded::github
