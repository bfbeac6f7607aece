/*
 * Builds the instruction text from the enabled slugs, the first_class flag and the runtime view.
 * InstructionsFor packs them into Inputs for exclusive or gatewayLike, which work alike:
 * activeServers filters the server table, governedCLIs takes the command names from the rows left,
 * and small helpers turn both into sentences. Each mode collects paragraphs in reading order, and
 * joinSections drops blank ones and separates the rest by an empty line. Sentences that depend on
 * the enabled servers go through WrapProse, while fixed paragraphs are wrapped by hand in
 * joinLines. The tables are constant, so calls share no mutable state.
 */
#include "internal/gateway/instructions.h"

#include <functional>

namespace kestrova::gateway {
namespace {

using ViewTest = bool (*)(const RuntimeView&);

// These three serve as table entries: a row, or just its commands, counts only while the host
// lacks the matching native tool.
bool withoutNativeShell(const RuntimeView& v) { return !v.NativeShell; }
bool withoutNativeFileTools(const RuntimeView& v) { return !v.NativeFileTools; }
bool withoutNativeGitLoop(const RuntimeView& v) { return !v.NativeGitLoop; }

// One row of the server table. cheat is the text after the dash in the cheat sheet; clis are the
// commands named as covered and may be empty, as for playwright and shell. The two tests narrow
// the row separately, and a null one sets no condition.
struct ManagedServer {
  std::string_view slug;
  std::vector<std::string_view> clis;
  std::string_view cheat;
  // Decides whether the server appears at all; its slug must be enabled as well.
  ViewTest listed_when = nullptr;
  // Decides only about the commands of a listed row. With a native shell, github-local stays in
  // the server list and the cheat sheet, but gh is left out of the covered commands.
  ViewTest clis_when = nullptr;
};

// The rows are built on the first call, which C++ makes thread-safe, and are never changed, so
// pointers to them stay valid. Row order is output order in the server list, the command list and
// the cheat sheet.
const std::vector<ManagedServer>& managedServers() {
  // clis and cheat are independent: the filesystem text mentions mv and mkdir, but only ls, cat
  // and find reach the list of covered commands.
  static const std::vector<ManagedServer> rows = {
      {"kubernetes", {"kubectl"}, "Kubernetes API (replaces kubectl)"},
      {"argocd", {"argocd"}, "ArgoCD applications/projects/repos (replaces argocd CLI)"},
      {"cnpg", {"kubectl-cnpg"}, "CloudNativePG clusters / backups (replaces kubectl-cnpg)"},
      {"docker", {"docker"}, "Docker daemon (replaces docker CLI)"},
      {"terraform", {"terraform"}, "Terraform plan/apply (replaces terraform CLI)"},
      {"postgresql", {"psql"}, "Direct Postgres (replaces psql; never pass DSNs via shell)"},
      {"github-local", {"gh"}, "GitHub repos/PRs/issues/actions API", nullptr, withoutNativeShell},
      {"gcloud", {"gcloud"}, "Google Cloud (replaces gcloud CLI; gcloud-* sub-servers)"},
      {"aws", {"aws"}, "AWS (replaces aws CLI; --profile picks the account)"},
      {"playwright", {}, "Browser automation"},
      {"shell", {}, "Audited shell — runs any command", withoutNativeShell},
      {"filesystem",
       {"ls", "cat", "find"},
       "Local files (replaces cat, ls, find, mv, mkdir, …)",
       withoutNativeFileTools},
      {"git", {"git"}, "Local git (replaces git CLI)", withoutNativeGitLoop},
  };
  return rows;
}

// A set of tools described as offered at the top level; only exclusive reads these groups. A group
// is used when its slug is enabled: its label goes into the sentence through JoinAnd, and its
// examples are listed after it.
struct PriorityGroup {
  std::string_view slug, label;
  std::vector<std::string_view> examples;
};
const std::vector<PriorityGroup> kPriorityGroups = {{"shell", "shell", {"shell_exec"}}};

// Holds references, so it must not outlive the arguments of InstructionsFor. The builders return
// their text by value and keep nothing of it.
struct Inputs {
  const EnabledServers& enabled;
  bool first_class;
  const RuntimeView& view;

  // The test for a missing set comes first, because there is nothing to search in that case. The
  // set's transparent comparator lets contains take the view without building a string.
  bool Enabled(std::string_view slug) const { return !enabled || enabled->contains(slug); }
};

// A row must pass both its own view test and the enabled set. The pointers refer to the static
// table, so they remain usable after this call, and table order is kept.
std::vector<const ManagedServer*> activeServers(const Inputs& in) {
  std::vector<const ManagedServer*> out;
  for (const ManagedServer& row : managedServers()) {
    if ((row.listed_when == nullptr || row.listed_when(in.view)) && in.Enabled(row.slug)) {
      out.push_back(&row);
    }
  }
  return out;
}

// Expects rows already filtered by activeServers. A command named by two rows is listed once, at
// its first place.
std::vector<std::string> governedCLIs(const std::vector<const ManagedServer*>& active,
                                      const RuntimeView& view) {
  std::vector<std::string> out;
  for (const ManagedServer* row : active) {
    if (row->clis_when != nullptr && !row->clis_when(view)) continue;
    for (std::string_view cli : row->clis) {
      if (std::find(out.begin(), out.end(), cli) == out.end()) out.emplace_back(cli);
    }
  }
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// An empty entry makes a blank line: "a", "", "b" gives a, an empty line, then b. This works only
// after the first text, because a newline is added only once out holds something; leading empty
// entries vanish.
std::string joinLines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (std::string_view l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

// Counts the bytes that don't have the form 10xxxxxx, which in UTF-8 are the ones that start a
// character. The dash "—" has three bytes and counts as one, so lines holding it are not broken
// too early.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string serverList(const std::vector<const ManagedServer*>& active) {
  std::vector<std::string> slugs;
  for (const ManagedServer* row : active) slugs.emplace_back(row->slug);
  return join(slugs, ", ");
}

// Gives an empty string when there are no rows, and callers rely on that: joinSections then drops
// the section, and exclusive rewords a rule.
std::string cheatSheet(const std::vector<const ManagedServer*>& active) {
  if (active.empty()) return "";
  size_t width = 0;
  // The 2 is for the quotes around the slug. With github-local listed the width is 12 + 2 = 14, so
  // "git", five characters with its quotes, gets nine blanks. As the width is the largest quoted
  // length, the resize below pads and never cuts.
  for (const ManagedServer* row : active) width = std::max(width, row->slug.size() + 2);
  std::string out = "Server slug cheat sheet (use these in execute_tool's \"slug\" field):";
  for (const ManagedServer* row : active) {
    std::string quoted = "\"" + std::string(row->slug) + "\"";
    quoted.resize(width, ' ');
    out += "\n- " + quoted + " — " + std::string(row->cheat);
  }
  return out;
}

// Asks the enabled set directly, not the active rows; these three rows carry no listed_when, so
// both would agree. An empty result makes the callers leave out the context advice.
std::string kubeContextNames(const Inputs& in) {
  std::vector<std::string> names;
  if (in.Enabled("kubernetes")) names.emplace_back("Kubernetes");
  if (in.Enabled("cnpg")) names.emplace_back("cnpg");
  if (in.Enabled("argocd")) names.emplace_back("argocd");
  return join(names, " / ");
}

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// Lets callers add a section without testing it first; the cheat sheet is the one that can be
// empty. Dropping it before the join avoids a double gap.
std::string joinSections(const std::vector<std::string>& sections) {
  std::vector<std::string> kept;
  for (const std::string& s : sections) {
    if (!blank(s)) kept.push_back(s);
  }
  return join(kept, "\n\n");
}

// For a single paragraph only, since WrapProse turns line breaks in its input into blanks.
std::string plain(std::string_view text) { return WrapProse(text, "", 72); }
// A number such as "1. " is put in front of the first line later, and WrapProse doesn't know of
// it: 69 + 3 = 72, the width of plain. Further lines have their three blanks counted within the
// 69.
std::string rule(std::string_view text) { return WrapProse(text, "   ", 69); }

// Supplies the start of the bracketed server list, for example "kubernetes, argocd, plus ". With
// no active server it adds nothing, not even the "plus".
std::string metaInsert(const std::vector<const ManagedServer*>& active) {
  std::string list = serverList(active);
  return list.empty() ? "" : list + ", plus ";
}

// Has no final stop, because callers add either a full stop or the rest of the sentence.
constexpr std::string_view kMetaTools =
    "use the meta-tools (search_tools, list_servers, list_tools, describe_tools, execute_tool, "
    "confirm_action, help)";
// Closes a parenthesis that the caller must have opened before the output of metaInsert.
constexpr std::string_view kRemoteServers =
    "connected remote servers like grafana, salesforce, jira, etc.), ";

// The text for a host that keeps its own tools. NativeShell picks the opening and where commands
// are to be run, first_class picks the meta-tool sentence and the paragraph on finding tools, and
// the enabled servers decide which of the other paragraphs appear.
std::string gatewayLike(const Inputs& in) {
  auto active = activeServers(in);
  auto clis = governedCLIs(active, in.view);
  std::vector<std::string> s;
  if (in.view.NativeShell) {
    s.push_back(joinLines({
        "Kestrova Gateway is an MCP server providing governed access to managed",
        "infrastructure and SaaS tools, plus an audited shell.",
        "",
        "Your host's NATIVE tools (files, git, shell, subagents) are available and",
        "are the normal path for local development work — Kestrova does not replace",
        "them in this posture.",
        "",
        "PRIORITY TOOL — shell_exec: an audited, policy-checked",
        "shell. Use it when an audited execution trail is wanted for a command.",
    }));
  } else {
    s.push_back(joinLines({
        "Kestrova Gateway is an MCP server providing governed access to managed",
        "infrastructure and SaaS tools, plus the ONLY shell available in this",
        "session.",
        "",
        "Your host's native file, edit, and git tools are available and are the",
        "normal path for local work. Native shell is intentionally unavailable.",
        "",
        "PRIORITY TOOL — shell_exec: the audited, policy-checked",
        "shell. ALL command execution goes through it. Follow Kestrova's",
        "confirmation flow exactly when approval is required; never attempt to",
        "bypass a policy denial.",
    }));
  }
  std::string insert = metaInsert(active);
  if (in.first_class) {
    s.push_back(
        plain("META-TOOLS — for managed infrastructure and SaaS tools not listed directly (" +
              insert + std::string(kRemoteServers) + std::string(kMetaTools) + "."));
  } else {
    s.push_back(plain("META-TOOLS — for managed infrastructure and SaaS (" + insert +
                      std::string(kRemoteServers) + std::string(kMetaTools) +
                      " to discover and invoke tools on underlying MCP servers."));
  }
  // Without covered commands the sentence would carry an empty list, so it is left out, for
  // instance when only playwright is enabled.
  if (!clis.empty()) {
    s.push_back(plain(
        "PREFER STRUCTURED TOOLS: Kestrova servers cover " + join(clis, ", ") +
        " with typed results and per-operation policy and confirmation — use them via the "
        "meta-tools. The CLIs are not blocked unless your organization's launch profile denies "
        "them: run them through " +
        std::string(in.view.NativeShell ? "your native shell" : "shell_exec") +
        " when no structured tool fits."));
  }
  // Looks at the kubernetes slug alone: with only cnpg enabled this retry advice is left out,
  // though the context paragraph below still appears.
  bool kube = in.Enabled("kubernetes");
  if (kube) {
    s.push_back(joinLines({
        "IF A KESTROVA KUBERNETES TOOL CALL FAILS (wrong context, missing arg,",
        "transient error), surface the exact error, fix the argument (most commonly",
        "kube_context), and retry the SAME Kestrova tool rather than silently",
        "switching to kubectl. A policy denial is final — do not work around it.",
    }));
  }
  if (in.first_class) {
    s.push_back(joinLines({
        "DIRECT TOOLS FIRST. Tools named server__tool (e.g. kubernetes__list_pods,",
        "atlassian__getIssue) are your connected apps' and local servers' tools,",
        "schemas included — call them directly. Use search_tools, describe_tools and",
        "execute_tool only for tools not listed. To confirm a previewed server__tool",
        "write, call confirm_write_operation with the audit's pending_write_id.",
    }));
  } else {
    s.push_back(joinLines({
        "DISCOVER BEFORE YOU GUESS (for non-priority tools). The meta-tools at the",
        "top level are NOT the full catalogue. Before declining a task or assuming a",
        "capability is missing:",
        "  a. call list_servers to see which underlying MCP servers are wired up,",
        "  b. call search_tools or list_tools to enumerate their tools,",
        "  c. call describe_tools to confirm the exact input schema,",
        "  d. call execute_tool to invoke.",
    }));
  }
  if (std::string names = kubeContextNames(in); !names.empty()) {
    // list_contexts is called on the kubernetes server, so it is suggested only while that one is
    // enabled. With just cnpg or argocd the agent is told to ask the user.
    s.push_back(plain(
        "KUBE_CONTEXT IS REQUIRED IN PRACTICE. Every " + names +
        " tool accepts a \"kube_context\" argument. The kubeconfig \"current-context\" on the "
        "user's machine is almost never the cluster they actually mean, so ALWAYS pass "
        "kube_context explicitly. " +
        std::string(kube ? "Use execute_tool with slug=\"kubernetes\", tool=\"list_contexts\" to "
                           "see what's available locally; if the choice is still ambiguous, ASK "
                           "THE USER which context to use. NEVER guess."
                         : "If the choice is ambiguous, ASK THE USER which context to use. NEVER "
                           "guess.")));
  }
  s.push_back(cheatSheet(active));
  s.push_back(joinLines({
      "For destructive operations the system returns an audit preview instead of",
      "executing. Do NOT add your own confirmation step — the system handles it.",
      "ONLY ask for user approval when the response contains an \"instruction\"",
      "field; when it does, follow that instruction exactly.",
  }));
  return joinSections(s);
}

// The text for the mode where the gateway is the execution path. Unlike gatewayLike it gathers its
// advice in a second vector, rules, so that numbers are given only once it is known which rules
// apply. The sheet is built early because the wording of one rule depends on whether it is empty.
std::string exclusive(const Inputs& in) {
  auto active = activeServers(in);
  auto clis = governedCLIs(active, in.view);
  std::string sheet = cheatSheet(active);
  bool kube = in.Enabled("kubernetes");
  std::vector<std::string> s;

  // If no group is enabled both lists stay empty, and the opening then speaks of meta-tools only,
  // without promising tools at the top level.
  std::vector<std::string> labels, examples;
  for (const PriorityGroup& g : kPriorityGroups) {
    if (!in.Enabled(g.slug)) continue;
    labels.emplace_back(g.label);
    for (std::string_view e : g.examples) examples.emplace_back(e);
  }
  if (!labels.empty()) {
    // The first line stays outside plain, because wrapping would swallow the blank line after it.
    s.push_back("Kestrova Gateway is an MCP server that provides two tiers of tools:\n\n" +
                plain("PRIORITY TOOLS — Core " + JoinAnd(labels) +
                      " tools are exposed directly at the top level with full schemas. Use these "
                      "immediately — no discovery needed. Examples: " +
                      join(examples, ", ") + "."));
  } else {
    s.push_back(plain(
        "Kestrova Gateway is an MCP server providing governed access to managed infrastructure "
        "and SaaS tools via meta-tools."));
  }
  std::string insert = metaInsert(active);
  if (in.first_class) {
    s.push_back(plain("META-TOOLS — For everything else not listed directly (" + insert +
                      std::string(kRemoteServers) + std::string(kMetaTools) + "."));
  } else {
    s.push_back(plain("META-TOOLS — For everything else (" + insert + std::string(kRemoteServers) +
                      std::string(kMetaTools) +
                      " to discover and invoke tools on underlying MCP servers."));
  }

  std::vector<std::string> rules;
  if (!clis.empty()) {
    std::string text = "Prefer the structured Kestrova tool for work a CLI could do (" +
                       join(clis, ", ") +
                       ", …): it returns typed results and runs each operation through policy "
                       "and confirmation.";
    // shell_exec is suggested only while the shell server is enabled; otherwise the rule would
    // send the agent to a server that is not there for it.
    if (in.Enabled("shell")) {
      text +=
          " The CLIs are not blocked unless your organization's launch profile denies them — run "
          "one through shell_exec when no structured tool fits.";
    }
    rules.push_back(rule(text));
  }
  if (kube) {
    // The further lines carry three blanks by hand, to stand under the text after the number. New
    // wording has to be rewrapped here, as this text doesn't pass through rule.
    rules.push_back(joinLines({
        "IF A KESTROVA KUBERNETES TOOL CALL FAILS (wrong context, missing arg,",
        "   transient error), surface the exact error, fix the argument (most",
        "   commonly kube_context), and retry the SAME Kestrova tool rather than",
        "   silently switching to kubectl, which loses the structured output and",
        "   per-operation policy. A policy denial is final — do not work around",
        "   it.",
    }));
  }
  if (in.first_class) {
    rules.push_back(joinLines({
        "DIRECT TOOLS FIRST. Tools named server__tool are your connected apps'",
        "   and local servers' tools, schemas included — call them directly. Use",
        "   search_tools, describe_tools and execute_tool only for tools not listed;",
        "   before declining a task, search for it. To confirm a previewed",
        "   server__tool write, call confirm_write_operation with the audit's",
        "   pending_write_id.",
    }));
  } else {
    rules.push_back(joinLines({
        "DISCOVER BEFORE YOU GUESS (for non-priority tools). The meta-tools at",
        "   the top level are NOT the full catalogue. Many tools live one level down",
        "   on individual servers. Before declining a task or reaching for a shell:",
        "     a. call list_servers to see which underlying MCP servers are wired up,",
        "     b. call search_tools or list_tools to enumerate their tools,",
        "     c. call describe_tools to confirm the exact input schema.",
        "   Only after that loop returns nothing relevant may you consider a",
        "   different approach. (Priority tools skip this — call them directly.)",
    }));
  }
  // This rule and the one before it on finding tools are added in every case, so the numbered list
  // is never empty. The words "server slugs below" need a cheat sheet to point to, hence the test.
  rules.push_back(rule(
      "Kestrova is the execution path for infra/dev work in this session: if a request maps to " +
      std::string(sheet.empty() ? "a Kestrova server" : "any of the server slugs below") +
      ", go through Kestrova."));
  if (std::string names = kubeContextNames(in); !names.empty()) {
    std::string lead =
        "KUBE_CONTEXT IS REQUIRED IN PRACTICE. Every " + names +
        " tool accepts a \"kube_context\" argument. The kubeconfig \"current-context\" on the "
        "user's machine is almost never the cluster they actually mean (test vs dev vs uat vs "
        "prod), so omitting kube_context will frequently target the WRONG cluster. ALWAYS pass "
        "kube_context explicitly. ";
    if (kube) {
      // Only the lead is wrapped. The list is appended afterwards, since WrapProse would merge its
      // lines and remove their indentation.
      rules.push_back(
          rule(lead + "If you don't know which context to use:") + "\n" +
          joinLines({
              "     - call execute_tool with slug=\"kubernetes\", tool=\"list_contexts\" to",
              "       see what's available locally,",
              "     - if the choice is still ambiguous, ASK THE USER which context to",
              "       use. NEVER guess.",
          }));
    } else {
      rules.push_back(rule(
          lead + "If the choice is ambiguous, ASK THE USER which context to use. NEVER guess."));
    }
  }
  std::string hard = "Rules for this gateway:";
  // Numbers run without gaps whichever rules were left out. At most five can be collected, so the
  // prefix stays three characters wide, as rule and the indents set by hand assume.
  for (size_t i = 0; i < rules.size(); ++i) {
    hard += "\n\n" + std::to_string(i + 1) + ". " + rules[i];
  }
  s.push_back(hard);
  s.push_back(sheet);
  // The blanks put the dashes of steps 2 and 3 in one column: 17 + 28 and 15 + 30 both make 45. A
  // changed tool name needs a changed count.
  s.push_back(std::string(in.first_class
                              ? "Workflow for tools NOT listed directly (via meta-tools):"
                              : "Workflow for NON-PRIORITY tools (via meta-tools):") +
              "\n1. list_servers / search_tools / list_tools — discover" + "\n2. describe_tools" +
              std::string(28, ' ') + "— confirm input schema" + "\n3. execute_tool" +
              std::string(30, ' ') + (kube ? "— invoke (kube_context for k8s)" : "— invoke"));
  s.push_back(joinLines({
      "For destructive operations (both priority and meta-tool paths) the system",
      "returns an audit preview instead of executing. Do NOT add your own",
      "confirmation step — the system handles it. ONLY ask for user approval when",
      "the response contains an \"instruction\" field; when it does, follow that",
      "instruction exactly.",
  }));
  return joinSections(s);
}

}  // namespace

// Splits the text into words first, then fills each line with as many as fit. The words are views
// into text and are copied into the result before it returns. Text that a caller puts before the
// first line is not counted.
std::string WrapProse(std::string_view text, std::string_view indent, size_t width) {
  std::vector<std::string_view> words;
  size_t i = 0;
  // Compares with the ASCII blanks directly, so the bytes of a multi-byte character such as "—"
  // never count as a separator and no character is split.
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    // After trailing blanks start is already the end of the text; this test keeps an empty word
    // from being added.
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  if (words.empty()) return "";
  std::string out(words[0]);
  size_t line = codePoints(words[0]);
  for (size_t w = 1; w < words.size(); ++w) {
    size_t len = codePoints(words[w]);
    // The 1 is the blank before the word. At width 72 a line of 63 takes a word of 8, as 63 + 1 +
    // 8 = 72, but not one of 9.
    if (line + 1 + len <= width) {
      out += ' ';
      out += words[w];
      line += 1 + len;
    } else {
      out += '\n';
      out += indent;
      out += words[w];
      // The indent counts towards the width. A word is never cut, so line may exceed the width
      // here, and the next word then starts a new line.
      line = codePoints(indent) + len;
    }
  }
  return out;
}

// Two items get no comma, while three or more get one before "and" too. The loop stops short of
// the last item, which the return adds.
std::string JoinAnd(const std::vector<std::string>& items) {
  if (items.empty()) return "";
  if (items.size() == 1) return items[0];
  if (items.size() == 2) return items[0] + " and " + items[1];
  std::string out;
  for (size_t i = 0; i + 1 < items.size(); ++i) out += items[i] + ", ";
  return out + "and " + items.back();
}

// The result always holds a set, even for a manager without providers, so it never takes on the
// meaning of a missing set. It is a copy of the slugs; providers added later need a new call.
EnabledServers EnabledServersFrom(const provider::Manager& mgr) {
  std::set<std::string, std::less<>> slugs;
  for (const auto& p : mgr.All()) slugs.insert(p->Slug());
  return slugs;
}

// Exclusive alone picks the mode; the other view flags still filter the server table in both.
std::string InstructionsFor(const EnabledServers& enabled, bool first_class,
                            const RuntimeView& view) {
  Inputs in{.enabled = enabled, .first_class = first_class, .view = view};
  return view.Exclusive ? exclusive(in) : gatewayLike(in);
}

}  // namespace kestrova::gateway
