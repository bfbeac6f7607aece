/*
 * Turns the JSON listing printed by a child process into sorted, labelled rows for the page. A
 * request enters through ServerLister::List, which either joins a running listing or runs
 * ListServers itself. That prepares the child's environment, calls RunListJSON, decodes the output
 * and hands the servers to BuildServersView. Decoding is strict about JSON types but lenient about
 * unknown state and reason words. The lister's counter and its map of runs are shared between
 * threads under one mutex, which is not held while the child runs.
 */
#include "internal/gui/server_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cctype>

#include <fmt/format.h>

#include "internal/cache/runtime.h"
#include "internal/gui/cli_runner.h"
#include "lib/base/duration.h"
#include "lib/base/env.h"
#include "lib/json/json.h"
#include "lib/proc/run.h"

namespace kestrova::gui {
namespace {

using lib::base::Error;
using lib::base::Fail;
using lib::base::Result;
using serverstatus::LocalState;
using serverstatus::Reason;

// Bytes kept of each stream of the listing; a cut listing fails to decode.
constexpr size_t kListOutputCap = 32u << 20;

// The views point at string literals, so a Look can be returned by value; DescribeLocalRow copies
// them into the row's own strings.
struct Look {
  std::string_view level;
  std::string_view status;
  std::string_view hint;
};

constexpr char kRepublishHint[] = "Ask IT to republish this server.";
constexpr char kStaleApprovalHint[] =
    "Run kestrova local-mcp trust again, or ask IT to publish this server with your "
    "organization's key.";

Look LookOfState(LocalState state) {
  switch (state) {
    case LocalState::kDownloaded: return {"ok", "Ready", ""};
    case LocalState::kNotDownloaded: return {"ok", "Ready", "Downloads the first time it is used."};
    case LocalState::kLocalApproval:
      return {"warn", "Local approval only",
              "Tellan sessions ignore local approvals. Ask IT to publish this server with your "
              "organization's key."};
    case LocalState::kLocalApprovalStale:
    case LocalState::kLocalApprovalBinaryChanged:
      return {"warn", "Local approval out of date", kStaleApprovalHint};
    // Leaves the hint empty on purpose: for this state DescribeLocalRow takes the hint from
    // BlockedHint instead.
    case LocalState::kFailed: break;
  }
  return {"error", "Blocked", ""};
}

// Reasons without advice of their own share the republish hint. An unknown word ends there too:
// ReasonOfWord maps it to kNone, which breaks out of the switch.
std::string_view BlockedHint(Reason reason) {
  switch (reason) {
    case Reason::kCLITooOld: return "Needs a newer Kestrova. Update Kestrova to use this server.";
    case Reason::kKeyNotPinned:
      return "Ask IT to add your organization's publisher key to the Kestrova MDM profile.";
    case Reason::kHostNotAllowed:
      return "Ask IT to allow this server's download host for your publisher key in the Kestrova "
             "MDM profile.";
    case Reason::kUnrecognizedKey:
      return "Signed with a key this version of Kestrova does not recognize. Update Kestrova, or "
             "ask IT to check how it was published.";
    case Reason::kSignatureInvalid:
      return "Its signature does not match what was published. Ask IT to republish this server.";
    case Reason::kNoBuildForPlatform:
      return "There is no build for this computer. Ask IT to publish one.";
    case Reason::kNone:
    case Reason::kInvalid: break;
  }
  return kRepublishHint;
}

// A word the listing may print that this build does not know reads as a
// failure (a state) or as no particular reason.
LocalState StateOfWord(std::string_view word) {
  // The spelling comes from LocalStateName, so only the set of states is repeated here. A state
  // missing from this list would read as kFailed and show as "Blocked".
  for (LocalState s : {LocalState::kDownloaded, LocalState::kNotDownloaded, LocalState::kFailed,
                       LocalState::kLocalApproval, LocalState::kLocalApprovalStale,
                       LocalState::kLocalApprovalBinaryChanged}) {
    if (serverstatus::LocalStateName(s) == word) return s;
  }
  return LocalState::kFailed;
}
Reason ReasonOfWord(std::string_view word) {
  // kNone is left out because it is the fallback below.
  for (Reason r : {Reason::kUnrecognizedKey, Reason::kKeyNotPinned, Reason::kHostNotAllowed,
                   Reason::kCLITooOld, Reason::kSignatureInvalid, Reason::kInvalid,
                   Reason::kNoBuildForPlatform}) {
    if (serverstatus::ReasonName(r) == word) return r;
  }
  return Reason::kNone;
}

// Typed readers of one member; an absent or null member keeps the default.
Result<std::string> Text(const lib::json::Value& obj, const char* key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  // The path in the message leads to the bad member, for example "servers[2].local.state: not a
  // string".
  if (!it->is_string()) return Fail(fmt::format("{}.{}: not a string", where, key));
  return it->get<std::string>();
}
Result<int64_t> Integer(const lib::json::Value& obj, const char* key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return int64_t{0};
  if (!it->is_number_integer()) return Fail(fmt::format("{}.{}: not an integer", where, key));
  return it->get<int64_t>();
}
Result<bool> Boolean(const lib::json::Value& obj, const char* key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  if (!it->is_boolean()) return Fail(fmt::format("{}.{}: not a boolean", where, key));
  return it->get<bool>();
}

Result<serverstatus::Local> DecodeLocal(const lib::json::Value& v, const std::string& where) {
  if (!v.is_object()) return Fail(fmt::format("{}: not an object", where));
  serverstatus::Local l;
  ASSIGN_OR_RETURN(std::string state, Text(v, "state", where));
  ASSIGN_OR_RETURN(std::string reason, Text(v, "reason", where));
  // The words are mapped only after both were read as strings, so an unknown word still gives a
  // row while a number in its place fails the decoding.
  l.State = StateOfWord(state);
  l.Reason = ReasonOfWord(reason);
  ASSIGN_OR_RETURN(l.Version, Text(v, "version", where));
  ASSIGN_OR_RETURN(l.Detail, Text(v, "detail", where));
  ASSIGN_OR_RETURN(l.RequiredCLI, Text(v, "required_cli", where));
  ASSIGN_OR_RETURN(l.RunningCLI, Text(v, "running_cli", where));
  ASSIGN_OR_RETURN(l.ApprovalPath, Text(v, "approval_path", where));
  ASSIGN_OR_RETURN(l.ApprovalDigest, Text(v, "approval_digest", where));
  return l;
}

// Lowercasing makes "beta" sort before "Zeta"; by raw bytes every capital would come first. The
// slug stands in for an empty name.
std::string SortKey(const ServerRow& row) {
  std::string key = row.Name.empty() ? row.Slug : row.Name;
  // std::tolower is undefined for negative values other than EOF, which a plain char of a
  // non-ASCII name can be, hence the cast to unsigned char.
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

}  // namespace

nlohmann::ordered_json ServersView::ToJSON() const {
  // Starting from an explicit array makes a view without rows print "Servers":[] instead of null.
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const ServerRow& r : Servers) {
    rows.push_back({{"Slug", r.Slug},
                    {"Name", r.Name},
                    {"Kind", r.Kind},
                    {"KindLabel", r.KindLabel},
                    {"Tools", r.Tools},
                    {"ToolsKnown", r.ToolsKnown},
                    {"Level", r.Level},
                    {"Status", r.Status},
                    {"Detail", r.Detail},
                    {"Hint", r.Hint}});
  }
  return {{"Servers", std::move(rows)}, {"Attention", Attention}};
}

Result<std::string> RunListJSONWithin(const std::vector<std::string>& env,
                                      std::chrono::nanoseconds limit) {
  ASSIGN_OR_RETURN(lib::proc::Command cmd, ManagedCLICommand(env, {"list", "--json"}));
  // The clock starts only after the command has been built, so that step does not count against
  // the limit.
  lib::base::ScopedContext timer(lib::base::WithTimeout(lib::base::Context::Background(), limit));
  auto run = lib::proc::Run(
      timer.ctx(), cmd,
      {.stdout_cap = kListOutputCap, .stderr_cap = kListOutputCap, .term_grace = {}});
  if (!run) return Fail(Error::Wrap(run.error(), "run kestrova list"));
  if (!run->state.Success()) {
    // The exit state travels as the error's payload, and the child's standard error is attached
    // around it.
    Error cause = Error::WithPayload(run->state.String(), run->state);
    return Fail(NewManagedCLIError(run->err.data, Error::Wrap(cause, "run kestrova list")));
  }
  return std::move(run->out.data);
}

// This is a plain global without a lock, so a replacement must be in place before other threads
// start listing.
std::function<Result<std::string>(const std::vector<std::string>&)> RunListJSON =
    [](const std::vector<std::string>& env) { return RunListJSONWithin(env, kListServersTimeout); };

Result<ServersView> ListServers(State& state) {
  state.ReloadConfigIfChanged();
  auto [product, environment] = state.ProductAndEnvironment();
  const std::string cache_path = cache::CachePath(product, environment);
  struct stat st {};
  // Only a missing cache means "no rows". Any other stat failure, such as a denied permission,
  // goes on to the child, whose answer or error is then reported.
  if (::stat(cache_path.c_str(), &st) != 0 && errno == ENOENT) return ServersView{};
  // Inherited entries are removed before the new ones are added, so that the child does not get
  // the same name twice with two values.
  std::vector<std::string> env = RemoveEnvironment(lib::base::Environ(), {"KESTROVA_ENVIRONMENT"});
  env.push_back("KESTROVA_ENVIRONMENT=" + environment);
  env = RemoveEnvironment(env, {"KESTROVA_PRODUCT"});
  env.push_back("KESTROVA_PRODUCT=" + product);
  auto output = RunListJSON(env);
  if (!output) return Fail(output.error());
  auto servers = DecodeServerList(*output);
  if (!servers) return Fail(Error::Wrap(servers.error(), "read kestrova list output"));
  return BuildServersView(*servers);
}

const Error ErrListingBusy("the server list is already being read for other requests; try again");

// The first caller for a key creates the Run and does the work; later ones hold the same shared
// pointer and sleep. If A starts a listing and B and C arrive meanwhile, one child serves all
// three. Errors are shared in the same way as rows.
Result<ServersView> ServerLister::List(State& state) {
  state.ReloadConfigIfChanged();
  const auto key = state.ProductAndEnvironment();
  std::shared_ptr<Run> run;
  bool mine = false;
  {
    std::lock_guard lock(mu_);
    // Checked before anything is changed, so a refused call leaves nothing to undo. The count
    // covers all keys and includes the callers running a listing: with a limit of 8 the ninth is
    // refused even if it would only have joined.
    if (waiting_ >= max_waiters_) return Fail(ErrListingBusy);
    ++waiting_;
    // Indexing inserts a null pointer for a new key, and that null tells the first caller that the
    // run is its own.
    auto& slot = running_[key];
    if (!slot) {
      slot = std::make_shared<Run>();
      mine = true;
    }
    run = slot;
  }
  if (mine) {
    // Runs without the lock, so other callers can join or be refused meanwhile.
    Result<ServersView> got = ListServers(state);
    std::lock_guard lock(mu_);
    run->result = std::move(got);
    run->done = true;
    // Erased under the same lock that sets done, so a later call starts a fresh listing instead of
    // joining a finished one. Waiters keep the Run alive through their own pointers.
    running_.erase(key);
    cv_.notify_all();
  }
  std::unique_lock lock(mu_);
  // One condition variable serves all keys, so a wakeup may belong to another listing and done
  // must be tested again. The caller that ran the listing passes straight through.
  cv_.wait(lock, [&] { return run->done; });
  --waiting_;
  // Copied under the lock, not moved, because other waiters read the same result.
  return run->result;
}

size_t ServerLister::WaitingForTesting() {
  std::lock_guard lock(mu_);
  return waiting_;
}

Result<std::vector<serverstatus::Server>> DecodeServerList(std::string_view output) {
  ASSIGN_OR_RETURN(lib::json::Value doc, lib::json::Parse(output));
  if (!doc.is_object()) return Fail("the listing is not a JSON object");
  std::vector<serverstatus::Server> out;
  auto list = doc.find("servers");
  // An absent or null list counts as empty, not as an error.
  if (list == doc.end() || list->is_null()) return out;
  if (!list->is_array()) return Fail("servers: not an array");
  for (size_t i = 0; i < list->size(); ++i) {
    const lib::json::Value& v = (*list)[i];
    const std::string where = fmt::format("servers[{}]", i);
    if (!v.is_object()) return Fail(fmt::format("{}: not an object", where));
    serverstatus::Server s;
    ASSIGN_OR_RETURN(s.Slug, Text(v, "slug", where));
    ASSIGN_OR_RETURN(s.Name, Text(v, "name", where));
    ASSIGN_OR_RETURN(s.Kind, Text(v, "kind", where));
    ASSIGN_OR_RETURN(s.Tools, Integer(v, "tools", where));
    ASSIGN_OR_RETURN(s.ToolsFromCache, Boolean(v, "tools_from_cache", where));
    ASSIGN_OR_RETURN(s.ToolsCachedAgeSeconds, Integer(v, "tools_cached_age_seconds", where));
    // Without this member s.Local stays unset, and DescribeServerRow then shows even a managed
    // local server as "Available".
    if (auto local = v.find("local"); local != v.end() && !local->is_null()) {
      ASSIGN_OR_RETURN(s.Local, DecodeLocal(*local, where + ".local"));
    }
    out.push_back(std::move(s));
  }
  return out;
}

ServersView BuildServersView(const std::vector<serverstatus::Server>& servers) {
  ServersView view;
  for (const serverstatus::Server& s : servers) {
    view.Servers.push_back(DescribeServerRow(s));
    if (view.Servers.back().Level != "ok") ++view.Attention;
  }
  // Warnings and errors form one group ahead of the "ok" rows: "Alpha" (ok), "Zed" (warn) and
  // "beta" (error) come out as beta, Zed, Alpha. The stable sort keeps rows with equal keys in
  // listing order.
  std::stable_sort(view.Servers.begin(), view.Servers.end(),
                   [](const ServerRow& a, const ServerRow& b) {
                     bool a_ok = a.Level == "ok", b_ok = b.Level == "ok";
                     if (a_ok != b_ok) return !a_ok;
                     return SortKey(a) < SortKey(b);
                   });
  return view;
}

ServerRow DescribeServerRow(const serverstatus::Server& server) {
  ServerRow row{.Slug = server.Slug, .Name = server.Name, .Kind = server.Kind};
  // A kind not known here is shown as the listing spells it.
  row.KindLabel = server.Kind == "remote"              ? "Remote"
                  : server.Kind == "embedded"          ? "Embedded"
                  : server.Kind == "local_cli"         ? "Local CLI"
                  : server.Kind == "managed_local_mcp" ? "Managed local MCP"
                                                       : server.Kind;
  row.Tools = server.Tools;
  // Zero tools means "not known" only for a remote server; for other kinds it is a real count.
  row.ToolsKnown = !(server.Kind == "remote" && server.Tools < 1);
  row.Level = "ok";
  if (server.Kind == "remote") {
    row.Status = "Connected";
    if (server.ToolsFromCache) {
      // Clamped to what a duration holds; a listing's number is outside input.
      constexpr int64_t kMaxSeconds = std::chrono::nanoseconds::max().count() / 1000000000;
      // The bound is 9223372036 seconds, about 292 years, so the age still fits when counted in
      // nanoseconds.
      const int64_t age =
          std::clamp<int64_t>(server.ToolsCachedAgeSeconds, -kMaxSeconds, kMaxSeconds);
      row.Detail =
          fmt::format("tools cached {} ago", lib::base::FormatDuration(std::chrono::seconds(age)));
    }
  } else if (server.Kind == "managed_local_mcp" && server.Local) {
    DescribeLocalRow(row, *server.Local);
  } else {
    row.Status = "Available";
  }
  return row;
}

void DescribeLocalRow(ServerRow& row, const serverstatus::Local& local) {
  // The suffix needs a named variable because detail is only a view into it until the copy into
  // row.Detail.
  const std::string suffix = local.Suffix();
  std::string_view detail = suffix;
  // Strips the wrapping made for running text: " (1.4.0)" becomes "1.4.0". Each end is tested
  // separately, so an empty suffix stays empty.
  if (detail.starts_with(" (")) detail.remove_prefix(2);
  if (detail.ends_with(')')) detail.remove_suffix(1);
  row.Detail = std::string(detail);
  Look look = LookOfState(local.State);
  row.Level = std::string(look.level);
  row.Status = std::string(look.status);
  // The reason matters only for a blocked server; with any other state it is ignored.
  row.Hint = local.State == LocalState::kFailed ? std::string(BlockedHint(local.Reason))
                                                : std::string(look.hint);
}

}  // namespace kestrova::gui
