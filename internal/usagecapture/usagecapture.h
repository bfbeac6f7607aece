// Usage capture of one governed launch: when the agent uses the user's own
// Claude or ChatGPT subscription, the plan figures that come back with its
// model traffic are kept in a store and published on a local socket for
// the desktop companion. Nothing here fails a launch; a socket that cannot
// be opened only warns.
//
//   ClaudeUsage claude = StartClaudeUsage(cred, warn, DirectStream(client));
//   CodexUsage codex = StartCodexUsage(cred, warn, claude.transport);
//   ... send model requests through codex.transport ...
//
// Threading: the transports may be used from any number of request tasks;
// Close may be called more than once and from any thread.
#ifndef KESTROVA_INTERNAL_USAGECAPTURE_USAGECAPTURE_H_
#define KESTROVA_INTERNAL_USAGECAPTURE_USAGECAPTURE_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/claudeusage/claudeusage.h"
#include "internal/codexusage/codexusage.h"

namespace kestrova::gatewaycred {
class Credential;
}

namespace kestrova::usagecapture {

using claudeusage::StreamFunc;
using Writer = std::function<void(std::string_view)>;

// The exchange of a lib::net::Client, which must outlive the function.
StreamFunc DirectStream(const lib::net::Client& client);

struct ClaudeUsage {
  std::shared_ptr<claudeusage::Store> store;  // null when not captured
  StreamFunc transport;                       // the one to send through
  // Stops the poller (waiting for its task), then the socket.
  void Close();

  std::shared_ptr<claudeusage::AccountPoller> account;
  std::shared_ptr<claudeusage::Local> local;
};

struct CodexUsage {
  std::shared_ptr<codexusage::Store> store;
  StreamFunc transport;
  void Close();

  std::shared_ptr<claudeusage::Local> local;
};

// Where the sockets go: "<config_dir>/usage" and "<config_dir>/codex-usage".
struct CaptureOptions {
  std::string config_dir;  // empty: the user's configuration folder
  std::string ca_file;     // the account poller's trust (tests)
};

// Captures only for a subscription ("requires client OAuth") launch of
// "claude" or "claude-desktop"; otherwise `base` unchanged and no store.
ClaudeUsage StartClaudeUsage(const gatewaycred::Credential& cred, const Writer& warn,
                             StreamFunc base, const CaptureOptions& options = {});
// Captures for "codex" and "codex-desktop", subscription or not; the store
// records which.
CodexUsage StartCodexUsage(const gatewaycred::Credential& cred, const Writer& warn, StreamFunc base,
                           const CaptureOptions& options = {});

}  // namespace kestrova::usagecapture

#endif  // KESTROVA_INTERNAL_USAGECAPTURE_USAGECAPTURE_H_
