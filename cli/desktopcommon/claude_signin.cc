/*
 * Records rejected sign-in tokens, rewrites refused answers and watches the sign-in in the
 * background. ObserveClaudeLoginRejected reads the mark on an upstream answer, stores the token's
 * fingerprint in a file that holds one record, and then picks by status between a replacement
 * answer and a single warning. TokenRejected later compares a token with that file. The monitor
 * shares no state with this path: it sleeps in fixed steps, runs the caller's check, and reports
 * when the result changes between broken and working.
 */
#include "cli/desktopcommon/claude_signin.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "cli/desktopcommon/reauth.h"
#include "internal/broker/broker.h"
#include "internal/config/config.h"
#include "internal/fsutil/fsutil.h"
#include "lib/base/hex.h"
#include "lib/crypto/crypto.h"

namespace kestrova::cli::desktopcommon {

using lib::base::Fail;
using lib::base::Ok;
using lib::base::Status;

namespace {

// A rejected-token file is one fingerprint; anything larger is not ours.
constexpr std::streamsize kMaxRejectedFile = 4096;

// Narrows a view from both ends and copies once at the end; input that is all blanks gives an
// empty string.
std::string Trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Fingerprints of the tokens whose fallback warning was printed.
struct WarnedSet {
  std::mutex mu;
  std::set<std::string> fingerprints;
  // True for the first caller with this fingerprint. Lookup and insertion are one step under the
  // lock, so two requests carrying the same token cannot both get true.
  bool Insert(const std::string& fp) {
    std::lock_guard l(mu);
    return fingerprints.insert(fp).second;
  }
};

// The set is allocated once and never destroyed, so a thread still running while the process exits
// can use it.
WarnedSet& FallbackWarned() {
  static WarnedSet* set = new WarnedSet();
  return *set;
}

}  // namespace

std::string TokenFingerprint(std::string_view token) {
  return lib::base::HexEncode(lib::crypto::Sha256(token));
}

// Builds the folder level by level: for "/x/y/f" it tries "/", "/x" and "/x/y". A level that
// exists is accepted and keeps its mode. The write replaces the earlier record, so the file knows
// the latest rejected token and no other.
Status RecordRejectedToken(const std::string& path, std::string_view token) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    std::filesystem::path built;
    for (const auto& part : dir) {
      built /= part;
      if (mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
        return Fail(fmt::format("mkdir {}: {}", built.string(), std::strerror(errno)));
      }
    }
  }
  return fsutil::WriteFileAtomic(path, TokenFingerprint(token) + "\n", 0600);
}

bool TokenRejected(const std::string& path, std::string_view token) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string content(kMaxRejectedFile, '\0');
  in.read(content.data(), kMaxRejectedFile);
  // A file shorter than the buffer ends the read early, so the count read gives the real length.
  // Without the cut, the zero bytes left over would spoil the comparison.
  content.resize(static_cast<size_t>(in.gcount()));
  // The comparison is exact, so an upper-case fingerprint or an empty file does not match.
  return Trim(content) == TokenFingerprint(token);
}

// Called for each record and each lookup, so a replacement takes effect at once.
std::function<std::string()> claudeRejectedTokenPath = [] {
  return (std::filesystem::path(config::DefaultConfigDir()) / "claude-rejected-token").string();
};

Status RecordRejectedClaudeToken(std::string_view token) {
  return RecordRejectedToken(claudeRejectedTokenPath(), token);
}

bool ClaudeTokenRejected(std::string_view token) {
  return TokenRejected(claudeRejectedTokenPath(), token);
}

void ReplaceWithUpstreamAuthError(lib::net::Response& answer, std::string_view message) {
  answer.body = broker::AuthErrorBody(message);
  // The old headers describe the upstream body. Left in place, they would make the client
  // decompress plain JSON or expect the wrong length or framing.
  std::erase_if(answer.headers, [](const lib::net::Header& h) {
    std::string name = h.name;
    // The cast to unsigned char is needed because tolower is undefined for negative char values.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name == "content-type" || name == "content-encoding" || name == "content-length" ||
           name == "transfer-encoding";
  });
  answer.headers.push_back({"Content-Type", "application/json"});
  answer.headers.push_back({"Content-Length", std::to_string(answer.body.size())});
}

std::optional<lib::net::Response> ObserveClaudeLoginRejected(const lib::net::Response& head,
                                                             std::string_view bearer,
                                                             const LinkFunc& link,
                                                             const WarnFunc& warn) {
  if (head.GetHeader(kLoginRejectedHeader) != std::optional<std::string>(kClaudeOAuthRejected))
    return std::nullopt;
  if (bearer.empty()) return std::nullopt;
  // The token is recorded whatever the status. A failed write is reported when there is a warner,
  // and the request still gets its answer.
  if (Status st = RecordRejectedClaudeToken(bearer); !st && warn) {
    warn(fmt::format("kestrova: could not record the rejected Claude sign-in: {}",
                     st.error().Message()));
  }
  if (head.status == 401) {
    std::string message =
        "kestrova: Anthropic rejected your Claude sign-in. Run 'claude auth login' in another "
        "terminal, then send your message again.";
    // The link is requested only here, so no link is issued for answers that pass through.
    if (link) message = WithReauthLink(message, link());
    lib::net::Response answer = head;
    ReplaceWithUpstreamAuthError(answer, message);
    return answer;
  }
  // The status is tested before the insertion, so a 429 or 500 does not use up the token's one
  // warning.
  if (head.status < 400 && FallbackWarned().Insert(TokenFingerprint(bearer)) && warn) {
    warn(
        "kestrova: ⚠ Anthropic rejected your Claude sign-in, so a fallback route served this "
        "request instead of your Claude subscription. If this repeats, run 'claude auth login' in "
        "another terminal.");
  }
  return std::nullopt;
}

std::optional<lib::net::Response> ObserveBrokerClaudeAnswer(const lib::net::Response& head,
                                                            std::string_view bearer,
                                                            const WarnFunc& warn) {
  // With an empty link function, a 401 message names the command to run instead of a link.
  return ObserveClaudeLoginRejected(head, bearer, {}, warn);
}

void RunClaudeOAuthMonitor(const lib::base::Context& ctx, const OAuthCheck& check,
                           const WarnFunc& out, const lib::base::Clock& clock) {
  const auto interval =
      std::chrono::duration_cast<std::chrono::seconds>(kClaudeOAuthMonitorInterval);
  int skip = 0;
  std::chrono::seconds backoff{0};
  bool failing = false;
  while (clock.Sleep(ctx, interval)) {
    // Each wait lasts one interval; longer gaps come from letting ticks pass without a check.
    if (skip > 0) {
      --skip;
      continue;
    }
    if (Status st = check(ctx); !st) {
      // A check that fails because the context ended says nothing about the sign-in, so it is not
      // reported.
      if (ctx.Done()) return;
      // Only the first failure of an outage prints; later ones just lengthen the gap.
      if (!failing) {
        out(fmt::format("\nkestrova: ⚠ {}\n\n", broker::UpstreamOAuthGuidance(st.error())));
      }
      if (backoff.count() == 0) {
        backoff = interval;
      } else if (backoff < kClaudeOAuthMonitorMaxBackoff) {
        backoff *= 2;
      }
      // Successive failures give 60, 120, 240 and 480 s; the next doubling, 960, is cut to 900.
      backoff = std::min(backoff, std::chrono::seconds(kClaudeOAuthMonitorMaxBackoff));
      // The tick that runs the check counts too, hence the minus one: 900 / 60 - 1 skips 14 ticks
      // and checks on the 15th. At 60 s nothing is skipped.
      skip = static_cast<int>(backoff / interval) - 1;
      failing = true;
    } else {
      if (failing) {
        out("\nkestrova: ✓ Claude sign-in restored — requests will resume automatically\n\n");
      }
      // The next outage starts again at 60 s. The skip count is already zero whenever a check
      // runs.
      backoff = std::chrono::seconds(0);
      failing = false;
    }
  }
}

namespace {

#ifdef KESTROVA_TEST_SEAMS
// Test builds: KESTROVA_TEST_CLAUDE_OAUTH_MONITOR_TICK_MS makes every wait of
// the monitor that many real milliseconds, so a launch test sees its checks.
class TickClock final : public lib::base::Clock {
 public:
  explicit TickClock(std::chrono::milliseconds tick) : tick_(tick) {}
  lib::base::WallTime Now() const override { return lib::base::SystemClock().Now(); }
  // The requested duration is ignored, but the wait still goes through the context, so cancelling
  // ends it.
  Status Sleep(const lib::base::Context& ctx, std::chrono::nanoseconds) const override {
    return ctx.Sleep(tick_);
  }

 private:
  std::chrono::milliseconds tick_;
};
#endif

}  // namespace

std::thread StartClaudeOAuthMonitor(const lib::base::Context& ctx, OAuthCheck check, WarnFunc out) {
  // The context and both callbacks are held by the closure, because the thread outlives this call.
  return std::thread([ctx, check = std::move(check), out = std::move(out)] {
#ifdef KESTROVA_TEST_SEAMS
    if (const char* tick = std::getenv("KESTROVA_TEST_CLAUDE_OAUTH_MONITOR_TICK_MS")) {
      TickClock clock(std::chrono::milliseconds(std::atoi(tick)));
      RunClaudeOAuthMonitor(ctx, check, out, clock);
      return;
    }
#endif
    RunClaudeOAuthMonitor(ctx, check, out, lib::base::SystemClock());
  });
}

}  // namespace kestrova::cli::desktopcommon
