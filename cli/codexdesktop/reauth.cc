// Codex Desktop's ChatGPT sign-in repair.
#include "cli/codexdesktop/reauth.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <utility>

#include <fmt/format.h>

#include "cli/desktopcommon/claude_signin.h"
#include "cli/codexdesktop/install_kill.h"
#include "internal/codexlogin/codexlogin.h"
#include "internal/config/config.h"
#include "internal/subscriber/subscriber.h"
#include "lib/base/clock.h"
#include "lib/base/duration.h"
#include "lib/proc/run.h"

namespace kestrova::cli::codexdesktop {

using desktopcommon::DesktopReauthController;
using desktopcommon::DesktopReauthOptions;
using desktopcommon::RecordRejectedToken;
using desktopcommon::TokenRejected;
namespace {

using lib::base::Context;
using lib::base::Error;
using lib::base::Fail;
using lib::base::Ok;
using lib::base::Status;

// A sign-in that waits on a browser gets five minutes.
constexpr std::chrono::seconds kSignInDeadline{300};
// Output a killed sign-in's descendants still hold open is read this long.
constexpr std::chrono::seconds kSignInDrain{2};

Status CodexSignInAvailable(const std::string& codex) {
  struct stat st;
  if (::stat(codex.c_str(), &st) != 0) {
    return Fail(fmt::format("stat {}: {}", codex, std::strerror(errno)));
  }
  return CheckCodexSignInCLI(codex, st);
}

// The renewed sign-in, read as the broker reads it.
Status CodexSignedIn() {
  ASSIGN_OR_RETURN(launch::SubscriberCredential cred,
                   subscriber::ResolveCodexOAuthToken(lib::base::SystemClock().Now()));
  if (CodexTokenRejected(cred.AccessToken)) {
    return Fail("the ChatGPT sign-in is still the one OpenAI rejected");
  }
  return Ok();
}

}  // namespace

std::unique_ptr<DesktopReauthController> NewCodexDesktopReauthController(std::string base_url,
                                                                         ReauthWriter err_writer,
                                                                         std::string codex) {
  if (!err_writer) {
    err_writer = [](std::string_view s) { std::cerr << s << std::flush; };
  }
  DesktopReauthOptions options{
      .base_url = std::move(base_url),
      .err_writer = err_writer,
      .product = "ChatGPT",
      .app = "Codex Desktop",
      .sign_in_available = [codex] { return CodexSignInAvailable(codex); },
      .signed_in = CodexSignedIn,
  };
  options.sign_in = [codex, err_writer](const Context& ctx) {
    return CodexDesktopSignInSeam().Get()(ctx, codex, codexlogin::Environment(lib::proc::Environ()),
                                          err_writer);
  };
  return std::make_unique<DesktopReauthController>(std::move(options));
}

Status CodexDesktopSignIn(const Context& ctx, const std::string& codex,
                          const std::vector<std::string>& env, const ReauthWriter& out) {
  const std::chrono::nanoseconds limit = CodexDesktopSignInDeadlineSeam().Get();
  lib::base::ScopedContext call(lib::base::WithTimeout(ctx, limit));
  lib::proc::Command cmd{.path = codex, .args = {codex}, .env = env};
  for (std::string& arg : codexlogin::Args()) cmd.args.push_back(std::move(arg));
  const lib::proc::ChunkFn forward = [&out](std::string_view chunk) {
    if (!chunk.empty() && out) out(chunk);
  };
  auto r = lib::proc::RunStreaming(
      call.ctx(), cmd, {.on_stdout = forward, .on_stderr = forward},
      {.term_grace = std::chrono::nanoseconds(0), .drain_grace = kSignInDrain});
  if (!r) return Fail(Error::Wrap(r.error(), "ChatGPT sign-in failed"));
  if (r->interrupted) {
    // Our own deadline, not the caller's end, stopped it.
    if (!ctx.Done() && r->interrupted->Is(lib::base::kDeadlineExceeded)) {
      return Fail(fmt::format("the ChatGPT sign-in did not finish within {}",
                              lib::base::FormatDuration(limit)));
    }
    return Fail(Error::Wrap(*r->interrupted, "ChatGPT sign-in failed"));
  }
  if (Status st = r->ExitStatus(); !st)
    return Fail(Error::Wrap(st.error(), "ChatGPT sign-in failed"));
  return Ok();
}

std::string CodexDesktopReauthGuidance(std::string_view message, std::string_view link) {
  if (link.empty()) return std::string(message);
  const std::string sentence =
      "Open " + std::string(link) + " to sign in to ChatGPT again, then send your message again.";
  if (size_t last = message.rfind(". "); last != std::string_view::npos) {
    return std::string(message.substr(0, last + 2)) + sentence;
  }
  if (size_t first = message.find("; "); first != std::string_view::npos) {
    return std::string(message.substr(0, first)) + ". " + sentence;
  }
  return sentence;
}

Status RecordRejectedCodexToken(std::string_view token) {
  return RecordRejectedToken(CodexRejectedTokenPathSeam().Get()(), token);
}

bool CodexTokenRejected(std::string_view token) {
  return TokenRejected(CodexRejectedTokenPathSeam().Get()(), token);
}

lib::base::Replaceable<CodexDesktopSignInFunc>& CodexDesktopSignInSeam() {
  static auto* seam = new lib::base::Replaceable<CodexDesktopSignInFunc>(CodexDesktopSignIn);
  return *seam;
}

lib::base::Replaceable<std::chrono::nanoseconds>& CodexDesktopSignInDeadlineSeam() {
  static auto* seam = new lib::base::Replaceable<std::chrono::nanoseconds>(kSignInDeadline);
  return *seam;
}

lib::base::Replaceable<std::function<std::string()>>& CodexRejectedTokenPathSeam() {
  static auto* seam = new lib::base::Replaceable<std::function<std::string()>>([] {
    return (std::filesystem::path(config::DefaultConfigDir()) / "codex-rejected-token").string();
  });
  return *seam;
}

}  // namespace kestrova::cli::codexdesktop
