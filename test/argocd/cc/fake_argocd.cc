// The fake Argo CD's store and its /api/v1 routes.
#include "test/argocd/cc/fake_argocd.h"

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "lib/base/percent.h"
#include "lib/net/http_server.h"

namespace kestrova::test::argocd {

namespace net = lib::net;
using Json = nlohmann::ordered_json;

namespace {

net::Response Reply(int status, const Json& body) {
  return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

// Argo CD's error shape (grpc-gateway): the gRPC code and its message.
net::Response Error(int status, int code, const std::string& message) {
  // The HTTP status and the gRPC code are separate arguments, and nothing derives one from the
  // other. Callers here pair 400 with 3, 401 with 16, 403 with 7 and 404 with 5.
  return Reply(status, {{"error", message}, {"code", code}, {"message", message}});
}

// Collects the values of a repeated key in query order: "project=a&project=b" gives {a, b} for
// "project". An absent key gives an empty vector, which callers take as "no filter".
std::vector<std::string> Params(const std::string& query, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& [k, v] : lib::base::FormDecodeLenient(query))
    if (k == key) out.push_back(v);
  return out;
}

// Health follows from the sync status: anything but "Synced" is reported as Degraded. Only a
// Deployment gets the group "apps"; other kinds get the empty core group.
Json Resource(const std::string& kind, const std::string& name, const std::string& ns,
              const std::string& status) {
  return {{"group", kind == "Deployment" ? "apps" : ""},
          {"version", "v1"},
          {"kind", kind},
          {"namespace", ns},
          {"name", name},
          {"status", status},
          {"health", {{"status", status == "Synced" ? "Healthy" : "Degraded"}}}};
}

// Builds a complete application around its name, which also serves as source path, target
// namespace and end of the current revision. History entry 2 carries that same revision, so entry
// 1 is the older one to roll back to. The sync argument reaches the Deployment only; the Service
// is Synced even in an OutOfSync application.
Json App(const std::string& name, const std::string& project, const std::string& sync,
         const std::string& health, Json labels) {
  return {
      {"metadata",
       {{"name", name},
        {"namespace", "argocd"},
        {"labels", std::move(labels)},
        {"creationTimestamp", "2026-01-01T00:00:00Z"}}},
      {"spec",
       {{"project", project},
        {"source",
         {{"repoURL", "https://git.example.com/deploy.git"},
          {"path", name},
          {"targetRevision", "HEAD"}}},
        {"destination", {{"server", "https://kubernetes.default.svc"}, {"namespace", name}}},
        {"syncPolicy", Json::object()}}},
      {"status",
       {{"sync", {{"status", sync}, {"revision", "c0ffee" + name}}},
        {"health", {{"status", health}}},
        {"summary", {{"images", {"nginx:1.25"}}}},
        {"resources",
         {Resource("Service", name, name, "Synced"), Resource("Deployment", name, name, sync)}},
        {"history",
         {{{"id", 1}, {"revision", "aaa111"}, {"deployedAt", "2026-01-01T00:00:00Z"}},
          {{"id", 2}, {"revision", "c0ffee" + name}, {"deployedAt", "2026-01-02T00:00:00Z"}}}}}}};
}

// The repos argument must be a JSON array, since it becomes sourceRepos unchanged. Creating an
// application checks only that its project exists, not these repositories or destinations.
Json Project(const std::string& name, Json repos) {
  return {{"metadata", {{"name", name}, {"namespace", "argocd"}}},
          {"spec",
           {{"sourceRepos", std::move(repos)},
            {"destinations", {{{"server", "https://kubernetes.default.svc"}, {"namespace", "*"}}}},
            {"clusterResourceWhitelist", {{{"group", "*"}, {"kind", "*"}}}},
            {"roles", {{{"name", "ci"}, {"policies", Json::array()}}}}}}};
}

// Understands a single key=value pair, split at the first "=". An empty selector matches every
// application, and one without "=" matches none. For example,
// "argocd.argoproj.io/application-set-name=shop" selects "payments" but not "guestbook", whose
// labels are empty.
bool Matches(const Json& app, const std::string& selector) {
  if (selector.empty()) return true;
  size_t eq = selector.find('=');
  if (eq == std::string::npos) return false;
  const Json& labels = app["metadata"]["labels"];
  std::string k = selector.substr(0, eq), v = selector.substr(eq + 1);
  return labels.is_object() && labels.contains(k) && labels[k] == v;
}

}  // namespace

// Everything the handlers share. Route and Requests hold mu while they touch it; Start fills it
// without the lock, because the server isn't running yet.
struct FakeArgoCD::State {
  std::mutex mu;
  std::string token;
  // Sorted by name, so lists come out in a stable order whatever the order of creation.
  std::map<std::string, Json> apps;
  std::map<std::string, Json> projects;
  Json repos = Json::array();
  std::vector<std::string> requests;

  // Handles a request in fixed steps: log it, check the token, unescape the path, parse the body,
  // then try the routes in turn. The lock is held throughout, so each request sees and changes the
  // store as one step.
  net::Response Route(const net::ServerRequest& req) {
    std::lock_guard l(mu);
    // Logged before the token check and before unescaping, so refused requests appear too and the
    // path keeps its escapes.
    requests.push_back(req.method + " " + req.path + (req.query.empty() ? "" : "?" + req.query) +
                       (req.body.empty() ? "" : " " + req.body));
    if (req.GetHeader("Authorization").value_or("") != "Bearer " + token)
      return Error(401, 16, "no session information");
    const std::string& m = req.method;
    std::string path = req.path;
    // A path that can't be unescaped is matched as it came.
    if (auto d = lib::base::PathUnescape(path)) path = *d;
    // An empty body counts as {}, so routes can read fields without a special case. The last
    // argument makes bad JSON a discarded value instead of an exception; it gets a 400 on any
    // route, GET included.
    Json body = Json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
    if (body.is_discarded()) return Error(400, 3, "invalid JSON body");

    if (path == "/api/v1/applications" && m == "GET") {
      // Both spellings of the parameter are accepted and merged, so "projects=a&project=b" lists
      // the applications of a and b.
      std::vector<std::string> projs = Params(req.query, "projects");
      for (const auto& p : Params(req.query, "project")) projs.push_back(p);
      auto sel = Params(req.query, "selector");
      auto search = Params(req.query, "search");
      Json items = Json::array();
      for (const auto& [name, app] : apps) {
        // An application must pass all the filters given. Of repeated selector or search
        // parameters only the first counts, and search is a plain substring test on the name:
        // "pay" finds "payments".
        if (!projs.empty() &&
            std::find(projs.begin(), projs.end(), app["spec"]["project"]) == projs.end())
          continue;
        if (!sel.empty() && !Matches(app, sel[0])) continue;
        if (!search.empty() && name.find(search[0]) == std::string::npos) continue;
        items.push_back(app);
      }
      return Reply(200, {{"metadata", {{"resourceVersion", "42"}}}, {"items", items}});
    }
    if (path == "/api/v1/applications" && m == "POST") {
      // The is_object test comes first because value() throws on anything but an object; a missing
      // or null metadata then ends as an empty name.
      std::string name = body["metadata"].is_object() ? body["metadata"].value("name", "") : "";
      if (name.empty()) return Error(400, 3, "application name is required");
      if (apps.contains(name))
        return Error(400, 3,
                     "existing application spec is different, use upsert flag to force update");
      std::string project = body["spec"].is_object() ? body["spec"].value("project", "") : "";
      // An unknown project is answered as a refusal (403), not as not found. This check also
      // ensures that a stored application has a spec.project for the list filter to read.
      if (!projects.contains(project))
        return Error(403, 7, "permission denied: applications, create, " + project + "/" + name);
      // The body is stored as sent, except that namespace and status are replaced. With its empty
      // history, a new application can't be rolled back to any id.
      Json app = body;
      app["metadata"]["namespace"] = "argocd";
      app["status"] = {{"sync", {{"status", "OutOfSync"}}},
                       {"health", {{"status", "Missing"}}},
                       {"history", Json::array()}};
      apps[name] = app;
      return Reply(200, app);
    }
    const std::string prefix = "/api/v1/applications/";
    if (path.starts_with(prefix)) {
      std::string rest = path.substr(prefix.size());
      // Splits at the first slash: "payments/sync" gives the name "payments" and op "sync", while
      // "payments" alone leaves op empty.
      std::string name = rest.substr(0, rest.find('/'));
      std::string op = rest.find('/') == std::string::npos ? "" : rest.substr(rest.find('/') + 1);
      auto it = apps.find(name);
      if (it == apps.end())
        return Error(404, 5, "applications.argoproj.io \"" + name + "\" not found");
      Json& app = it->second;
      if (op.empty() && m == "GET") return Reply(200, app);
      // Records the requested operation and marks it Running. Sync status and history stay as they
      // were, and no later request moves the phase to a final one.
      if (op == "sync" && m == "POST") {
        std::string revision = body.value("revision", "");
        app["operation"] = {{"sync",
                             {{"revision", revision.empty() ? "HEAD" : revision},
                              {"prune", body.value("prune", false)},
                              {"dryRun", body.value("dryRun", false)}}}};
        app["status"]["operationState"] = {{"phase", "Running"}, {"message", "syncing"}};
        return Reply(200, app);
      }
      if (op == "rollback" && m == "POST") {
        const Json& id = body["id"];
        // Accepts the id as a number or as text. The leading "0" keeps stoll from throwing on an
        // empty string: "2" is read as "02", so 2, and "" as 0. A missing id becomes -1, and
        // neither 0 nor -1 is in the history App builds.
        int64_t want = id.is_number_integer() ? id.get<int64_t>()
                       : id.is_string()       ? std::stoll("0" + id.get<std::string>())
                                              : -1;
        for (const Json& h : app["status"]["history"]) {
          if (h["id"] == want) {
            // Adding a member to status can move what h refers to, so h must not be used after
            // this assignment; the return right after it ensures that.
            app["status"]["operationState"] = {
                {"phase", "Running"},
                {"message", "rolling back to " + h["revision"].get<std::string>()}};
            return Reply(200, app);
          }
        }
        return Error(
            400, 3,
            "application " + name + " does not have deployment with id " + std::to_string(want));
      }
      // Gives the same three objects for every application, with only the name changed. Service
      // and Job carry a sync wave and a PreSync hook, so a client can be tested on ordering
      // annotations.
      if (op == "manifests" && m == "GET") {
        auto rev = Params(req.query, "revision");
        Json svc = {{"apiVersion", "v1"},
                    {"kind", "Service"},
                    {"metadata",
                     {{"name", name}, {"annotations", {{"argocd.argoproj.io/sync-wave", "1"}}}}}};
        Json job = {{"apiVersion", "batch/v1"},
                    {"kind", "Job"},
                    {"metadata",
                     {{"name", name + "-migrate"},
                      {"annotations", {{"argocd.argoproj.io/hook", "PreSync"}}}}}};
        Json deploy = {
            {"apiVersion", "apps/v1"}, {"kind", "Deployment"}, {"metadata", {{"name", name}}}};
        // Each manifest is a string of JSON inside the array, not a nested object, so clients have
        // to parse it again. The revision asked for is echoed without a check.
        return Reply(200, {{"manifests", {svc.dump(), job.dump(), deploy.dump()}},
                           {"namespace", name},
                           {"server", "https://kubernetes.default.svc"},
                           {"revision", rev.empty() ? "c0ffee" + name : rev[0]},
                           {"sourceType", "Directory"}});
      }
    }
    if (path == "/api/v1/projects" && m == "GET") {
      Json items = Json::array();
      for (const auto& [n, p] : projects) items.push_back(p);
      return Reply(200, {{"metadata", Json::object()}, {"items", items}});
    }
    if (path.starts_with("/api/v1/projects/") && m == "GET") {
      // All that follows the prefix is the name, so "payments/x" is looked up whole and not found.
      std::string name = path.substr(strlen("/api/v1/projects/"));
      auto it = projects.find(name);
      if (it == projects.end())
        return Error(404, 5, "appprojects.argoproj.io \"" + name + "\" not found");
      return Reply(200, it->second);
    }
    if (path == "/api/v1/repositories" && m == "GET") {
      return Reply(200, {{"metadata", Json::object()}, {"items", repos}});
    }
    if (path == "/api/v1/repositories" && m == "POST") {
      std::string repo = body.value("repo", "");
      if (repo.empty()) return Error(400, 3, "repo is required");
      // The repository is never contacted, so its connection is always reported as Successful.
      // Posting the same URL twice lists it twice.
      Json r = {{"repo", repo},
                {"type", body.value("type", "git")},
                {"connectionState", {{"status", "Successful"}, {"message", ""}}}};
      repos.push_back(r);
      return Reply(200, r);
    }
    // Also reached by known paths with an unsupported method or operation, such as DELETE on an
    // existing application.
    return Error(404, 5, "Not Found");
  }
};

lib::base::Result<std::unique_ptr<FakeArgoCD>> FakeArgoCD::Start(std::string token) {
  std::unique_ptr<FakeArgoCD> f(new FakeArgoCD());
  f->state_ = std::make_unique<State>();
  State& s = *f->state_;
  s.token = std::move(token);
  s.apps["guestbook"] = App("guestbook", "default", "Synced", "Healthy", Json::object());
  s.apps["payments"] = App("payments", "payments", "OutOfSync", "Degraded",
                           {{"argocd.argoproj.io/application-set-name", "shop"}});
  s.projects["default"] = Project("default", {"*"});
  s.projects["payments"] = Project("payments", {"https://git.example.com/deploy.git"});
  s.repos.push_back({{"repo", "https://git.example.com/deploy.git"},
                     {"type", "git"},
                     {"connectionState", {{"status", "Successful"}, {"message", ""}}}});
  f->server_ = std::make_unique<net::Server>(net::ServerOptions{});
  // The handler captures the State, not the FakeArgoCD. The State stays at its heap address when f
  // is returned, so the pointer holds as long as the object lives.
  State* state = f->state_.get();
  f->server_->HandlePrefix(
      "", "/", net::Reply([state](const net::ServerRequest& r) { return state->Route(r); }));
  RETURN_IF_ERROR(f->server_->Start());
  return f;
}

// The server is closed while the State its handler points to still exists. Member order helps too:
// server_ is declared after state_, so it is destroyed first.
FakeArgoCD::~FakeArgoCD() {
  if (server_) server_->Close();
}

std::string FakeArgoCD::URL() const { return server_->URL(); }

// Returns a copy made under the lock, so the caller can go through it while more requests arrive.
std::vector<std::string> FakeArgoCD::Requests() const {
  std::lock_guard l(state_->mu);
  return state_->requests;
}

}  // namespace kestrova::test::argocd
