// Configuration tools: get, set, unset, in the repository's or the user's
// global configuration.
#include <algorithm>
#include <cctype>
#include <string_view>

#include <fmt/format.h>

#include "internal/embedded/git/internal.h"

namespace kestrova::embedded::git {
namespace {

const char* scope(const Json& a) { return Flag(a, "global") ? "--global" : "--local"; }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

}  // namespace

// Entries whose value names a program git runs (directly, through a shell,
// or as a tool or helper of that name), a folder of hooks or templates
// whose hooks git runs, more configuration to read, or what repositories
// and transports git may trust; any of them would let a later call run
// whatever the value says. Checked against git-config(1) and the pages of
// archive, interpret-trailers, send-email, help and merge. Sections and
// variable names are matched without regard to case, as git does, whatever
// the subsection; "*" matches every variable of a section.
bool IsCommandBearingConfigKey(std::string_view key) {
  struct Rule {
    std::string_view section, name;
  };
  static constexpr Rule kRules[] = {
      {"alias", "*"},
      {"browser", "cmd"},
      {"browser", "path"},
      {"commit", "template"},
      {"core", "alternaterefscommand"},
      {"core", "askpass"},
      {"core", "editor"},
      {"core", "fsmonitor"},
      {"core", "gitproxy"},
      {"core", "hookspath"},
      {"core", "pager"},
      {"core", "sshcommand"},
      {"credential", "helper"},
      {"diff", "command"},
      {"diff", "external"},
      {"diff", "guitool"},
      {"diff", "textconv"},
      {"diff", "tool"},
      {"difftool", "cmd"},
      {"difftool", "path"},
      {"filter", "clean"},
      {"filter", "process"},
      {"filter", "smudge"},
      {"gpg", "defaultkeycommand"},
      {"gpg", "program"},
      {"guitool", "cmd"},
      {"help", "browser"},
      {"hook", "command"},  // hooks read from configuration, in git versions that do
      {"imap", "tunnel"},
      {"include", "path"},
      {"includeif", "path"},
      {"init", "templatedir"},
      {"instaweb", "browser"},
      {"instaweb", "httpd"},
      {"instaweb", "modulepath"},
      {"interactive", "difffilter"},
      {"man", "cmd"},
      {"man", "path"},
      {"man", "viewer"},
      {"merge", "driver"},
      {"merge", "guitool"},
      {"merge", "tool"},
      {"mergetool", "cmd"},
      {"mergetool", "path"},
      {"pager", "*"},
      {"protocol", "allow"},  // "ext" runs a command line
      {"pull", "octopus"},    // a strategy other than git's runs git-merge-<name>
      {"pull", "twohead"},
      {"remote", "receivepack"},
      {"remote", "uploadpack"},
      {"remote", "vcs"},
      {"safe", "*"},  // which repositories' config and hooks git trusts
      {"sendemail", "cccmd"},
      {"sendemail", "headercmd"},
      {"sendemail", "sendmailcmd"},
      {"sendemail", "smtpserver"},  // a path runs that program
      {"sendemail", "tocmd"},
      {"sequence", "editor"},
      {"submodule", "update"},  // "!command"
      {"tar", "command"},
      {"trailer", "cmd"},
      {"trailer", "command"},
      {"uploadpack", "packobjectshook"},
      {"web", "browser"},
  };
  size_t first = key.find('.');
  size_t last = key.rfind('.');
  std::string section = lower(key.substr(0, first));
  std::string name = first == std::string_view::npos ? "" : lower(key.substr(last + 1));
  for (const Rule& r : kRules) {
    if (section == r.section && (r.name == "*" || name == r.name)) return true;
  }
  return false;
}

namespace {

CallToolResult getConfig(const GitProvider& p, const base::Context& ctx, const Json& a) {
  auto key = OptionalString(a, "key");
  if (auto r = refuseDash("key", key)) return *r;
  if (key) return gitResult(p, ctx, repoPath(a), {"config", scope(a), "--get", *key});
  return gitResult(p, ctx, repoPath(a), {"config", scope(a), "--list"});
}

std::string getConfigPreview(const Json& a) {
  if (auto key = OptionalString(a, "key")) {
    return fmt::format("Will read config '{}' in {}", *key, repoPath(a));
  }
  return fmt::format("Will list config in {}", repoPath(a));
}

CallToolResult setConfig(const GitProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(std::string key, RequireString(a, "key"));
  ASSIGN_OR_REFUSE(std::string value, RequireString(a, "value"));
  if (auto r = refuseDash("key", key)) return *r;
  if (IsCommandBearingConfigKey(key)) {
    return ErrorResult(
        fmt::format("refusing to set config '{}': its value can make git run a command", key));
  }
  return gitResult(p, ctx, repoPath(a), {"config", scope(a), key, value});
}

std::string setConfigPreview(const Json& a) {
  return fmt::format("Will set config '{}' = '{}' in {}", StringArg(a, "key"),
                     StringArg(a, "value"), repoPath(a));
}

CallToolResult unsetConfig(const GitProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(std::string key, RequireString(a, "key"));
  if (auto r = refuseDash("key", key)) return *r;
  return gitResult(p, ctx, repoPath(a), {"config", scope(a), "--unset", key});
}

std::string unsetConfigPreview(const Json& a) {
  return fmt::format("Will unset config '{}' in {}", StringArg(a, "key"), repoPath(a));
}

}  // namespace

void registerConfigTools(GitProvider& p) {
  std::vector<ToolSpec> tools = {
      {.Name = "git_get_config",
       .Description = "Read Git config. Returns a single value when key is given, otherwise lists "
                      "all config at the selected scope.",
       .InputSchema = ObjectSchema(
           {{"repo_path", repoPathProp()},
            {"key", Prop("string",
                         "Config key to read (e.g. 'user.email'). If omitted, lists all "
                         "config at the selected scope.")},
            {"global", Prop("boolean",
                            "Read from global (~/.gitconfig) instead of "
                            "repository-local config (default: false)")}}),
       .Execute = Bind(p, getConfig),
       .Preview = getConfigPreview},
      {.Name = "git_set_config",
       .Description = "Set a Git config value.",
       .InputSchema =
           ObjectSchema({{"repo_path", repoPathProp()},
                         {"key", Prop("string", "Config key to set (e.g. 'user.email')")},
                         {"value", Prop("string", "Value to set")},
                         {"global", Prop("boolean",
                                         "Set in global (~/.gitconfig) instead of repository-local "
                                         "config (default: false)")}},
                        {"key", "value"}),
       .Destructive = true,
       .Execute = Bind(p, setConfig),
       .Preview = setConfigPreview},
      {.Name = "git_unset_config",
       .Description = "Remove a Git config key.",
       .InputSchema = ObjectSchema({{"repo_path", repoPathProp()},
                                    {"key", Prop("string", "Config key to remove")},
                                    {"global", Prop("boolean",
                                                    "Remove from global (~/.gitconfig) instead of "
                                                    "repository-local config (default: false)")}},
                                   {"key"}),
       .Destructive = true,
       .Execute = Bind(p, unsetConfig),
       .Preview = unsetConfigPreview},
  };
  RegisterTools(p, std::move(tools));
}

}  // namespace kestrova::embedded::git
