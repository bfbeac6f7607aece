// The argocd provider's tools over Argo CD's REST API.
#include "internal/embedded/argocd/argocd.h"

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include "internal/embedded/toolkit.h"
#include "lib/base/percent.h"
#include "lib/base/quote.h"
#include "lib/net/http_client.h"

namespace kestrova::embedded::argocd {
namespace {

namespace net = lib::net;

constexpr std::string_view kInstructions =
    "[Use these tools for Argo CD. Read an application before syncing or rolling it back; "
    "creating and syncing applications, rolling back and adding repositories need the user's "
    "confirmation.]";

// An absent key and an empty value look the same to callers, which test for empty.
std::string Get(const Credentials& c, const std::string& key) {
  auto it = c.find(key);
  return it == c.end() ? "" : it->second;
}

bool LoopbackHost(std::string_view host) {
  std::string h(host);
  for (char& c : h) c = char(std::tolower(static_cast<unsigned char>(c)));
  return h == "127.0.0.1" || h == "localhost" || h == "[::1]";
}

// Lets unique_ptr release the libcurl handle on each return path of ReadURL.
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// What libcurl makes of a request to `url`: its scheme and the host it
// connects to, read by libcurl's own parser; a URL with user information is
// refused, since the host after it is the one reached.
struct Reached {
  std::string scheme;
  std::string host;
};

// The URL must already carry a scheme: with flags 0 libcurl does not supply one. ResolveEndpoint
// adds https before it calls this.
base::Result<Reached> ReadURL(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return base::Fail("out of memory");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return base::Fail(curl_url_strerror(rc));
  }
  // Copies a part out and frees libcurl's buffer with curl_free, as libcurl requires. A part the
  // URL lacks comes back as nullopt, not as an error.
  auto part = [&u](CURLUPart which) -> std::optional<std::string> {
    char* out = nullptr;
    if (curl_url_get(u.get(), which, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string v(out);
    curl_free(out);
    return v;
  };
  if (part(CURLUPART_USER) || part(CURLUPART_PASSWORD) || part(CURLUPART_OPTIONS)) {
    return base::Fail("it holds user information");
  }
  std::optional<std::string> scheme = part(CURLUPART_SCHEME), host = part(CURLUPART_HOST);
  if (!scheme || !host) return base::Fail("it names no scheme or host");
  return Reached{.scheme = *scheme, .host = *host};
}

// Argo CD names applications and projects as Kubernetes names.
base::Status CheckName(std::string_view key, std::string_view v) {
  // The empty test comes first because front() and back() are undefined on an empty view. The ends
  // may pass here as capitals, but the loop below then rejects them: "my-app.v2" passes, while
  // "App", "-app" and "a/b" fail.
  bool ok = !v.empty() && v.size() <= 253 && std::isalnum(static_cast<unsigned char>(v.front())) &&
            std::isalnum(static_cast<unsigned char>(v.back()));
  for (unsigned char c : v)
    ok = ok && ((std::islower(c) || std::isdigit(c)) || c == '-' || c == '.');
  if (!ok) {
    return base::Fail("argument " + std::string(key) + " " + base::Quote(v) +
                      " is not an Argo CD name (lower-case letters, digits, - and .)");
  }
  return base::Ok();
}

// One instance serves all the tools. It keeps no endpoint, token or HTTP client between calls;
// each call works these out again from what refresh_ returns at that moment.
class Api {
 public:
  Api(Refresher refresh, std::shared_ptr<SecretAccessor> accessor)
      : refresh_(std::move(refresh)), accessor_(std::move(accessor)) {}

  // One request; an answer outside 2xx is Argo CD's message.
  base::Result<Json> Call(const base::Context& ctx, const Json& args, const std::string& method,
                          const std::string& path, const base::FormPairs& query = {},
                          const Json& body = nullptr) {
    // Without a refresher the credentials are empty, and the call ends in ResolveEndpoint's "no
    // Argo CD server" error.
    Credentials creds = refresh_ ? refresh_() : Credentials{};
    // Checked before the endpoint is resolved, so a call meant for another context fails without
    // reading a secret or sending a request. Leaving the argument out accepts whichever context
    // the credentials hold.
    if (auto want = OptionalString(args, "argocd_context")) {
      const std::string have = Get(creds, "context");
      if (*want != have) {
        return base::Fail("argocd context " + base::Quote(*want) +
                          " is not configured for this installation" +
                          (have.empty() ? "" : " (its context is " + base::Quote(have) + ")"));
      }
    }
    // The accessor is lent as a raw pointer for this call only; accessor_ keeps it alive.
    ASSIGN_OR_RETURN(Endpoint ep, ResolveEndpoint(ctx, creds, accessor_.get()));
    net::Client client(net::ClientOptions{.timeout = kRequestTimeout,
                                          .insecure_skip_verify = ep.insecure,
                                          .max_body_bytes = kMaxBodyBytes});
    // The base has its trailing slashes removed and each path starts with one, so they join with
    // exactly one slash. Callers must keep that leading slash.
    std::string url = ep.base + path;
    if (!query.empty()) url += "?" + base::FormEncode(query);
    net::Request req{
        .method = method,
        .url = url,
        .headers = {{"Authorization", "Bearer " + ep.token}, {"Accept", "application/json"}}};
    // The default nullptr is a JSON null and means no body, so reads go out without a Content-Type
    // header.
    if (!body.is_null()) {
      req.headers.push_back({"Content-Type", "application/json"});
      req.body = body.dump();
    }
    ASSIGN_OR_RETURN(net::Response r, client.Do(ctx, req), "argo cd");
    std::string message;
    // A body that does not parse is no error yet: a failure status may come with plain text, and
    // that status must be reported first. The parse result is judged only once the status is known
    // to be 2xx.
    auto parsed = mcp::ParseJson(r.body);
    if (parsed && parsed->is_object()) {
      auto m = parsed->find("message");
      if (m != parsed->end() && m->is_string()) message = m->get<std::string>();
    }
    // Tested ahead of the general range check, which would also catch 401 but without the advice
    // to sign in again.
    if (r.status == 401) {
      return base::Fail("Argo CD rejected the token (HTTP 401)" +
                        (message.empty() ? "" : ": " + message) +
                        "; sign in again or renew the token");
    }
    if (r.status < 200 || r.status > 299) {
      // With no JSON message, the first 512 bytes of the body stand in for it, which keeps a long
      // error page out of the result.
      if (message.empty()) message = r.body.substr(0, 512);
      return base::Fail("argo cd: " + message + " (HTTP " + std::to_string(r.status) + ")");
    }
    if (!parsed) return base::Fail("argo cd: answer is not JSON: " + parsed.error().Message());
    return *parsed;
  }

 private:
  const Refresher refresh_;
  const std::shared_ptr<SecretAccessor> accessor_;
};

using Fn =
    std::function<base::Result<mcp::CallToolResult>(const base::Context&, Api&, const Json&)>;

// Each bound tool holds its own shared_ptr, so the Api lives as long as any tool that can still
// run. The tool functions get a plain reference and must not keep it past the call.
ExecuteFn Bind(std::shared_ptr<Api> api, Fn fn) {
  return [api = std::move(api), fn = std::move(fn)](
             const base::Context& ctx, const Json& a) -> base::Result<mcp::CallToolResult> {
    return fn(ctx, *api, a);
  };
}

// A failed request becomes a tool result carrying the error text, not a failed base::Result, so
// the caller receives the message as the tool's answer.
base::Result<mcp::CallToolResult> Answer(base::Result<Json> r) {
  if (!r) return ErrorResult(r.error().Message());
  return JsonResult(json::OrderedValue(*r));
}

// Reports a missing argument and a badly formed one through the same error path, so tools need a
// single check before using the name.
base::Result<std::string> RequireName(const Json& a, std::string_view key) {
  ASSIGN_OR_RETURN(std::string v, RequireString(a, key));
  RETURN_IF_ERROR(CheckName(key, v));
  return v;
}

// Callers pass names that went through RequireName, which already excludes slashes. Escaping keeps
// the name to one path segment even if that rule is loosened.
std::string AppPath(const std::string& name) {
  return "/api/v1/applications/" + base::PathEscape(name);
}

base::Result<mcp::CallToolResult> ListApplications(const base::Context& ctx, Api& api,
                                                   const Json& a) {
  // A filter is added only when its argument is given, so with neither the URL has no query at
  // all. The argument "project" is sent under the plural key "projects".
  base::FormPairs q;
  if (auto p = OptionalString(a, "project")) q.push_back({"projects", *p});
  if (auto s = OptionalString(a, "selector")) q.push_back({"selector", *s});
  return Answer(api.Call(ctx, a, "GET", "/api/v1/applications", q));
}

base::Result<mcp::CallToolResult> GetApplication(const base::Context& ctx, Api& api,
                                                 const Json& a) {
  ASSIGN_OR_REFUSE(std::string name, RequireName(a, "name"));
  return Answer(api.Call(ctx, a, "GET", AppPath(name)));
}

base::Result<mcp::CallToolResult> CreateApplication(const base::Context& ctx, Api& api,
                                                    const Json& a) {
  // All arguments are read before api.Call, so a missing one sends nothing. Only the application
  // and project names are held to the naming rule; the repository, path and namespace go to Argo
  // CD as given.
  ASSIGN_OR_REFUSE(std::string name, RequireName(a, "name"));
  ASSIGN_OR_REFUSE(std::string repo, RequireString(a, "repo_url"));
  ASSIGN_OR_REFUSE(std::string path, RequireString(a, "path"));
  ASSIGN_OR_REFUSE(std::string ns, RequireString(a, "dest_namespace"));
  const std::string project = OptionalString(a, "project").value_or("default");
  if (auto st = CheckName("project", project); !st) return ErrorResult(st.error().Message());
  // The doubled braces matter: a JSON initializer list becomes an object only if every element is
  // a pair starting with a string. With single braces, metadata would be the array of "name" and
  // its value.
  Json app = {
      {"metadata", {{"name", name}}},
      {"spec",
       {{"project", project},
        {"source",
         {{"repoURL", repo},
          {"path", path},
          {"targetRevision", OptionalString(a, "revision").value_or("HEAD")}}},
        {"destination",
         {{"server", OptionalString(a, "dest_server").value_or("https://kubernetes.default.svc")},
          {"namespace", ns}}}}}};
  return Answer(api.Call(ctx, a, "POST", "/api/v1/applications", {}, app));
}

base::Result<mcp::CallToolResult> SyncApplication(const base::Context& ctx, Api& api,
                                                  const Json& a) {
  ASSIGN_OR_REFUSE(std::string name, RequireName(a, "name"));
  // Both flags are sent on every call, whereas revision is added only when given, so that the body
  // does not name one the user did not choose.
  Json body = {{"prune", Flag(a, "prune")}, {"dryRun", Flag(a, "dry_run")}};
  if (auto rev = OptionalString(a, "revision")) body["revision"] = *rev;
  return Answer(api.Call(ctx, a, "POST", AppPath(name) + "/sync", {}, body));
}

base::Result<mcp::CallToolResult> RollbackApplication(const base::Context& ctx, Api& api,
                                                      const Json& a) {
  ASSIGN_OR_REFUSE(std::string name, RequireName(a, "name"));
  // A history id, as a number or its digits.
  std::optional<int64_t> id = Integer(a, "id");
  // Text is accepted only as 1 to 18 digits. Even eighteen nines fit in 64 signed bits, so stoll
  // cannot overflow, and the empty test keeps it from throwing on no digits. "42" gives 42, while
  // "-3" and "1.5" leave id unset.
  if (!id) {
    std::string text = StringArg(a, "id");
    if (!text.empty() && text.size() < 19 &&
        text.find_first_not_of("0123456789") == std::string::npos)
      id = std::stoll(text);
  }
  // Zero is accepted. The sign test matters for ids that arrive as numbers, since the text form
  // has no room for a minus.
  if (!id || *id < 0) return ErrorResult("argument id must be a history id (a whole number)");
  Json body = {{"id", *id}, {"prune", Flag(a, "prune")}, {"dryRun", Flag(a, "dry_run")}};
  return Answer(api.Call(ctx, a, "POST", AppPath(name) + "/rollback", {}, body));
}

// The manifests arrive as JSON texts; each is read into an object.
base::Result<mcp::CallToolResult> GetManifests(const base::Context& ctx, Api& api, const Json& a) {
  ASSIGN_OR_REFUSE(std::string name, RequireName(a, "name"));
  base::FormPairs q;
  if (auto rev = OptionalString(a, "revision")) q.push_back({"revision", *rev});
  base::Result<Json> r = api.Call(ctx, a, "GET", AppPath(name) + "/manifests", q);
  if (!r) return ErrorResult(r.error().Message());
  // The object test must come first, because indexing a JSON array or string by key throws. On an
  // object, a missing "manifests" key is added as null, which fails the array test and skips the
  // loop.
  if (r->is_object() && (*r)["manifests"].is_array()) {
    // By reference, so that each parsed document replaces its text inside the answer.
    for (Json& m : (*r)["manifests"]) {
      if (!m.is_string()) continue;
      // A text that does not parse stays in the list as a string, so one bad manifest does not
      // lose the others.
      if (auto doc = mcp::ParseJson(m.get<std::string>())) m = *doc;
    }
  }
  return JsonResult(json::OrderedValue(*r));
}

base::Result<mcp::CallToolResult> GetProject(const base::Context& ctx, Api& api, const Json& a) {
  // Project names follow the same rule as application names, so the same check serves here.
  ASSIGN_OR_REFUSE(std::string name, RequireName(a, "name"));
  return Answer(api.Call(ctx, a, "GET", "/api/v1/projects/" + base::PathEscape(name)));
}

base::Result<mcp::CallToolResult> ListProjects(const base::Context& ctx, Api& api, const Json& a) {
  return Answer(api.Call(ctx, a, "GET", "/api/v1/projects"));
}

base::Result<mcp::CallToolResult> ListRepos(const base::Context& ctx, Api& api, const Json& a) {
  return Answer(api.Call(ctx, a, "GET", "/api/v1/repositories"));
}

base::Result<mcp::CallToolResult> AddRepo(const base::Context& ctx, Api& api, const Json& a) {
  // The body holds just the URL and the type; no repository credentials are taken or sent.
  ASSIGN_OR_REFUSE(std::string repo, RequireString(a, "repo_url"));
  const std::string type = OptionalString(a, "type").value_or("git");
  if (type != "git" && type != "helm") return ErrorResult("argument type must be git or helm");
  return Answer(
      api.Call(ctx, a, "POST", "/api/v1/repositories", {}, {{"repo", repo}, {"type", type}}));
}

std::string NamedPreview(std::string_view verb, const Json& a) {
  return std::string(verb) + " Argo CD application " + StringArg(a, "name");
}

}  // namespace

// Every check on the server comes before the token is looked up, so the secret accessor is not
// called for a server that will be refused.
base::Result<Endpoint> ResolveEndpoint(const base::Context& ctx, const Credentials& creds,
                                       SecretAccessor* accessor) {
  std::string server = Get(creds, "server");
  if (server.empty()) return base::Fail("no Argo CD server: the credentials hold no server");
  // A bare host gets https, never http: "argo.test:8443/" becomes an https URL without the last
  // slash. A path after the host stays, which lets Argo CD be served below a prefix.
  if (server.find("://") == std::string::npos) server = "https://" + server;
  while (server.ends_with("/")) server.pop_back();
  // Judged as the requests read it: the server with a path after it.
  base::Result<Reached> reached = ReadURL(server + "/api/v1");
  // The error carries libcurl's own reason, or the one about user information.
  if (!reached) {
    return base::Fail("Argo CD server " + base::Quote(server) +
                      " is not a usable URL: " + reached.error().Message());
  }
  const bool https = reached->scheme == "https";
  if (!https && reached->scheme != "http")
    return base::Fail("Argo CD server " + base::Quote(server) + " is not an http(s) URL");
  const std::string& host = reached->host;
  // Each request carries the token in a header, so plain http is allowed only where it stays on
  // this machine. The "insecure" credential does not lift this rule; it affects certificate checks
  // only.
  if (!https && !LoopbackHost(host)) {
    return base::Fail("refusing to send the Argo CD token over plain http to " + base::Quote(host) +
                      "; use https");
  }
  // A token given directly wins; token_ref is then neither read nor needed.
  std::string token = Get(creds, "token");
  if (token.empty()) {
    const std::string ref = Get(creds, "token_ref");
    if (!ref.empty()) {
      // A null accessor is fine until a token_ref has to be read, so it is refused here and not at
      // construction.
      if (accessor == nullptr)
        return base::Fail("no secret accessor to read the Argo CD token_ref");
      ASSIGN_OR_RETURN(token, accessor->AccessSecret(ctx, ref), "read the Argo CD token");
    }
  }
  // Also reached when the reference was read but its secret is empty, which avoids sending a
  // bearer header with no token.
  if (token.empty()) {
    return base::Fail(
        "no Argo CD token: the credentials hold neither a token nor a token_ref; sign in to the "
        "installation again");
  }
  // Certificate checks are skipped only for the exact text "true"; "True", "1" or a missing key
  // leave them on.
  return Endpoint{.base = server, .token = token, .insecure = Get(creds, "insecure") == "true"};
}

// Nothing is contacted or checked here. A bad server or a missing token first shows as an error
// when a tool is called.
ArgoCDProvider::ArgoCDProvider(std::shared_ptr<ConfirmationStore> confirm, Refresher refresh,
                               std::shared_ptr<SecretAccessor> accessor)
    : BaseProvider(std::string(kSlug), "ArgoCD", std::move(confirm)) {
  SetInstructions(std::string(kInstructions));
  // The refresher and accessor are moved into the shared Api, so the parameters must not be used
  // after this line.
  auto api = std::make_shared<Api>(std::move(refresh), std::move(accessor));
  const Json context = Prop("string", "Argo CD context of the installation (optional)");
  const Json name = Prop("string", "Application name");
  // Each tool sets either ReadOnly, or Destructive together with a Preview; a new tool that
  // changes anything in Argo CD belongs in the second group. Argument names in a schema must match
  // the keys its function reads, since nothing ties the two together.
  RegisterTools(
      *this,
      {
          {.Name = "argocd_list_applications",
           .Description = "List Argo CD applications, optionally of one project or matching a "
                          "label selector.",
           .InputSchema = ObjectSchema({{"project", Prop("string", "Project name")},
                                        {"selector", Prop("string", "Label selector, key=value")},
                                        {"argocd_context", context}}),
           .ReadOnly = true,
           .Execute = Bind(api, ListApplications)},
          {.Name = "argocd_get_application",
           .Description = "Get an Argo CD application: spec, sync and health status, resources "
                          "and deployment history.",
           .InputSchema = ObjectSchema({{"name", name}, {"argocd_context", context}}, {"name"}),
           .ReadOnly = true,
           .Execute = Bind(api, GetApplication)},
          {.Name = "argocd_create_application",
           .Description = "Create an Argo CD application from a repository path. Needs "
                          "confirmation.",
           .InputSchema =
               ObjectSchema({{"name", name},
                             {"project", Prop("string", "Project (default default)")},
                             {"repo_url", Prop("string", "Repository URL")},
                             {"path", Prop("string", "Path in the repository")},
                             {"revision", Prop("string", "Target revision (default HEAD)")},
                             {"dest_server", Prop("string", "Destination cluster URL")},
                             {"dest_namespace", Prop("string", "Destination namespace")},
                             {"argocd_context", context}},
                            {"name", "repo_url", "path", "dest_namespace"}),
           .Destructive = true,
           .Execute = Bind(api, CreateApplication),
           .Preview = [](const Json& a) { return NamedPreview("Will create", a); }},
          {.Name = "argocd_sync_application",
           .Description = "Sync an Argo CD application to its target (or the given) revision. "
                          "Needs confirmation.",
           .InputSchema =
               ObjectSchema({{"name", name},
                             {"revision", Prop("string", "Revision to sync to")},
                             {"prune", Prop("boolean", "Delete resources no longer in the source")},
                             {"dry_run", Prop("boolean", "Only show what would change")},
                             {"argocd_context", context}},
                            {"name"}),
           .Destructive = true,
           .Execute = Bind(api, SyncApplication),
           .Preview =
               [](const Json& a) {
                 // For the application "web" with both flags set this reads "Will dry-run sync
                 // Argo CD application web with prune", so the user can tell a trial from a real
                 // sync.
                 return NamedPreview(Flag(a, "dry_run") ? "Will dry-run sync" : "Will sync", a) +
                        (Flag(a, "prune") ? " with prune" : "");
               }},
          {.Name = "argocd_rollback_application",
           .Description = "Roll an Argo CD application back to an entry of its deployment "
                          "history. Needs confirmation.",
           .InputSchema = ObjectSchema({{"name", name},
                                        {"id", Prop("integer", "History id to roll back to")},
                                        {"argocd_context", context}},
                                       {"name", "id"}),
           .Destructive = true,
           .Execute = Bind(api, RollbackApplication),
           .Preview =
               [](const Json& a) {
                 // Takes the id as a number or as text, like RollbackApplication, but does not
                 // validate it: the text "abc" is shown as it stands and refused only when the
                 // tool runs.
                 auto id = Integer(a, "id");
                 return NamedPreview("Will roll back", a) + " to history id " +
                        (id ? std::to_string(*id) : StringArg(a, "id"));
               }},
          {.Name = "argocd_get_application_manifests",
           .Description = "Get the manifests Argo CD renders for an application, each as an "
                          "object.",
           .InputSchema = ObjectSchema({{"name", name},
                                        {"revision", Prop("string", "Revision to render")},
                                        {"argocd_context", context}},
                                       {"name"}),
           .ReadOnly = true,
           .Execute = Bind(api, GetManifests)},
          {.Name = "argocd_get_project",
           .Description = "Get an Argo CD project: sources, destinations, whitelists and roles.",
           .InputSchema = ObjectSchema(
               {{"name", Prop("string", "Project name")}, {"argocd_context", context}}, {"name"}),
           .ReadOnly = true,
           .Execute = Bind(api, GetProject)},
          {.Name = "argocd_list_projects",
           .Description = "List Argo CD projects.",
           .InputSchema = ObjectSchema({{"argocd_context", context}}),
           .ReadOnly = true,
           .Execute = Bind(api, ListProjects)},
          {.Name = "argocd_list_repos",
           .Description = "List the repositories Argo CD knows, with their connection state.",
           .InputSchema = ObjectSchema({{"argocd_context", context}}),
           .ReadOnly = true,
           .Execute = Bind(api, ListRepos)},
          {.Name = "argocd_add_repo",
           .Description = "Register a repository with Argo CD. Needs confirmation.",
           .InputSchema = ObjectSchema({{"repo_url", Prop("string", "Repository URL")},
                                        {"type", Prop("string", "git (default) or helm")},
                                        {"argocd_context", context}},
                                       {"repo_url"}),
           .Destructive = true,
           .Execute = Bind(api, AddRepo),
           .Preview =
               [](const Json& a) {
                 return "Will register repository " + StringArg(a, "repo_url") + " with Argo CD";
               }},
      });
}

// Starting only marks the state. Credentials are read in Api::Call, so a provider can be running
// while its server is unreachable.
base::Status ArgoCDProvider::Start(const base::Context&) { return MarkRunning(*this); }
base::Status ArgoCDProvider::Stop(const base::Context&) { return MarkStopped(*this); }

embedded::Manifest ArgoCDProvider::Manifest() const {
  return StandardManifest(
      "Manage Argo CD applications: list, inspect, sync, roll back, manifests, projects and "
      "repositories",
      "custom", true);
}

// Both refresh and accessor may be empty: without the first every call fails for want of a server,
// and without the second only credentials that rely on token_ref fail.
std::shared_ptr<ArgoCDProvider> New(std::shared_ptr<ConfirmationStore> confirm, Refresher refresh,
                                    std::shared_ptr<SecretAccessor> accessor) {
  return std::make_shared<ArgoCDProvider>(std::move(confirm), std::move(refresh),
                                          std::move(accessor));
}

}  // namespace kestrova::embedded::argocd
