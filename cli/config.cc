#include <filesystem>
#include <ostream>

#include <fmt/format.h>

#include "cli/internal.h"

namespace kestrova::cli {

using lib::base::Ok;
using lib::cmdline::Args;
using lib::cmdline::CommandSpec;

std::unique_ptr<Command> newConfigCmd() {
  auto group = std::make_unique<Command>(CommandSpec{
      .use = "config",
      .short_help = "Manage configuration",
  });
  group->AddCommand(CommandSpec{
      .use = "show",
      .short_help = "Show current configuration",
      .run = [](Command& cmd, const Args&) -> Status {
        const std::string path = config::DefaultConfigPath();
        ASSIGN_OR_RETURN(config::Config cfg, config::LoadChecked(path));
        applyOverrides(cfg);
        RETURN_IF_ERROR(cfg.Validate());
        std::ostream& out = cmd.OutOrStdout();
        out << fmt::format("Config file: {}\n", path);
        out << fmt::format("Product:     {}\n", cfg.Product);
        out << fmt::format("Environment: {}\n", cfg.Environment);
        out << fmt::format("API URL:     {}\n", cfg.Platform.APIURL);
        out << fmt::format("Policy URL:  {}\n", cfg.Platform.PolicyURL);
        out << fmt::format("Keycloak:    {}\n", cfg.Auth.KeycloakRealmURL);
        out << fmt::format("Credentials: {}\n",
                           config::CredentialPath(cfg.Product, cfg.Environment));
        out << fmt::format(
            "Servers:     {}\n",
            (std::filesystem::path(config::DefaultConfigDir()) / "servers.json").string());
        return Ok();
      },
  });
  return group;
}

}  // namespace kestrova::cli
