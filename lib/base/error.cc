/*
 * Builds errors as trees of shared nodes: a wrap, a join or a list of causes holds its parts as
 * child errors. Is walks that tree depth first and compares node addresses.
 */
#include "lib/base/error.h"

namespace kestrova::lib::base {

Error::Error(std::string text) : node_(std::make_shared<Node>()) { node_->text = std::move(text); }

Error Error::Wrap(const Error& cause, std::string_view action) {
  Error e;
  e.node_->text = std::string(action) + ": " + cause.Message();
  e.node_->parts.push_back(cause);
  e.node_->wrapped = true;
  return e;
}

Error Error::Join(std::vector<Error> errors) {
  // A single error comes back as itself, with its identity and Cause intact.
  if (errors.size() == 1) return errors.front();
  Error e;
  std::string text;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) text += '\n';
    text += errors[i].Message();
  }
  e.node_->text = std::move(text);
  e.node_->parts = std::move(errors);
  return e;
}

Error Error::WithCauses(std::string text, std::vector<Error> causes) {
  Error e;
  e.node_->text = std::move(text);
  e.node_->parts = std::move(causes);
  return e;
}

// The pointer reaches into the shared node, so it is valid only while a copy of this error lives.
const Error* Error::Cause() const {
  if (node_->wrapped && !node_->parts.empty()) return &node_->parts.front();
  return nullptr;
}

bool Error::Is(const Error& target) const {
  if (node_ == target.node_) return true;
  for (const Error& e : node_->parts) {
    if (e.Is(target)) return true;
  }
  return false;
}

}  // namespace kestrova::lib::base
