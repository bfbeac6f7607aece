// The one table of the built-in providers compiled into the program. The
// synced inventory names a built-in installation by its reference
// ("com.kestrova.cli." + slug); only references in this table can run.
//
//   ASSIGN_OR_RETURN(modules::Descriptor d, modules::Resolve(ref));
//   std::shared_ptr<embedded::EmbeddedProvider> p = d.Factory({.Confirm = store});
//
// Rows are added by each provider's own folder as it lands; the table holds
// no row whose provider does not exist.
#ifndef KESTROVA_INTERNAL_EMBEDDED_MODULES_REGISTRY_H_
#define KESTROVA_INTERNAL_EMBEDDED_MODULES_REGISTRY_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/embedded/confirm.h"
#include "internal/embedded/embedded.h"
#include "lib/base/context.h"
#include "lib/base/result.h"

namespace kestrova::embedded::modules {

inline constexpr std::string_view kRefPrefix = "com.kestrova.cli.";

// Reads a cloud secret by reference (the Kubernetes connection settings'
// accessor).
class SecretAccessor {
 public:
  virtual ~SecretAccessor() = default;
  virtual base::Result<std::string> AccessSecret(const base::Context& ctx,
                                                 const std::string& ref) = 0;
};

// What a factory may pass on; any part may be absent.
struct Context {
  std::shared_ptr<ConfirmationStore> Confirm;
  std::map<std::string, std::string> Credentials;
  std::function<std::map<std::string, std::string>()> RefreshCredentials;
  std::shared_ptr<SecretAccessor> Accessor;
  Json Configuration;  // an object, or null
};

// Builds a provider in state "stopped"; never fails, never touches the
// network.
using Factory = std::function<std::shared_ptr<EmbeddedProvider>(const Context&)>;

struct Descriptor {
  std::string Ref;
  std::string Slug;
  bool InternalOnly = false;
  modules::Factory Factory;
};

// A new list of every row, in ascending byte order of ref.
std::vector<Descriptor> List();
// The row with exactly `ref`, or "untrusted embedded runtime \"<ref>\"".
base::Result<Descriptor> Resolve(std::string_view ref);
// A fresh provider for every row that is not internal-only, in List order.
std::vector<std::shared_ptr<EmbeddedProvider>> Providers(const Context& ctx);

}  // namespace kestrova::embedded::modules

#endif  // KESTROVA_INTERNAL_EMBEDDED_MODULES_REGISTRY_H_
