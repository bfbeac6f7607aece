/*
 * Builds a gateway from a manager, a checker, a store and options, and routes calls by meta-tool
 * name to member handlers. Settings gather in pending_ while the options run, then move into the
 * constant Road, through which execute, confirm and skill calls pass. The in-process methods turn
 * their parameters into the same JSON an agent would send and enter the same handlers. A call
 * needing approval takes three steps: ExecuteTool returns a preview, ConfirmAction trades it for a
 * token, and ExecuteToolConfirmed repeats the call with that token.
 */
#include "internal/gateway/gateway.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/gateway/firstclass.h"
#include "internal/gateway/instructions.h"
#include "internal/provider/remote/remote_proxy.h"
#include "lib/base/log.h"

namespace kestrova::gateway {
namespace {

using base::Logf;

// The result is a view into the caller's text, so it must not outlive that text. Blank input gives
// an empty view; for "  ab\n" the first and last kept positions are 2 and 3, so two characters
// from position 2 remain.
std::string_view TrimSpace(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// A missing key, a value of another type and a non-object all come back as "", so callers need
// just one emptiness test. The price is that {"slug": 5} and a missing slug look the same to them.
std::string StringMember(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json Prop(const char* type, const char* description) {
  return Json{{"type", type}, {"description", description}};
}

// {"type":"object","properties":{...},"required":[...]}; "required" only
// when a parameter is.
Json ObjectSchema(Json properties, std::vector<std::string> required) {
  // nlohmann::json turns a brace list into an object when each element is a pair that starts with
  // a string; the schemas and call arguments built in braces here all depend on that.
  Json s = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) s["required"] = std::move(required);
  return s;
}

// The given schema replaces whatever input schema NewTool set. The hints stay as NewTool left them
// until BuildMetaTools overrides some of them.
mcp::Tool MetaTool(const char* name, const char* description, Json schema) {
  mcp::Tool t = mcp::NewTool(name, description);
  t.input_schema = std::move(schema);
  return t;
}

// The push order is the order in which New registers the tools. Each name here also needs a row in
// HandlerFor's table, or New aborts the process. Parameter names must match the keys the handlers
// read, since a misspelt optional one would be ignored without an error.
std::vector<mcp::Tool> BuildMetaTools() {
  std::vector<mcp::Tool> tools;
  tools.push_back(MetaTool(
      "search_tools",
      "Search for tools across every connected server — remote MCP servers AND local/embedded "
      "tools (kubernetes, docker, gcloud, skills, …) — in one ranked keyword-matched list, "
      "without needing to know which server owns the tool. Returns each match's slug (server "
      "identifier) and tool name; pass those to describe_tools to get the input schema, then "
      "execute_tool to run it. Does not return the input schema, and does not enumerate a server "
      "exhaustively — list_tools does that.",
      ObjectSchema(
          {{"query",
            Prop("string",
                 "Keywords describing the task or tool — matched against tool names and "
                 "descriptions with word-boundary and morphological awareness, so 'pod logging' "
                 "finds get_pod_logs (e.g. 'kubernetes pods', 'salesforce contacts', 'query "
                 "metrics')")},
           {"limit", Prop("number",
                          "Maximum number of results to return (default 10); raise it if the "
                          "expected tool isn't in the first page")}},
          {"query"})));
  Json items =
      ObjectSchema({{"slug", Prop("string",
                                  "Server slug, as returned by search_tools or list_servers (e.g. "
                                  "\"kubernetes\")")},
                    {"tool", Prop("string", "Tool name on that server (e.g. \"list_pods\")")}},
                   {"slug", "tool"});
  Json tools_prop = Prop("array",
                         "Array of {\"slug\": \"server-slug\", \"tool\": \"tool_name\"} objects "
                         "to describe");
  // Prop sets just type and description, so the schema of the array's elements has to be added
  // afterwards.
  tools_prop["items"] = std::move(items);
  tools.push_back(MetaTool("describe_tools",
                           "Get full input schema for one or more tools. Call this before "
                           "execute_tool to see exactly what arguments a tool expects.",
                           ObjectSchema({{"tools", std::move(tools_prop)}}, {"tools"})));
  Json args =
      Prop("object", "Arguments object — keys must match the tool's input schema properties");
  // An explicit empty object is needed, as assigning {} would store null. No argument names are
  // listed because they depend on the tool being run; describe_tools supplies them.
  args["properties"] = Json::object();
  mcp::Tool execute = MetaTool(
      "execute_tool",
      "Execute a tool on a specific server. Requires slug (server identifier), tool name, and "
      "args object.\n\nFor destructive operations, the system automatically returns an audit "
      "preview instead of executing.\nAfter the user approves, call confirm_action to get a "
      "confirmation token, then re-call execute_tool\nwith confirmed=true and the token.\n\nArgs "
      "are passed to the tool unvalidated, so call describe_tools first whenever you are\nunsure "
      "what a tool expects — a wrongly-typed argument may be silently ignored rather\nthan "
      "rejected.",
      ObjectSchema(
          {{"slug", Prop("string", "Server slug (from list_servers or search_tools)")},
           {"tool", Prop("string", "Tool name to execute")},
           {"args", std::move(args)},
           {"confirmed",
            Prop("boolean", "Set to true after user approval to execute a destructive operation")},
           {"confirmation_token",
            Prop("string", "Token from confirm_action, required when confirmed=true")}},
          {"slug", "tool"}));
  // Overrides NewTool's hints because this one tool can run anything a server offers. The
  // annotations are dereferenced without a test, so NewTool must have filled them in.
  execute.annotations->destructive_hint = true;
  execute.annotations->open_world_hint = true;
  tools.push_back(std::move(execute));
  tools.push_back(MetaTool("list_servers",
                           "List all connected MCP servers, their status, and tool count. Use "
                           "this to discover available servers before searching for tools.",
                           ObjectSchema(Json::object(), {})));
  tools.push_back(MetaTool(
      "list_tools",
      "List every tool on a single connected server, exhaustively. Returns the tool name and "
      "short description for each entry, not the input schema. Takes a server slug from "
      "list_servers.",
      ObjectSchema(
          {{"server", Prop("string", "Server slug (from list_servers) to enumerate tools for")}},
          {"server"})));
  tools.push_back(MetaTool(
      "help",
      "Get usage help for the Kestrova gateway. Topics: getting_started, workflow, servers, auth",
      ObjectSchema(
          {{"topic", Prop("string", "Help topic: getting_started, workflow, servers, auth")}},
          {})));
  mcp::Tool confirm = MetaTool(
      "confirm_action",
      "Get a confirmation token for executing a destructive operation.\n\nCall this only once all "
      "three hold: you have shown the audit preview's operation\nsummary to the user, the user "
      "has replied approving it in their own words, and you\nhave read that reply. An audit "
      "response on its own is not approval — it is the\npreview the user has yet to see. "
      "Approval is per-preview and does not carry to a\nlater operation.\n\nUse the returned "
      "token with execute_tool(confirmed=true, confirmation_token=...).",
      ObjectSchema(
          {{"slug", Prop("string", "Server slug from the audit response")},
           {"tool", Prop("string", "Tool name from the audit response")},
           {"confirmation_id",
            Prop("string",
                 "confirmation_id from the audit response. Always pass it when the audit "
                 "response includes one — it names the exact preview being approved, so a newer "
                 "preview for the same slug+tool cannot be approved by mistake.")}},
          {"slug", "tool"}));
  confirm.annotations->idempotent_hint = true;
  // Issuing a token is a step towards a write, so the tool is not announced as read-only, while
  // repeating the request is announced as harmless by the idempotent hint.
  confirm.annotations->read_only_hint = false;
  confirm.annotations->open_world_hint = true;
  tools.push_back(std::move(confirm));
  mcp::Tool reconnect = MetaTool(
      "reconnect_server",
      "Reconnect to the platform tool-router. Use when remote tools return stale connection "
      "errors, 'not connected' persists after the user has re-authorized a connector, or server "
      "state appears corrupted. Tears down and rebuilds the platform MCP connection so subsequent "
      "tool calls get a fresh session.",
      ObjectSchema(Json::object(), {}));
  reconnect.annotations->idempotent_hint = true;
  reconnect.annotations->read_only_hint = true;
  tools.push_back(std::move(reconnect));
  return tools;
}

// Hands the platform's audit reporter the road's records.
class AuditReporterAdapter final : public ToolCallReporter {
 public:
  // Shares ownership, so the platform's reporter lives at least as long as the adapter. The
  // pointer must not be null, because ReportToolCall dereferences it without a test;
  // WithAuditReporter checks that first.
  explicit AuditReporterAdapter(std::shared_ptr<policy::AuditReporter> r) : r_(std::move(r)) {}
  void ReportToolCall(const base::Context& ctx, const policy::ToolCallReport& report) override {
    r_->ReportToolCall(ctx, report);
  }

 private:
  std::shared_ptr<policy::AuditReporter> r_;
};

// Wraps arguments as if they had arrived from an agent. The name must be one that HandlerFor knows
// when the request goes through HandleToolCall.
mcp::CallToolRequest MetaCall(std::string name, Json arguments) {
  return mcp::CallToolRequest{.name = std::move(name), .arguments = std::move(arguments)};
}

}  // namespace

Option WithBlockedCommands(std::vector<std::string> patterns) {
  // Copied, not moved: the capture is const inside the lambda, and the same Option can then be
  // applied to several gateways. The patterns replace any set by an earlier option rather than
  // adding to them.
  return [p = std::move(patterns)](Gateway& g) { g.pending_.blocked_commands = p; };
}
Option WithClientInfoObserver(ClientInfoObserver observer) {
  return [o = std::move(observer)](Gateway& g) { g.client_info_ = o; };
}
Option WithRuntimeView(RuntimeView view) {
  // Replaces the native view that New sets before the options run. The instructions are built
  // after the options, so they describe the view chosen here.
  return [v = std::move(view)](Gateway& g) { g.view_ = v; };
}
Option WithLocalDLP(std::shared_ptr<localdlp::LocalDLPScanner> scanner) {
  return [s = std::move(scanner)](Gateway& g) { g.pending_.dlp = s; };
}
Option WithAuditReporter(std::shared_ptr<policy::AuditReporter> reporter) {
  return [r = std::move(reporter)](Gateway& g) {
    // A null reporter must not be wrapped, since the adapter itself would be non-null and crash at
    // the first record. Skipping it also leaves an earlier choice in place:
    // WithToolCallReporter(a) followed by WithAuditReporter(nullptr) keeps a. With two non-null
    // reporters the later one wins, as both options write the same field.
    if (r) g.pending_.reporter = std::make_shared<AuditReporterAdapter>(r);
  };
}
Option WithToolCallReporter(std::shared_ptr<ToolCallReporter> reporter) {
  return [r = std::move(reporter)](Gateway& g) {
    if (r) g.pending_.reporter = r;
  };
}

const std::vector<mcp::Tool>& Gateway::MetaToolDefinitions() {
  // Built on first use and shared by all gateways in the process. The language guarantees that
  // concurrent first calls initialise it once, and being const it can then be read without a lock.
  static const std::vector<mcp::Tool> tools = BuildMetaTools();
  return tools;
}

// Matches the exact, case-sensitive name and returns nullptr for any other. New treats that as a
// programming error, HandleToolCall as a caller's mistake. Priority and first-class tools have no
// row, so they cannot be reached by this route.
Gateway::Handler Gateway::HandlerFor(std::string_view name) {
  static const std::pair<std::string_view, Handler> kHandlers[] = {
      {"search_tools", &Gateway::handleSearchTools},
      {"describe_tools", &Gateway::handleDescribeTools},
      {"execute_tool", &Gateway::handleExecuteTool},
      {"list_servers", &Gateway::handleListServers},
      {"list_tools", &Gateway::handleListTools},
      {"help", &Gateway::handleHelp},
      {"confirm_action", &Gateway::handleConfirmAction},
      {"reconnect_server", &Gateway::handleReconnectServer},
  };
  for (const auto& [n, h] : kHandlers) {
    if (n == name) return h;
  }
  return nullptr;
}

std::shared_ptr<Gateway> Gateway::New(std::shared_ptr<provider::Manager> mgr,
                                      std::shared_ptr<policy::PolicyChecker> checker,
                                      std::shared_ptr<embedded::ConfirmationStore> confirm,
                                      std::vector<Option> options) {
  // The constructor is private, so make_shared cannot call it.
  std::shared_ptr<Gateway> g(new Gateway());
  // An empty manager stands in for a null one, which lets the code below and
  // PersonalizedInstructions dereference mgr without a test.
  g->pending_.mgr = mgr ? std::move(mgr) : std::make_shared<provider::Manager>();
  // The checker's other roles are found once here, through its accessors.
  g->pending_.authorizer = checker ? checker->AsToolAuthorizer() : nullptr;
  g->pending_.resolver = checker ? checker->AsServerIDResolver() : nullptr;
  // Has to follow the two accessor calls: once moved from, checker is null and both roles would
  // silently come out as absent.
  g->pending_.checker = std::move(checker);
  g->pending_.confirm = std::move(confirm);
  // Defaults come before the options so that an option can replace them.
  g->view_ = NativeView();
  g->fc_ = std::make_unique<FirstClassState>();
  for (const Option& o : options) {
    // An empty std::function would throw when called, so it is skipped.
    if (o) o(*g);
  }
  // Built once: later provider changes do not rewrite what agents were told.
  std::string instructions =
      InstructionsFor(EnabledServersFrom(*g->pending_.mgr), g->first_class_, g->view_);
  // The instructions above read pending_.mgr, so this move cannot come earlier. From here on the
  // settings are read through road_->config() and are constant; an Option applied later would
  // write to pending_ and not reach the road.
  g->road_ = std::make_unique<const Road>(std::move(g->pending_));
  g->pending_ = {};

  // The server's callbacks hold a plain pointer. A shared_ptr would form a cycle, gateway to
  // server to callback and back, and the gateway would never be destroyed. In return, no callback
  // may run once the gateway is gone. The address stays valid until then because a Gateway can be
  // neither copied nor moved.
  Gateway* self = g.get();
  mcp::ServerOptions so{
      // First-class tools come and go after initialize; nothing else does.
      .tools_list_changed = g->first_class_,
      .prompts = true,
      .prompts_list_changed = true,
      .instructions = std::move(instructions),
      .after_initialize = {[self](const base::Context& ctx, const mcp::InitializeRequest& req,
                                  mcp::InitializeResult& result) {
        self->afterInitialize(ctx, req, result);
      }},
      .tool_filters = {[self](const base::Context& ctx, std::vector<mcp::Tool> tools) {
        return self->FilterUnavailablePriorityTools(ctx, std::move(tools));
      }},
  };
  g->server_ = std::make_unique<mcp::Server>(
      mcp::Implementation{std::string(kServerName), std::string(kServerVersion)}, std::move(so));
  for (const mcp::Tool& t : MetaToolDefinitions()) {
    Handler h = HandlerFor(t.name);
    // Catches a name that BuildMetaTools and HandlerFor do not share. Stopping at startup beats
    // registering a null member pointer, whose call would be undefined behaviour in the middle of
    // a session.
    if (h == nullptr) {
      std::fprintf(stderr, "meta-tool definition has no handler: %s\n", t.name.c_str());
      std::abort();
    }
    // The handler is looked up once, at registration, and captured by value. HandleToolCall looks
    // it up per call, yet both arrive at the same method.
    g->server_->AddTool(t, [self, h](const base::Context& ctx, const mcp::CallToolRequest& req) {
      return (self->*h)(ctx, req);
    });
  }
  g->registerPriorityTools();
  g->registerConfirmWriteOperation();
  return g;
}

Gateway::~Gateway() {
  // Runs in the destructor's body, while the road and the server still exist for a resync that is
  // finishing. The test covers a New that threw before fc_ was created.
  if (fc_) fc_->Shutdown();
}

// Adds the remote router's instructions to those already in the result. A failure to get them is
// logged and initialisation goes on with the text as it was.
void Gateway::afterInitialize(const base::Context& ctx, const mcp::InitializeRequest& req,
                              mcp::InitializeResult& result) {
  if (client_info_) {
    // The view points into the request, so an observer that wants to keep the name must copy it.
    std::string_view name = TrimSpace(req.client_info.name);
    if (!name.empty()) client_info_(name);
  }
  auto extra = PersonalizedInstructions(ctx);
  if (!extra) {
    Logf("[gateway] tool-router initialize instructions unavailable: {}", extra.error().Message());
    return;
  }
  std::string_view add = TrimSpace(*extra);
  if (add.empty()) return;
  // Blank existing text is replaced, so the answer does not open with empty lines. Otherwise the
  // added part is trimmed and set off by a blank line: "A" and " B\n" become "A\n\nB".
  if (TrimSpace(result.instructions).empty()) {
    result.instructions = std::string(add);
  } else {
    result.instructions += "\n\n";
    result.instructions += add;
  }
}

base::Result<std::string> Gateway::PersonalizedInstructions(const base::Context& ctx) {
  for (const auto& p : road_->config().mgr->List()) {
    if (provider::remote::RemoteProxyProvider* remote = p->AsRemoteProxy()) {
      // The first remote proxy in the manager's list decides, and its error is passed on as it is;
      // later proxies are not asked. Having no proxy is not an error, so afterInitialize then
      // simply finds nothing to add.
      return remote->InitializeInstructions(ctx);
    }
  }
  return std::string();
}

base::Result<mcp::CallToolResult> Gateway::HandleToolCall(const base::Context& ctx,
                                                          const mcp::CallToolRequest& request) {
  Handler h = HandlerFor(request.name);
  if (h == nullptr) return mcp::ErrorResult("unknown tool: " + request.name);
  return (this->*h)(ctx, request);
}

base::Result<mcp::CallToolResult> Gateway::handleExecuteTool(const base::Context& ctx,
                                                             const mcp::CallToolRequest& req) {
  const Json& a = req.arguments;
  // The token is copied whether or not confirmed is set; the road receives both and judges them
  // together.
  RoadCall call{.caller = Caller::kAgent,
                .slug = StringMember(a, "slug"),
                .call = {.name = StringMember(a, "tool")},
                .token = StringMember(a, "confirmation_token")};
  // Passing this test also proves that the arguments are a JSON object, because StringMember gives
  // "" for anything else.
  if (call.slug.empty() || call.call.name.empty()) {
    return mcp::ErrorResult("slug and tool are required");
  }
  // A value of the wrong type is dropped without an error: "args": [1] leaves the call's arguments
  // at their default, and "confirmed": "true", being a string, does not confirm anything.
  if (auto it = a.find("args"); it != a.end() && it->is_object()) call.call.arguments = *it;
  if (auto it = a.find("confirmed"); it != a.end() && it->is_boolean()) {
    call.confirmed = it->get<bool>();
  }
  return road_->Run(ctx, call);
}

base::Result<mcp::CallToolResult> Gateway::handleConfirmAction(const base::Context& ctx,
                                                               const mcp::CallToolRequest& req) {
  // The arguments go on unchecked, so a missing slug or tool is for the road to answer.
  return road_->ConfirmAction(ctx, req.arguments);
}

base::Result<mcp::CallToolResult> Gateway::DispatchSkillToolCall(const base::Context& ctx,
                                                                 const std::string& slug,
                                                                 const std::string& tool,
                                                                 Json args) {
  // Leaves confirmed and the token at their defaults, as a skill has no confirmation step.
  // Arguments that are not an object become {}. Unlike handleExecuteTool, it does not test for an
  // empty slug or tool before entering the road.
  RoadCall call{
      .caller = Caller::kSkill,
      .slug = slug,
      .call = {.name = tool, .arguments = args.is_object() ? std::move(args) : Json::object()}};
  return road_->Run(ctx, call);
}

base::Result<mcp::CallToolResult> Gateway::ExecuteTool(const base::Context& ctx,
                                                       const std::string& slug,
                                                       const std::string& tool, const Json* args) {
  // Null args are sent as {}. Anything but an object behind the pointer is dropped later by
  // handleExecuteTool.
  return HandleToolCall(
      ctx, MetaCall("execute_tool", {{"slug", slug},
                                     {"tool", tool},
                                     {"args", args != nullptr ? *args : Json::object()}}));
}

base::Result<mcp::CallToolResult> Gateway::ExecuteToolConfirmed(const base::Context& ctx,
                                                                const std::string& slug,
                                                                const std::string& tool,
                                                                const Json* args,
                                                                const std::string& token) {
  // The arguments must be given again in full, since nothing here remembers them from the preview
  // call.
  return HandleToolCall(
      ctx, MetaCall("execute_tool", {{"slug", slug},
                                     {"tool", tool},
                                     {"args", args != nullptr ? *args : Json::object()},
                                     {"confirmed", true},
                                     {"confirmation_token", token}}));
}

base::Result<mcp::CallToolResult> Gateway::SearchToolsAPI(const base::Context& ctx,
                                                          const std::string& query, int64_t limit) {
  Json a = {{"query", query}};
  // Zero or a negative limit means no preference: the key is left out and the handler's own
  // default applies.
  if (limit > 0) a["limit"] = limit;
  return HandleToolCall(ctx, MetaCall("search_tools", std::move(a)));
}

base::Result<mcp::CallToolResult> Gateway::DescribeToolsAPI(
    const base::Context& ctx, const std::vector<ToolRequest>& requests) {
  // Starts as an array, so that an empty request list is sent as [] and not as null.
  Json tools = Json::array();
  for (const ToolRequest& r : requests) tools.push_back({{"slug", r.Slug}, {"tool", r.Tool}});
  return HandleToolCall(ctx, MetaCall("describe_tools", {{"tools", std::move(tools)}}));
}

base::Result<mcp::CallToolResult> Gateway::ListServersAPI(const base::Context& ctx) {
  return HandleToolCall(ctx, MetaCall("list_servers", Json::object()));
}

base::Result<mcp::CallToolResult> Gateway::ConfirmAction(const base::Context& ctx,
                                                         const std::string& slug,
                                                         const std::string& tool,
                                                         const std::string& confirmation_id) {
  Json a = {{"slug", slug}, {"tool", tool}};
  // An empty id is left out, so the road sees a missing key instead of a blank one. Passing the id
  // ties the approval to one preview when a newer one exists for the same slug and tool.
  if (!confirmation_id.empty()) a["confirmation_id"] = confirmation_id;
  return HandleToolCall(ctx, MetaCall("confirm_action", std::move(a)));
}

base::Result<mcp::CallToolResult> Gateway::ListToolsAPI(const base::Context& ctx,
                                                        const std::string& server) {
  // Calls the handler directly, so the name in the request selects nothing; HandlerFor maps
  // "list_tools" to this same method.
  return handleListTools(ctx, MetaCall("list_tools", {{"server", server}}));
}

}  // namespace kestrova::gateway
