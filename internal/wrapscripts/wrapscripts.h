// The "latest" link among installed versions and the wrapper scripts that
// start governed Claude Code through it.
//
//   ASSIGN_OR_RETURN(std::string exe,
//   wrapscripts::EnsureLatestSymlink(config::DefaultVersionsDir(), "kestrova"));
//   RETURN_IF_ERROR(wrapscripts::EnsureWrapScripts(config::DefaultScriptsDir(), exe));
//
// No locks; one update at a time per user is expected. The latest link is
// replaced by an atomic rename.
#ifndef KESTROVA_INTERNAL_WRAPSCRIPTS_WRAPSCRIPTS_H_
#define KESTROVA_INTERNAL_WRAPSCRIPTS_WRAPSCRIPTS_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/result.h"

namespace kestrova::wrapscripts {

using lib::base::Result;
using lib::base::Status;

// Script name -> deployment environment.
const std::vector<std::pair<std::string, std::string>>& Scripts();

// Points versions_root/program/"latest" at the greatest installed version
// folder ("v" semantic versions only) and returns the executable through it.
Result<std::string> EnsureLatestSymlink(const std::string& versions_root,
                                        const std::string& program);

// Writes each wrapper script whose text differs, mode 0755.
Status EnsureWrapScripts(const std::string& scripts_dir, const std::string& executable);

// The text of one wrapper script.
std::string ScriptBody(std::string_view executable, std::string_view environment);

// `s` as one POSIX shell word in single quotes.
std::string ShellQuote(std::string_view s);

}  // namespace kestrova::wrapscripts

#endif  // KESTROVA_INTERNAL_WRAPSCRIPTS_WRAPSCRIPTS_H_
