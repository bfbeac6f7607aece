// `mcp`: the debugging entrance to the providers behind the gateway (list
// servers, one provider's tools, one call) and the reachability smoke test.
// Every command brings up a direct gateway, so calls take the agent's road.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "cli/direct.h"
#include "cli/internal.h"
#include "cli/smoke.h"
#include "internal/provider/remote/remote_proxy.h"
#include "lib/base/quote.h"
#include "lib/base/utf8.h"
#include "lib/base/tabwriter.h"

namespace kestrova::cli {

using lib::base::Fail;
using lib::base::Ok;
using lib::cmdline::Args;
using lib::cmdline::CommandSpec;

// Provides the `mcp` commands and the reachability test behind `mcp smoke`. A command first brings
// up a direct gateway and then sends its work through it. The smoke run collects the connected
// servers, picks one read tool without required arguments for each, calls it and sorts the outcome
// into OK, FAIL or SKIP. That logic sees the gateway and the tool router only through
// SmokeBackend, so it can run against another backend. Printing the report also yields the number
// of failures, which decides the exit status.
Status runToolCall(Command& cmd, const Args& args, std::string_view bootstrap_failure);

// These words appear both in the table and in the JSON "status" field, so changing one changes
// what scripts read.
std::string_view SmokeStatusName(SmokeStatus s) {
  switch (s) {
    case SmokeStatus::kOK: return "OK";
    case SmokeStatus::kFail: return "FAIL";
    case SmokeStatus::kSkip: return "SKIP";
  }
  return "SKIP";
}

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required: tolower has undefined behaviour for the negative values
  // a plain char can hold in non-ASCII text.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

// The first `keep` bytes and "..." when the text is longer than `limit`.
std::string Cut(std::string s, size_t limit, size_t keep) {
  // Callers pass `keep` as `limit` minus 3, so the dots still fit: with 180 and 177, a text of 181
  // bytes becomes 177 bytes plus "...", 180 in all.
  if (s.size() <= limit) return s;
  return s.substr(0, keep) + "...";
}

// Returns a row in every case and no error, so one bad server cannot stop the run. Trouble before
// the probe call is a SKIP; FAIL is reserved for a call that was really made.
SmokeResult probeServer(const Context& ctx, SmokeBackend& backend, const std::string& slug,
                        const std::string& kind, std::chrono::nanoseconds timeout) {
  // Starting as SKIP lets each early return below fill in just the reason.
  SmokeResult r{.Slug = slug, .Status = SmokeStatus::kSkip};
  // "unknown" is the type runMcpSmoke makes up for a requested slug that is not among the
  // connected servers.
  if (kind == "unknown") {
    r.Reason = "not a connected remote server (embedded/local providers are not probed)";
    return r;
  }
  if (kind != "remote") {
    r.Reason =
        "local/embedded provider — not tool-router-backed, so it has no probeable tool index";
    return r;
  }
  // Failing to list the tools says nothing about whether the server answers calls, so it is a SKIP
  // and does not affect the exit status.
  auto candidates = backend.Candidates(ctx, slug);
  if (!candidates) {
    r.Reason = "could not list tools: " + Cut(candidates.error().Message(), 180, 177);
    return r;
  }
  ProbeChoice choice = selectProbeTool(*candidates);
  // tool_or_reason has two meanings: the tool's name when found is true, otherwise the explanation
  // for the report.
  if (!choice.found) {
    r.Reason = choice.tool_or_reason;
    return r;
  }
  // Declared outside the if so that the limited context lives until Execute has returned. With a
  // timeout of zero or less it stays empty and only the caller's context limits the call.
  std::optional<lib::base::ScopedContext> limited;
  if (timeout > std::chrono::nanoseconds::zero())
    limited.emplace(lib::base::WithTimeout(ctx, timeout));
  const Context& call_ctx = limited ? limited->ctx() : ctx;
  auto res = backend.Execute(call_ctx, slug, choice.tool_or_reason, mcp::Json::object());
  // Set only after a call was made, so rows for skipped servers show no tool.
  r.Tool = choice.tool_or_reason;
  // No result came back at all, as opposed to the case below, where the tool answered and marked
  // its own answer as an error.
  if (!res) {
    std::string text = res.error().Message();
    r.Status = SmokeStatus::kFail;
    r.Reason = Cut(classifyFailure(text) + ": " + text, 200, 197);
    return r;
  }
  if (res->is_error) {
    std::string joined;
    // Only text parts can be classified or shown; other content types are passed over. The class
    // is sought in the whole text, while the report shows its first line.
    for (const auto& c : res->content)
      if (c.type == "text") joined += c.text;
    r.Status = SmokeStatus::kFail;
    r.Reason = Cut(classifyFailure(joined) + ": " + firstLine(joined), 200, 197);
    return r;
  }
  r.Status = SmokeStatus::kOK;
  return r;
}

}  // namespace

// Finds a status code as a number of its own. "HTTP 401: denied" contains 401, but "14012" does
// not, because digits touch the match on both sides.
bool hasStatusCode(std::string_view text, std::string_view code) {
  // An empty string is found at every position, so without this check an empty code would match
  // nearly any text.
  if (code.empty()) return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // A rejected hit must not end the search: in "4010 401" the match at 0 is followed by a digit,
  // and the one at 5 counts.
  for (size_t at = text.find(code); at != std::string_view::npos; at = text.find(code, at + 1)) {
    bool before = at > 0 && digit(text[at - 1]);
    size_t end = at + code.size();
    bool after = end < text.size() && digit(text[end]);
    if (!before && !after) return true;
  }
  return false;
}

// The first matching group wins, so the order of the tests is part of the result. "403 during
// initialize" is reported as unauthorized/expired and "connection timed out" as timeout, although
// both also fit the connection group.
std::string classifyFailure(std::string_view text) {
  std::string t = Lower(text);
  // Looks for parts of words in the lowered text, so new entries have to be written in lower case
  // or they can't match.
  auto has = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return t.find(w) != std::string::npos; });
  };
  auto code = [&](std::initializer_list<std::string_view> codes) {
    return std::any_of(codes.begin(), codes.end(),
                       [&](std::string_view c) { return hasStatusCode(t, c); });
  };
  if (code({"401", "403"}) || has({"unauthorized", "forbidden", "authorization required", "expired",
                                   "invalid_token", "invalid token"}))
    return "unauthorized/expired";
  // 504 is placed here and not with 502 and 503 below, because a gateway timeout is a timeout to
  // the reader of the report.
  if (has({"deadline", "timeout", "timed out"}) || code({"504"})) return "timeout";
  if (has({"connect", "disconnect", "connection", "initialize"}) ||
      code({"400", "404", "502", "503"}))
    return "connection";
  return "error";
}

std::string firstLine(std::string_view text) {
  // Trimming before the search keeps leading blank lines from giving an empty result: "\n\n boom
  // \nat x" gives "boom".
  std::string t(lib::base::TrimSpace(text));
  if (size_t nl = t.find('\n'); nl != std::string::npos) {
    return std::string(lib::base::TrimSpace(std::string_view(t).substr(0, nl)));
  }
  return t;
}

ProbeChoice selectProbeTool(const std::vector<ProbeCandidate>& candidates) {
  // Points into the caller's vector, which stays unchanged here; the name is copied out before
  // returning.
  const ProbeCandidate* best = nullptr;
  for (const auto& c : candidates) {
    // The probe is called with an empty object, so a tool with required arguments would fail for
    // the wrong reason, and one that is not a read could change something.
    if (!EqualFold(c.Crud, "read") || !c.RequiredArgs.empty()) continue;
    // The name breaks ties, so the choice does not depend on the order the server lists its tools
    // in. With list_b at risk 1, list_a at risk 1 and get at risk 0, get wins; without get it is
    // list_a.
    if (best == nullptr || c.Risk < best->Risk || (c.Risk == best->Risk && c.Name < best->Name))
      best = &c;
  }
  if (best == nullptr) {
    return {.tool_or_reason =
                "no safe read-only probe tool (need crud_operation:read with no required args)"};
  }
  return {.found = true, .tool_or_reason = best->Name};
}

// Joins two answers about the same tools: the listing has the operation and the risk, the
// descriptions have the input schema. A listed tool that was not described is dropped, since its
// required arguments are not known.
std::vector<ProbeCandidate> readProbeCandidates(
    const std::vector<toolrouter::ToolListItem>& listed,
    const std::vector<toolrouter::ToolDetail>& described) {
  std::map<std::string, std::vector<std::string>> required;
  for (const auto& d : described) {
    // Creates the entry before the schema is looked at. A described tool whose schema is absent or
    // does not parse therefore counts as having no required arguments, instead of looking as if it
    // was not described.
    std::vector<std::string>& req = required[d.ToolName];
    if (!d.InputSchema) continue;
    auto schema = lib::json::Parse(*d.InputSchema);
    if (!schema || !schema->is_object()) continue;
    auto it = schema->find("required");
    if (it == schema->end() || !it->is_array()) continue;
    for (const auto& v : *it) {
      // Entries that are not strings, and empty names, do not count as arguments.
      if (v.is_string() && !v.get<std::string>().empty()) req.push_back(v.get<std::string>());
    }
  }
  std::vector<ProbeCandidate> out;
  for (const auto& t : listed) {
    if (!t.CrudOperation || !EqualFold(*t.CrudOperation, "read")) continue;
    auto it = required.find(t.ToolName);
    if (it == required.end()) continue;
    // A missing risk level becomes 0 and so sorts ahead of tools with level 1 or higher.
    out.push_back({.Name = t.ToolName,
                   .Crud = *t.CrudOperation,
                   .Risk = t.RiskLevel.value_or(0),
                   .RequiredArgs = it->second});
  }
  return out;
}

// Failing to get the server list ends the run, as there is nothing to report on. After that,
// problems with single servers become rows in the result.
lib::base::Result<std::vector<SmokeResult>> runMcpSmoke(const Context& ctx, SmokeBackend& backend,
                                                        const std::vector<std::string>& slugs,
                                                        std::chrono::nanoseconds timeout) {
  ASSIGN_OR_RETURN(std::vector<SmokeServer> servers, backend.ConnectedServers(ctx),
                   "list connected servers");
  std::map<std::string, SmokeServer> by_slug;
  std::vector<std::string> order;
  for (const auto& s : servers) {
    // A slug listed twice enters the order once, and the assignment below makes its last entry the
    // one that is used.
    if (!by_slug.contains(s.Slug)) order.push_back(s.Slug);
    by_slug[s.Slug] = s;
  }
  std::vector<SmokeServer> chosen;
  if (!slugs.empty()) {
    // Requested slugs keep the order they were given in, and one given twice is probed twice. A
    // slug that is not connected still gets a row, so a typing mistake shows up as a SKIP instead
    // of vanishing.
    for (const auto& slug : slugs) {
      auto it = by_slug.find(slug);
      chosen.push_back(it != by_slug.end() ? it->second
                                           : SmokeServer{.Slug = slug, .Type = "unknown"});
    }
  } else {
    // Without slugs the rows follow the alphabet, so reports from two runs can be compared line by
    // line.
    std::sort(order.begin(), order.end());
    for (const auto& slug : order) chosen.push_back(by_slug[slug]);
  }
  std::vector<SmokeResult> results;
  // Probes run one after another on the same context, so the time they take adds up.
  for (const auto& s : chosen)
    results.push_back(probeServer(ctx, backend, s.Slug, s.Type, timeout));
  return results;
}

// The report goes to standard output and the closing summary to standard error, so with --json the
// output can be piped straight into a parser. Returns the number of failures for the caller to
// turn into an exit status.
int printSmokeReport(Command& cmd, const std::vector<SmokeResult>& results, bool as_json) {
  int ok = 0, fail = 0, skip = 0;
  // The nested conditional selects one of the three counters itself, not a copy, and the increment
  // applies to that one.
  for (const auto& r : results) {
    (r.Status == SmokeStatus::kOK ? ok : r.Status == SmokeStatus::kFail ? fail : skip)++;
  }
  std::ostream& out = cmd.OutOrStdout();
  if (as_json) {
    lib::json::OrderedValue list = lib::json::OrderedValue::array();
    for (const auto& r : results) {
      lib::json::OrderedValue v = {{"slug", r.Slug}, {"status", SmokeStatusName(r.Status)}};
      // Empty fields are left out, so a skipped server has no "tool" key and a successful one no
      // "reason".
      if (!r.Tool.empty()) v["tool"] = r.Tool;
      if (!r.Reason.empty()) v["reason"] = r.Reason;
      list.push_back(std::move(v));
    }
    auto text = lib::json::MarshalIndent(list);
    out << (text ? *text : std::string("[]")) << "\n";
  } else {
    // Column widths depend on the longest cell, so the rows are collected first and the aligned
    // text is available only from Flush.
    lib::base::TabWriter tw({.min_width = 0, .tab_width = 0, .padding = 2});
    tw.Write("RESULT\tSERVER\tTOOL\tDETAIL\n");
    for (const auto& r : results) {
      tw.Write(
          fmt::format("{}\t{}\t{}\t{}\n", SmokeStatusName(r.Status), r.Slug, r.Tool, r.Reason));
    }
    out << tw.Flush();
  }
  cmd.ErrOrStderr() << fmt::format("\n[smoke] {} server(s): {} OK, {} FAIL, {} SKIP\n",
                                   results.size(), ok, fail, skip);
  return fail;
}

namespace {

// The command's backend: the direct gateway's remote upstreams, the tool
// router's index, and the gateway's own road for the probe call.
class GatewaySmokeBackend final : public SmokeBackend {
 public:
  // Keeps references only, so the gateway and the client must both outlive this object; runSmoke
  // declares them before it for that reason.
  GatewaySmokeBackend(DirectGateway& direct, toolrouter::Client& tr) : direct_(direct), tr_(tr) {}

  // Takes two requests: List finds the read tools, then Describe fetches the schemas for those
  // alone.
  lib::base::Result<std::vector<ProbeCandidate>> Candidates(const Context& ctx,
                                                            const std::string& slug) override {
    ASSIGN_OR_RETURN(toolrouter::ListResponse list, tr_.List(ctx, slug));
    toolrouter::DescribeRequest req;
    for (const auto& t : list.Result.Tools) {
      // The same test is applied again in readProbeCandidates, which receives the full listing and
      // not this reduced set.
      if (t.CrudOperation && EqualFold(*t.CrudOperation, "read"))
        req.Tools.push_back({.ServerID = slug, .ToolName = t.ToolName});
    }
    // Without read tools there is nothing to describe. The empty list makes selectProbeTool return
    // its reason, and the server becomes a SKIP.
    if (req.Tools.empty()) return std::vector<ProbeCandidate>{};
    ASSIGN_OR_RETURN(toolrouter::DescribeResponse described, tr_.Describe(ctx, req));
    return readProbeCandidates(list.Result.Tools, described.Result.Results);
  }

  lib::base::Result<std::vector<SmokeServer>> ConnectedServers(const Context&) override {
    std::vector<SmokeServer> out;
    for (const auto& p : direct_.result.Manager->List()) {
      provider::remote::RemoteProxyProvider* remote = p->AsRemoteProxy();
      // Providers that are not remote proxies are passed over, so asking for a local provider by
      // its slug leads to the "unknown" row in runMcpSmoke.
      if (remote == nullptr) continue;
      // One proxy provider can stand for several upstreams, and each becomes a server of its own.
      // The kind is copied because probeServer goes on only for "remote".
      for (const auto& s : remote->Upstreams())
        out.push_back({.Slug = s.Slug, .Type = s.Runtime.Kind});
    }
    return out;
  }

  lib::base::Result<mcp::CallToolResult> Execute(const Context& ctx, const std::string& slug,
                                                 const std::string& tool,
                                                 const mcp::Json& args) override {
    // The same entry point that runGatewayCall uses, so a probe meets the routing and policy a
    // real call would meet.
    return direct_.result.Gateway->ExecuteTool(ctx, slug, tool, &args);
  }

 private:
  DirectGateway& direct_;
  toolrouter::Client& tr_;
};

Result<std::unique_ptr<toolrouter::Client>> bootstrapToolRouter(DirectGateway& direct) {
  ASSIGN_OR_RETURN(config::Config cfg, loadConfig());
  // A plain pointer to an object that `direct` owns. The callback below captures it, so the
  // returned client must not be used after `direct` is gone.
  auth::AuthManager* mgr = direct.auth.get();
  ASSIGN_OR_RETURN(std::string org, signedInOrgSlug(*mgr));
  std::string base = fmt::format("https://{}.{}/narvex/api", org, cfg.Platform.MCPDomain);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Hands over a function and not a token string, so the client can ask for the current token when
  // it needs one.
  return toolrouter::NewClient(base, [mgr] { return mgr->GetAccessToken(); });
}

// The order is fixed: the gateway comes first, because the tool router client uses its sign-in,
// and both must exist before the backend refers to them.
Status runSmoke(Command& cmd, const Args& slugs, std::chrono::nanoseconds timeout, bool as_json) {
  // By now the command line has been accepted, so a later failure should not be followed by the
  // usage text.
  cmd.silence_usage = true;
  auto direct = bootstrapGateway(cmd);
  if (!direct) {
    return Fail(lib::base::Wrap(
        direct.error(), "gateway bootstrap failed (run 'kestrova auth login' / 'kestrova sync')"));
  }
  ASSIGN_OR_RETURN(auto tr, bootstrapToolRouter(**direct),
                   "tool-router bootstrap failed (run 'kestrova auth login')");
  // Limits all probes together to five minutes, counted from after the start-up. At the default of
  // 15 seconds each, 20 servers that all run into their timeout use it up.
  lib::base::ScopedContext run(lib::base::WithTimeout((*direct)->ctx, std::chrono::minutes(5)));
  GatewaySmokeBackend backend(**direct, *tr);
  ASSIGN_OR_RETURN(std::vector<SmokeResult> results,
                   runMcpSmoke(run.ctx(), backend, slugs, timeout));
  // The report is printed before the status is decided, so the rows are visible even when the
  // command fails.
  int failed = printSmokeReport(cmd, results, as_json);
  // Only FAIL rows make the command fail; a run in which every server was skipped exits with
  // success.
  if (failed > 0) return Fail(fmt::format("{} server(s) FAILED reachability probe", failed));
  return Ok();
}

}  // namespace

// Takes the function that makes the call as a parameter, so parsing the arguments can be exercised
// without a gateway. The executor is copied into the run function and lives as long as the
// command.
std::unique_ptr<Command> newMcpCallCmdWithExecutor(
    std::function<Status(Command&, const std::string&, const std::string&,
                         const lib::json::OrderedValue&)>
        executor) {
  return std::make_unique<Command>(CommandSpec{
      .use = "call <provider> <tool> [json-args]",
      .short_help = "Call a tool through gateway policy",
      .long_help = "Call a tool through the governed gateway. Args are passed as a JSON object.",
      .example =
          "  kestrova mcp call kubernetes list_namespaces\n"
          "  kestrova mcp call kubernetes list_pods '{\"namespace\":\"default\"}'\n"
          "  kestrova mcp call docker list_containers '{\"all\":true}'\n"
          "  kestrova mcp call memory memory_recall '{\"mode\":\"search\",\"query\":\"deploy\"}'\n"
          "  kestrova mcp call shell shell_exec '{\"command\":\"echo hello\"}'\n"
          "  kestrova mcp call filesystem list_directory '{\"path\":\"/tmp\"}'\n"
          "  kestrova mcp call filesystem read_file '{\"path\":\"~/.bashrc\"}'\n"
          "  kestrova mcp call github github_list_repos '{\"owner\":\"octocat\"}'\n"
          "  kestrova mcp call github github_search_code '{\"query\":\"repo:octocat/hello\"}'",
      .args = lib::cmdline::RangeArgs(2, 3),
      .run = [executor](Command& c, const Args& a) -> Status {
        // Without a third argument the tool receives an empty object, not null.
        lib::json::OrderedValue args = lib::json::OrderedValue::object();
        if (a.size() > 2) {
          // Text that can't be decoded as an object returns here, before the executor runs, so no
          // gateway is started for it.
          ASSIGN_OR_RETURN(args, decodeJSONObjectArg(a[2], "invalid JSON args"));
        }
        return executor(c, a[0], a[1], args);
      }});
}

Status runGatewayCall(Command& cmd, const std::string& slug, const std::string& tool,
                      const lib::json::OrderedValue& args) {
  cmd.silence_usage = true;
  auto direct = bootstrapGateway(cmd);
  if (!direct) {
    return Fail(lib::base::Wrap(
        direct.error(), fmt::format("provider {} gateway bootstrap failed (run 'kestrova sync')",
                                    lib::base::Quote(slug))));
  }
  // ExecuteTool takes the arguments by pointer, so the converted copy needs a name and must live
  // until the call is over.
  mcp::Json json_args(args);
  ASSIGN_OR_RETURN(mcp::CallToolResult r,
                   (*direct)->result.Gateway->ExecuteTool((*direct)->ctx, slug, tool, &json_args));
  // Printed before the error flag is checked, because a failing tool explains itself in its
  // content; the status below says only that it failed.
  printToolResult(cmd, r);
  if (r.is_error) return Fail("tool returned error");
  return Ok();
}

std::unique_ptr<Command> newMcpCmd() {
  auto group = std::make_unique<Command>(CommandSpec{
      .use = "mcp",
      .short_help = "Inspect providers and call tools through the governed gateway",
      .long_help = "Test and debug MCP providers by listing tools or calling them from the command "
                   "line. Tool calls for every provider require authentication and sync and use "
                   "the same gateway routing, policy, approval and audit path as 'kestrova tools "
                   "call'. Use 'kestrova manifest' to inspect compiled module metadata without "
                   "authentication."});
  group->AddCommand(CommandSpec{
      .use = "list",
      .short_help = "List gateway servers with status and tool count",
      .long_help = "List every gateway server (local, embedded and remote, through the local "
                   "gateway) with its status and tool count.",
      .args = lib::cmdline::NoArgs(),
      .run = [](Command& c, const Args&) -> Status {
        ASSIGN_OR_RETURN(auto direct, bootstrapGateway(c));
        // The listing is itself a gateway tool, so this goes through HandleToolCall by name and
        // not through ExecuteTool, which wants a provider's slug.
        ASSIGN_OR_RETURN(mcp::CallToolResult r, direct->result.Gateway->HandleToolCall(
                                                    direct->ctx, {.name = "list_servers"}));
        printToolResult(c, r);
        return Ok();
      }});
  auto schema = std::make_shared<bool>(false);
  Command* tools = group->AddCommand(CommandSpec{
      .use = "tools <provider>",
      .short_help = "List tools for a synced provider",
      .args = lib::cmdline::ExactArgs(1),
      .run = [schema](Command& c, const Args& a) { return runGatewayToolsList(c, a[0]); }});
  tools->Flags().BoolVar(schema.get(), "schema", false,
                         "Show full JSON schemas (included by default)");
  // Connects the argument parsing to the real gateway call.
  group->AddCommand(newMcpCallCmdWithExecutor(runGatewayCall));
  // Shared between the flag parser, which writes through the raw pointer, and the run function,
  // whose copies keep both values alive after this function returns.
  auto timeout = std::make_shared<std::chrono::nanoseconds>(std::chrono::seconds(15));
  auto as_json = std::make_shared<bool>(false);
  Command* smoke = group->AddCommand(CommandSpec{
      .use = "smoke [server...]",
      .short_help = "Read-only reachability check over connected MCP servers",
      .long_help =
          "Probe each connected (remote, tool-router-backed) server for real reachability through "
          "the gateway and report OK, FAIL or SKIP.\n\n"
          "The probe tool is the safest read-only one (crud_operation:read with no required "
          "args, lowest risk), executed through the gateway, the same path as 'kestrova mcp "
          "call': execution is what opens the upstream connection, so this catches the "
          "\"connected but not reachable\" case (the server shows running or tool_count:0, yet "
          "calls fail with a 4xx because upstream OAuth expired or is absent) that discovery or "
          "search alone would miss. The check is strictly read-only.\n\n"
          "  OK    the read probe returned without error\n"
          "  FAIL  the read probe failed; the real reason is shown and classified "
          "(unauthorized/expired, connection, timeout, error)\n"
          "  SKIP  no safe read-only probe tool exists, or the server is a local or embedded "
          "provider (embedded infrastructure providers are not covered)\n\n"
          "With no arguments every connected server is probed; given slugs limit the probe to "
          "those. The exit status is non-zero when any server FAILs; SKIP does not fail.",
      .example = "  kestrova mcp smoke\n  kestrova mcp smoke atlassian slack\n"
                 "  kestrova mcp smoke --timeout=30s --json",
      .run = [timeout, as_json](Command& c, const Args& a) {
        // The values are read when the command runs; reading them while it is being built would
        // always give the defaults.
        return runSmoke(c, a, *timeout, *as_json);
      }});
  // A value of 0 removes the limit per server, because probeServer sets one only for positive
  // timeouts; the five minutes for the whole run still apply.
  smoke->Flags().DurationVar(timeout.get(), "timeout", std::chrono::seconds(15),
                             "Per-server probe timeout");
  smoke->Flags().BoolVar(as_json.get(), "json", false, "Emit a machine-readable JSON report");
  return group;
}

}  // namespace kestrova::cli
