// `kestrova local-mcp`: packaging, signing, publishing, installing and
// running the organisation's local MCP servers. The sub-commands' code is
// in this folder (catalog.h, publish.h, install.h, exec.h).
//
//   root->AddCommand(localmcp::newLocalMcpCmd());
//
// The tree is built and run on one thread.
#ifndef KESTROVA_CLI_LOCALMCP_LOCAL_MCP_H_
#define KESTROVA_CLI_LOCALMCP_LOCAL_MCP_H_

#include <functional>
#include <memory>
#include <string>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/cmdline/command.h"

namespace kestrova::cli::localmcp {

// The local MCP commands and their sub-commands.
std::unique_ptr<lib::cmdline::Command> newLocalMcpCmd();
// The organisation id of the stored sign-in; replaceable for tests.
std::function<lib::base::Result<std::string>(const lib::base::Context&)>& signedInOrgIDFunc();

}  // namespace kestrova::cli::localmcp

#endif  // KESTROVA_CLI_LOCALMCP_LOCAL_MCP_H_
