#include "lib/yaml/aliases.h"

#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

namespace kestrova::lib::yaml {
namespace {

using base::Fail;

struct Size {
  size_t nodes = 0;
  size_t bytes = 0;
};

// Follows the reader's events, keeping what each anchored node holds
// (aliases inside it expanded) and adding that again at each alias. An
// alias adds at most what was read before it, and nothing is added once a
// limit is passed, so the counts cannot overflow.
class Counter final : public YAML::EventHandler {
 public:
  explicit Counter(const AliasLimits& limits) : limits_(limits) {}
  bool Exceeded() const { return exceeded_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {
    sizes_.clear();
    open_.clear();
  }
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { leaf(anchor, 0); }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                const std::string& value) override {
    leaf(anchor, value.size());
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    if (exceeded_) return;
    auto it = sizes_.find(anchor);
    // An alias inside the node it names is read as that one node.
    Size s = it == sizes_.end() ? Size{1, 0} : it->second;
    aliased_.nodes += s.nodes;
    aliased_.bytes += s.bytes;
    total_.nodes += s.nodes;
    total_.bytes += s.bytes;
    if (aliased_.nodes > limits_.nodes || aliased_.bytes > limits_.bytes) exceeded_ = true;
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Open {
    YAML::anchor_t anchor;
    Size at;
  };
  void leaf(YAML::anchor_t anchor, size_t bytes) {
    total_.nodes += 1;
    total_.bytes += bytes;
    if (anchor != YAML::NullAnchor) sizes_[anchor] = Size{1, bytes};
  }
  void open(YAML::anchor_t anchor) {
    open_.push_back({anchor, total_});
    total_.nodes += 1;
  }
  void close() {
    if (open_.empty()) return;
    Open o = open_.back();
    open_.pop_back();
    if (o.anchor != YAML::NullAnchor) {
      sizes_[o.anchor] = Size{total_.nodes - o.at.nodes, total_.bytes - o.at.bytes};
    }
  }

  const AliasLimits limits_;
  Size total_;    // of the document so far, aliases expanded
  Size aliased_;  // what aliases added
  std::unordered_map<YAML::anchor_t, Size> sizes_;
  std::vector<Open> open_;
  bool exceeded_ = false;
};

}  // namespace

base::Status CheckAliases(std::string_view text, const AliasLimits& limits) {
  // Only text that names an anchor can expand.
  if (text.find('*') == std::string_view::npos) return {};
  std::istringstream in{std::string(text)};
  Counter counter(limits);
  try {
    // The first document only, the one YAML::Load reads: on some broken
    // text the reader reports empty documents after it without end.
    YAML::Parser parser(in);
    parser.HandleNextDocument(counter);
  } catch (const YAML::Exception& e) {
    return Fail(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
  if (counter.Exceeded()) return Fail("yaml: document contains excessive aliasing");
  return {};
}

}  // namespace kestrova::lib::yaml
