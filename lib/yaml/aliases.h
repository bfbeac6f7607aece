// A bound on what a YAML document's aliases expand to, checked on the text
// before it is loaded: a small document can name one large node many times,
// and everything that walks or writes the loaded value pays for each name.
//
//   RETURN_IF_ERROR(yaml::CheckAliases(text));   // before YAML::Load(text)
//
// Stateless; safe from any thread.
#ifndef KESTROVA_LIB_YAML_ALIASES_H_
#define KESTROVA_LIB_YAML_ALIASES_H_

#include <cstddef>
#include <string_view>

#include "lib/base/result.h"

namespace kestrova::lib::yaml {

struct AliasLimits {
  // Nodes the aliases of one document may stand for, in total, counting
  // every node of each aliased value once per alias.
  size_t nodes = 1 << 16;
  // Scalar bytes they may stand for, counted the same way.
  size_t bytes = 1 << 20;
};

// Checks the text's first document, the one YAML::Load reads. Fails with
// "yaml: document contains excessive aliasing" past either limit, and with
// the reader's error for text that does not parse; a document without
// aliases always passes.
base::Status CheckAliases(std::string_view text, const AliasLimits& limits = {});

}  // namespace kestrova::lib::yaml

#endif  // KESTROVA_LIB_YAML_ALIASES_H_
