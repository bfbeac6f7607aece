// What background work tells or asks the user through the web page: the last
// five messages and at most one pending question, whose answer the task that
// asked receives.
//
//   inbox.Post({.level = "error", .title = "Couldn't sync", .text = "boom"});
//   PromptAnswer a = inbox.Ask(std::chrono::seconds(240), &ctx, prompt);
//   inbox.Respond(id, true, "code");   // from the page; kErrStalePrompt if gone
//
// Thread-safe. Callbacks run with no lock held.
#ifndef KESTROVA_INTERNAL_GUI_INBOX_H_
#define KESTROVA_INTERNAL_GUI_INBOX_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/result.h"

namespace kestrova::gui {

inline const lib::base::Error kErrStalePrompt = lib::base::Error("that question is no longer open");

struct InboxMessage {
  std::string id;
  std::string level;  // "error" or "info"
  std::string title;
  std::string text;
  std::string note;
  lib::base::WallTime at{};
};

struct InboxPrompt {
  std::string id;
  std::string kind;
  std::string title;
  std::string text;
  std::string accept;
  std::string decline;
  bool secret = false;
};

struct PromptAnswer {
  bool accepted = false;
  std::string value;
};

class Inbox {
 public:
  // changed runs after every change, raise after a post or a question.
  void SetCallbacks(std::function<void()> changed, std::function<void()> raise);

  // Assigns the id "m<n>" and, when at is zero, the current time.
  void Post(InboxMessage message);
  // Removes that message; an unknown id changes nothing but still signals.
  void Dismiss(const std::string& id);
  std::pair<std::vector<InboxMessage>, std::optional<InboxPrompt>> View() const;

  // Shows the prompt under a fresh id once no other is pending, and waits
  // for its answer; the limit or `cancel` (may be null) end it as declined.
  PromptAnswer Ask(std::chrono::milliseconds limit, const lib::base::Context* cancel,
                   InboxPrompt prompt);
  // kErrStalePrompt unless `id` is the pending prompt's.
  lib::base::Status Respond(const std::string& id, bool accepted, std::string value);

 private:
  void Signal(bool raise) const;

  mutable std::mutex mu_;
  std::condition_variable cv_;  // an answer arrived or the asker left
  uint64_t seq_ = 0;
  std::vector<InboxMessage> messages_;
  std::optional<InboxPrompt> prompt_;
  std::optional<PromptAnswer> answer_;  // for the prompt of the current asker
  bool asking_ = false;
  std::function<void()> changed_;
  std::function<void()> raise_;
};

// The page's forms: keys are the field names; empty Title and Note and a
// false Secret are left out.
nlohmann::ordered_json ToJSON(const InboxMessage& m);
nlohmann::ordered_json ToJSON(const InboxPrompt& p);

// 16 lowercase hexadecimal digits.
std::string PromptID();

}  // namespace kestrova::gui

#endif  // KESTROVA_INTERNAL_GUI_INBOX_H_
