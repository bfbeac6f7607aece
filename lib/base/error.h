// Error is the one failure value of the code base: a text, an optional wrapped
// cause, or a list of joined errors. Copies share identity, so well-known
// conditions are plain values compared through the chain with `Is`:
//
//   inline const Error kErrNotFound = Error("not found");
//   if (err.Is(kErrNotFound)) ...
//   return Wrap(err, "lock session store");   // "lock session store: not found"
//
// An Error may carry one typed payload (an HTTP status, say) that `As<T>`
// finds anywhere in the chain. Error values are immutable and thread-safe.
#ifndef KESTROVA_LIB_BASE_ERROR_H_
#define KESTROVA_LIB_BASE_ERROR_H_

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::lib::base {

class Error {
 public:
  // A leaf error with this text.
  explicit Error(std::string text);
  // A leaf error with a typed payload that As<T>() finds.
  template <typename T>
  static Error WithPayload(std::string text, T payload) {
    Error e(std::move(text));
    e.node_->payload = std::move(payload);
    return e;
  }

  // "action: cause". The result Is() the cause.
  static Error Wrap(const Error& cause, std::string_view action);
  // The texts of the parts in order, separated by newlines. Is() any part.
  static Error Join(std::vector<Error> errors);
  // An error with its own full text that Is() each of `causes` (a message
  // that wraps two causes, as "decrypt: %w: %w" does).
  static Error WithCauses(std::string text, std::vector<Error> causes);

  // The full text, causes included.
  const std::string& Message() const { return node_->text; }
  // The wrapped cause, or nullptr.
  const Error* Cause() const;
  // The joined parts (empty unless made by Join).
  const std::vector<Error>& Parts() const { return node_->parts; }

  // True when this error, a joined part or a wrapped cause is `target`.
  bool Is(const Error& target) const;

  // The first payload of type T in the chain, or nullptr.
  template <typename T>
  const T* As() const {
    if (const T* p = std::any_cast<T>(&node_->payload)) return p;
    for (const Error& e : node_->parts) {
      if (const T* p = e.As<T>()) return p;
    }
    return nullptr;
  }

  // Identity, not text: two Error("x") are different errors.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::vector<Error> parts;  // the cause for a wrap, the parts for a join
    bool wrapped = false;
    std::any payload;
  };
  Error() : node_(std::make_shared<Node>()) {}
  std::shared_ptr<Node> node_;
};

// Wrap(err, "create governed runtime") == "create governed runtime: <err>".
inline Error Wrap(const Error& cause, std::string_view action) {
  return Error::Wrap(cause, action);
}

}  // namespace kestrova::lib::base

#endif  // KESTROVA_LIB_BASE_ERROR_H_
