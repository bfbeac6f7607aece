// run_gcloud_command.
#include "internal/agentguard/sandbox.h"
#include "internal/embedded/gcloud/exec.h"

#include <cmath>

#include "internal/embedded/gcloud/gcloud.h"
#include "internal/embedded/gcpauth/sakey.h"
#include "internal/embedded/toolkit.h"
#include "lib/base/duration.h"
#include "lib/base/env.h"
#include "lib/json/json.h"
#include "lib/proc/lookpath.h"
#include "lib/proc/run.h"

namespace kestrova::embedded::gcloud {

namespace json = ::kestrova::lib::json;
namespace {

namespace proc = lib::proc;
using std::chrono::nanoseconds;

// The list quoted here must stay equal to kDebugInvocation, which RunGcloud compares as a whole.
constexpr std::string_view kDebugHint =
    "To see the access control list details, invoke this tool again with args "
    "[\"gcloud-mcp\", \"debug\", \"config\"]";

std::string WithoutTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Milliseconds, halves away from zero.
std::chrono::milliseconds RoundToMillis(nanoseconds d) {
  // Integer division drops the fraction, so half a unit is added first: 1,500,000 ns gives 2 ms
  // and 1,499,999 ns gives 1 ms. A negative value is negated, rounded and negated back.
  int64_t ns = d.count();
  int64_t ms = ns >= 0 ? (ns + 500'000) / 1'000'000 : -((-ns + 500'000) / 1'000'000);
  return std::chrono::milliseconds(ms);
}

}  // namespace

// One element that is not a string fails the whole list; nothing is converted or skipped.
base::Result<std::vector<std::string>> ExtractArgs(const Json& args) {
  if (!args.is_object() || !args.contains("args")) return base::Fail("args parameter is required");
  const Json& v = args.at("args");
  if (!v.is_array()) return base::Fail("args must be an array of strings");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const Json& e : v) {
    if (!e.is_string()) return base::Fail("args must be an array of strings");
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::chrono::seconds TimeLimit(const Json& args) {
  if (!args.is_object()) return kDefaultTimeout;
  auto it = args.find("timeout_seconds");
  if (it == args.end() || !it->is_number()) return kDefaultTimeout;
  // Held before conversion: a huge number must not overflow the clock.
  double v = it->get<double>();
  // Zero, negative numbers and NaN fall back to the default, while infinity goes on to the cap
  // below.
  if (std::isnan(v) || !(v > 0)) return kDefaultTimeout;
  if (v >= double(kMaxTimeoutSeconds)) return std::chrono::seconds(kMaxTimeoutSeconds);
  // The value is now below the cap, so the cast fits. The fraction is cut: 7.9 gives 7, and 0.5
  // gives a limit of 0 seconds.
  return std::chrono::seconds(int64_t(std::trunc(v)));
}

// With an override, all three variables are dropped even if it sets only one of them, so inherited
// credentials do not mix with the override's.
std::vector<std::string> ChildEnv(const std::vector<std::string>& ours,
                                  const std::vector<std::string>& override_env) {
  if (override_env.empty()) return ours;
  std::vector<std::string> out;
  for (const std::string& e : ours) {
    if (e.starts_with("CLOUDSDK_CONFIG=") ||
        e.starts_with("CLOUDSDK_AUTH_CREDENTIAL_FILE_OVERRIDE=") ||
        e.starts_with("GOOGLE_APPLICATION_CREDENTIALS="))
      continue;
    out.push_back(e);
  }
  out.insert(out.end(), override_env.begin(), override_env.end());
  return out;
}

// Joins the arguments by single blanks without quoting, so an argument that contains a blank looks
// like two. The text is for display only.
std::string RunPreview(const Json& args) {
  base::Result<std::vector<std::string>> list = ExtractArgs(args);
  if (!list) return "Will run: gcloud (invalid args)";
  std::string out = "Will run: gcloud";
  out += ' ';
  for (size_t i = 0; i < list->size(); ++i) {
    if (i > 0) out += ' ';
    out += (*list)[i];
  }
  return out;
}

// Checks come first and return early without a process. From the program lookup on, failures are
// gathered into the JSON record, so the caller still gets the arguments, the exit code and the
// duration.
base::Result<mcp::CallToolResult> RunGcloud(const base::Context& ctx, const AccessControlList& acl,
                                            const std::string& binary, const Json& args) {
  ASSIGN_OR_REFUSE(std::vector<std::string> list, ExtractArgs(args));
  // Answered before the access check, so no list can refuse it. The match is exact; one more
  // argument makes it an ordinary command.
  if (list == kDebugInvocation) return TextResult(acl.Print());
  // Also refuses a list that begins with a flag, such as {"--version"}, because ParseCommand stops
  // there.
  if (ParseCommand(list).empty()) return ErrorResult("no gcloud subcommand provided");
  if (AccessControlResult access = acl.Check(list); !access.Permitted)
    return ErrorResult(access.Message + "\n\n" + std::string(kDebugHint));

  const std::chrono::seconds limit = TimeLimit(args);
  base::ScopedContext timed(base::WithTimeout(ctx, limit));

  std::string program = binary;
  // Kept for the record instead of returned. When it is set, nothing is run and run stays empty.
  std::optional<std::string> start_error;
  if (program.empty()) {
    base::Result<std::string> found = proc::LookPath("gcloud");
    if (found) {
      program = *found;
    } else {
      start_error = "exec: \"gcloud\": " + found.error().Message();
    }
  }
  proc::Command cmd{
      .path = program,
      .env = ChildEnv(base::Environ(), gcpauth::GcloudEnv()),
      .std_in = proc::Stdio::Null(),
      .grouping = proc::Grouping::kNewGroup,
  };
  // The first argument is the program itself, as is usual for argv; the caller's list follows.
  cmd.args.push_back(program);
  cmd.args.insert(cmd.args.end(), list.begin(), list.end());
  // SIGKILL to the whole tree at once: a time-out is final.
  proc::RunOptions opts{.stdout_cap = kOutputCap,
                        .stderr_cap = kOutputCap,
                        .term_grace = nanoseconds(0),
                        .drain_grace = kDrainGrace};

  auto began = std::chrono::steady_clock::now();
  std::optional<base::Result<proc::RunResult>> run;
  if (!start_error) {
    base::Result<proc::Command> confined =
        agentguard::Confine(std::move(cmd), agentguard::Program::kGcloud);
    // A failure to confine takes the place of the run's result, so the command is not run
    // unconfined.
    run = confined ? proc::Run(timed.ctx(), *confined, opts) : base::Fail(confined.error());
  }
  auto elapsed = std::chrono::steady_clock::now() - began;
  // Must be read before timed.Cancel() below, or our own cancelling could look like the reason the
  // run ended.
  std::optional<base::Error> ended = timed.ctx().Err();
  // If the caller's context ended for a reason other than a deadline, this is not reported as a
  // time-out, even when the limit has passed as well.
  const bool timed_out = ended && ended->Is(base::kDeadlineExceeded) &&
                         !(ctx.Err() && !ctx.Err()->Is(base::kDeadlineExceeded));
  timed.Cancel();

  // -1 stands for "no exit code": not started, failed to run, or ended without a normal exit. It
  // also marks the result as an error below.
  int exit_code = -1;
  std::string out, err, error;
  bool out_cut = false, err_cut = false;
  if (run && *run) {
    const proc::RunResult& r = **run;
    exit_code = r.state.Exited() ? r.state.ExitCode() : -1;
    out = WithoutTrailingNewlines(r.out.data);
    err = WithoutTrailingNewlines(r.err.data);
    out_cut = r.out.truncated;
    err_cut = r.err.truncated;
    if (r.interrupted && !timed_out) error = r.interrupted->Message();
  } else if (run) {
    error = run->error().Message();
  } else {
    error = *start_error;
  }
  // Replaces any earlier error text, so a time-out reads the same however the run reported it.
  if (timed_out) error = "gcloud timed out after " + base::FormatDuration(limit);

  json::OrderedValue rec = json::OrderedValue::object();
  rec["args"] = list;
  rec["exit_code"] = exit_code;
  // Empty output, unset flags and an empty error are left out of the record; args, exit_code and
  // duration are there each time.
  if (!out.empty()) rec["stdout"] = out;
  if (out_cut) rec["stdout_truncated"] = true;
  if (!err.empty()) rec["stderr"] = err;
  if (err_cut) rec["stderr_truncated"] = true;
  if (!error.empty()) rec["error"] = error;
  rec["duration"] = base::FormatDuration(RoundToMillis(elapsed));
  base::Result<mcp::CallToolResult> result =
      JsonResult(rec, {.is_error = exit_code != 0 || !error.empty()});
  if (!result) return ErrorResult(result.error().Message());
  return result;
}

}  // namespace kestrova::embedded::gcloud
