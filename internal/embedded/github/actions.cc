// Actions tools: workflows, runs and their jobs, a run's log archive, and
// the three changes an agent may make (dispatch, cancel, re-run).
#include <charconv>

#include <nlohmann/json.hpp>

#include "internal/embedded/github/internal.h"
#include "lib/base/base64.h"
#include "lib/base/quote.h"
#include "lib/json/json.h"

namespace kestrova::embedded::github {

namespace json = ::kestrova::lib::json;

namespace {

using json::OrderedValue;
using Query = std::vector<std::pair<std::string, std::string>>;

// GitHub's own page size, sent when the agent gives none that is usable.
constexpr int64_t kDefaultPerPage = 30;
// 301 hops the log link may take before its 302.
constexpr int kLogLinkHops = 4;

// The path has no leading slash because the client puts it after its base address, which can carry
// a prefix of its own, such as /api/v3 on an enterprise server.
std::string actionsPath(const OwnerRepo& r) {
  return fmt::format("repos/{}/{}/actions", seg(r.owner), seg(r.repo));
}

int64_t perPage(const Json& a) {
  // A missing, zero or negative value gives 30, and so does the string "10", since intArg yields 0
  // for it. There is no upper limit here: 500 is sent as 500.
  int64_t n = intArg(a, "per_page");
  return n > 0 ? n : kDefaultPerPage;
}

base::Result<int64_t> runID(const Json& a) {
  // Fractions are cut, so 12.9 means run 12, while 0.5 becomes 0 and is refused with the same
  // message as a missing id.
  int64_t id = intArg(a, "run_id");
  if (id <= 0) return base::Fail("run_id is required");
  return id;
}

// {"total_count", <list>}: the list only when it holds something, as GitHub's
// clients leave empty members out.
OrderedValue page(const OrderedValue& v, std::string_view list) {
  // The count is always present: it stays 0 when the answer is not an object or holds no numeric
  // total_count.
  OrderedValue out = {{"total_count", 0}};
  if (!v.is_object()) return out;
  if (auto n = v.find("total_count"); n != v.end() && n->is_number()) out["total_count"] = *n;
  // An answer of {"total_count":0,"workflows":[]} becomes {"total_count":0}. Members other than
  // the count and the named list are dropped.
  if (auto l = v.find(list); l != v.end() && l->is_array() && !l->empty())
    out[std::string(list)] = *l;
  return out;
}

// Common path of the four reading tools that answer with JSON. 'what' is put before a request's
// error; 'list' names the array to keep, and when it is empty the answer is passed on whole.
CallToolResult getJSON(const GitHubProvider& p, const base::Context& ctx, gh::Request req,
                       std::string_view what, std::string_view list = {}) {
  auto c = clientOf(p);
  // No request was tried yet, so this error goes out without the 'what' prefix.
  if (!c) return ErrorResult(c.error().Message());
  auto v = (*c)->DoJSON(ctx, req);
  if (!v) return errResult("{}: {}", what, v.error().Message());
  return jsonResult(list.empty() ? *v : page(*v, list));
}

CallToolResult listWorkflows(const GitHubProvider& p, const base::Context& ctx, const Json& a) {
  // Arguments are parsed before a client is asked for, so a refused call sends nothing. The other
  // handlers keep the same order.
  ASSIGN_OR_REFUSE(OwnerRepo r, parseOwnerRepo(a));
  return getJSON(
      p, ctx,
      {.path = actionsPath(r) + "/workflows", .query = {{"per_page", std::to_string(perPage(a))}}},
      "failed to list workflows", "workflows");
}

CallToolResult listWorkflowRuns(const GitHubProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(OwnerRepo r, parseOwnerRepo(a));
  // Optional here, unlike in triggerWorkflow: 0, which also stands for a missing value, means the
  // runs of the whole repository.
  const int64_t workflow = intArg(a, "workflow_id");
  Query q = {{"per_page", std::to_string(perPage(a))}};
  // An empty filter is left out instead of being sent as 'branch=', so it reads the same as an
  // absent one.
  if (auto branch = stringArg(a, "branch"); !branch.empty()) q.push_back({"branch", branch});
  if (auto status = stringArg(a, "status"); !status.empty()) q.push_back({"status", status});
  std::string path = workflow > 0 ? fmt::format("{}/workflows/{}/runs", actionsPath(r), workflow)
                                  : actionsPath(r) + "/runs";
  return getJSON(p, ctx, {.path = std::move(path), .query = std::move(q)},
                 "failed to list workflow runs", "workflow_runs");
}

CallToolResult getWorkflowRun(const GitHubProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(OwnerRepo r, parseOwnerRepo(a));
  ASSIGN_OR_REFUSE(int64_t id, runID(a));
  // No list name is given, so getJSON returns the run object with all its members.
  return getJSON(p, ctx, {.path = fmt::format("{}/runs/{}", actionsPath(r), id)},
                 "failed to get workflow run");
}

CallToolResult listWorkflowRunJobs(const GitHubProvider& p, const base::Context& ctx,
                                   const Json& a) {
  ASSIGN_OR_REFUSE(OwnerRepo r, parseOwnerRepo(a));
  // Owner and repo are checked first, so when they are bad too the agent hears about them and not
  // about run_id.
  ASSIGN_OR_REFUSE(int64_t id, runID(a));
  return getJSON(p, ctx,
                 {.path = fmt::format("{}/runs/{}/jobs", actionsPath(r), id),
                  .query = {{"per_page", std::to_string(perPage(a))}}},
                 "failed to list workflow run jobs", "jobs");
}

// The archive's address from the API: 301s followed (each hop asks the
// authoriser again, so another host gets no credential), then a 302.
base::Result<std::string> logLink(const gh::Client& c, const base::Context& ctx, std::string path) {
  // hop counts the 301s followed so far. Hops 0 to 3 may go on; a 301 at hop 4 ends the call,
  // which makes five requests at most.
  for (int hop = 0;; ++hop) {
    // kReturn hands a redirect back instead of following it, since the caller needs the Location
    // itself. An error status such as 410 comes back from Do as an error and leaves the function
    // here.
    ASSIGN_OR_RETURN(gh::Response res,
                     c.Do(ctx, {.path = path, .redirects = gh::Redirects::kReturn}));
    auto location = lib::net::FindHeader(res.headers, "Location");
    // A 301 without a usable Location falls through to the status check below and is reported as
    // unexpected.
    if (res.status == 301 && location && !location->empty()) {
      if (hop >= kLogLinkHops)
        return base::Fail(fmt::format("stopped after {} redirects", kLogLinkHops));
      // A relative Location stays on the host that sent it.
      auto next = gh::ResolveLocation(res.url, *location);
      if (!next) return base::Fail("redirect to an unusable address");
      // From the second round on this is a full address, not a path under the API base; Do accepts
      // both.
      path = std::move(*next);
      continue;
    }
    // Even a 200 fails here, because the address being sought exists only in the Location of a
    // 302.
    if (res.status != 302 || !location || location->empty()) {
      return base::Fail(fmt::format("unexpected status {}", gh::StatusText(res.status)));
    }
    // The parser's message would quote the signed address.
    auto link = gh::ResolveLocation(res.url, *location);
    if (!link) return base::Fail("log archive address is not usable");
    return link;
  }
}

// Works in two steps: logLink gets the archive's address through the API client, then a second
// client streams the archive into memory, up to kMaxLogBytes, and the bytes go back as an embedded
// resource.
CallToolResult downloadWorkflowLogs(const GitHubProvider& p, const base::Context& ctx,
                                    const Json& a) {
  ASSIGN_OR_REFUSE(OwnerRepo r, parseOwnerRepo(a));
  ASSIGN_OR_REFUSE(int64_t id, runID(a));
  ASSIGN_OR_REFUSE(const gh::Client* c, clientOf(p));
  // This client is separate from the API client because the archive request must not carry the
  // provider's credential.
  const lib::net::Client* logs = p.logsClient();
  if (logs == nullptr)
    return ErrorResult("GitHub client not initialised: start the provider first");
  auto link = logLink(*c, ctx, fmt::format("{}/runs/{}/logs", actionsPath(r), id));
  if (!link) return errResult("failed to get workflow run logs: {}", link.error().Message());

  // The link is signed: it goes out without the provider's credential and
  // never into a message.
  std::optional<int> status;
  // Returning false from a callback stops the transfer without making it an error in res, so
  // status and over carry the reason out to the checks after Stream.
  bool over = false;
  std::string bytes;
  auto res = logs->Stream(
      ctx, {.method = "GET", .url = *link},
      [&](const lib::net::Response& head) {
        status = head.status;
        // The body of a failed answer is not read; its status alone goes into the message.
        if (head.status != 200) return false;
        if (auto cl = head.GetHeader("Content-Length")) {
          int64_t n = 0;
          // The header counts only when the whole value is a number. For something like '12abc' it
          // is ignored, and the limit is then kept by the chunk callback alone.
          auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
          if (ec == std::errc() && end == cl->data() + cl->size() && n > 0) {
            if (static_cast<uint64_t>(n) > kMaxLogBytes) {
              over = true;
              return false;
            }
            // Reserved only after the limit check, so an announced length can never ask for more
            // memory than the limit. It saves regrowing the buffer for large archives.
            bytes.reserve(static_cast<size_t>(n));
          }
        }
        return true;
      },
      [&](std::string_view chunk) {
        // Checked before appending, so the buffer never passes the limit. This also covers answers
        // with no Content-Length or with more data than announced. An archive of exactly
        // kMaxLogBytes is still accepted.
        if (bytes.size() + chunk.size() > kMaxLogBytes) {
          over = true;
          return false;
        }
        bytes.append(chunk);
        return true;
      });
  if (!res) {
    // The transport's error can name the address it was fetching, which here holds the signature,
    // so that part is taken off before the message is used.
    const base::Error cause = stripURLError(res.error());
    // A status means that the head had arrived and the body broke off; without one the request
    // itself failed. The two cases get different wording.
    if (status) return errResult("failed to read workflow logs: {}", cause.Message());
    return errResult("failed to download workflow logs: {}", cause.Message());
  }
  // Has to come after the check of res, which is read here for its status.
  if (!status || *status != 200) {
    return errResult("failed to download workflow logs: unexpected status {}",
                     gh::StatusText(res->status));
  }
  if (over) return errResult("failed to read workflow logs: logs exceed {} bytes", kMaxLogBytes);

  // Shown without what signs it: query, fragment and any user information.
  std::string shown;
  // If the address does not parse, shown stays empty and the text ends after 'from: ', so the
  // signed form is not used as a fallback.
  if (auto u = gh::ParseURL(*link)) {
    u->user.clear();
    u->raw_query.clear();
    u->fragment.clear();
    shown = u->String();
  }
  // The result has two items in a fixed order: the text line first, then the archive.
  CallToolResult out;
  out.content.push_back(mcp::TextContent("Download logs from: " + shown));
  mcp::Content resource;
  resource.type = "resource";
  // Base64 turns each 3 bytes into 4 characters, so a full 67108864 bytes of archive become
  // 89478488 characters in the result.
  resource.raw =
      Json{{"type", "resource"},
           {"resource",
            {{"uri", fmt::format("github://{}/{}/actions/runs/{}/logs", r.owner, r.repo, id)},
             {"mimeType", "application/zip"},
             {"blob", base::Base64Encode(bytes, base::kBase64Std)}}}};
  out.content.push_back(std::move(resource));
  return out;
}

CallToolResult triggerWorkflow(const GitHubProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(OwnerRepo r, parseOwnerRepo(a));
  const int64_t workflow = intArg(a, "workflow_id");
  // Zero also covers a missing id, a negative one and a value that is not a number.
  if (workflow <= 0) return ErrorResult("workflow_id is required");
  const std::string ref = stringArg(a, "ref");
  // A ref that is not a string, such as the number 7, reads as empty and is refused here.
  if (ref.empty()) return ErrorResult("ref is required");
  OrderedValue body = {{"ref", ref}};
  // Inputs of another type, and an empty object, are dropped without an error: the string 'x=1'
  // leaves the body as {"ref":"main"}. The members of a real object keep the order in which the
  // agent gave them.
  if (auto in = a.find("inputs"); in != a.end() && in->is_object() && !in->empty())
    body["inputs"] = *in;
  ASSIGN_OR_REFUSE(const gh::Client* c, clientOf(p));
  auto res =
      c->Do(ctx, {.method = "POST",
                  .path = fmt::format("{}/workflows/{}/dispatches", actionsPath(r), workflow),
                  .body = std::move(body)});
  // The success text below is built from the arguments alone; nothing is taken from GitHub's
  // answer.
  if (!res) return errResult("failed to trigger workflow: {}", res.error().Message());
  return TextResult(fmt::format("Workflow {} triggered on ref {} in {}/{}", workflow,
                                base::Quote(ref), r.owner, r.repo));
}

// POST of a run's action; GitHub answers a cancel with 202, a re-run with 201.
CallToolResult runAction(const GitHubProvider& p, const base::Context& ctx, const Json& a,
                         std::string_view verb, std::string_view failure, std::string_view done) {
  ASSIGN_OR_REFUSE(OwnerRepo r, parseOwnerRepo(a));
  ASSIGN_OR_REFUSE(int64_t id, runID(a));
  ASSIGN_OR_REFUSE(const gh::Client* c, clientOf(p));
  // The verb is the last path segment, as in runs/5/rerun, and the POST has no body.
  auto res = c->Do(
      ctx, {.method = "POST", .path = fmt::format("{}/runs/{}/{}", actionsPath(r), id, verb)});
  if (!res) return errResult("{}: {}", failure, res.error().Message());
  // The pattern arrives as a parameter, so fmt cannot check it at compile time. It may use up to
  // three placeholders, filled in the order id, owner, repo; one that does not fit throws when the
  // tool runs.
  return TextResult(fmt::format(fmt::runtime(done), id, r.owner, r.repo));
}

CallToolResult cancelWorkflowRun(const GitHubProvider& p, const base::Context& ctx, const Json& a) {
  return runAction(p, ctx, a, "cancel", "failed to cancel workflow run",
                   "Workflow run {} cancelled in {}/{}");
}

CallToolResult rerunWorkflow(const GitHubProvider& p, const base::Context& ctx, const Json& a) {
  return runAction(p, ctx, a, "rerun", "failed to rerun workflow",
                   "Workflow run {} rerun triggered in {}/{}");
}

Json perPageProp() { return Prop("number", "Results per page (max 100)"); }
Json runIDProp() { return Prop("number", "Workflow run ID"); }

}  // namespace

// The order of the entries is the order in which the provider lists its tools, and a test pins it
// along with the neighbouring families. Handlers that call runID have run_id in their required
// list, so keep schema and handler in step.
void registerActionTools(GitHubProvider& p) {
  RegisterTools(
      p, {
             {.Name = "github_list_workflows",
              .Description = "List workflows in a repository",
              .InputSchema = ownerRepoSchema({{"per_page", perPageProp()}}, {}),
              .Execute = handlerOf(p, listWorkflows),
              .Preview = repoPreview("List workflows in {}/{}")},
             {.Name = "github_list_workflow_runs",
              .Description = "List workflow runs for a repository or a specific workflow",
              .InputSchema = ownerRepoSchema(
                  {{"workflow_id",
                    Prop("number",
                         "Workflow ID to filter runs (optional, lists all runs if omitted)")},
                   {"branch", Prop("string", "Branch name to filter runs")},
                   {"status",
                    Prop("string", "Status to filter runs (e.g. completed, in_progress, queued)")},
                   {"per_page", perPageProp()}},
                  {}),
              .Execute = handlerOf(p, listWorkflowRuns),
              .Preview =
                  [](const Json& a) {
                    // A preview cannot refuse. For names that parseOwnerRepo would reject,
                    // previewRepo gives empty parts and the sentence ends in '/'.
                    OwnerRepo r = previewRepo(a);
                    int64_t workflow = intArg(a, "workflow_id");
                    // The same condition as in listWorkflowRuns, so the preview names the scope
                    // that the call will use.
                    if (workflow <= 0)
                      return fmt::format("List workflow runs in {}/{}", r.owner, r.repo);
                    return fmt::format("List workflow runs for workflow {} in {}/{}", workflow,
                                       r.owner, r.repo);
                  }},
             {.Name = "github_get_workflow_run",
              .Description = "Get a specific workflow run",
              .InputSchema = ownerRepoSchema({{"run_id", runIDProp()}}, {"run_id"}),
              .Execute = handlerOf(p, getWorkflowRun),
              .Preview = numberedPreview("Get workflow run {} in {}/{}", "run_id")},
             {.Name = "github_list_workflow_run_jobs",
              .Description = "List jobs for a workflow run",
              .InputSchema = ownerRepoSchema({{"run_id", runIDProp()}, {"per_page", perPageProp()}},
                                             {"run_id"}),
              .Execute = handlerOf(p, listWorkflowRunJobs),
              .Preview = numberedPreview("List jobs for workflow run {} in {}/{}", "run_id")},
             {.Name = "github_download_workflow_logs",
              .Description = "Download logs for a workflow run",
              .InputSchema = ownerRepoSchema({{"run_id", runIDProp()}}, {"run_id"}),
              .Execute = handlerOf(p, downloadWorkflowLogs),
              .Preview = numberedPreview("Download logs for workflow run {} in {}/{}", "run_id")},
             {.Name = "github_trigger_workflow",
              .Description = "Trigger a workflow dispatch event",
              .InputSchema = ownerRepoSchema(
                  {{"workflow_id", Prop("number", "Workflow ID to trigger")},
                   {"ref", Prop("string", "Git reference (branch or tag) to run the workflow on")},
                   {"inputs", Prop("object", "Input parameters for the workflow dispatch")}},
                  {"workflow_id", "ref"}),
              .Destructive = true,
              .Execute = handlerOf(p, triggerWorkflow),
              .Preview =
                  [](const Json& a) {
                    // Quoting keeps a ref with odd characters readable as one value: re"l is shown
                    // as "re\"l". A missing workflow_id shows as 0, although the call itself would
                    // refuse it.
                    OwnerRepo r = previewRepo(a);
                    return fmt::format("Trigger workflow {} on ref {} in {}/{}",
                                       intArg(a, "workflow_id"), base::Quote(stringArg(a, "ref")),
                                       r.owner, r.repo);
                  }},
             {.Name = "github_cancel_workflow_run",
              .Description = "Cancel a workflow run",
              .InputSchema = ownerRepoSchema({{"run_id", runIDProp()}}, {"run_id"}),
              .Destructive = true,
              .Execute = handlerOf(p, cancelWorkflowRun),
              .Preview = numberedPreview("Cancel workflow run {} in {}/{}", "run_id")},
             {.Name = "github_rerun_workflow",
              .Description = "Re-run a workflow run",
              .InputSchema = ownerRepoSchema({{"run_id", runIDProp()}}, {"run_id"}),
              .Destructive = true,
              .Execute = handlerOf(p, rerunWorkflow),
              .Preview = numberedPreview("Re-run workflow run {} in {}/{}", "run_id")},
         });
}

}  // namespace kestrova::embedded::github
