/*
 * Checks the instruction text in three ways: whole texts for the two views, with no server and
 * with every server, then single phrases for particular cases, then the wrapping and joining
 * helpers on their own. The whole-text tests fix the wording, the order of sections and the line
 * breaks, so a change to a sentence or to the server table usually has to be made here as well.
 * Phrase tests pass the text through unwrap when the phrase may cross a line break, and search the
 * raw text when the layout matters.
 */
#include "internal/gateway/instructions.h"

#include <gtest/gtest.h>

namespace kestrova::gateway {
namespace {

// The closing paragraph of the gateway-like mode, shared by two tests. The exclusive mode words it
// differently, so its tests spell it out. The line breaks are those of the joinLines call and are
// compared too.
const std::string kDestructive =
    "For destructive operations the system returns an audit preview instead of\n"
    "executing. Do NOT add your own confirmation step — the system handles it.\n"
    "ONLY ask for user approval when the response contains an \"instruction\"\n"
    "field; when it does, follow that instruction exactly.";

// Undoes the wrapping, so that a phrase can be found wherever the lines happen to break.
std::string unwrap(std::string s) {
  // Has to run before the plain newlines are replaced: a break inside a rule is a newline and
  // three blanks, and the other order would leave four blanks between two words. List lines
  // indented by five keep two extra blanks. The loop ends because the replacement contains no
  // newline.
  for (size_t p; (p = s.find("\n   ")) != std::string::npos;) s.replace(p, 4, " ");
  // Takes the breaks without that indent. An empty line between paragraphs becomes two blanks, so
  // a searched phrase should stay within one paragraph.
  for (size_t p; (p = s.find('\n')) != std::string::npos;) s.replace(p, 1, " ");
  return s;
}

// Splits at newlines without keeping them. The piece after the last newline is added in every
// case, so a text without a newline gives one entry, and an empty string gives one empty entry.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(s.substr(start, nl - start));
  }
  out.push_back(s.substr(start));
  return out;
}

// With an empty set four sections have nothing to say and vanish: the covered commands, the
// Kubernetes retry advice, the context paragraph and the cheat sheet. The meta-tool sentence
// stays, but its list begins with "connected remote servers" instead of slugs.
TEST(InstructionsTest, NativeViewWithNoServerEnabled) {
  EnabledServers none = std::set<std::string, std::less<>>{};
  // The first meta-tool line is 66 characters long; "servers" would bring it to 66 + 1 + 7 = 74,
  // over the 72 of plain, so that word opens the next line.
  EXPECT_EQ(InstructionsFor(none, false, NativeView()),
            "Kestrova Gateway is an MCP server providing governed access to managed\n"
            "infrastructure and SaaS tools, plus an audited shell.\n"
            "\n"
            "Your host's NATIVE tools (files, git, shell, subagents) are available and\n"
            "are the normal path for local development work — Kestrova does not replace\n"
            "them in this posture.\n"
            "\n"
            "PRIORITY TOOL — shell_exec: an audited, policy-checked\n"
            "shell. Use it when an audited execution trail is wanted for a command.\n"
            "\n"
            "META-TOOLS — for managed infrastructure and SaaS (connected remote\n"
            "servers like grafana, salesforce, jira, etc.), use the meta-tools\n"
            "(search_tools, list_servers, list_tools, describe_tools, execute_tool,\n"
            "confirm_action, help) to discover and invoke tools on underlying MCP\n"
            "servers.\n"
            "\n"
            "DISCOVER BEFORE YOU GUESS (for non-priority tools). The meta-tools at the\n"
            "top level are NOT the full catalogue. Before declining a task or assuming a\n"
            "capability is missing:\n"
            "  a. call list_servers to see which underlying MCP servers are wired up,\n"
            "  b. call search_tools or list_tools to enumerate their tools,\n"
            "  c. call describe_tools to confirm the exact input schema,\n"
            "  d. call execute_tool to invoke.\n"
            "\n" +
                kDestructive);
}

// Of the five possible rules only two need no server, and they are numbered 1 and 2. Without the
// shell server there is no priority paragraph, without a cheat sheet the second rule says "a
// Kestrova server", and the last workflow step carries no note on kube_context.
TEST(InstructionsTest, LockedDownViewWithNoServerEnabled) {
  EnabledServers none = std::set<std::string, std::less<>>{};
  // The first meta-tool line ends with "grafana," at 63 + 1 + 8 = 72 characters and just fits.
  // Counted in bytes, the dash would add two and push the word down, so this line also guards
  // codePoints.
  EXPECT_EQ(InstructionsFor(none, false, LockedDownView()),
            "Kestrova Gateway is an MCP server providing governed access to managed\n"
            "infrastructure and SaaS tools via meta-tools.\n"
            "\n"
            "META-TOOLS — For everything else (connected remote servers like grafana,\n"
            "salesforce, jira, etc.), use the meta-tools (search_tools, list_servers,\n"
            "list_tools, describe_tools, execute_tool, confirm_action, help) to\n"
            "discover and invoke tools on underlying MCP servers.\n"
            "\n"
            "Rules for this gateway:\n"
            "\n"
            "1. DISCOVER BEFORE YOU GUESS (for non-priority tools). The meta-tools at\n"
            "   the top level are NOT the full catalogue. Many tools live one level down\n"
            "   on individual servers. Before declining a task or reaching for a shell:\n"
            "     a. call list_servers to see which underlying MCP servers are wired up,\n"
            "     b. call search_tools or list_tools to enumerate their tools,\n"
            "     c. call describe_tools to confirm the exact input schema.\n"
            "   Only after that loop returns nothing relevant may you consider a\n"
            "   different approach. (Priority tools skip this — call them directly.)\n"
            "\n"
            "2. Kestrova is the execution path for infra/dev work in this session: if\n"
            "   a request maps to a Kestrova server, go through Kestrova.\n"
            "\n"
            "Workflow for NON-PRIORITY tools (via meta-tools):\n"
            "1. list_servers / search_tools / list_tools — discover\n"
            "2. describe_tools                            — confirm input schema\n"
            "3. execute_tool                              — invoke\n"
            "\n"
            "For destructive operations (both priority and meta-tool paths) the system\n"
            "returns an audit preview instead of executing. Do NOT add your own\n"
            "confirmation step — the system handles it. ONLY ask for user approval when\n"
            "the response contains an \"instruction\" field; when it does, follow that\n"
            "instruction exactly.");
}

// Every server counts as enabled without a map (the warming gateway's
// case): the whole text, as the layout lays it out, for the native view.
TEST(InstructionsTest, NativeViewEveryServerAsLaidOut) {
  // Here the view is the only filter. It hides shell, filesystem and git, so the cheat sheet has
  // ten rows. github-local is among them, but its gh is not among the eight commands. The context
  // paragraph names cnpg before argocd, which is the order of kubeContextNames and not that of the
  // table.
  EXPECT_EQ(InstructionsFor(std::nullopt, false, NativeView()),
            "Kestrova Gateway is an MCP server providing governed access to managed\n"
            "infrastructure and SaaS tools, plus an audited shell.\n"
            "\n"
            "Your host's NATIVE tools (files, git, shell, subagents) are available and\n"
            "are the normal path for local development work — Kestrova does not replace\n"
            "them in this posture.\n"
            "\n"
            "PRIORITY TOOL — shell_exec: an audited, policy-checked\n"
            "shell. Use it when an audited execution trail is wanted for a command.\n"
            "\n"
            "META-TOOLS — for managed infrastructure and SaaS (kubernetes, argocd,\n"
            "cnpg, docker, terraform, postgresql, github-local, gcloud, aws,\n"
            "playwright, plus connected remote servers like grafana, salesforce,\n"
            "jira, etc.), use the meta-tools (search_tools, list_servers, list_tools,\n"
            "describe_tools, execute_tool, confirm_action, help) to discover and\n"
            "invoke tools on underlying MCP servers.\n"
            "\n"
            "PREFER STRUCTURED TOOLS: Kestrova servers cover kubectl, argocd,\n"
            "kubectl-cnpg, docker, terraform, psql, gcloud, aws with typed results\n"
            "and per-operation policy and confirmation — use them via the meta-tools.\n"
            "The CLIs are not blocked unless your organization's launch profile\n"
            "denies them: run them through your native shell when no structured tool\n"
            "fits.\n"
            "\n"
            "IF A KESTROVA KUBERNETES TOOL CALL FAILS (wrong context, missing arg,\n"
            "transient error), surface the exact error, fix the argument (most commonly\n"
            "kube_context), and retry the SAME Kestrova tool rather than silently\n"
            "switching to kubectl. A policy denial is final — do not work around it.\n"
            "\n"
            "DISCOVER BEFORE YOU GUESS (for non-priority tools). The meta-tools at the\n"
            "top level are NOT the full catalogue. Before declining a task or assuming a\n"
            "capability is missing:\n"
            "  a. call list_servers to see which underlying MCP servers are wired up,\n"
            "  b. call search_tools or list_tools to enumerate their tools,\n"
            "  c. call describe_tools to confirm the exact input schema,\n"
            "  d. call execute_tool to invoke.\n"
            "\n"
            "KUBE_CONTEXT IS REQUIRED IN PRACTICE. Every Kubernetes / cnpg / argocd\n"
            "tool accepts a \"kube_context\" argument. The kubeconfig \"current-context\"\n"
            "on the user's machine is almost never the cluster they actually mean, so\n"
            "ALWAYS pass kube_context explicitly. Use execute_tool with\n"
            "slug=\"kubernetes\", tool=\"list_contexts\" to see what's available locally;\n"
            "if the choice is still ambiguous, ASK THE USER which context to use.\n"
            "NEVER guess.\n"
            "\n"
            "Server slug cheat sheet (use these in execute_tool's \"slug\" field):\n"
            "- \"kubernetes\"   — Kubernetes API (replaces kubectl)\n"
            "- \"argocd\"       — ArgoCD applications/projects/repos (replaces argocd CLI)\n"
            "- \"cnpg\"         — CloudNativePG clusters / backups (replaces kubectl-cnpg)\n"
            "- \"docker\"       — Docker daemon (replaces docker CLI)\n"
            "- \"terraform\"    — Terraform plan/apply (replaces terraform CLI)\n"
            "- \"postgresql\"   — Direct Postgres (replaces psql; never pass DSNs via shell)\n"
            "- \"github-local\" — GitHub repos/PRs/issues/actions API\n"
            "- \"gcloud\"       — Google Cloud (replaces gcloud CLI; gcloud-* sub-servers)\n"
            "- \"aws\"          — AWS (replaces aws CLI; --profile picks the account)\n"
            "- \"playwright\"   — Browser automation\n"
            "\n" +
                kDestructive);
}

// The same for the locked-down view of a governed run: the exclusive mode.
TEST(InstructionsTest, LockedDownViewEveryServerAsLaidOut) {
  // All thirteen rows and all five rules appear, since this view reports no native shell, file
  // tools or git loop. The priority line reaches "level" at 65 + 1 + 5 = 71 characters and would
  // be 73 if bytes were counted. Rule 5 joins both ways of layout: a lead wrapped by rule, then
  // list lines set by hand with their deeper indent.
  EXPECT_EQ(InstructionsFor(std::nullopt, false, LockedDownView()),
            "Kestrova Gateway is an MCP server that provides two tiers of tools:\n"
            "\n"
            "PRIORITY TOOLS — Core shell tools are exposed directly at the top level\n"
            "with full schemas. Use these immediately — no discovery needed.\n"
            "Examples: shell_exec.\n"
            "\n"
            "META-TOOLS — For everything else (kubernetes, argocd, cnpg, docker,\n"
            "terraform, postgresql, github-local, gcloud, aws, playwright, shell,\n"
            "filesystem, git, plus connected remote servers like grafana, salesforce,\n"
            "jira, etc.), use the meta-tools (search_tools, list_servers, list_tools,\n"
            "describe_tools, execute_tool, confirm_action, help) to discover and\n"
            "invoke tools on underlying MCP servers.\n"
            "\n"
            "Rules for this gateway:\n"
            "\n"
            "1. Prefer the structured Kestrova tool for work a CLI could do (kubectl,\n"
            "   argocd, kubectl-cnpg, docker, terraform, psql, gh, gcloud, aws,\n"
            "   ls, cat, find, git, …): it returns typed results and runs each\n"
            "   operation through policy and confirmation. The CLIs are not\n"
            "   blocked unless your organization's launch profile denies them —\n"
            "   run one through shell_exec when no structured tool fits.\n"
            "\n"
            "2. IF A KESTROVA KUBERNETES TOOL CALL FAILS (wrong context, missing arg,\n"
            "   transient error), surface the exact error, fix the argument (most\n"
            "   commonly kube_context), and retry the SAME Kestrova tool rather than\n"
            "   silently switching to kubectl, which loses the structured output and\n"
            "   per-operation policy. A policy denial is final — do not work around\n"
            "   it.\n"
            "\n"
            "3. DISCOVER BEFORE YOU GUESS (for non-priority tools). The meta-tools at\n"
            "   the top level are NOT the full catalogue. Many tools live one level down\n"
            "   on individual servers. Before declining a task or reaching for a shell:\n"
            "     a. call list_servers to see which underlying MCP servers are wired up,\n"
            "     b. call search_tools or list_tools to enumerate their tools,\n"
            "     c. call describe_tools to confirm the exact input schema.\n"
            "   Only after that loop returns nothing relevant may you consider a\n"
            "   different approach. (Priority tools skip this — call them directly.)\n"
            "\n"
            "4. Kestrova is the execution path for infra/dev work in this session: if\n"
            "   a request maps to any of the server slugs below, go through\n"
            "   Kestrova.\n"
            "\n"
            "5. KUBE_CONTEXT IS REQUIRED IN PRACTICE. Every Kubernetes / cnpg /\n"
            "   argocd tool accepts a \"kube_context\" argument. The kubeconfig\n"
            "   \"current-context\" on the user's machine is almost never the\n"
            "   cluster they actually mean (test vs dev vs uat vs prod), so\n"
            "   omitting kube_context will frequently target the WRONG cluster.\n"
            "   ALWAYS pass kube_context explicitly. If you don't know which\n"
            "   context to use:\n"
            "     - call execute_tool with slug=\"kubernetes\", tool=\"list_contexts\" to\n"
            "       see what's available locally,\n"
            "     - if the choice is still ambiguous, ASK THE USER which context to\n"
            "       use. NEVER guess.\n"
            "\n"
            "Server slug cheat sheet (use these in execute_tool's \"slug\" field):\n"
            "- \"kubernetes\"   — Kubernetes API (replaces kubectl)\n"
            "- \"argocd\"       — ArgoCD applications/projects/repos (replaces argocd CLI)\n"
            "- \"cnpg\"         — CloudNativePG clusters / backups (replaces kubectl-cnpg)\n"
            "- \"docker\"       — Docker daemon (replaces docker CLI)\n"
            "- \"terraform\"    — Terraform plan/apply (replaces terraform CLI)\n"
            "- \"postgresql\"   — Direct Postgres (replaces psql; never pass DSNs via shell)\n"
            "- \"github-local\" — GitHub repos/PRs/issues/actions API\n"
            "- \"gcloud\"       — Google Cloud (replaces gcloud CLI; gcloud-* sub-servers)\n"
            "- \"aws\"          — AWS (replaces aws CLI; --profile picks the account)\n"
            "- \"playwright\"   — Browser automation\n"
            "- \"shell\"        — Audited shell — runs any command\n"
            "- \"filesystem\"   — Local files (replaces cat, ls, find, mv, mkdir, …)\n"
            "- \"git\"          — Local git (replaces git CLI)\n"
            "\n"
            "Workflow for NON-PRIORITY tools (via meta-tools):\n"
            "1. list_servers / search_tools / list_tools — discover\n"
            "2. describe_tools                            — confirm input schema\n"
            "3. execute_tool                              — invoke (kube_context for k8s)\n"
            "\n"
            "For destructive operations (both priority and meta-tool paths) the system\n"
            "returns an audit preview instead of executing. Do NOT add your own\n"
            "confirmation step — the system handles it. ONLY ask for user approval when\n"
            "the response contains an \"instruction\" field; when it does, follow that\n"
            "instruction exactly.");
}

// Repeats the main points of the whole texts as short searches, so that a failure here points to
// the phrase or entry concerned.
TEST(InstructionsTest, EveryServerByView) {
  // Kept in a variable, because the same text is searched both raw and unwrapped, and printed on
  // failure.
  std::string native = InstructionsFor(std::nullopt, false, NativeView());
  EXPECT_NE(unwrap(native).find("Kestrova servers cover kubectl, argocd, kubectl-cnpg, docker, "
                                "terraform, psql, gcloud, aws with typed results"),
            std::string::npos)
      << native;
  // Searched without unwrap, because padding and line break matter: "kubernetes" with its quotes
  // has 12 characters and gets two blanks to reach the width of 14, and a third blank belongs to
  // the dash.
  EXPECT_NE(native.find("Server slug cheat sheet (use these in execute_tool's \"slug\" field):\n"
                        "- \"kubernetes\"   — Kubernetes API (replaces kubectl)\n"),
            std::string::npos);
  // The quotes limit the search to cheat sheet entries, as the bare words shell and git also occur
  // in the opening of this view. "gh," with its comma is the form the command would have in the
  // list. The streamed name tells which entry failed.
  for (std::string_view hidden : {"\"shell\"", "\"filesystem\"", "\"git\"", "gh,"}) {
    EXPECT_EQ(native.find(hidden), std::string::npos) << hidden;
  }
  // Covers the choice made by NativeShell; without a native shell the same sentence would name
  // shell_exec.
  EXPECT_NE(unwrap(native).find("run them through your native shell when"), std::string::npos);

  std::string locked = InstructionsFor(std::nullopt, false, LockedDownView());
  // The full command list in table order. gh is back, ls, cat and find come with the filesystem
  // row, and git is last. The list runs over several lines of a rule, so it can be found only
  // after unwrap.
  EXPECT_NE(unwrap(locked).find("(kubectl, argocd, kubectl-cnpg, docker, terraform, psql, gh, "
                                "gcloud, aws, ls, cat, find, git, …)"),
            std::string::npos)
      << locked;
  // The gap is nine blanks of padding and the one before the dash: 14 - 5 + 1 = 10. The 14 comes
  // from github-local, the longest slug.
  EXPECT_NE(locked.find("- \"git\"          — Local git (replaces git CLI)"), std::string::npos);
  EXPECT_NE(unwrap(locked).find("Every Kubernetes / cnpg / argocd tool accepts"),
            std::string::npos);
  // The note in brackets depends on the kubernetes slug, which counts as enabled here.
  EXPECT_NE(locked.find("— invoke (kube_context for k8s)"), std::string::npos);

  // The priority paragraph and the eager rule wrap as laid out.
  EXPECT_NE(locked.find("Kestrova Gateway is an MCP server that provides two tiers of tools:\n\n"
                        "PRIORITY TOOLS — Core shell tools are exposed directly at the top level\n"
                        "with full schemas. Use these immediately — no discovery needed.\n"
                        "Examples: shell_exec.\n"),
            std::string::npos)
      << locked;
  // The search starts at the stop after the number, so the rule may move within the list without
  // failing here. "if" ends the first line at 66 + 1 + 2 = 69, the limit of rule. The second line
  // is 62 long with its indent, and "Kestrova." would make it 62 + 1 + 9 = 72, which is too long.
  EXPECT_NE(locked.find(". Kestrova is the execution path for infra/dev work in this session: if\n"
                        "   a request maps to any of the server slugs below, go through\n"
                        "   Kestrova.\n"),
            std::string::npos);
}

// With cnpg alone the context advice must still be given, but what belongs to the kubernetes
// server itself must be gone.
TEST(InstructionsTest, KubernetesContextNames) {
  EnabledServers cnpg = std::set<std::string, std::less<>>{"cnpg"};
  std::string text = unwrap(InstructionsFor(cnpg, false, NativeView()));
  // A single name stands without any slash, as join puts separators only between items.
  EXPECT_NE(text.find("Every cnpg tool accepts"), std::string::npos);
  // Without the kubernetes server there is no list_contexts to suggest, so the sentence goes
  // straight on to asking the user. The search spans the end of the shared part and the start of
  // the chosen ending.
  EXPECT_NE(text.find("explicitly. If the choice is ambiguous, ASK THE USER"), std::string::npos);
  // The retry advice hangs on the kubernetes slug alone, so enabling cnpg must not bring it in.
  EXPECT_EQ(text.find("IF A KESTROVA KUBERNETES"), std::string::npos);
}

// first_class swaps texts in both modes: the advice on direct tools replaces the advice to
// discover, and the meta-tool sentence is reworded. In the exclusive mode the workflow heading
// changes too.
TEST(InstructionsTest, FirstClassTexts) {
  std::string native = InstructionsFor(std::nullopt, true, NativeView());
  // This is a first line wrapped by hand, so it can be searched in the raw text.
  EXPECT_NE(
      native.find("DIRECT TOOLS FIRST. Tools named server__tool (e.g. kubernetes__list_pods,"),
      std::string::npos);
  // The two paragraphs are alternatives; together they would tell the agent both to call tools
  // directly and to search for them first.
  EXPECT_EQ(native.find("DISCOVER BEFORE YOU GUESS"), std::string::npos);
  std::string locked = InstructionsFor(std::nullopt, true, LockedDownView());
  EXPECT_NE(locked.find("Workflow for tools NOT listed directly (via meta-tools):"),
            std::string::npos);
  // This sentence is wrapped by plain and its breaks shift with the server list, hence the unwrap.
  // The words "not listed directly" appear in it only with first_class.
  EXPECT_NE(unwrap(locked).find("For everything else not listed directly (kubernetes, argocd,"),
            std::string::npos);
}

// Tests the two helpers directly, with small widths whose breaks can be counted by hand.
TEST(InstructionsTest, WrapAndJoin) {
  // Runs of blanks and the newline each act as one separator, and blanks at both ends disappear.
  // "one two" takes 7 of the 9 places, and "three" would make it 13.
  EXPECT_EQ(WrapProse("  one  two\nthree ", "", 9), "one two\nthree");
  // A text without words must give an empty result, since there is no first word to start a line
  // with.
  EXPECT_EQ(WrapProse("", "", 9), "");
  // "verylongword" has 12 letters, more than the width on its own, and is kept whole after the
  // indent. Its line then counts 2 + 12 = 14, so "b" can't join it.
  EXPECT_EQ(WrapProse("a verylongword b", "  ", 5), "a\n  verylongword\n  b");
  // Two letters and a blank make 3 and fit, and the third letter would make 5. Counted in bytes,
  // the first two alone would already make 5 and be parted.
  EXPECT_EQ(WrapProse("é é é", "", 3), "é é\né");  // code points, not bytes
  std::string many;
  // Leaves a blank at the end of the text, which must not turn into an empty word.
  for (int i = 0; i < 60; ++i) many += "word ";
  for (const std::string& l : lines(WrapProse(many, "   ", 69))) EXPECT_LE(l.size(), 69u);
  // These four calls reach each branch of JoinAnd: the three early returns and the loop.
  EXPECT_EQ(JoinAnd({}), "");
  EXPECT_EQ(JoinAnd({"a"}), "a");
  EXPECT_EQ(JoinAnd({"a", "b"}), "a and b");
  EXPECT_EQ(JoinAnd({"a", "b", "c"}), "a, b, and c");
}

}  // namespace
}  // namespace kestrova::gateway
