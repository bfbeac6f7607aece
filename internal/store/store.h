// In-memory configuration of one local MCP server: how to run it and how to
// reach it. Built by the gateway from the synced inventory or by the signing
// command; never serialised (the JSON keys are named in comments).
//
//   store::ServerConfig cfg{.Slug = "fs", .Name = "Files", .Type = "local",
//                           .Transport = {.Command = "npx", .Args = {"server-fs"}}};
#ifndef KESTROVA_INTERNAL_STORE_STORE_H_
#define KESTROVA_INTERNAL_STORE_STORE_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::store {

struct TransportConfig {
  std::string Type;                        // "type": "stdio", "http", "sse"; empty means "stdio"
  std::string Command;                     // "command"
  std::vector<std::string> Args;           // "args"
  std::map<std::string, std::string> Env;  // "env"
  std::string Cwd;                         // "cwd"; empty: the current folder
  std::string URL;                         // "url"
  std::map<std::string, std::string> Headers;  // "headers"
  int ReadyTimeout = 0;    // "ready_timeout", whole seconds; <= 0 means the default
  bool StrictEnv = false;  // no key: the child sees only Env
};

struct CLIConfig {
  std::string Command;       // "command"
  std::string VersionCheck;  // "version_check"
  std::string MinVersion;    // "min_version"
};

struct ServerConfig {
  std::string Slug;                     // "slug"
  std::string Name;                     // "name"
  std::string Type;                     // "type": "local" for every local provider
  TransportConfig Transport;            // "transport"
  std::optional<store::CLIConfig> CLI;  // "cli"
  std::string ToolsConfig;              // "tools_config"
  bool AutoStart = false;               // "auto_start"
  std::string Source;                   // "source"
  std::string Description;              // "description"
};

}  // namespace kestrova::store

#endif  // KESTROVA_INTERNAL_STORE_STORE_H_
