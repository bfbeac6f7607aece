// The kestrova command tree: the root command with its global options and
// pre-run step, and every command group built on the other packages.
//
//   cli::SetBuildVersion("v0.1.272");
//   return cli::NewRootCmd(cli::BuildVersion())->Execute(args).has_value() ? 0 : 1;
//
// The process-wide values below are set by the entry before the tree runs
// and only read afterwards; the tree is built and run on one thread.
#ifndef KESTROVA_CLI_CLI_H_
#define KESTROVA_CLI_CLI_H_

#include <memory>
#include <string>

#include "cli/common/version.h"
#include "lib/cmdline/command.h"

namespace kestrova::cli {

// The version the program was built as ("dev" until set), the command-line
// release text (empty until set) and the version reported: the release text
// when set, else the build version. They live in cli/common, which every
// room reads them from.
using common::BuildVersion;
using common::CLIVersion;
using common::ReleaseText;
using common::SetBuildVersion;
using common::SetReleaseText;
// The name the program was invoked under (argv[0]); the wrapper-script upkeep
// names the program after its base name.
void SetInvocationName(std::string name);

// Overwrites in place, with 'x', the value of each secret option
// (--client-secret) in the program's own argument memory, the text other
// local processes read as its command line; the option's name stays. Call
// once the arguments were copied for the tree, before anything else runs.
void BlankSecretArguments(int argc, char** argv);

// The root command "kestrova" with the whole tree attached.
std::unique_ptr<lib::cmdline::Command> NewRootCmd(const std::string& build_version);

}  // namespace kestrova::cli

#endif  // KESTROVA_CLI_CLI_H_
