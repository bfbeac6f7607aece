// The registry's walks over a given table, so tests can run them on rows of
// their own while the built-in table is still being filled.
#ifndef KESTROVA_INTERNAL_EMBEDDED_MODULES_REGISTRY_INTERNAL_H_
#define KESTROVA_INTERNAL_EMBEDDED_MODULES_REGISTRY_INTERNAL_H_

#include <vector>

#include "internal/embedded/modules/registry.h"

namespace kestrova::embedded::modules::internal {

const std::vector<Descriptor>& BuiltinTable();
std::vector<Descriptor> ListFrom(const std::vector<Descriptor>& table);
base::Result<Descriptor> ResolveFrom(const std::vector<Descriptor>& table, std::string_view ref);
std::vector<std::shared_ptr<EmbeddedProvider>> ProvidersFrom(const std::vector<Descriptor>& table,
                                                             const Context& ctx);

}  // namespace kestrova::embedded::modules::internal

#endif  // KESTROVA_INTERNAL_EMBEDDED_MODULES_REGISTRY_INTERNAL_H_
