// The sign-in run of the Codex command-line agent that the Codex Desktop
// re-authentication starts: a small environment and the settings that keep
// the sign-in in a file and away from any model provider.
//
//   cmd.args = codexlogin::Args();  cmd.env = codexlogin::Environment(proc::Environ());
#ifndef KESTROVA_INTERNAL_CODEXLOGIN_CODEXLOGIN_H_
#define KESTROVA_INTERNAL_CODEXLOGIN_CODEXLOGIN_H_

#include <string>
#include <vector>

namespace kestrova::codexlogin {

// The entries of `env` that the sign-in needs (HOME, LANG, LC_ALL, LC_*,
// LOGNAME, PATH, SHELL, TMPDIR, USER), in their order.
std::vector<std::string> Environment(const std::vector<std::string>& env);
// Four "-c", "key=\"value\"" pairs.
std::vector<std::string> ConfigOverrides();
// "login" and ConfigOverrides().
std::vector<std::string> Args();

}  // namespace kestrova::codexlogin

#endif  // KESTROVA_INTERNAL_CODEXLOGIN_CODEXLOGIN_H_
