// The smoke test of a packaged executable: it is started once in the bare
// surroundings of a governed launch (PATH=/usr/bin:/bin:/usr/sbin:/sbin, an
// empty HOME, the --env variables and nothing else) and must answer
// initialize and tools/list over line-delimited JSON-RPC on its standard
// input and output before the time-out.
//
//   ASSIGN_OR_RETURN(SmokeOutcome got, SmokeTest(ctx, exe, args, env, 90s));
//   ASSIGN_OR_RETURN(std::vector<Tool> tools, ConvertTools(got.tools));
//
// The client is self-contained: one JSON object per line each way, lines
// that are not JSON objects (a server's log output) ignored, requests from
// the server answered (ping with {}, anything else -32601). Memory is
// bounded: a line of 32 MiB, 16 queued lines, 8 KiB of stderr tail, 100
// pages of tools. The child's whole process tree is killed when the test
// ends, and the clean-up waits at most 5 seconds for its reading threads.
#ifndef KESTROVA_INTERNAL_MCPPACKAGE_SMOKE_H_
#define KESTROVA_INTERNAL_MCPPACKAGE_SMOKE_H_

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "internal/artifactpublish/build.h"
#include "lib/base/context.h"
#include "lib/base/result.h"

namespace kestrova::mcppackage {

namespace base = ::kestrova::lib::base;
using artifactpublish::Tool;

// Name and version from a server's initialize answer.
struct ServerInfo {
  std::string Name;
  std::string Version;
  // The quoted name, then a blank and the version when there is one.
  std::string String() const;
};

struct SmokeOutcome {
  ServerInfo server;
  std::vector<std::string> tools;  // each listed tool's JSON text, in order
};

base::Result<SmokeOutcome> SmokeTest(const base::Context& ctx, const std::string& executable,
                                     const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& env,
                                     std::chrono::nanoseconds timeout);

// Listed tools as published records; fails on a malformed tool ("tool %d:
// ...") and with every broken name rule.
base::Result<std::vector<Tool>> ConvertTools(const std::vector<std::string>& raw);

// Compact JSON of a tool list: each tool's "name", "description",
// "input_schema" in that order, keys inside schemas sorted.
base::Result<std::string> EncodeTools(const std::vector<Tool>& tools, bool indent);

// No error when both platforms list the same tools.
base::Status SameTools(const std::vector<Tool>& first, const std::vector<Tool>& other);

}  // namespace kestrova::mcppackage

#endif  // KESTROVA_INTERNAL_MCPPACKAGE_SMOKE_H_
