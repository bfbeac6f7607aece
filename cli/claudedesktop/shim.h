// The Claude Desktop inference shim: the loopback HTTP server a governed
// Claude Desktop session sends its model traffic to. It admits only the
// per-launch API token, serves the governed model list, maps every message
// request's model to an upstream id the organisation allows, puts the
// governed gateway key (and, with pass-through, the user's Claude sign-in)
// in place of the application's credentials, and streams the gateway's
// answers back as they arrive.
//
//   auto [list, map] = DesktopModels(*cred);
//   ASSIGN_OR_RETURN(auto shim, ClaudeDesktopShim::Start({.listen = "127.0.0.1:0",
//       .gateway_url = url, .oauth_token = NoOAuth, .credential = cred.get(), .model_map = map}));
//
// Threading: requests run on the server's own tasks; the shim keeps only
// fixed values besides the credential, which serialises its own renewals
// (borrowed: it must outlive the shim). Shutdown and Close may be called
// from any thread, but not at the same time.
#ifndef KESTROVA_CLI_CLAUDEDESKTOP_SHIM_H_
#define KESTROVA_CLI_CLAUDEDESKTOP_SHIM_H_

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"

namespace kestrova::gatewaycred {
class Credential;
}
namespace kestrova::claudeusage {
class Store;
}

namespace kestrova::cli::desktopcommon {
class DesktopReauthController;
struct DesktopReauthOptions;
}  // namespace kestrova::cli::desktopcommon

namespace kestrova::cli::claudedesktop {

using lib::base::Context;
using lib::base::Result;
using lib::base::Status;

// Message bodies are read up to this size.
inline constexpr size_t kShimMaxBody = 32u << 20;
// An upstream model list counts only up to this size.
inline constexpr size_t kShimMaxModelList = 4u << 20;

#ifdef KESTROVA_TEST_SEAMS
// Test builds only: a POST here with the shim's token ends ServeEnded, the
// request body (at most 256 bytes of it) being the failure, as a shim that
// stopped serving would, so that a test can watch its launch notice.
inline constexpr char kShimStopServingTestPath[] = "/kestrova/test/stop-serving";
#endif

// What Claude Desktop is shown: the model ids of its profile, and the
// names it may send, each mapped to the upstream id that is forwarded.
struct DesktopModelSet {
  std::vector<std::string> list;  // empty in discovery mode
  std::map<std::string, std::string> map;
};
DesktopModelSet DesktopModels(const gatewaycred::Credential& cred);

// The readiness summary of a Claude Desktop launch.
std::vector<std::string> ClaudeDesktopLaunchSummaryLines(const gatewaycred::Credential& cred);

// The user's Claude OAuth bearer for pass-through; empty: none.
using OAuthTokenFunc = std::function<Result<std::string>()>;

struct ShimOptions {
  // "127.0.0.1:0" for a free port, or the loopback address with a fixed port.
  std::string listen = "127.0.0.1:0";
  std::string gateway_url;  // trailing "/" removed by the caller
  OAuthTokenFunc oauth_token;
  gatewaycred::Credential* credential = nullptr;  // required, borrowed
  std::map<std::string, std::string> model_map;
  // The MCP egress hosts (ClaudeDesktopMCPEgressHosts); empty when only model
  // traffic is governed, and CONNECT is then refused.
  std::vector<std::string> egress_hosts;
  std::function<void(std::string_view)> warn;  // the supervisor's standard error
  bool verbose = false;                        // the proxy's own error log
  std::string ca_file;                         // upstream trust (tests); empty: the system's
  // Replaces the sign-in repair's seams (tests); base URL and error writer
  // are the shim's.
  std::function<void(desktopcommon::DesktopReauthOptions&)> reauth_seams;
  std::string config_dir;  // usage sockets; empty: the user's
};

class ClaudeDesktopShim {
 public:
  static Result<std::unique_ptr<ClaudeDesktopShim>> Start(ShimOptions options);
  ~ClaudeDesktopShim();
  ClaudeDesktopShim(const ClaudeDesktopShim&) = delete;
  ClaudeDesktopShim& operator=(const ClaudeDesktopShim&) = delete;

  // "http://" and the listening address.
  const std::string& BaseURL() const { return base_url_; }
  // The bearer Claude Desktop must present.
  const std::string& Token() const { return token_; }
  // The egress proxy's password, and "http://kestrova:<token>@<address>".
  const std::string& ProxyToken() const { return proxy_token_; }
  const std::string& ProxyURL() const { return proxy_url_; }
  std::shared_ptr<claudeusage::Store> Usage() const;
  // The sign-in repair behind "/kestrova/reauth".
  desktopcommon::DesktopReauthController& Reauth() const;

  // Ends, with the failure as its Cause(), when the shim stops serving
  // other than through Shutdown or Close. The governed launch watches it
  // beside Claude Desktop.
  const Context& ServeEnded() const;

  // Lets open requests finish until `ctx` ends, then closes the rest; stops
  // usage capture. Safe to call more than once.
  Status Shutdown(const Context& ctx);
  void Close();

  struct Impl;

 private:
  ClaudeDesktopShim() = default;
  std::string base_url_, token_, proxy_token_, proxy_url_;
  std::shared_ptr<Impl> impl_;
};

// Whether an Authorization value is "Bearer " and `token`, compared in time
// that does not depend on where they differ.
bool ShimBearerMatches(std::string_view authorization, std::string_view token);

// The `lsof` line of the process listening on TCP `port`, blanks folded;
// empty when there is none or lsof fails.
std::string BrokerPortHolder(std::string_view port);

}  // namespace kestrova::cli::claudedesktop

#endif  // KESTROVA_CLI_CLAUDEDESKTOP_SHIM_H_
