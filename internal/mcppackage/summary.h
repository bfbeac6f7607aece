// What `local-mcp package` prints after a packaging run: the binaries, the
// tools file, the rewrites, and the `local-mcp sign` command to run next
// with every value it can fill in already filled in.
//
//   PrintPackageSummary(out, opts.Source, opts.Env, opts.Args, result, "0.1.300");
//
// Pure apart from writing to `out`.
#ifndef KESTROVA_INTERNAL_MCPPACKAGE_SUMMARY_H_
#define KESTROVA_INTERNAL_MCPPACKAGE_SUMMARY_H_

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/mcppackage/pipeline.h"
#include "internal/mcppackage/source.h"

namespace kestrova::mcppackage {

// `s` as one POSIX shell word: unchanged when it is made only of letters,
// digits and -_./=:,@+, else single-quoted.
std::string ShellQuote(std::string_view s);

// The --min-cli the suggested sign command passes: empty when sign's default
// serves, else `running` (the running program's version) as X.Y.Z when it is
// older than that default, so that the program which packaged a server can
// also launch it.
std::string SuggestedMinCLI(std::string_view running);

// The smoke-test environment is named by its keys only; values never print.
// `running` is the running program's version (see SuggestedMinCLI).
void PrintPackageSummary(std::ostream& out, const Source& source,
                         const std::map<std::string, std::string>& env,
                         const std::vector<std::string>& args, const Result& r,
                         std::string_view running);

}  // namespace kestrova::mcppackage

#endif  // KESTROVA_INTERNAL_MCPPACKAGE_SUMMARY_H_
