/*
 * Keeps a short list of messages and one open question under a single mutex, and signals the page
 * after changes. Ask publishes its prompt and sleeps on the condition variable until Respond
 * stores an answer, the limit passes or the cancel signal fires. Further askers queue on the same
 * variable until asking_ is cleared. Callbacks are called after the mutex is released.
 */
#include "internal/gui/inbox.h"

#include <algorithm>

#include "lib/base/hex.h"
#include "lib/base/timefmt.h"
#include "lib/crypto/crypto.h"

namespace kestrova::gui {
namespace {

constexpr size_t kMaxMessages = 5;
// How often a waiter looks at a cancel signal, which has no wake-up of its own.
constexpr std::chrono::milliseconds kCancelPoll{10};

bool Cancelled(const lib::base::Context* cancel) { return cancel && cancel->Done(); }

}  // namespace

std::string PromptID() {
  // Eight bytes give 16 hex digits. Without random bytes, the clock's nanoseconds in decimal take
  // their place.
  if (auto bytes = lib::crypto::RandomBytes(8)) return lib::base::HexEncode(*bytes);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return std::to_string(ns.count());
}

nlohmann::ordered_json ToJSON(const InboxMessage& m) {
  nlohmann::ordered_json j;
  j["ID"] = m.id;
  j["Level"] = m.level;
  if (!m.title.empty()) j["Title"] = m.title;
  j["Text"] = m.text;
  if (!m.note.empty()) j["Note"] = m.note;
  j["At"] = lib::base::FormatRFC3339Nano(m.at, lib::base::TimeZone::Local());
  return j;
}

nlohmann::ordered_json ToJSON(const InboxPrompt& p) {
  nlohmann::ordered_json j;
  j["ID"] = p.id;
  j["Kind"] = p.kind;
  j["Title"] = p.title;
  j["Text"] = p.text;
  j["Accept"] = p.accept;
  j["Decline"] = p.decline;
  if (p.secret) j["Secret"] = true;
  return j;
}

void Inbox::SetCallbacks(std::function<void()> changed, std::function<void()> raise) {
  std::lock_guard lock(mu_);
  changed_ = std::move(changed);
  raise_ = std::move(raise);
}

void Inbox::Signal(bool raise) const {
  // Copied under the lock and called outside it, so a callback may itself call View or Respond
  // without deadlock. A call already under way can still use callbacks that SetCallbacks has just
  // replaced.
  std::function<void()> changed, raiser;
  {
    std::lock_guard lock(mu_);
    changed = changed_;
    raiser = raise_;
  }
  if (changed) changed();
  if (raise && raiser) raiser();
}

void Inbox::Post(InboxMessage message) {
  {
    std::lock_guard lock(mu_);
    message.id = "m" + std::to_string(++seq_);
    if (message.at == lib::base::WallTime{}) message.at = std::chrono::system_clock::now();
    messages_.push_back(std::move(message));
    if (messages_.size() > kMaxMessages) {
      // Drops the oldest from the front: with six stored, end - 5 points at the second, so one
      // goes.
      messages_.erase(messages_.begin(), messages_.end() - kMaxMessages);
    }
  }
  Signal(true);
}

void Inbox::Dismiss(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(messages_.begin(), messages_.end(),
                           [&](const InboxMessage& m) { return m.id == id; });
    if (it != messages_.end()) messages_.erase(it);
  }
  Signal(false);
}

std::pair<std::vector<InboxMessage>, std::optional<InboxPrompt>> Inbox::View() const {
  std::lock_guard lock(mu_);
  return {messages_, prompt_};
}

PromptAnswer Inbox::Ask(std::chrono::milliseconds limit, const lib::base::Context* cancel,
                        InboxPrompt prompt) {
  const std::string id = "p" + PromptID();
  {
    std::unique_lock lock(mu_);
    // One asker at a time; a later one waits, or leaves on its cancel
    // signal without ever showing its prompt.
    while (asking_) {
      if (Cancelled(cancel)) return {};
      cv_.wait_for(lock, kCancelPoll);
    }
    if (Cancelled(cancel)) return {};
    // Set under the same lock hold that saw it false, so two queued askers cannot both go ahead.
    asking_ = true;
    answer_.reset();
    prompt.id = id;
    prompt_ = std::move(prompt);
  }
  Signal(true);

  // The limit counts from here, so time spent queued behind another asker does not use it up.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  PromptAnswer result;
  {
    std::unique_lock lock(mu_);
    while (!answer_ && !Cancelled(cancel) && std::chrono::steady_clock::now() < deadline) {
      // Sleeps for the shorter of the poll interval and the time left; with 4 ms to go it waits 4
      // ms, not 10.
      cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                             kCancelPoll, deadline - std::chrono::steady_clock::now()));
    }
    // An answer that arrived as the limit passed or the cancel fired is
    // still the asker's.
    if (answer_) result = std::move(*answer_);
    answer_.reset();
    // Respond has already cleared an answered prompt; this removes one that timed out or was
    // cancelled, so a late answer is refused as stale.
    if (prompt_ && prompt_->id == id) prompt_.reset();
    asking_ = false;
  }
  cv_.notify_all();
  Signal(false);
  return result;
}

lib::base::Status Inbox::Respond(const std::string& id, bool accepted, std::string value) {
  {
    std::lock_guard lock(mu_);
    if (!prompt_ || prompt_->id != id) return lib::base::Fail(kErrStalePrompt);
    answer_ = PromptAnswer{accepted, std::move(value)};
    // Only the prompt goes here. asking_ stays set until Ask has taken the answer, so a queued
    // asker cannot reset it first.
    prompt_.reset();
  }
  // Queued askers and the one awaiting its answer share this variable, so waking a single thread
  // might wake the wrong one.
  cv_.notify_all();
  Signal(false);
  return lib::base::Ok();
}

}  // namespace kestrova::gui
