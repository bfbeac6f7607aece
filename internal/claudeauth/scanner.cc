/*
 * Turns raw terminal output into the few facts the repair acts on, and filters the environment its
 * child processes receive. Consume strips escape sequences, appends the text to a bounded tail and
 * searches it for one phrase at a time: first the prompt, and from then on rejections. After
 * reporting either, it stays silent until CodeSubmitted is called, so the caller must call that
 * after each typed code. LastLine reads the same tail, and one mutex guards all three methods.
 */
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "internal/claudeauth/internal.h"

namespace kestrova::claudeauth {
namespace internal {
namespace {

constexpr std::string_view kCodePrompt = "Paste code here if prompted";
constexpr std::string_view kCodeRejected =
    "Invalid code. Please make sure the full code was copied";
constexpr size_t kReasonBytes = 200;

std::string_view TrimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

}  // namespace

// A byte-by-byte state machine. The state outlives the call, so a sequence cut off at the end of
// one read goes on being removed in the next.
std::string AnsiStripper::Strip(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    switch (state_) {
      case State::kText:
        if (c == 27) {
          state_ = State::kEscape;
        } else {
          out.push_back(static_cast<char>(c));
        }
        break;
      case State::kEscape:
        if (c == '[') {
          state_ = State::kCsi;
        } else if (c == ']') {
          state_ = State::kOsc;
        } else {
          state_ = State::kText;
        }
        break;
      case State::kCsi:
        // A byte from 64 to 126 ends the sequence. In `[1;32m` the digits and the semicolon are
        // below 64, and `m` (109) is the end.
        if (c >= 64 && c <= 126) state_ = State::kText;
        break;
      case State::kOsc:
        if (c == 7) {
          state_ = State::kText;
        } else if (c == 27) {
          state_ = State::kOscEscape;
        }
        break;
      case State::kOscEscape:
        if (c == '\\') {
          state_ = State::kText;
        } else if (c != 27) {
          state_ = State::kOsc;
        }
        break;
    }
  }
  return out;
}

bool Scanner::ConsumeThrough(std::string_view needle) {
  size_t at = tail_.find(needle);
  if (at == std::string::npos) return false;
  // Erases up to and including the phrase, so it cannot match twice, while text after it stays
  // available.
  tail_.erase(0, at + needle.size());
  return true;
}

std::vector<Action> Scanner::Consume(std::string_view bytes) {
  std::lock_guard lock(mu_);
  tail_ += stripper_.Strip(bytes);
  // Drops the oldest bytes, since prompts and the last line are found in the newest ones.
  if (tail_.size() > kTailBytes) tail_.erase(0, tail_.size() - kTailBytes);
  // Checked after appending, so LastLine still sees output that arrives while a code is awaited.
  if (awaiting_code_) return {};
  if (code_prompted_) {
    if (!ConsumeThrough(kCodeRejected)) return {};
    awaiting_code_ = true;
    return {Action::kCodeRejected};
  }
  if (!ConsumeThrough(kCodePrompt)) return {};
  awaiting_code_ = true;
  code_prompted_ = true;
  return {Action::kCodePrompt};
}

void Scanner::CodeSubmitted() {
  std::lock_guard lock(mu_);
  tail_.clear();
  awaiting_code_ = false;
}

std::string Scanner::LastLine() {
  std::lock_guard lock(mu_);
  std::string_view rest(tail_);
  // Walks back one line at a time until a line has something left after cleaning.
  while (!rest.empty()) {
    size_t nl = rest.find_last_of('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    std::string cleaned = CleanReason(line);
    if (!cleaned.empty()) return cleaned;
    if (nl == std::string_view::npos) break;
    rest = rest.substr(0, nl);
  }
  return "";
}

std::string CleanReason(std::string_view line) {
  std::string_view s = TrimBlanks(line);
  if (!s.empty() && s.front() == '>') s.remove_prefix(1);
  s = TrimBlanks(s);
  std::string kept;
  for (unsigned char c : s) {
    if (c >= 32 && c <= 126) kept.push_back(static_cast<char>(c));
  }
  // Trimmed again because dropping unprintable bytes can expose blanks: an accented letter
  // followed by " ok" becomes " ok", then "ok".
  std::string out(TrimBlanks(kept));
  if (out.size() > kReasonBytes) out.resize(kReasonBytes);
  return out;
}

std::vector<std::string> PtyEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  bool have_term = false;
  for (const std::string& e : env) {
    if (e.starts_with("TERM=")) {
      if (TrimBlanks(std::string_view(e).substr(5)).empty()) continue;
      have_term = true;
    }
    out.push_back(e);
  }
  if (!have_term) out.push_back("TERM=xterm-256color");
  return out;
}

}  // namespace internal

std::vector<std::string> LoginEnvironment(const std::vector<std::string>& env) {
  static constexpr std::array<std::string_view, 10> kAllowed = {"CLAUDE_CONFIG_DIR",
                                                                "HOME",
                                                                "LANG",
                                                                "LC_ALL",
                                                                "LOGNAME",
                                                                "PATH",
                                                                "SHELL",
                                                                "TERM",
                                                                "TMPDIR",
                                                                "USER"};
  std::vector<std::string> out;
  for (const std::string& e : env) {
    std::string_view name(e);
    // An entry without `=` is compared as a whole.
    if (size_t eq = name.find('='); eq != std::string_view::npos) name = name.substr(0, eq);
    if (name.starts_with("LC_") ||
        std::find(kAllowed.begin(), kAllowed.end(), name) != kAllowed.end()) {
      out.push_back(e);
    }
  }
  return out;
}

}  // namespace kestrova::claudeauth
