#include "cli/codexdesktop/replies.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "cli/codexdesktop/model_list.h"
#include "lib/json/json.h"
#include "lib/json/raw.h"
#include "lib/proc/fd.h"

namespace kestrova::cli::codexdesktop {
namespace {

using lib::base::Fail;
using lib::base::Ok;
using lib::base::Result;
using lib::base::Status;
namespace json = ::kestrova::lib::json;

// The JSON-RPC code of an invalid request, which a refusal is to the client.
constexpr int kInvalidRequest = -32600;

// A reader that went away is an error of this write, not the end of the
// process: the signal it raises is blocked for the call and consumed.
ssize_t WriteWithoutSigpipe(int fd, std::string_view data) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t n = ::write(fd, data.data(), data.size());
  int saved = errno;
  // A reader that goes away during a blocked write raises the signal even
  // when part of the bytes went through.
  sigset_t after;
  sigpending(&after);
  if (!was_pending && sigismember(&after, SIGPIPE)) {
    timespec zero{0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return n;
}

}  // namespace

CodexDesktopOutput CodexDesktopFdOutput(int fd) {
  return [fd](std::string_view bytes) -> Status {
    while (!bytes.empty()) {
      ssize_t n = WriteWithoutSigpipe(fd, bytes);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(lib::proc::ErrnoError("write", errno));
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  };
}

std::optional<std::string> CodexDesktopDenialReply(std::string_view line,
                                                   const CodexDesktopDenial& denial) {
  auto obj = json::ParseRawObject(line);
  if (!obj || obj->null) return std::nullopt;
  auto id = obj->members.find("id");
  if (id == obj->members.end() || id->second.empty() || json::IsNull(id->second)) {
    return std::nullopt;
  }
  auto compact_id = json::Compact(id->second);
  if (!compact_id) return std::nullopt;
  return "{\"id\":" + *compact_id + ",\"error\":{\"code\":" + std::to_string(kInvalidRequest) +
         ",\"message\":" + json::Quote("Blocked by Kestrova: " + denial.Text()) + "}}";
}

CodexDesktopReplyWriter::CodexDesktopReplyWriter(CodexDesktopOutput out, Transform transform)
    : out_(std::move(out)), transform_(std::move(transform)) {}

Status CodexDesktopReplyWriter::emit(std::string_view bytes) {
  Status st = out_(bytes);
  if (!st) err_ = st.error();
  return st;
}

Result<size_t> CodexDesktopReplyWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (err_) return Fail(*err_);
  partial_.append(bytes);
  size_t last = partial_.rfind('\n');
  if (last == std::string::npos) return bytes.size();
  std::string_view block = std::string_view(partial_).substr(0, last + 1);
  if (transform_) {
    std::string changed = TransformLines(block, transform_);
    if (Status st = emit(changed); !st) return Fail(st.error());
  } else if (Status st = emit(block); !st) {
    return Fail(st.error());
  }
  partial_.erase(0, last + 1);
  if (partial_.empty()) {
    if (Status st = writeQueued(); !st) return Fail(st.error());
  }
  return bytes.size();
}

Status CodexDesktopReplyWriter::Reply(std::string_view message) {
  std::lock_guard lock(mu_);
  if (err_) return Fail(*err_);
  std::string copy(message);
  copy += '\n';
  // Inside an open output line a reply would split it: it waits.
  if (!partial_.empty()) {
    queued_.push_back(std::move(copy));
    return Ok();
  }
  return emit(copy);
}

Status CodexDesktopReplyWriter::Flush() {
  std::lock_guard lock(mu_);
  if (err_) return Fail(*err_);
  if (!partial_.empty()) {
    if (!queued_.empty()) partial_ += '\n';
    RETURN_IF_ERROR(emit(partial_));
    partial_.clear();
  }
  return writeQueued();
}

Status CodexDesktopReplyWriter::writeQueued() {
  size_t done = 0;
  Status st = Ok();
  for (; done < queued_.size(); ++done) {
    st = emit(queued_[done]);
    if (!st) break;
  }
  queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(done));
  return st;
}

Status CodexDesktopSyncWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  return out_(bytes);
}

}  // namespace kestrova::cli::codexdesktop
