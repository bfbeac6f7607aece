// run_sql: psql in an instance's postgres container, started over the exec
// subresource with an argument vector (no shell), its output capped and its
// run bounded in time.
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "internal/embedded/cnpg/internal.h"
#include "internal/embedded/sql/sql.h"
#include "lib/kube/exec.h"

namespace kestrova::embedded::cnpg {
namespace {

using base::Result;
using OValue = json::OrderedValue;

constexpr int64_t kDefaultSeconds = 60;
constexpr int64_t kMaxSeconds = 600;
// Applies to stdout and stderr separately, so one result can carry twice this much text.
constexpr size_t kMaxOutputBytes = 1u << 20;
constexpr size_t kMaxQueryBytes = 1u << 20;

// Keeps the beginning of a stream and drops what follows the limit, noting that something was
// lost.
struct Capped {
  std::string text;
  bool cut = false;
  void Append(std::string_view d) {
    // text never grows past kMaxOutputBytes, which keeps this unsigned subtraction from wrapping.
    // With 1048570 bytes held and 10 arriving, 6 are taken and cut becomes true.
    size_t take = std::min(d.size(), kMaxOutputBytes - text.size());
    text.append(d.substr(0, take));
    // Once set it stays set. Output that fills the limit exactly is not marked as cut.
    cut = cut || take < d.size();
  }
};

// The pod to run in: the named instance, the current primary, or a ready
// replica.
Result<std::string> pickPod(const base::Context& ctx, const ClusterRef& c, const std::string& role,
                            const std::string& instance) {
  ASSIGN_OR_RETURN(std::vector<json::Value> pods, InstancePods(ctx, c));
  for (const auto& pod : pods) {
    const std::string name = Text(pod, {"metadata", "name"});
    // A named instance wins over the role: neither its role nor its readiness is checked, just
    // that it belongs to this cluster.
    if (!instance.empty()) {
      if (name == instance) return name;
      continue;
    }
    // The first match in name order is taken. A replica has to be ready, while the primary is
    // accepted in any state, so a failure there shows up as the exec error.
    if (InstanceRole(pod, c.cluster) == role && (role == "primary" || PodReady(pod))) return name;
  }
  if (!instance.empty()) {
    return base::Fail(fmt::format("{} is not an instance of cluster {}", instance, c.Ref()));
  }
  return base::Fail(fmt::format("no {} instance of cluster {} found",
                                role == "primary" ? "primary" : "ready replica", c.Ref()));
}

Result<mcp::CallToolResult> runSQL(CNPGProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(std::string query, RequireText(a, "query"));
  // The argument checks up to the timeout come before ReadCluster, so a bad argument is refused
  // without contacting the cluster.
  if (query.size() > kMaxQueryBytes) return ErrorResult("query is too long");
  // Each word reaches psql as a C string, which ends at a NUL.
  for (const char* key : {"query", "database", "instance"}) {
    if (base::Status s = sql::RefuseNul(key, StringArg(a, key)); !s) {
      return ErrorResult(s.error().Message());
    }
  }
  // psql -c runs a text that begins with a backslash as one of its own
  // commands (\! runs a shell in the pod), not as SQL.
  if (size_t first = query.find_first_not_of(" \t\n\r\f\v");
      first != std::string::npos && query[first] == '\\') {
    return ErrorResult(
        "query begins with a backslash, which psql reads as one of its own commands; give SQL");
  }
  // These defaults are repeated in the tool's Preview; change both together, or the user confirms
  // something other than what runs.
  const std::string database = OptionalString(a, "database").value_or("app");
  const std::string role = OptionalString(a, "role").value_or("primary");
  if (role != "primary" && role != "replica") return ErrorResult("role must be primary or replica");
  int64_t seconds = Integer(a, "timeout_seconds").value_or(kDefaultSeconds);
  if (seconds < 1 || seconds > kMaxSeconds) {
    return ErrorResult(fmt::format("timeout_seconds must be from 1 to {}", kMaxSeconds));
  }
  // Besides the client, this brings the Cluster's status, which InstanceRole falls back on when a
  // pod has no role label.
  ASSIGN_OR_REFUSE(ClusterRef c, ReadCluster(p, ctx, a));
  ASSIGN_OR_REFUSE(std::string pod,
                   pickPod(ctx, c, role, OptionalString(a, "instance").value_or("")));
  Capped out, err;
  // The time starts here, so reading the Cluster and its pods does not count against
  // timeout_seconds. Being derived from ctx, the run also ends when the caller cancels.
  base::ScopedContext run(base::WithTimeout(ctx, std::chrono::seconds(seconds)));
  // The query is a single element of the vector, so quotes and dollar signs in it reach psql
  // unchanged. -X keeps a psqlrc file in the container from altering the run.
  Result<int> code = lib::kube::Exec(
      run.ctx(), *c.client, c.ns, pod,
      {.command = {"psql", "-X", "-v", "ON_ERROR_STOP=1", "-d", database, "-c", query},
       .container = std::string(kPostgresContainer)},
      {.out =
           [&](std::string_view d) {
             // Returns Ok even when the limit is reached, so a long output is shortened rather
             // than turned into a failed call.
             out.Append(d);
             return base::Ok();
           },
       .err =
           [&](std::string_view d) {
             err.Append(d);
             return base::Ok();
           }});
  // This branch is for an exec that gave no exit code; SQL that fails still yields a code and is
  // handled below. Output collected so far is not returned from here.
  if (!code) {
    std::optional<base::Error> e = run.ctx().Err();
    // Tells this call's own time limit from the caller's: when ctx itself is done, the general
    // exec message is used instead.
    if (e && e->Is(base::kDeadlineExceeded) && !ctx.Done()) {
      return ErrorResult(fmt::format("psql did not finish within {}s", seconds));
    }
    return ErrorResult(fmt::format("exec in {}/{} failed: {}", c.ns, pod, code.error().Message()));
  }
  OValue r = OValue::object();
  r["pod"] = pod;
  r["database"] = database;
  r["exit_code"] = *code;
  // The marker is added after the limit was applied, so a cut text is slightly longer than
  // kMaxOutputBytes.
  r["stdout"] = out.cut ? out.text + "\n[output cut]" : out.text;
  r["stderr"] = err.cut ? err.text + "\n[output cut]" : err.text;
  ASSIGN_OR_RETURN(mcp::CallToolResult res, JsonResult(r));
  // A non-zero exit marks the result as an error but keeps both streams, so the caller can read
  // psql's message.
  res.is_error = *code != 0;
  return res;
}

}  // namespace

void RegisterSQLTools(CNPGProvider& p) {
  RegisterTools(
      p,
      {
          {.Name = "run_sql",
           .Description = "Run SQL with psql inside a cluster instance's pod (the primary by "
                          "default, or a ready replica, which refuses writes). psql can run "
                          "several statements, so every call needs confirmation.",
           .InputSchema = ToolSchema(
               {{"name", Prop("string", "Name of the Cluster")},
                {"namespace", Prop("string", "Namespace of the Cluster")},
                {"query", Prop("string", "SQL for psql -c")},
                {"database", Prop("string", "Database (default app)")},
                {"role", Prop("string", "primary or replica (default primary)")},
                {"instance", Prop("string", "This instance (pod) instead of a role")},
                {"timeout_seconds",
                 Prop("integer",
                      fmt::format("Stop psql after this long (default {})", kDefaultSeconds))}},
               {"name", "namespace", "query"}),
           .Destructive = true,
           .Execute = [&p](const base::Context& ctx, const Json& a) { return runSQL(p, ctx, a); },
           .Preview =
               [&p](const Json& a) {
                 // Follows pickPod's precedence: an instance "pg-2" reads "instance pg-2", and
                 // with neither argument given it reads "role primary".
                 const std::string where =
                     OptionalString(a, "instance")
                         .transform([](const std::string& i) { return "instance " + i; })
                         .value_or("role " + OptionalString(a, "role").value_or("primary"));
                 return sql::ShownText(fmt::format(
                     "Run SQL on cluster {}, {}, database {}: {}", PreviewRef(p, a), where,
                     OptionalString(a, "database").value_or("app"), StringArg(a, "query")));
               }},
      });
}

}  // namespace kestrova::embedded::cnpg
