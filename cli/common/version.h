// The program's version as every command reports it: the build version the
// program's main sets, and the release text a packaged build carries, which
// stands in for it when set.
//
//   common::SetBuildVersion("1.4.0");
//   std::string v = common::CLIVersion();   // "1.4.0", or the release text
//
// Set once by main before the tree runs and only read afterwards.
#ifndef KESTROVA_CLI_COMMON_VERSION_H_
#define KESTROVA_CLI_COMMON_VERSION_H_

#include <string>

namespace kestrova::cli::common {

void SetBuildVersion(std::string version);
const std::string& BuildVersion();
void SetReleaseText(std::string release);
const std::string& ReleaseText();
// The release text when one is set, else the build version.
std::string CLIVersion();

}  // namespace kestrova::cli::common

#endif  // KESTROVA_CLI_COMMON_VERSION_H_
