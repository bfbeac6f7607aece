// What git will really use, judged before it runs: the repository folders
// it names and every configuration entry through which it would run a
// program.
#include <fmt/format.h>

#include "internal/agentguard/agentguard.h"
#include "internal/embedded/git/internal.h"
#include "lib/base/quote.h"

namespace kestrova::embedded::git {
namespace {

// More entries than any real configuration holds; beyond it the listing is
// not trusted to be whole.
constexpr size_t kMaxConfigEntries = 100000;

// Cuts the next NUL-terminated field off `text`; nothing when no NUL ends it.
std::optional<std::string_view> field(std::string_view& text) {
  const size_t end = text.find('\0');
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view f = text.substr(0, end);
  text.remove_prefix(end + 1);
  return f;
}

}  // namespace

base::Result<std::vector<ConfigEntry>> parseConfigList(std::string_view text) {
  std::vector<ConfigEntry> entries;
  while (!text.empty()) {
    if (entries.size() == kMaxConfigEntries) {
      return base::Fail(
          fmt::format("git's configuration lists more than {} entries", kMaxConfigEntries));
    }
    auto scope = field(text);
    auto origin = scope ? field(text) : std::nullopt;
    auto pair = origin ? field(text) : std::nullopt;
    if (!pair) return base::Fail("git's configuration listing ends inside an entry");
    ConfigEntry e{.scope = std::string(*scope), .origin = std::string(*origin)};
    // A key without a line feed was written without a value ("[core] bare").
    const size_t lf = pair->find('\n');
    e.key = std::string(pair->substr(0, lf));
    if (lf != std::string_view::npos) e.value = std::string(pair->substr(lf + 1));
    if (e.key.empty()) return base::Fail("git's configuration listing holds an entry without key");
    entries.push_back(std::move(e));
  }
  return entries;
}

base::Status judgeConfig(const std::vector<ConfigEntry>& entries, const std::string& workdir) {
  constexpr std::string_view kFile = "file:";
  for (const ConfigEntry& e : entries) {
    // runGit's own "-c core.fsmonitor=false" outranks every file.
    if (e.key == "core.fsmonitor" || !IsCommandBearingConfigKey(e.key)) continue;
    if (!e.origin.starts_with(kFile)) {
      return base::Fail(
          fmt::format("refusing to run git: {} is set on git's command line or in its environment "
                      "({}), and its value can make git run a command",
                      e.key, e.origin.empty() ? "no origin named" : base::Quote(e.origin)));
    }
    const std::string file = e.origin.substr(kFile.size());
    // A file the table keeps from every tool was written by the user, not
    // by an agent; anything else could have been. Git's scope must agree:
    // a repository's own file counts as the repository's wherever it lies.
    const bool users = e.scope == "system" || e.scope == "global";
    if (users && !agentguard::MayChange({.path = file, .workdir = workdir})) continue;
    return base::Fail(
        fmt::format("refusing to run git: {} is set in {}, which is no configuration of the "
                    "system or of the user's own, and its value can make git run a command",
                    e.key, base::Quote(file)));
  }
  return base::Ok();
}

}  // namespace kestrova::embedded::git
