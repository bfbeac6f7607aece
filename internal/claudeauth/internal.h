// Pieces of the sign-in repair that tests reach directly.
#ifndef KESTROVA_INTERNAL_CLAUDEAUTH_INTERNAL_H_
#define KESTROVA_INTERNAL_CLAUDEAUTH_INTERNAL_H_

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/claudeauth/claudeauth.h"

namespace kestrova::claudeauth::internal {

using namespace std::chrono_literals;

// The waits of one run. Tests shorten them; the product uses the defaults.
struct Timings {
  std::chrono::nanoseconds status_interval = 2s;
  std::chrono::nanoseconds status_timeout = 15s;
  std::chrono::nanoseconds overall = 300s;
  std::chrono::nanoseconds kill_after = 330s;
  std::chrono::nanoseconds code_grace = 45s;
  std::chrono::nanoseconds recheck_interval = 1s;
  std::chrono::nanoseconds stall_limit = 120s;
  std::chrono::nanoseconds backoff_min = 1ms;
  std::chrono::nanoseconds backoff_max = 50ms;
  // Tests: runs after a code was typed, before the responder goes on.
  std::function<void()> after_code_typed;
};

Status RepairLogin(const Context& ctx, const Options& opts, const std::string& claude_path,
                   const std::vector<std::string>& env, const Timings& timings);

// Removes terminal escape sequences; its state carries over between calls.
class AnsiStripper {
 public:
  std::string Strip(std::string_view in);

 private:
  enum class State { kText, kEscape, kCsi, kOsc, kOscEscape };
  State state_ = State::kText;
};

enum class Action { kCodePrompt = 1, kCodeRejected = 2 };

// Finds Claude's prompts in what the terminal printed.
class Scanner {
 public:
  static constexpr size_t kTailBytes = 65536;
  std::vector<Action> Consume(std::string_view bytes);
  // A code was typed: forget what came before it.
  void CodeSubmitted();
  // The last line with something left after cleaning, cleaned.
  std::string LastLine();

 private:
  bool ConsumeThrough(std::string_view needle);

  std::mutex mu_;
  AnsiStripper stripper_;
  std::string tail_;
  bool awaiting_code_ = false;
  bool code_prompted_ = false;
};

// A printable, trimmed line of at most 200 bytes.
std::string CleanReason(std::string_view line);

// The environment of the terminal child: blank TERM entries dropped, and a
// TERM added when none is left.
std::vector<std::string> PtyEnvironment(const std::vector<std::string>& env);

}  // namespace kestrova::claudeauth::internal

#endif  // KESTROVA_INTERNAL_CLAUDEAUTH_INTERNAL_H_
