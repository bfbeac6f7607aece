// Search tools: repositories, issues and pull requests, code and users,
// each one GET of GitHub's search API with the agent's query unchanged.
#include <nlohmann/json.hpp>

#include "internal/embedded/github/internal.h"
#include "lib/json/json.h"

namespace kestrova::embedded::github {

namespace json = ::kestrova::lib::json;

namespace {

using json::OrderedValue;

// What sets one search tool apart from the others.
struct Kind {
  std::string_view tool;
  std::string_view description;
  std::string_view sort_description;
  std::string_view path;
  // Empty: the client's default Accept.
  std::string_view accept;
  std::string_view failure;  // "search repos"
  std::string_view preview;  // "Will search GitHub repositories for: "
};

constexpr Kind kKinds[] = {
    {.tool = "github_search_repos",
     .description = "Search GitHub repositories using GitHub search syntax.",
     .sort_description = "Sort field (stars, forks, updated)",
     .path = "search/repositories",
     // Topics come with each repository only under this preview.
     .accept = "application/vnd.github.mercy-preview+json",
     .failure = "search repos",
     .preview = "Will search GitHub repositories for: "},
    {.tool = "github_search_issues",
     .description = "Search GitHub issues and pull requests using GitHub search syntax.",
     .sort_description = "Sort field (created, updated, comments)",
     .path = "search/issues",
     // Reactions come with each issue only under this preview.
     .accept = "application/vnd.github.squirrel-girl-preview",
     .failure = "search issues",
     .preview = "Will search GitHub issues and pull requests for: "},
    {.tool = "github_search_code",
     .description = "Search code on GitHub using GitHub search syntax.",
     .sort_description = "Sort field (indexed)",
     .path = "search/code",
     .failure = "search code",
     .preview = "Will search GitHub code for: "},
    {.tool = "github_search_users",
     .description = "Search GitHub users using GitHub search syntax.",
     .sort_description = "Sort field (followers, repositories, joined)",
     .path = "search/users",
     .failure = "search users",
     .preview = "Will search GitHub users for: "},
};

CallToolResult search(const GitHubProvider& p, const base::Context& ctx, const Kind& k,
                      const Json& a) {
  const std::string query = stringArg(a, "query");
  if (query.empty()) return ErrorResult("query is required");
  // Sort, order and page size go to GitHub as given: it decides what they mean.
  std::vector<std::pair<std::string, std::string>> q = {{"q", query}};
  if (auto sort = stringArg(a, "sort"); !sort.empty()) q.push_back({"sort", sort});
  if (auto order = stringArg(a, "order"); !order.empty()) q.push_back({"order", order});
  if (int64_t n = intArg(a, "per_page"); n != 0) q.push_back({"per_page", std::to_string(n)});
  auto c = clientOf(p);
  if (!c) return ErrorResult(c.error().Message());
  auto v = (*c)->DoJSON(
      ctx, {.path = std::string(k.path), .query = std::move(q), .accept = std::string(k.accept)});
  if (!v) return errResult("{}: {}", k.failure, v.error().Message());
  // The search result's own members, in its order; anything else is dropped.
  OrderedValue out = OrderedValue::object();
  for (const char* key : {"total_count", "incomplete_results", "items"}) {
    if (v->is_object() && v->contains(key)) out[key] = (*v)[key];
  }
  return jsonResult(out);
}

}  // namespace

void registerSearchTools(GitHubProvider& p) {
  std::vector<ToolSpec> table;
  for (const Kind& k : kKinds) {
    table.push_back({
        .Name = std::string(k.tool),
        .Description = std::string(k.description),
        .InputSchema =
            ObjectSchema({{"query", Prop("string", "Search query using GitHub search syntax")},
                          {"sort", Prop("string", k.sort_description)},
                          {"order", Prop("string", "Sort order (asc, desc)")},
                          {"per_page", Prop("integer", "Number of results per page")}},
                         {"query"}),
        // The provider owns its handlers through its base, so it outlives every call.
        .Execute = [&p, &k](const base::Context& ctx, const Json& a)
            -> base::Result<CallToolResult> { return search(p, ctx, k, a); },
        .Preview = [&k](const Json& a) { return std::string(k.preview) + stringArg(a, "query"); },
    });
  }
  RegisterTools(p, std::move(table));
}

}  // namespace kestrova::embedded::github
