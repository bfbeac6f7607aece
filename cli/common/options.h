// What every command of the tree reads: the values of the global options
// and the settings file with the root's --product and --env applied.
//
//   ASSIGN_OR_RETURN(config::Config cfg, common::loadConfig());
//   if (!common::Globals().gcp_project.empty()) { ... }
//
// The option values are written while the arguments are parsed and only
// read afterwards; the tree is built and run on one thread.
#ifndef KESTROVA_CLI_COMMON_OPTIONS_H_
#define KESTROVA_CLI_COMMON_OPTIONS_H_

#include <string>

#include "internal/config/config.h"
#include "lib/base/result.h"

namespace kestrova::cli::common {

// Values of the global options, written while the arguments are parsed.
struct GlobalOptions {
  std::string env;
  std::string product;
  bool verbose = false;
  bool debug = false;
  std::string gcp_project;
  std::string llm_gateway_url;
  std::string llm_gateway_model;
  std::string llm_gateway_secret;
  // The root's own serving switch; the wrapper-script upkeep skips it.
  bool stdio = false;
  // `run --gateway-secret`.
  std::string run_gateway_secret;
};
GlobalOptions& Globals();

// --product and --env applied to a loaded configuration; either one re-derives
// every preset endpoint.
void applyOverrides(config::Config& cfg);
// The settings file with the overrides applied, refused when the product or
// environment it ends with is not a plain name (they name files and folders).
lib::base::Result<config::Config> loadConfig();

}  // namespace kestrova::cli::common

#endif  // KESTROVA_CLI_COMMON_OPTIONS_H_
