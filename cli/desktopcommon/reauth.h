// The sign-in repair of a desktop session's loopback server: when the
// provider rejects the sign-in the session passes through, the controller
// mints a one-time link to a page on the same server, opens it in the
// browser, and runs the provider's sign-in when the user presses the page's
// button. Also the desktop token every loopback secret is made of.
//
//   DesktopReauthController reauth({.base_url = shim_url, .err_writer = warn});
//   std::string msg = WithReauthLink(guidance, reauth.IssueLink());
//   server.Handle("", "/kestrova/reauth", [&](auto& req, auto& w) { reauth.Serve(req, w); });
//
// Threading: every member may be called from any request task; the lock
// guards only the link's token and the running flag, never the sign-in,
// which runs inside the POST that claimed the link.
#ifndef KESTROVA_CLI_DESKTOPCOMMON_REAUTH_H_
#define KESTROVA_CLI_DESKTOPCOMMON_REAUTH_H_

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/net/http_server.h"

namespace kestrova::claudeauth {
struct Options;
}

namespace kestrova::cli::desktopcommon {

// "kvds_" followed by the lower-case hex of 32 random bytes.
lib::base::Result<std::string> RandomDesktopToken();

// The message with its last sentence replaced by "Open <link> to sign in,
// then send your message again." (the whole message when it has no ". ").
// Unchanged for an empty link or a message about Codex.
std::string WithReauthLink(std::string_view message, std::string_view link);

// One rendered page; every value is escaped for where it stands.
struct DesktopReauthPage {
  std::string Product, Heading, Body, Detail;
  std::string FormURL;  // the button's target; empty: no button
  std::string ButtonTxt;
};

// Accepts every path: the hook where a found `claude` could be refused.
lib::base::Status VerifyDesktopReauthCLI(const std::string& path);
// Opens the link in the browser without waiting for it.
lib::base::Status OpenDesktopReauthPage(std::string_view link);

struct DesktopReauthOptions {
  std::string base_url;  // "http://" and the server's address
  std::function<void(std::string_view)> err_writer;
  std::string product = "Claude";
  std::string app = "Claude Desktop";
  // The Claude sign-in: claudeauth::RepairLogin unless replaced.
  std::function<lib::base::Status(const lib::base::Context&, const claudeauth::Options&,
                                  const std::string& claude, const std::vector<std::string>& env)>
      repair;
  std::function<lib::base::Result<std::string>(std::string_view)> look_path;  // lib::proc::LookPath
  std::function<lib::base::Status(const std::string&)> verify_cli = VerifyDesktopReauthCLI;
  std::function<lib::base::Status(std::string_view)> open_browser = OpenDesktopReauthPage;
  std::function<std::vector<std::string>()> environment;  // the process's, unless replaced
  // A sign-in of another kind than Claude's: with `sign_in` set, RunRepair
  // is RunSignIn. `sign_in_available` decides whether a link is offered and
  // whether the sign-in runs; `signed_in` reads the renewed sign-in back, so
  // a sign-in that left no usable one counts as failed.
  std::function<lib::base::Status()> sign_in_available;
  std::function<lib::base::Status(const lib::base::Context&)> sign_in;
  std::function<lib::base::Status()> signed_in;
};

class DesktopReauthController {
 public:
  enum class ClaimResult { kInvalid, kBusy, kClaimed };

  explicit DesktopReauthController(DesktopReauthOptions options);
  // For a server whose address is known only once it listens.
  void SetBaseURL(std::string base_url);

  // The link to offer in an authentication error, opened in the browser
  // when it is new; empty when no sign-in could run.
  std::string IssueLink();
  // The outstanding link, minting one when there is none; `fresh` tells
  // whether it was just made.
  std::string MintLink(bool* fresh);
  bool TokenMatches(std::string_view token);
  ClaimResult Claim(std::string_view token);
  // Ends the link (a sign-in attempt used it up).
  void Release();
  // The handler of "/kestrova/reauth".
  void Serve(const lib::net::ServerRequest& req, lib::net::ResponseWriter& w);
  DesktopReauthPage RunRepair();
  // Runs `sign_in` and says how it ended; the page has no button.
  DesktopReauthPage RunSignIn();
  void WritePage(lib::net::ResponseWriter& w, int status, DesktopReauthPage page);

 private:
  bool MatchesLocked(std::string_view token) const;
  std::string LinkFor(const std::string& token) const;

  DesktopReauthOptions options_;
  std::mutex mu_;
  std::string token_;
  bool in_flight_ = false;
};

}  // namespace kestrova::cli::desktopcommon

#endif  // KESTROVA_CLI_DESKTOPCOMMON_REAUTH_H_
