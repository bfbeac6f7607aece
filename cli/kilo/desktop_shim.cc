// The Kilo Desktop sidecar shim and the environment contract it reads.
#include "cli/kilo/desktop_shim.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/codexdesktop/bootstrap.h"
#include "cli/codexdesktop/install_kill.h"
#include "cli/kilo/desktop_install.h"
#include "cli/run/kilo_args.h"
#include "cli/run/kilo_config.h"
#include "internal/fsutil/fsutil.h"
#include "internal/governance/scope.h"
#include "internal/governedenv/env.h"
#include "internal/launch/launch.h"
#include "lib/base/env.h"
#include "lib/base/utf8.h"
#include "lib/json/json.h"
#include "lib/platform/paths.h"

namespace kestrova::cli::kilo {

using codexdesktop::CheckCodexDesktopBrokerTokenFile;
using codexdesktop::ParseCodexDesktopCapabilities;

using lib::base::Error;
using lib::base::Fail;
using lib::base::Ok;
using lib::base::Result;
using lib::base::Status;
namespace fs = std::filesystem;

namespace {

// Both ends of the launch contract filter on this prefix. The launcher drops inherited names that
// carry it before setting its own, and the shim drops them again before the real kilo starts, so
// neither an outer launch nor the sidecar shares these variables. A new variable must keep the
// prefix, or neither filter catches it; KESTROVA_RUN_GATEWAY_API_KEY lies outside it and is
// dropped by name.
constexpr std::string_view kPrefix = "KESTROVA_KILO_DESKTOP_";
constexpr char kBin[] = "KESTROVA_KILO_DESKTOP_BIN";
constexpr char kBrokerBase[] = "KESTROVA_KILO_DESKTOP_BROKER_BASE";
constexpr char kModel[] = "KESTROVA_KILO_DESKTOP_MODEL";
constexpr char kMCPCommand[] = "KESTROVA_KILO_DESKTOP_MCP_COMMAND";
constexpr char kScope[] = "KESTROVA_KILO_DESKTOP_SCOPE";
constexpr char kWorkspace[] = "KESTROVA_KILO_DESKTOP_WORKSPACE";
constexpr char kMCPArgs[] = "KESTROVA_KILO_DESKTOP_MCP_ARGS";
constexpr char kModels[] = "KESTROVA_KILO_DESKTOP_MODELS";
constexpr char kCapabilities[] = "KESTROVA_KILO_DESKTOP_CAPABILITIES";
constexpr char kInstructions[] = "KESTROVA_KILO_DESKTOP_INSTRUCTIONS";
constexpr char kHarness[] = "KESTROVA_KILO_DESKTOP_HARNESS";
constexpr char kSessionDir[] = "KESTROVA_KILO_DESKTOP_SESSION_DIR";
constexpr char kXDGConfig[] = "KESTROVA_KILO_DESKTOP_XDG_CONFIG";
constexpr char kXDGData[] = "KESTROVA_KILO_DESKTOP_XDG_DATA";
constexpr char kTokenFile[] = "KESTROVA_KILO_DESKTOP_BROKER_TOKEN_FILE";
constexpr char kGatewayKey[] = "KESTROVA_RUN_GATEWAY_API_KEY";
// The broker secret is a short line; anything larger is not one.
constexpr size_t kMaxTokenFile = 4096;

// An entry without "=" yields the whole entry, because find then gives npos. Comparing the exact
// name keeps "KILO_APP_NAME=x" from matching a request for "KILO_APP".
std::string envName(std::string_view entry) {
  return std::string(entry.substr(0, entry.find('=')));
}

void removeVar(std::vector<std::string>& env, std::string_view name) {
  std::erase_if(env, [&](const std::string& e) { return envName(e) == name; });
}

// Removes every earlier entry of the name before appending. A leftover duplicate nearer the front
// would usually win, since getenv commonly returns the first match.
void setVar(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  removeVar(env, name);
  env.push_back(std::string(name) + "=" + std::string(value));
}

// Purely lexical; the disk is not touched. "/a/../b" and "/a//b" fail because normalizing changes
// them. "/a/" survives normalization unchanged, which is why the trailing slash has its own test,
// and "/" alone is let through by the size test.
bool clean(const std::string& path) {
  return !path.empty() && path.front() == '/' &&
         fs::path(path).lexically_normal().string() == path &&
         (path.size() == 1 || path.back() != '/');
}

// A JSON array of texts; null reads as an empty list.
Result<std::vector<std::string>> textArray(std::string_view text) {
  ASSIGN_OR_RETURN(lib::json::Value v, lib::json::Parse(text));
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail("not an array");
  for (const lib::json::Value& e : v) {
    if (!e.is_string()) return Fail("not a text");
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Writes an empty list as null, which textArray reads back as an empty list, so the pair
// round-trips.
Result<std::string> encodeList(const std::vector<std::string>& list) {
  if (list.empty()) return std::string("null");
  return lib::json::Marshal(lib::json::Value(list));
}

Status execReal(const std::string& path, const std::vector<std::string>& argv,
                const std::vector<std::string>& env) {
  // The pointers borrow from argv and env, which must stay alive and unchanged until execve. Both
  // arrays need the closing nullptr, since execve finds their ends by it.
  std::vector<char*> av, ev;
  for (const std::string& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const std::string& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  ::execve(path.c_str(), av.data(), ev.data());
  // Reached only when execve failed, as success replaces the process image. errno is read at once,
  // before another call can change it.
  return Fail(Error(std::strerror(errno)));
}

}  // namespace

const std::vector<std::string>& kiloDesktopKeptNames() {
  static const auto* names = new std::vector<std::string>{
      "KILO_SERVER_PASSWORD",
      "KILO_SERVER_USERNAME",
      "KILO_PARENT_PID",
      "KILO_APP_NAME",
      "KILO_PLATFORM",
      "KILO_API_URL",
      "KILO_CLIENT",
      "KILO_PROCESS_ROLE",
      "KILO_MACHINE_ID",
      "KILO_ENABLE_QUESTION_TOOL",
      "KILO_EXPERIMENTAL_MCP_APPS",
      "KILO_TREE_SITTER_WASM_DIR",
      "KILOCODE_FEATURE",
  };
  return *names;
}

// Builds the list by scrubbing first and setting afterwards, so the launch's values win over
// inherited ones. Each prefixed name set here is read by loadKiloDesktopShimConfig, so a change to
// a name or an encoding has to be made in both.
Result<std::vector<std::string>> kiloDesktopEnvironment(const std::string& kestrova,
                                                        const std::string& config_home,
                                                        const std::string& data_home,
                                                        const KiloDesktopLaunch& launch) {
  ASSIGN_OR_RETURN(std::string models, encodeList(launch.Models), "encode allowed models");
  ASSIGN_OR_RETURN(std::string mcp_args, encodeList(launch.MCPArgs), "encode MCP arguments");
  const std::string caps = runtimecaps::ToJSON(launch.Capabilities);
  std::vector<std::string> env = run::scrubKiloEnvironment(
      launch::RuntimeHostEnvironmentWith(governedenv::ScrubDesktop, launch.Capabilities), {});
  removeVar(env, "KESTROVA_RUN_BROKER_TOKEN");
  // The scope variable makes this needed: it is set below only when there is no MCP command, so an
  // inherited "llm" would otherwise turn off the MCP server of a launch that has one.
  std::erase_if(env, [](const std::string& e) { return envName(e).starts_with(kPrefix); });
  setVar(env, "KILO_DISABLE_PROJECT_CONFIG", "1");
  setVar(env, "KILO_TELEMETRY_LEVEL", "off");
  setVar(env, "XDG_CONFIG_HOME", config_home);
  setVar(env, "XDG_DATA_HOME", data_home);
  // Makes Kilo Desktop start this program as its sidecar. MaybeRunKiloDesktopShim recognizes that
  // start by a non-empty kBin, so the two variables have to travel together.
  setVar(env, "KILO_CODE_CLI_PATH", kestrova);
  setVar(env, kBin, launch.RealBinary);
  setVar(env, kBrokerBase, launch.BrokerBase);
  setVar(env, kModel, launch.Model);
  setVar(env, kMCPCommand, launch.MCPCommand);
  setVar(env, kWorkspace, launch.Workspace);
  setVar(env, kMCPArgs, mcp_args);
  setVar(env, kModels, models);
  setVar(env, kCapabilities, caps);
  setVar(env, kInstructions, launch.Instructions);
  setVar(env, kHarness, launch.Harness);
  setVar(env, kSessionDir, launch.SessionDir);
  // The homes travel twice: the plain XDG names are for the application itself, while the shim
  // reads only these prefixed copies.
  setVar(env, kXDGConfig, config_home);
  setVar(env, kXDGData, data_home);
  setVar(env, kTokenFile, launch.TokenFile);
  // Tells the shim that the empty command is intended. Without it, loadKiloDesktopShimConfig
  // rejects an empty MCP command as missing.
  if (launch.MCPCommand.empty()) setVar(env, kScope, "llm");
#ifdef KESTROVA_TEST_SEAMS
  // Test builds: the shim finds the bundle under the same root as the
  // launcher, however the scrub narrowed the application's environment.
  if (const std::string root = lib::platform::TestRoot(); !root.empty()) {
    setVar(env, "KESTROVA_TEST_ROOT", root);
  }
#endif
  return env;
}

Status validateKiloDesktopRealBinary(const std::string& path) {
  const std::string folder =
      KiloDesktopInstallDirSeam().Get()() + "/" + kiloDesktopResourcesRel() + "/kilo/";
  // clean has to hold for the prefix test to mean anything: a path with ".." could start with the
  // folder and still lead out of it. A "kilo" in a deeper subfolder also passes, as only the last
  // component is compared.
  if (clean(path) && path.starts_with(folder) && fs::path(path).filename() == "kilo") return Ok();
  return Fail("bundled Kilo target is missing or invalid");
}

Result<std::string> readKiloDesktopBrokerToken(const std::string& given) {
  const std::string path(lib::base::TrimSpace(given));
  if (path.empty()) return Fail("broker capability path is missing");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(Error::Wrap(fsutil::PathError("stat", path, errno), "stat broker capability"));
  }
  // The file's metadata is checked before its content is read, so a file that fails the check is
  // never opened here.
  RETURN_IF_ERROR(CheckCodexDesktopBrokerTokenFile(st));
  ASSIGN_OR_RETURN(std::string text, fsutil::ReadRegularFile(path, kMaxTokenFile),
                   "read broker capability");
  const std::string token(lib::base::TrimSpace(text));
  // Surrounding white space is gone by now, so a file holding "kvbr_abc" and a newline gives
  // "kvbr_abc".
  if (!token.starts_with("kvbr_")) return Fail("broker capability is invalid");
  return token;
}

// Checks run in a fixed order and the first failure returns, so fields after it keep their earlier
// values. An unset variable reads as "" and is treated like an empty one. Paths such as the binary
// and workspace are taken raw, so stray spaces are not silently trimmed away.
Status loadKiloDesktopShimConfig(const KiloEnvLookup& lookup, KiloDesktopShimConfig* out) {
  auto raw = [&](const char* name) { return lookup(name).value_or(""); };
  auto trimmed = [&](const char* name) { return std::string(lib::base::TrimSpace(raw(name))); };
  out->RealBinary = raw(kBin);
  RETURN_IF_ERROR(validateKiloDesktopRealBinary(out->RealBinary));
  out->BrokerBase = trimmed(kBrokerBase);
  out->Model = trimmed(kModel);
  out->MCPCommand = trimmed(kMCPCommand);
  const bool llm_only = governance::Parse(raw(kScope)).value == "llm";
  // Under "llm" a command that was passed anyway is discarded, and the MCP arguments are not even
  // parsed. Under another scope both are required.
  if (llm_only) out->MCPCommand.clear();
  if (out->BrokerBase.empty() || out->Model.empty() || (!llm_only && out->MCPCommand.empty())) {
    return Fail("provider, model, or MCP identity is missing");
  }
  // The model names the configuration's JSON entry, which cannot carry
  // bytes that are not text: it would name another model there.
  if (!lib::base::IsValidUtf8(out->Model)) return Fail("the default model is not UTF-8 text");
  out->Workspace = raw(kWorkspace);
  if (!clean(out->Workspace)) return Fail("workspace must be an absolute, cleaned path");
  if (!llm_only) {
    Result<std::vector<std::string>> args = textArray(raw(kMCPArgs));
    if (!args || args->empty()) return Fail("MCP arguments are missing or invalid");
    out->MCPArgs = std::move(*args);
  }
  // The default model always comes first, even when the list is absent or null. With default "a"
  // and list ["b", " "], the result is {"a", "b"}, as blank names are skipped.
  out->Models = {out->Model};
  if (const std::string models = raw(kModels); !models.empty()) {
    Result<std::vector<std::string>> list = textArray(models);
    if (!list) return Fail("allowed models are invalid");
    for (const std::string& m : *list) {
      std::string_view name = lib::base::TrimSpace(m);
      if (!name.empty()) out->Models.emplace_back(name);
    }
  }
  Result<runtimecaps::RuntimeCapabilities> caps = ParseCodexDesktopCapabilities(raw(kCapabilities));
  if (!caps) return Fail("runtime capabilities are missing or invalid");
  out->Capabilities = std::move(*caps);
  // Overrides whatever the decoded capabilities say, so they cannot disagree with the scope.
  out->Capabilities.WithoutKestrovaMCP = llm_only;
  out->Instructions = trimmed(kInstructions);
  out->Harness = trimmed(kHarness);
  out->SessionDir = raw(kSessionDir);
  out->XDGConfig = raw(kXDGConfig);
  out->XDGData = raw(kXDGData);
  if (out->XDGConfig.empty() || out->XDGData.empty()) {
    return Fail("Kestrova-owned XDG directories are missing");
  }
  ASSIGN_OR_RETURN(out->BrokerToken, readKiloDesktopBrokerToken(raw(kTokenFile)));
  out->TokenFile = trimmed(kTokenFile);
  return Ok();
}

// Writes the session files first, because the configuration text they yield goes into the
// environment. The launch's own variables are then filtered out before kiloGovernedEnvironment
// applies the governed settings and the kept names.
Result<std::vector<std::string>> kiloDesktopSidecarEnvironment(
    const std::vector<std::string>& in, const KiloDesktopShimConfig& config) {
  ASSIGN_OR_RETURN(std::string text,
                   run::writeKiloSessionFiles(config.SessionDir, config.XDGConfig,
                                              config.Instructions, run::kiloConfigInputOf(config)));
  std::vector<std::string> env;
  for (const std::string& e : in) {
    const std::string name = envName(e);
    if (name.starts_with(kPrefix) || name == kGatewayKey) continue;
    env.push_back(e);
  }
  env = run::kiloGovernedEnvironment(env, text, config.XDGConfig, config.XDGData,
                                     kiloDesktopKeptNames(), config.Capabilities.Skills);
  // Set last because this name is also among the kept ones: a value from Kilo Desktop gives way to
  // the folder beside the real binary, as "/x/kilo/kilo" gives "/x/kilo/tree-sitter".
  setVar(env, "KILO_TREE_SITTER_WASM_DIR",
         (fs::path(config.RealBinary).parent_path() / "tree-sitter").string());
  return env;
}

// Once kBin is set, each path ends in exec or in a handled outcome with a nonzero code, so the
// caller must exit and not go on as the normal program. Configuration checks and the removal of
// the auth state come before exec, since nothing here runs after it succeeds.
KiloDesktopShimOutcome MaybeRunKiloDesktopShim(const std::vector<std::string>& args) {
  if (lib::base::Getenv(kBin).empty()) return {};
  auto fail = [](int code, std::string_view text) {
    std::cerr << "kestrova: " << text << "\n" << std::flush;
    return KiloDesktopShimOutcome{.handled = true, .exit_code = code};
  };
  KiloDesktopShimConfig config;
  if (Status st = loadKiloDesktopShimConfig(lib::base::LookupEnv, &config); !st) {
    return fail(kKiloDesktopShimBadBootstrap,
                "invalid Kilo Desktop shim bootstrap: " + st.error().Message());
  }
  if (Status st = run::rejectKiloHomeConfig(); !st) {
    return fail(kKiloDesktopShimFailed, st.error().Message());
  }
  // The folder Kilo Desktop started the sidecar in; the workspace is the
  // launcher's and was checked there.
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (!ec) {
    if (Status st = run::rejectKiloProjectConfig(cwd.string()); !st) {
      return fail(kKiloDesktopShimFailed, st.error().Message());
    }
  }
  if (Status st = run::removeKiloAuthState(config.XDGData); !st) {
    return fail(kKiloDesktopShimFailed, st.error().Message());
  }
  Result<std::vector<std::string>> env =
      kiloDesktopSidecarEnvironment(lib::base::Environ(), config);
  if (!env) {
    return fail(kKiloDesktopShimFailed, "prepare Kilo Desktop sidecar: " + env.error().Message());
  }
  // The real binary's path takes the place of argv[0], so args must not include a program name:
  // {"run", "say hi"} becomes the path, "run", "say hi".
  std::vector<std::string> argv = {config.RealBinary};
  argv.insert(argv.end(), args.begin(), args.end());
  Status st = KiloDesktopShimExecSeam().Get()(config.RealBinary, argv, *env);
  // execReal returns only errors, so the "returned" text is for a replacement seam that reports
  // success. That too counts as a failure, because the process was not replaced.
  return fail(kKiloDesktopShimFailed, "exec Kilo Desktop sidecar: " +
                                          (st ? std::string("returned") : st.error().Message()));
}

lib::base::Replaceable<KiloExecFunc>& KiloDesktopShimExecSeam() {
  static auto* seam = new lib::base::Replaceable<KiloExecFunc>(execReal);
  return *seam;
}

}  // namespace kestrova::cli::kilo
