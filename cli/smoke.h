// The reachability smoke test of `mcp smoke`: for each connected remote
// server, its safest read-only tool executed through the gateway. Split out
// of the command so tests drive it with their own backend.
#ifndef KESTROVA_CLI_SMOKE_H_
#define KESTROVA_CLI_SMOKE_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/toolrouter/client.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/cmdline/command.h"
#include "lib/mcp/types.h"

namespace kestrova::cli {

namespace mcp = ::kestrova::lib::mcp;

enum class SmokeStatus { kOK, kFail, kSkip };
std::string_view SmokeStatusName(SmokeStatus s);  // "OK", "FAIL", "SKIP"

struct SmokeServer {
  std::string Slug;
  std::string Type;  // "remote", or "unknown" for a requested slug not connected
};

struct ProbeCandidate {
  std::string Name;
  std::string Crud;
  int64_t Risk = 0;
  std::vector<std::string> RequiredArgs;
};

struct SmokeResult {
  std::string Slug;
  SmokeStatus Status = SmokeStatus::kSkip;
  std::string Tool;
  std::string Reason;
};

class SmokeBackend {
 public:
  virtual ~SmokeBackend() = default;
  virtual lib::base::Result<std::vector<ProbeCandidate>> Candidates(const lib::base::Context& ctx,
                                                                    const std::string& slug) = 0;
  virtual lib::base::Result<std::vector<SmokeServer>> ConnectedServers(
      const lib::base::Context& ctx) = 0;
  virtual lib::base::Result<mcp::CallToolResult> Execute(const lib::base::Context& ctx,
                                                         const std::string& slug,
                                                         const std::string& tool,
                                                         const mcp::Json& args) = 0;
};

lib::base::Result<std::vector<SmokeResult>> runMcpSmoke(const lib::base::Context& ctx,
                                                        SmokeBackend& backend,
                                                        const std::vector<std::string>& slugs,
                                                        std::chrono::nanoseconds timeout);
// The chosen tool, or the reason there is none (`found` false).
struct ProbeChoice {
  bool found = false;
  std::string tool_or_reason;
};
ProbeChoice selectProbeTool(const std::vector<ProbeCandidate>& candidates);
std::vector<ProbeCandidate> readProbeCandidates(
    const std::vector<toolrouter::ToolListItem>& listed,
    const std::vector<toolrouter::ToolDetail>& described);
// "unauthorized/expired", "timeout", "connection" or "error".
std::string classifyFailure(std::string_view text);
bool hasStatusCode(std::string_view text, std::string_view code);
std::string firstLine(std::string_view text);
// The report; returns the number of FAIL results.
int printSmokeReport(lib::cmdline::Command& cmd, const std::vector<SmokeResult>& results,
                     bool as_json);

}  // namespace kestrova::cli

#endif  // KESTROVA_CLI_SMOKE_H_
