// A YAML writer for documents we publish (manifests): block style with a
// two-space indent, sequences indented under their key, no line wrapping,
// non-ASCII text as it is. Scalars take the style a YAML 1.1 reader needs to
// read them back as the same value: plain where that is safe, quoted where
// the text would read as a number, a boolean or null, or holds indicators,
// literal blocks for text with line breaks.
//
//   ASSIGN_OR_RETURN(std::string text, yaml::Marshal(doc, {.flow = IsDeploymentList}));
#ifndef KESTROVA_LIB_YAML_EMIT_H_
#define KESTROVA_LIB_YAML_EMIT_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/result.h"
#include "lib/json/json.h"

namespace kestrova::lib::yaml {

struct EmitOptions {
  // Called for each sequence with the mapping keys leading to it from the
  // root (sequence positions are not named); true writes it on one line
  // between brackets.
  std::function<bool(const std::vector<std::string>& path)> flow;
};

// Mappings keep the value's member order. Fails only for values nested
// deeper than 1000 levels.
base::Result<std::string> Marshal(const json::OrderedValue& value, const EmitOptions& options = {});

// How a text scalar is written in block context, quotes included (exposed for
// tests and for writers of single values).
std::string Scalar(std::string_view text);

}  // namespace kestrova::lib::yaml

#endif  // KESTROVA_LIB_YAML_EMIT_H_
