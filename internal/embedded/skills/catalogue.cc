/*
 * Builds one in-memory tree from the generated file map on the first call and returns that same,
 * never deleted instance afterwards.
 */
#include <map>
#include <string>

#include "internal/embedded/skills/skills.h"

namespace kestrova::embedded::skills {
namespace internal {
std::map<std::string, std::string> CatalogueFiles();  // generated
}

const kestrova::skills::FileTree& Catalogue() {
  static const kestrova::skills::FileTree* tree =
      kestrova::skills::MemoryTree(internal::CatalogueFiles()).release();
  return *tree;
}

}  // namespace kestrova::embedded::skills
