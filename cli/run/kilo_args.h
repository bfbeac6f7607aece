// What a governed Kilo launch refuses before anything starts: the Kilo
// options that would move it out of its workspace or onto another server,
// subcommands other than `run`, and Kilo configuration files that Kilo loads
// even with project configuration switched off.
//
//   RETURN_IF_ERROR(validateKiloArgs(args));
//   RETURN_IF_ERROR(preflightKiloWorkspace(args, workspace));
//
// Pure functions of their arguments and the file system; safe from any
// thread.
#ifndef KESTROVA_CLI_RUN_KILO_ARGS_H_
#define KESTROVA_CLI_RUN_KILO_ARGS_H_

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace kestrova::cli::run {

struct KiloArgs {
  std::string subcommand;  // "run" or "" (the interactive default)
  std::string project;     // the project folder as given, or ""
  // Every word Kilo's parser may take as the project folder, `project`
  // first; the preflight checks each.
  std::vector<std::string> projects;
};
lib::base::Result<KiloArgs> parseKiloArgs(const std::vector<std::string>& args);
lib::base::Status validateKiloArgs(const std::vector<std::string>& args);

// The workspace, the project folder the arguments name, and the home
// folder hold no Kilo configuration.
lib::base::Status preflightKiloWorkspace(const std::vector<std::string>& args,
                                         const std::string& workspace);
// The folder where the walk for project configuration stops: the nearest
// one at or above `dir` that is a Git work tree's top, else "/".
lib::base::Result<std::string> kiloProjectWalkRoot(const std::string& dir);
// `dir` and each parent up to kiloProjectWalkRoot hold no project
// configuration.
lib::base::Status rejectKiloProjectConfig(const std::string& dir);
// The home folder holds no Kilo configuration; no home folder passes.
lib::base::Status rejectKiloHomeConfig();
// The same for Kilo Code in VS Code, where Kilo also loads the old editor
// extension's MCP settings from the home folder.
lib::base::Status rejectKiloVSCodeHomeConfig();
// Nothing (not even a dangling link) stands at dir/path for any path; with
// `check_rules`, dir/.kilocode holds no "rules-*" entry.
lib::base::Status rejectKiloConfigAt(const std::string& dir, const std::vector<std::string>& paths,
                                     std::string_view label, bool check_rules);

const std::vector<std::string>& kiloProjectConfigPaths();
const std::vector<std::string>& kiloHomeConfigPaths();
const std::vector<std::string>& kiloVSCodeHomeConfigPaths();

}  // namespace kestrova::cli::run

#endif  // KESTROVA_CLI_RUN_KILO_ARGS_H_
