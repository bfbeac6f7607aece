// Configuration tools: get, set, unset, in the repository's or the user's
// global configuration.
#include <algorithm>
#include <cctype>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "internal/embedded/git/internal.h"

namespace kestrova::embedded::git {
namespace {

KESTROVA_GIT_HANDLER(getConfigHandler);
KESTROVA_GIT_HANDLER(setConfigHandler);
KESTROVA_GIT_HANDLER(unsetConfigHandler);

const char* scope(const Json& a) { return flag(a, "global") ? "--global" : "--local"; }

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
// archive, interpret-trailers, send-email and help. Sections and variable
// names are matched without regard to case, as git does, whatever the
// subsection; "*" matches every variable of a section.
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
      {"hook", "command"},  // configured hooks of newer git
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

base::Result<CallToolResult> getConfigHandler::Execute(const base::Context& ctx, const Json& a) {
  auto key = optString(a, "key");
  if (auto r = refuseDash("key", key)) return *r;
  if (key) return gitResult(provider(), ctx, repoPath(a), {"config", scope(a), "--get", *key});
  return gitResult(provider(), ctx, repoPath(a), {"config", scope(a), "--list"});
}

std::string getConfigHandler::Preview(const base::Context&, const Json& a) {
  if (auto key = optString(a, "key")) {
    return fmt::format("Will read config '{}' in {}", *key, repoPath(a));
  }
  return fmt::format("Will list config in {}", repoPath(a));
}

base::Result<CallToolResult> setConfigHandler::Execute(const base::Context& ctx, const Json& a) {
  auto key = requireString(a, "key");
  if (!key) return mcp::ErrorResult(key.error().Message());
  auto value = requireString(a, "value");
  if (!value) return mcp::ErrorResult(value.error().Message());
  if (auto r = refuseDash("key", *key)) return *r;
  if (IsCommandBearingConfigKey(*key)) {
    return mcp::ErrorResult(fmt::format(
        "refusing to set config '{}': its value can make git run a command", *key));
  }
  return gitResult(provider(), ctx, repoPath(a), {"config", scope(a), *key, *value});
}

std::string setConfigHandler::Preview(const base::Context&, const Json& a) {
  return fmt::format("Will set config '{}' = '{}' in {}", strArg(a, "key"), strArg(a, "value"),
                     repoPath(a));
}

base::Result<CallToolResult> unsetConfigHandler::Execute(const base::Context& ctx,
                                                         const Json& a) {
  auto key = requireString(a, "key");
  if (!key) return mcp::ErrorResult(key.error().Message());
  if (auto r = refuseDash("key", *key)) return *r;
  return gitResult(provider(), ctx, repoPath(a), {"config", scope(a), "--unset", *key});
}

std::string unsetConfigHandler::Preview(const base::Context&, const Json& a) {
  return fmt::format("Will unset config '{}' in {}", strArg(a, "key"), repoPath(a));
}

}  // namespace

void registerConfigTools(GitProvider& p) {
  p.RegisterTool(
      {.Name = "git_get_config",
       .Description = "Read Git config. Returns a single value when key is given, otherwise lists "
                      "all config at the selected scope.",
       .InputSchema = objectSchema(
           {{"repo_path", repoPathProp()},
            {"key", prop("string", "Config key to read (e.g. 'user.email'). If omitted, lists all "
                                   "config at the selected scope.")},
            {"global", prop("boolean", "Read from global (~/.gitconfig) instead of "
                                       "repository-local config (default: false)")}})},
      std::make_shared<getConfigHandler>(&p));
  p.RegisterTool(
      {.Name = "git_set_config",
       .Description = "Set a Git config value.",
       .InputSchema = objectSchema(
           {{"repo_path", repoPathProp()},
            {"key", prop("string", "Config key to set (e.g. 'user.email')")},
            {"value", prop("string", "Value to set")},
            {"global", prop("boolean", "Set in global (~/.gitconfig) instead of repository-local "
                                       "config (default: false)")}},
           {"key", "value"}),
       .Destructive = true},
      std::make_shared<setConfigHandler>(&p));
  p.RegisterTool(
      {.Name = "git_unset_config",
       .Description = "Remove a Git config key.",
       .InputSchema = objectSchema(
           {{"repo_path", repoPathProp()},
            {"key", prop("string", "Config key to remove")},
            {"global", prop("boolean", "Remove from global (~/.gitconfig) instead of "
                                       "repository-local config (default: false)")}},
           {"key"}),
       .Destructive = true},
      std::make_shared<unsetConfigHandler>(&p));
}

}  // namespace kestrova::embedded::git
