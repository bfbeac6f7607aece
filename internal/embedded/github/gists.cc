// Gist tools: list, read, create and delete gists of the signed-in user (or
// list another user's). None is bound to a repository.
#include <nlohmann/json.hpp>

#include "internal/embedded/github/internal.h"
#include "lib/base/quote.h"
#include "lib/json/json.h"

namespace kestrova::embedded::github {

namespace json = ::kestrova::lib::json;

namespace {

using json::OrderedValue;

// GitHub's own page size, sent when the agent gives none.
constexpr int64_t kDefaultPerPage = 30;

// The gist's id as one path segment; "." and ".." would leave it.
base::Result<std::string> gistID(const Json& a) {
  // Shared by the read and delete tools. The id is returned unescaped, because deleteGist also
  // shows it in its message; callers apply seg when they build the path.
  std::string id = stringArg(a, "gist_id");
  if (id.empty()) return base::Fail("gist_id is required");
  // The check answers with a finished tool result, so its text is taken out and wrapped again as
  // this function's error type.
  if (auto refusal = refuseDotSegment("gist_id", id))
    return base::Fail(refusal->content.front().text);
  return id;
}

// Without a username the path is gists, the list of the signed-in user; with "bob" it becomes
// users/bob/gists.
CallToolResult listGists(const GitHubProvider& p, const base::Context& ctx, const Json& a) {
  const std::string user = stringArg(a, "username");
  // Runs before the path is built, since escaping leaves dots alone and ".." would climb out of
  // users/.
  if (auto refusal = refuseDotSegment("username", user)) return std::move(*refusal);
  // An absent argument reads as 0 and becomes 30, while 500 or -1 would be sent as they are.
  const int64_t n = intArg(a, "per_page");
  // Only 0 is replaced: the service bounds the rest.
  std::vector<std::pair<std::string, std::string>> q = {
      {"per_page", std::to_string(n != 0 ? n : kDefaultPerPage)}};
  return call(
      p, ctx,
      {.path = user.empty() ? "gists" : fmt::format("users/{}/gists", seg(user)), .query = q},
      "failed to list gists");
}

// The id is checked before call is reached, so a missing one costs no request.
CallToolResult getGist(const GitHubProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(std::string id, gistID(a));
  return call(p, ctx, {.path = "gists/" + seg(id)}, "failed to get gist");
}

CallToolResult createGist(const GitHubProvider& p, const base::Context& ctx, const Json& a) {
  // Description and public are sent even when the agent gave neither, as "" and false, which makes
  // a secret gist.
  OrderedValue body = {{"description", stringArg(a, "description")},
                       {"public", boolArg(a, "public")}};
  // Files by name, as a map is written; entries that are not texts are left out.
  json::Value files = json::Value::object();
  // A files argument that is not an object is ignored as a whole. From {"a.txt": "hi", "b": 3}
  // only {"a.txt": {"content": "hi"}} remains.
  if (auto f = a.find("files"); f != a.end() && f->is_object()) {
    for (const auto& [name, content] : f->items()) {
      if (content.is_string()) files[name] = {{"content", content}};
    }
  }
  // With no accepted file the key is left out, and it is up to GitHub to judge the request.
  if (!files.empty()) body["files"] = files;
  return call(p, ctx, {.method = "POST", .path = "gists", .body = std::move(body)},
              "failed to create gist");
}

// Both the argument check and the client lookup return early, so the request is sent only with a
// usable id.
CallToolResult deleteGist(const GitHubProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(std::string id, gistID(a));
  ASSIGN_OR_REFUSE(const gh::Client* c, clientOf(p));
  // Do rather than DoJSON: GitHub answers a successful deletion with no body, so there is no JSON
  // to read.
  auto res = c->Do(ctx, {.method = "DELETE", .path = "gists/" + seg(id)});
  if (!res) return errResult("failed to delete gist: {}", res.error().Message());
  return TextResult(fmt::format("Gist {} deleted successfully", id));
}

}  // namespace

// Gists belong to a user, so these schemas use ObjectSchema and ask for no owner or repo.
void registerGistTools(GitHubProvider& p) {
  Json files = Prop("object", "Map of filename to file content");
  // Tells the agent that each value must be text. createGist drops the others, so the two must
  // stay in step.
  files["additionalProperties"] = {{"type", "string"}};
  RegisterTools(
      p,
      {
          {.Name = "github_list_gists",
           .Description = "List gists for the authenticated user or a specific user.",
           .InputSchema =
               ObjectSchema({{"username", Prop("string",
                                               "GitHub username. If empty, lists authenticated "
                                               "user's gists.")},
                             {"per_page", Prop("integer", "Number of results per page")}}),
           .Execute = handlerOf(p, listGists),
           .Preview =
               [](const Json& a) {
                 std::string user = stringArg(a, "username");
                 // The explicit std::string is needed: a lambda with a deduced return type must
                 // give the same type at each return, and the other branch yields a string.
                 if (user.empty()) return std::string("Will list gists for the authenticated user");
                 // Quoting marks where the agent's text begins and ends within the sentence.
                 return "Will list gists for user " + base::Quote(user);
               }},
          {.Name = "github_get_gist",
           .Description = "Get a gist by ID.",
           .InputSchema =
               ObjectSchema({{"gist_id", Prop("string", "The ID of the gist")}}, {"gist_id"}),
           .Execute = handlerOf(p, getGist),
           .Preview =
               [](const Json& a) {
                 return "Will get gist " + base::Quote(stringArg(a, "gist_id"));
               }},
          {.Name = "github_create_gist",
           .Description = "Create a new gist.",
           .InputSchema = ObjectSchema({{"description", Prop("string", "Description of the gist")},
                                        {"public", Prop("boolean", "Whether the gist is public")},
                                        {"files", files}}),
           .Destructive = true,
           .Execute = handlerOf(p, createGist),
           .Preview =
               [](const Json& a) {
                 // Reads the flag the way createGist does, so the announced kind is the one
                 // requested: absent means secret.
                 const char* kind = boolArg(a, "public") ? "public" : "secret";
                 std::string description = stringArg(a, "description");
                 if (description.empty()) return fmt::format("Will create a {} gist", kind);
                 return fmt::format("Will create a {} gist: {}", kind, description);
               }},
          {.Name = "github_delete_gist",
           .Description = "Delete a gist.",
           .InputSchema = ObjectSchema(
               {{"gist_id", Prop("string", "The ID of the gist to delete")}}, {"gist_id"}),
           .Destructive = true,
           .Execute = handlerOf(p, deleteGist),
           .Preview =
               [](const Json& a) {
                 // Shows the id even if the handler would refuse it; an absent one appears as an
                 // empty quoted text.
                 return "Will delete gist " + base::Quote(stringArg(a, "gist_id"));
               }},
      });
}

}  // namespace kestrova::embedded::github
