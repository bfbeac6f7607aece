#include "cli/common/options.h"

namespace kestrova::cli::common {

GlobalOptions& Globals() {
  static GlobalOptions* g = new GlobalOptions();
  return *g;
}

void applyOverrides(config::Config& cfg) {
  const GlobalOptions& g = Globals();
  if (!g.product.empty()) cfg.Product = g.product;
  if (!g.env.empty()) cfg.Environment = g.env;
  if (!g.product.empty() || !g.env.empty()) cfg.ApplyEnvironment();
}

lib::base::Result<config::Config> loadConfig() {
  config::Config cfg = config::Load(config::DefaultConfigPath());
  applyOverrides(cfg);
  RETURN_IF_ERROR(cfg.Validate());
  return cfg;
}

}  // namespace kestrova::cli::common
