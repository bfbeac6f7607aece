/*
 * Answers a help request with one of five fixed texts, picked by topic name. The texts are raw
 * string literals held as views, so a lookup allocates nothing and the returned view stays valid
 * for the life of the program. HelpText is the way to them from outside the unnamed namespace. It
 * compares the topic with four names and otherwise falls back to the overview text, which lists
 * those names so that an agent can ask again.
 */
#include "internal/gateway/help_texts.h"

namespace kestrova::gateway {
namespace {

// The topic names in its help line have to match the comparisons in HelpText, and the seven tool
// names recur in kMetaTools in instructions.cc, so a rename touches both files. The text must not
// contain a closing parenthesis followed at once by a double quote, which would end the raw
// literal early.
constexpr std::string_view kOverview =
    R"(Kestrova Gateway — universal AGGREGATOR MCP server for AI agents.

The tools listed here are META-tools: they discover and invoke the real tools
of the underlying servers (kubernetes, argocd, cnpg, docker, github-local, git,
postgresql, shell, filesystem, playwright, terraform, plus any connected remote
servers).

Available meta-tools:
  list_servers    List every connected server and its tool count (START HERE)
  list_tools      Dump every tool on one server (slug from list_servers)
  search_tools    Keyword search across all servers
  describe_tools  Get the full input schema for a tool (call before execute!)
  execute_tool    Run a tool on a specific server
  confirm_action  Get a confirmation token for destructive operations
  help            This help (topics: getting_started, workflow, servers, auth)

Quick example — list pods on a specific cluster (kube_context is required in
practice: kubeconfig's current context is rarely the cluster meant; call
list_contexts or ask the user):
  execute_tool({"slug": "kubernetes", "tool": "list_pods",
                "args": {"namespace": "default", "kube_context": "kestrova-dev"}})

Start with list_servers (or search_tools). Prefer a structured Kestrova tool
over its CLI. After a failed call, fix the args and retry the same Kestrova
tool.
)";

// The text starts right after the opening parenthesis, so it has no blank first line, and it ends
// with a newline because the closing delimiter stands on its own line. Its last lines send the
// reader to two other topics, whose names must stay valid in HelpText.
constexpr std::string_view kGettingStarted =
    R"(Getting started with Kestrova Gateway:

Kestrova is an AGGREGATOR MCP server. Its top-level tools are not the catalogue
but the way to discover and invoke the tools of the underlying servers
(kubernetes, argocd, cnpg, docker, github-local, git, postgresql, shell,
filesystem, playwright, terraform, plus any connected remote servers).

Quick start:
  1. list_servers   → every wired-up server and its tool count
  2. list_tools     → one server's full tool list
  3. search_tools   → keyword search across servers (e.g. "pods", "contacts")
  4. describe_tools → the exact input schema before calling
  5. execute_tool   → run it with the right slug, tool name and args

Rules:
  - Prefer the structured tools over CLIs (kubectl, argocd, docker, psql, …):
    they return typed results and run each operation through policy and
    confirmation. CLIs are blocked only when your organization's launch
    profile denies them.
  - After a failed call, fix the args and retry the same tool rather than
    switching to the CLI. A policy denial is final.
  - Always pass kube_context to any kubernetes, cnpg or argocd tool. When
    unsure, call list_contexts or ask the user; never guess.

See help with topic "workflow" for the recommended workflow.
See help with topic "auth" for authentication.
)";

// The steps follow one call through: the slug and tool that search_tools returns, here kubernetes
// and list_pods, go unchanged into describe_tools and then into execute_tool.
constexpr std::string_view kWorkflow =
    R"(Recommended workflow for using Kestrova tools:

1. Discover: list_servers
2. Find the tool:
     search_tools({"query": "pods"})
       → [{"slug": "kubernetes", "tool": "list_pods", ...}]
   or list_tools({"server": "kubernetes"})
3. Check the schema:
     describe_tools({"tools": [{"slug": "kubernetes", "tool": "list_pods"}]})
4. Kubernetes, cnpg and argocd only: always pass kube_context. When unsure,
   first call list_contexts of the kubernetes server; ask the user when it is
   still ambiguous. Never default to kubeconfig's current context.
5. Execute: execute_tool

Examples:
  execute_tool({"slug": "kubernetes", "tool": "list_pods",
                "args": {"namespace": "default", "kube_context": "kestrova-dev"}})
  execute_tool({"slug": "salesforce", "tool": "search_contacts",
                "args": {"query": "John Doe"}})

The keys of "args" must match the tool's input_schema property names exactly.
)";

constexpr std::string_view kServers =
    R"(Server types in Kestrova:

  - Remote servers: outside APIs such as Salesforce and Jira, reached through OAuth
  - Local MCP servers: local subprocesses speaking MCP
  - Local CLI tools: CLI binaries such as kubectl and helm, exposed as tools through command templates

Use list_servers to see all servers and their status.
Use search_tools to find tools across servers.
)";

constexpr std::string_view kAuth =
    R"(Authentication:

Run 'kestrova auth login' in your terminal to authenticate, and
'kestrova auth status' to check the current state.

Remote servers that require OAuth have their tokens managed automatically
once they are connected in the Kestrova web UI.
)";

}  // namespace

// The fallback is silent: "Workflow" with a capital, or "auth " with a trailing blank, gets the
// overview and no error. A new topic needs a constant, a comparison here and its name in the
// overview's help line, or agents can't learn of it there.
std::string_view HelpText(std::string_view topic) {
  if (topic == "getting_started") return kGettingStarted;
  if (topic == "workflow") return kWorkflow;
  if (topic == "servers") return kServers;
  if (topic == "auth") return kAuth;
  return kOverview;
}

}  // namespace kestrova::gateway
