// Client of the platform's local-tool data-loss-prevention service: which
// scans apply to a server, and scans of a local tool call's input and output
// that may pass, refuse or rewrite them. Fails closed: when the service is
// unreachable, calls pass unscanned only for an organisation whose DLP was
// off at the last successful contact (remembered in a small state file).
//
//   localdlp::Client dlp(base_url, token, {localdlp::WithOrgStateFile(path, "acme")});
//   ASSIGN_OR_RETURN(auto app, dlp.Resolve(ctx, server_id));
//
// One Client per gateway, shared by all request handlers (thread-safe).
#ifndef KESTROVA_INTERNAL_LOCALDLP_LOCALDLP_H_
#define KESTROVA_INTERNAL_LOCALDLP_LOCALDLP_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/mcp/types.h"

namespace kestrova::lib::net {
class Client;
}

namespace kestrova::localdlp {

using lib::base::Context;
using lib::base::Error;
using lib::base::Result;

extern const Error ErrNotOffered;       // "this platform does not offer local-tool DLP"
extern const Error ErrPayloadTooLarge;  // "payload too large for DLP to evaluate"

using TokenFunc = std::function<Result<std::string>()>;

struct Applicability {
  bool ToolInput = false;
  bool ToolOutput = false;
  bool OrgEnabled = false;
  bool operator==(const Applicability&) const = default;
};

inline constexpr char kAllow[] = "allow";
inline constexpr char kRefuse[] = "refuse";
inline constexpr char kRewrite[] = "rewrite";

struct InputDecision {
  std::string Action;
  lib::mcp::Json Arguments;         // for "rewrite"
  lib::mcp::CallToolResult Result;  // for "refuse"
};

struct OutputDecision {
  std::string Action;
  lib::mcp::CallToolResult Result;  // for "refuse" and "rewrite"
};

// The gateway's view of the client.
class LocalDLPScanner {
 public:
  virtual ~LocalDLPScanner() = default;
  virtual Result<Applicability> Resolve(const Context& ctx, const std::string& server_id) = 0;
  virtual Result<InputDecision> ScanInput(const Context& ctx, const std::string& server_id,
                                          const std::string& tool,
                                          const lib::mcp::Json& arguments) = 0;
  virtual Result<OutputDecision> ScanOutput(const Context& ctx, const std::string& server_id,
                                            const std::string& tool,
                                            const lib::mcp::CallToolResult& result) = 0;
};

class Client;
using Option = std::function<void(Client&)>;

// Sets the state file (an empty path switches it off) and its organisation.
Option WithOrgStateFile(std::string path, std::string org);
// Replaces the clock (tests).
Option WithClock(const lib::base::Clock* clock);

class Client final : public LocalDLPScanner {
 public:
  Client(std::string base_url, TokenFunc token, const std::vector<Option>& options = {});
  ~Client() override;

  Result<Applicability> Resolve(const Context& ctx, const std::string& server_id) override;
  Result<InputDecision> ScanInput(const Context& ctx, const std::string& server_id,
                                  const std::string& tool,
                                  const lib::mcp::Json& arguments) override;
  Result<OutputDecision> ScanOutput(const Context& ctx, const std::string& server_id,
                                    const std::string& tool,
                                    const lib::mcp::CallToolResult& result) override;

 private:
  friend Option WithOrgStateFile(std::string path, std::string org);
  friend Option WithClock(const lib::base::Clock* clock);
  struct Wire;
  Result<Wire> Post(const Context& ctx, const std::string& path, const lib::mcp::Json& body,
                    bool decision);
  void RecordOrgState(bool enabled);
  bool OrgKnownOff() const;

  std::string base_url_;
  TokenFunc token_;
  std::unique_ptr<lib::net::Client> http_;
  const lib::base::Clock* clock_;

  std::mutex cache_mu_;
  std::map<std::string, std::pair<Applicability, lib::base::WallTime>> cache_;
  std::once_flag not_offered_once_;

  std::string state_path_, org_;
  std::mutex state_mu_;
  bool state_written_ = false;
  bool state_value_ = false;
  lib::base::WallTime state_time_{};
};

}  // namespace kestrova::localdlp

#endif  // KESTROVA_INTERNAL_LOCALDLP_LOCALDLP_H_
