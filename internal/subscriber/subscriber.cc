#include "internal/subscriber/subscriber.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/base/base64.h"
#include "lib/base/env.h"
#include "lib/base/hex.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"
#include "lib/platform/system.h"
#include "lib/proc/lookpath.h"
#include "lib/proc/run.h"

namespace kestrova::subscriber {

namespace json = ::kestrova::lib::json;

namespace {

using json::Value;
using lib::base::Fail;
using lib::base::Ok;

std::mutex& RenewerMu() {
  static std::mutex mu;
  return mu;
}
ClaudeTokenRenewer& RenewerSlot() {
  static ClaudeTokenRenewer* slot = new ClaudeTokenRenewer();
  return *slot;
}
ClaudeTokenRejectedCheck& RejectedCheckSlot() {
  static ClaudeTokenRejectedCheck* slot = new ClaudeTokenRejectedCheck();
  return *slot;
}
CodexTokenRejectedCheck& CodexRejectedCheckSlot() {
  static CodexTokenRejectedCheck* slot = new CodexTokenRejectedCheck();
  return *slot;
}

std::string_view Trim(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

int64_t UnixMillis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Result<std::string> ReadFile(const std::string& path, size_t cap = 1 << 20) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: no such file or directory", path));
  std::string data(cap + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<size_t>(in.gcount()));
  if (data.size() > cap) return Fail(fmt::format("read {}: file too large", path));
  return data;
}

const Error kNoRefreshToken(
    "claude OAuth token is expired and no refresh token is available; run 'claude auth login'");

Result<ClaudeCredential> LoadDecoded(const Context& ctx, const ClaudeStore& store) {
  ASSIGN_OR_RETURN(std::string bytes, store.load(ctx));
  return DecodeClaudeOAuthCredential(bytes);
}

}  // namespace

std::mutex& ClaudeCredentialLock() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

void SetClaudeTokenRenewer(ClaudeTokenRenewer renewer) {
  std::lock_guard lock(RenewerMu());
  RenewerSlot() = std::move(renewer);
}

void SetClaudeTokenRejectedCheck(ClaudeTokenRejectedCheck check) {
  std::lock_guard lock(RenewerMu());
  RejectedCheckSlot() = std::move(check);
}

void SetCodexTokenRejectedCheck(CodexTokenRejectedCheck check) {
  std::lock_guard lock(RenewerMu());
  CodexRejectedCheckSlot() = std::move(check);
}

Result<ClaudeCredential> DecodeClaudeOAuthCredential(std::string_view bytes) {
  ClaudeCredential c;
  try {
    Value j = Value::parse(bytes);
    if (!j.is_object()) return Fail("decode Claude OAuth credential: not a JSON object");
    auto o = j.find("claudeAiOauth");
    if (o == j.end() || o->is_null()) return c;
    auto text = [&](const char* k, std::string& out) {
      if (auto it = o->find(k); it != o->end() && !it->is_null()) out = it->get<std::string>();
    };
    text("accessToken", c.access_token);
    text("refreshToken", c.refresh_token);
    if (auto it = o->find("expiresAt"); it != o->end() && !it->is_null())
      c.expires_at_ms = it->get<int64_t>();
    if (auto it = o->find("scopes"); it != o->end() && !it->is_null())
      c.scopes = it->get<std::vector<std::string>>();
  } catch (const Value::exception&) {
    // The parser's text may quote the document, and so the token.
    return Fail("decode Claude OAuth credential: invalid JSON");
  }
  return c;
}

Result<std::string> ValidateClaudeOAuthToken(std::string_view token, int64_t expires_at_ms,
                                             WallTime now) {
  std::string_view t = Trim(token);
  if (!t.starts_with(kClaudeOAuthPrefix)) {
    return Fail("claude credential is not an OAuth token; run 'claude auth login'");
  }
  if (expires_at_ms > 0 && UnixMillis(now + std::chrono::minutes(1)) >= expires_at_ms) {
    return Fail(
        "claude OAuth token is expired or expires within one minute; run 'claude auth login'");
  }
  return std::string(t);
}

std::vector<std::string> ClaudeSubscriberScopes(const std::vector<std::string>& scopes) {
  std::vector<std::string> out;
  for (const auto& s : scopes) {
    std::string_view t = Trim(s);
    if (!t.empty()) out.emplace_back(t);
  }
  if (out.empty()) out.push_back("user:inference");
  return out;
}

Result<std::pair<std::string, ClaudeCredential>> ResolveStoredClaudeOAuthCredential(
    const Context& ctx, const ClaudeStore& store, WallTime now) {
  using Found = std::pair<std::string, ClaudeCredential>;
  ASSIGN_OR_RETURN(ClaudeCredential cred, LoadDecoded(ctx, store));
  if (auto ok = ValidateClaudeOAuthToken(cred.access_token, cred.expires_at_ms, now)) {
    ClaudeTokenRenewer renew;
    {
      std::lock_guard lock(RenewerMu());
      renew = RenewerSlot();
    }
    if (renew) return renew(ctx, *ok, store, cred, now);
    return Found{*ok, cred};
  }
  if (Trim(cred.refresh_token).empty()) return Fail(kNoRefreshToken);
  std::lock_guard lock(ClaudeCredentialLock());
  ASSIGN_OR_RETURN(ClaudeCredential again, LoadDecoded(ctx, store));
  // Another caller may have refreshed it while this one waited.
  if (auto ok = ValidateClaudeOAuthToken(again.access_token, again.expires_at_ms, now))
    return Found{*ok, again};
  if (Trim(again.refresh_token).empty()) return Fail(kNoRefreshToken);
  RETURN_IF_ERROR(store.refresh(ctx, again), "refresh Claude OAuth credential");
  ASSIGN_OR_RETURN(ClaudeCredential renewed, LoadDecoded(ctx, store));
  ASSIGN_OR_RETURN(std::string token,
                   ValidateClaudeOAuthToken(renewed.access_token, renewed.expires_at_ms, now));
  return Found{token, renewed};
}

Result<std::string> ResolveStoredClaudeOAuthToken(const Context& ctx, const ClaudeStore& store,
                                                  WallTime now) {
  ASSIGN_OR_RETURN(auto found, ResolveStoredClaudeOAuthCredential(ctx, store, now));
  return found.first;
}

Result<ClaudeSubscriberAuth> ResolveClaudeSubscriberAuth(const Context& ctx) {
  std::string env(Trim(lib::base::Getenv("CLAUDE_CODE_OAUTH_TOKEN")));
  if (!env.empty()) {
    ASSIGN_OR_RETURN(std::string token,
                     ValidateClaudeOAuthToken(env, 0, lib::base::SystemClock().Now()));
    std::vector<std::string> words;
    std::istringstream in(lib::base::Getenv("CLAUDE_CODE_OAUTH_SCOPES"));
    for (std::string w; in >> w;) words.push_back(w);
    return ClaudeSubscriberAuth{.token = token, .scopes = ClaudeSubscriberScopes(words)};
  }
  ASSIGN_OR_RETURN(ClaudeStore store, ClaudeOAuthCredentialStore());
  ASSIGN_OR_RETURN(auto found,
                   ResolveStoredClaudeOAuthCredential(ctx, store, lib::base::SystemClock().Now()));
  return ClaudeSubscriberAuth{.token = found.first,
                              .scopes = ClaudeSubscriberScopes(found.second.scopes)};
}

Result<std::string> ResolveClaudeOAuthToken(const Context& ctx) {
  std::string env(Trim(lib::base::Getenv("CLAUDE_CODE_OAUTH_TOKEN")));
  if (!env.empty()) return ValidateClaudeOAuthToken(env, 0, lib::base::SystemClock().Now());
  ASSIGN_OR_RETURN(ClaudeStore store, ClaudeOAuthCredentialStore());
  return ResolveStoredClaudeOAuthToken(ctx, store, lib::base::SystemClock().Now());
}

Result<std::pair<std::string, bool>> ClaudeConfigDir() {
  std::string env(Trim(lib::base::Getenv("CLAUDE_CONFIG_DIR")));
  if (!env.empty()) return std::pair{env, true};
  ASSIGN_OR_RETURN(std::string home, lib::platform::Home());
  return std::pair{home + "/.claude", false};
}

Result<ClaudeStore> ClaudeOAuthCredentialStore() {
  Result<std::pair<std::string, bool>> dir = ClaudeConfigDir();
  if (!dir) return Fail(Error::Wrap(dir.error(), "resolve Claude credential directory"));
  auto [folder, from_env] = *dir;
  // The keychain of macOS answers "unavailable" here: the file is the store.
  return ClaudeStore{.load = [folder](const Context&) -> Result<std::string> {
                       Result<std::string> bytes = ReadFile(folder + "/.credentials.json");
                       if (!bytes || bytes->empty()) {
                         return Fail(
                             "claude OAuth credential not found; run 'claude auth login' or set "
                             "CLAUDE_CODE_OAUTH_TOKEN");
                       }
                       return bytes;
                     },
                     .refresh =
                         [folder, from_env](const Context& ctx, const ClaudeCredential& c) {
                           return RefreshClaudeOAuthCredential(ctx, folder, from_env, c);
                         }};
}

Status RefreshClaudeOAuthCredential(const Context& ctx, const std::string& dir, bool from_env,
                                    const ClaudeCredential& cred) {
  Result<std::string> claude = lib::proc::LookPath("claude");
  if (!claude) return Fail("Claude CLI is unavailable; run 'claude auth login' and retry");
  std::vector<std::string> env = lib::base::Environ();
  auto set = [&env](std::string name, std::string value) {
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
    env.push_back(name + "=" + value);
  };
  set("CLAUDE_CODE_OAUTH_TOKEN", "");
  set("CLAUDE_CODE_OAUTH_REFRESH_TOKEN", cred.refresh_token);
  std::string scopes;
  for (const auto& s : ClaudeSubscriberScopes(cred.scopes))
    scopes += (scopes.empty() ? "" : " ") + s;
  set("CLAUDE_CODE_OAUTH_SCOPES", scopes);
  if (from_env) set("CLAUDE_CONFIG_DIR", dir);
  lib::base::ScopedContext limit(lib::base::WithTimeout(ctx, std::chrono::seconds(30)));
  lib::proc::Command cmd{.path = *claude,
                         .args = {"claude", "auth", "login", "--claudeai"},
                         .env = env,
                         .std_in = lib::proc::Stdio::Null(),
                         .std_out = lib::proc::Stdio::Null()};
  TailBuffer tail(kChildErrorTail);
  Result<lib::proc::RunResult> run = lib::proc::RunStreaming(
      limit.ctx(), cmd, {.on_stderr = [&tail](std::string_view b) { tail.Write(b); }});
  if (run && run->state.Success() && !run->interrupted) return Ok();
  if (limit.ctx().Err() && limit.ctx().Err()->Is(lib::base::kDeadlineExceeded)) {
    return Fail("Claude CLI credential refresh timed out");
  }
  std::string detail(Trim(RedactClaudeOAuthSecrets(SanitizeChildOutput(tail.Tail()),
                                                   {cred.refresh_token, cred.access_token})));
  if (!detail.empty()) {
    return Fail(fmt::format(
        "Claude CLI credential refresh failed; run 'claude auth login' (claude: {})", detail));
  }
  return Fail("Claude CLI credential refresh failed; run 'claude auth login'");
}

std::string ClaudeKeychainService(
    const std::function<std::optional<std::string>(std::string_view)>& lookup) {
  std::optional<std::string> folder = lookup("CLAUDE_SECURESTORAGE_CONFIG_DIR");
  if (!folder) folder = lookup("CLAUDE_CONFIG_DIR").value_or("");
  if (folder->empty()) return "Claude Code-credentials";
  // Folder names reach here as the user typed them; NFC is left to the
  // caller's locale (ASCII paths, the common case, are already NFC).
  return "Claude Code-credentials-" +
         lib::base::HexEncode(lib::crypto::Sha256(*folder)).substr(0, 8);
}

std::string ClaudeKeychainAccount() {
  std::string user = lib::base::Getenv("USER");
  if (user.empty()) {
    if (const char* login = getlogin()) user = login;
  }
  bool ok = !user.empty() && std::all_of(user.begin(), user.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
  return ok ? user : "claude-code-user";
}

size_t TailBuffer::Write(std::string_view bytes) {
  size_t n = bytes.size();
  if (limit_ == 0) {
    if (n) truncated_ = true;
    return n;
  }
  if (bytes.size() > limit_) {
    bytes = bytes.substr(bytes.size() - limit_);
    truncated_ = true;
  }
  data_.append(bytes);
  if (data_.size() > limit_) {
    data_.erase(0, data_.size() - limit_);
    truncated_ = true;
  }
  return n;
}

std::string TailBuffer::Tail() const {
  if (!truncated_) return data_;
  size_t nl = data_.find('\n');
  if (nl == std::string::npos) return data_;
  return data_.substr(nl + 1);
}

std::string SanitizeChildOutput(std::string_view text) {
  std::string a;
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '\x1b') {
      a.push_back(text[i++]);
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) ||
                                 text[j] == ';' || text[j] == '?'))
        ++j;
      while (j < text.size() && text[j] >= ' ' && text[j] <= '/') ++j;
      if (j < text.size() && text[j] >= '@' && text[j] <= '~') {
        i = j + 1;
        continue;
      }
    } else if (i + 1 < text.size() && text[i + 1] == ']') {
      size_t j = i + 2;
      while (j < text.size() && text[j] != '\a' && text[j] != '\x1b') ++j;
      if (j < text.size() && text[j] == '\a') {
        i = j + 1;
        continue;
      }
      if (j + 1 < text.size() && text[j] == '\x1b' && text[j + 1] == '\\') {
        i = j + 2;
        continue;
      }
    }
    if (i + 1 < text.size() && text[i + 1] != '\n') {
      i += 2;
      continue;
    }
    a.push_back(text[i++]);
  }
  // Invalid UTF-8 dropped.
  std::string b;
  for (size_t i = 0; i < a.size();) {
    unsigned char c = static_cast<unsigned char>(a[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= a.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(a[i + k]) >> 6) == 2;
    if (!ok) {
      ++i;
      continue;
    }
    b.append(a, i, len);
    i += len;
  }
  std::string c;
  for (size_t i = 0; i < b.size(); ++i) {
    char ch = b[i];
    if (ch == '\r') {
      if (i + 1 < b.size() && b[i + 1] == '\n') ++i;
      ch = '\n';
    }
    unsigned char u = static_cast<unsigned char>(ch);
    if ((u < 0x20 && ch != '\n' && ch != '\t') || u == 0x7f) continue;
    c.push_back(ch);
  }
  size_t pos;
  while ((pos = c.find("\n\n\n")) != std::string::npos) c.replace(pos, 3, "\n\n");
  return c;
}

std::string RedactClaudeOAuthSecrets(std::string text, const std::vector<std::string>& secrets) {
  auto replace_all = [&text](std::string_view s) {
    if (Trim(s).empty()) return;
    for (size_t p = text.find(s); p != std::string::npos; p = text.find(s, p + 10)) {
      text.replace(p, s.size(), "[redacted]");
    }
  };
  for (const auto& s : secrets) {
    replace_all(s);
    replace_all(Trim(s));
  }
  return text;
}

std::optional<WallTime> JwtExpiry(std::string_view token) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t dot; (dot = token.find('.', start)) != std::string_view::npos; start = dot + 1) {
    parts.push_back(token.substr(start, dot - start));
  }
  parts.push_back(token.substr(start));
  if (parts.size() != 3) return std::nullopt;
  std::string_view mid = parts[1];
  while (mid.ends_with('=')) mid.remove_suffix(1);
  Result<std::string> payload = lib::base::Base64Decode(mid, lib::base::kBase64RawURL);
  if (!payload) return std::nullopt;
  Value j = Value::parse(*payload, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto exp = j.find("exp");
  if (exp == j.end() || !exp->is_number_integer()) return std::nullopt;
  int64_t secs = exp->get<int64_t>();
  if (secs <= 0) return std::nullopt;
  return WallTime(std::chrono::seconds(secs));
}

Result<launch::SubscriberCredential> ResolveCodexOAuthToken(WallTime now) {
  std::string home(Trim(lib::base::Getenv("CODEX_HOME")));
  if (home.empty()) {
    Result<std::string> h = lib::platform::Home();
    if (!h) return Fail(Error::Wrap(h.error(), "resolve Codex credential directory"));
    home = *h + "/.codex";
  }
  Result<std::string> bytes = ReadFile(home + "/auth.json");
  if (!bytes)
    return Fail(
        Error::Wrap(bytes.error(), "read Codex OAuth credential (run 'codex login' first)"));
  launch::SubscriberCredential c;
  try {
    Value j = Value::parse(*bytes);
    if (!j.is_object()) return Fail("decode Codex OAuth credential: not a JSON object");
    if (auto t = j.find("tokens"); t != j.end() && t->is_object()) {
      c.AccessToken = t->value("access_token", "");
      c.AccountID = t->value("account_id", "");
    }
  } catch (const Value::exception&) {
    return Fail("decode Codex OAuth credential: invalid JSON");
  }
  if (Trim(c.AccessToken).empty() || Trim(c.AccountID).empty()) {
    return Fail("Codex OAuth credential is missing access_token or account_id; run 'codex login'");
  }
  if (auto exp = JwtExpiry(c.AccessToken); exp && *exp <= now + std::chrono::minutes(2)) {
    return Fail("Codex OAuth credential has expired; run 'codex login'");
  }
  CodexTokenRejectedCheck rejected;
  {
    std::lock_guard lock(RenewerMu());
    rejected = CodexRejectedCheckSlot();
  }
  // Sending it again would only be refused again: the user must sign in.
  if (rejected && rejected(c.AccessToken)) {
    return Fail("OpenAI rejected the Codex OAuth credential; run 'codex login'");
  }
  return c;
}

Result<launch::SubscriberLoader> SessionOAuthResolver(const Context& ctx, std::string_view client,
                                                      bool requires_client_oauth) {
  if (!requires_client_oauth) return launch::NoSubscriberLoader();
  if (client == "claude") {
    RETURN_IF_ERROR(PreflightClaudeOAuthToken(ctx));
    return launch::SubscriberLoader([ctx]() -> Result<launch::SubscriberCredential> {
      ASSIGN_OR_RETURN(std::string token, ResolveClaudeOAuthToken(ctx));
      return launch::SubscriberCredential{.AccessToken = token};
    });
  }
  if (client == "codex" || client == "kilo") {
    RETURN_IF_ERROR(ResolveCodexOAuthToken(lib::base::SystemClock().Now()));
    return launch::SubscriberLoader(
        [] { return ResolveCodexOAuthToken(lib::base::SystemClock().Now()); });
  }
  return launch::NoSubscriberLoader();
}

launch::SubscriberLoader HeadlessOAuth(const Context& ctx) {
  if (Trim(lib::base::Getenv("CLAUDE_CODE_OAUTH_TOKEN")).empty())
    return launch::NoSubscriberLoader();
  return [ctx]() -> Result<launch::SubscriberCredential> {
    ASSIGN_OR_RETURN(std::string token, ResolveClaudeOAuthToken(ctx));
    return launch::SubscriberCredential{.AccessToken = token};
  };
}

Status PreflightClaudeOAuthToken(const Context& ctx) {
  ASSIGN_OR_RETURN(std::string token, ResolveClaudeOAuthToken(ctx));
  ClaudeTokenRejectedCheck rejected;
  {
    std::lock_guard lock(RenewerMu());
    rejected = RejectedCheckSlot();
  }
  if (rejected && rejected(token)) {
    return Fail(
        "Anthropic rejected this Claude sign-in and renewing it failed; run 'claude auth login'");
  }
  return Ok();
}

}  // namespace kestrova::subscriber
