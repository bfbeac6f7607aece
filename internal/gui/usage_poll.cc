/*
 * Polls the plan usage of Claude and Codex on one thread each and keeps the latest result in the
 * State. Each poll reads a snapshot under a scope key for the current account, reduces it to a
 * fingerprint of what would be shown, stores both under the State's lock, and notifies listeners
 * only if the fingerprint changed. AddUsageMembers later turns the stored record into status
 * members, leaving out a snapshot whose key is not the one asked for.
 */
#include "internal/gui/usage_poll.h"

#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "internal/config/config.h"
#include "internal/gui/state.h"

namespace kestrova::gui {
namespace {

using lib::base::WallTime;

// NUL between the parts keeps their borders visible: "ab", "c" and "a", "bc" give different texts.
std::string Join(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view p : parts) {
    // A flag rather than out.empty(), because an empty first part still needs its separator.
    if (!first) out.push_back('\0');
    first = false;
    out.append(p);
  }
  return out;
}

// Every field gets a leading NUL, so rows can follow any text and an added or removed row changes
// the result.
void AppendRows(std::string& out, const std::vector<claudeusage::Row>& rows) {
  for (const claudeusage::Row& r : rows) {
    out.push_back('\0');
    out += r.menu_text;
    out.push_back('\0');
    out += r.level;
  }
}

nlohmann::ordered_json RowsJson(const std::vector<claudeusage::Row>& rows) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // Parsed back so that the row goes in as an object, not as a quoted string.
  for (const claudeusage::Row& r : rows) out.push_back(nlohmann::ordered_json::parse(r.ToJson()));
  return out;
}

}  // namespace

std::string UsageFingerprint(const std::optional<claudeusage::Snapshot>& s,
                             const std::string& scope, WallTime now) {
  if (!s) return Join({"none", scope});
  // The display depends on `now` as well, so an unchanged snapshot can still give a new
  // fingerprint.
  claudeusage::Display d = claudeusage::DisplayLine(s, now);
  std::string out = Join({scope, d.text, d.level});
  AppendRows(out, claudeusage::Rows(s, now));
  return out;
}

std::string CodexUsageFingerprint(const std::optional<codexusage::Snapshot>& s,
                                  const std::string& scope, WallTime now) {
  // Starting with the scope makes a change of account count as a change even when the rows are
  // equal.
  std::string out = scope;
  AppendRows(out, codexusage::Rows(s, now));
  return out;
}

void AddUsageMembers(nlohmann::ordered_json& s, const UsageRecord& usage, const std::string& scope,
                     WallTime now) {
  std::optional<codexusage::Snapshot> codex;
  std::optional<claudeusage::Snapshot> claude;
  // After an account change the record still holds the old account's snapshot; it stays hidden
  // until a poll stores one under the new key.
  if (!scope.empty() && usage.codex_scope == scope) codex = usage.codex;
  if (!scope.empty() && usage.claude_scope == scope) claude = usage.claude;
  // Written in either case, while the other members are left out when there is nothing to show.
  s["CodexConnected"] = codex.has_value();
  if (auto rows = codexusage::Rows(codex, now); !rows.empty()) s["CodexUsageRows"] = RowsJson(rows);
  if (codex) s["CodexUsage"] = nlohmann::ordered_json::parse(codex->ToJson());
  if (auto rows = claudeusage::Rows(claude, now); !rows.empty()) {
    s["ClaudeUsageRows"] = RowsJson(rows);
  }
  if (claude) s["ClaudeUsage"] = nlohmann::ordered_json::parse(claude->ToJson());
  claudeusage::Display d = claudeusage::DisplayLine(claude, now);
  if (!d.text.empty()) s["ClaudeUsageText"] = d.text;
  if (!d.level.empty()) s["ClaudeUsageLevel"] = d.level;
}

std::string State::UsageScopeKey() {
  std::string product, environment;
  std::shared_ptr<auth::AuthManager> mgr;
  {
    // Only the copies are made under the lock; the token is fetched after its release, and the
    // shared pointer keeps the manager alive meanwhile.
    std::shared_lock lock(mu_);
    product = cfg_.Product;
    environment = cfg_.Environment;
    mgr = auth_mgr_;
  }
  // No manager and a failed fetch both count as an empty token.
  auto token = mgr ? mgr->GetAccessToken() : Result<std::string>(std::string());
  return claudeusage::Scope(product, environment, token ? *token : std::string());
}

void State::RefreshClaudeUsage(const Context& ctx) {
  // Under "mcp" no model traffic is governed, so nothing is observed.
  if (CurrentScope() == "mcp") return;
  // Taken once, before the read: if the account changes during the poll, the result is filed under
  // the old key and not shown for the new one.
  std::string key = UsageScopeKey();
  auto [limited, cancel] = lib::base::WithTimeout(ctx, kUsagePollLimit);
  auto snap = claudeusage::Latest(limited, config::DefaultConfigDir() + "/usage", key);
  // Must precede the move of snap below.
  std::string print = UsageFingerprint(snap, key, lib::base::SystemClock().Now());
  bool changed;
  {
    std::unique_lock lock(mu_);
    // Compared before the old fingerprint is overwritten. A poll that finds nothing replaces the
    // stored snapshot too.
    changed = print != usage_->claude_print;
    usage_->claude = std::move(snap);
    usage_->claude_scope = key;
    usage_->claude_print = std::move(print);
  }
  cancel();
  // Called after mu_ is released, so a listener that reads the State does not block on it.
  if (changed) NotifyChanged();
}

void State::RefreshCodexUsage(const Context& ctx) {
  if (CurrentScope() == "mcp") return;
  std::string key = UsageScopeKey();
  auto [limited, cancel] = lib::base::WithTimeout(ctx, kUsagePollLimit);
  auto snap = codexusage::Latest(limited, config::DefaultConfigDir() + "/codex-usage", key);
  std::string print = CodexUsageFingerprint(snap, key, lib::base::SystemClock().Now());
  bool changed;
  {
    std::unique_lock lock(mu_);
    changed = print != usage_->codex_print;
    usage_->codex = std::move(snap);
    usage_->codex_scope = key;
    usage_->codex_print = std::move(print);
  }
  cancel();
  if (changed) NotifyChanged();
}

void State::StartUsageTask(void (State::*refresh)(const Context&), const Context& ctx) {
  // The thread must not keep the State alive. This needs a State owned by a shared_ptr; otherwise
  // the pointer is empty and the task ends at once.
  std::weak_ptr<State> weak = weak_from_this();
  std::thread task([weak, ctx, refresh] {
    do {
      // Held only for the loop body, so nothing is owned during the wait between polls. The first
      // poll runs without delay.
      auto self = weak.lock();
      if (!self) return;
      ((*self).*refresh)(ctx);
    } while (!ctx.WaitFor(kUsagePollInterval));
  });
  std::lock_guard lock(threads_mu_);
  // Stored because destroying a joinable std::thread ends the program.
  threads_.push_back(std::move(task));
}

void State::StartClaudeUsagePolling(const Context& ctx) {
  StartUsageTask(&State::RefreshClaudeUsage, ctx);
}

void State::StartCodexUsagePolling(const Context& ctx) {
  StartUsageTask(&State::RefreshCodexUsage, ctx);
}

}  // namespace kestrova::gui
