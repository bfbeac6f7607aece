// The application's side of the Codex app-server stream: the JSON-RPC error
// a refused request gets in the app-server's place, the reply writer that
// passes the app-server's output on in whole lines (through an optional line
// transform, the model-list filter) and slips injected replies in only
// between lines, and a locked writer for diagnostics.
//
//   CodexDesktopReplyWriter out(CodexDesktopFdOutput(1), filter);
//   out.Write(app_server_bytes);                 // output copy task
//   if (auto r = CodexDesktopDenialReply(line, denial)) out.Reply(*r);   // relay
//   out.Flush();                                 // once, at the end
//
// Every operation of a writer holds its lock from start to end, so the
// output only ever receives whole app-server lines and whole replies. The
// transform runs under that lock; it may take a lock of its own, which no
// holder may keep while calling into the writer.
#ifndef KESTROVA_CLI_CODEXDESKTOP_REPLIES_H_
#define KESTROVA_CLI_CODEXDESKTOP_REPLIES_H_

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/codexdesktop/guard.h"
#include "lib/base/result.h"

namespace kestrova::cli::codexdesktop {

// Writes all the bytes or fails; one call is one write as far as the
// caller's lock is concerned.
using CodexDesktopOutput = std::function<lib::base::Status(std::string_view)>;
// All the bytes to descriptor `fd` (short writes and EINTR retried).
CodexDesktopOutput CodexDesktopFdOutput(int fd);

// The compact error answer to a refused request line:
// {"id":<id as sent>,"error":{"code":-32600,"message":"Blocked by Kestrova: ..."}}.
// Nothing for a line that is no JSON object or has no usable id (absent,
// empty or null): a notification is refused silently.
std::optional<std::string> CodexDesktopDenialReply(std::string_view line,
                                                   const CodexDesktopDenial& denial);

// What the relay may do to the application's output.
class CodexDesktopReplier {
 public:
  virtual ~CodexDesktopReplier() = default;
  // One message (without line feed) as a line of its own.
  virtual lib::base::Status Reply(std::string_view message) = 0;
};

class CodexDesktopReplyWriter final : public CodexDesktopReplier {
 public:
  using Transform = std::function<std::string(std::string_view)>;
  // `transform`, when set, rewrites each whole output line (line feed
  // included) before it is written.
  explicit CodexDesktopReplyWriter(CodexDesktopOutput out, Transform transform = {});

  // App-server output in pieces of any size: whole lines go out at once (in
  // one write), the rest waits for its line feed. Returns the bytes taken.
  lib::base::Result<size_t> Write(std::string_view bytes);
  // Written at once at a line boundary, else queued until the next one.
  lib::base::Status Reply(std::string_view message) override;
  // The end of the app-server's stream: the pending partial line as it is
  // (with a line feed when replies wait behind it), then the queue.
  lib::base::Status Flush();

 private:
  lib::base::Status emit(std::string_view bytes);  // keeps the first failure
  lib::base::Status writeQueued();

  std::mutex mu_;
  CodexDesktopOutput out_;
  std::string partial_;                  // guarded by mu_
  std::vector<std::string> queued_;      // guarded by mu_; each with its line feed
  std::optional<lib::base::Error> err_;  // guarded by mu_; set once, never cleared
  Transform transform_;
};

// Serialises writes to `out`, so that lines of several tasks never mix.
class CodexDesktopSyncWriter {
 public:
  explicit CodexDesktopSyncWriter(CodexDesktopOutput out) : out_(std::move(out)) {}
  lib::base::Status Write(std::string_view bytes);

 private:
  std::mutex mu_;
  CodexDesktopOutput out_;
};

}  // namespace kestrova::cli::codexdesktop

#endif  // KESTROVA_CLI_CODEXDESKTOP_REPLIES_H_
