// The launch description as outside text (it arrives through Kilo Desktop's
// environment): loadKiloDesktopShimConfig never aborts, what it accepts has
// the default model first and only trimmed, non-empty models of UTF-8 text,
// and an accepted record written again by kiloDesktopEnvironment reads back
// the same.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cli/kilo/desktop_install.h"
#include "cli/kilo/desktop_shim.h"
#include "lib/base/utf8.h"
#include "lib/testing/fuzz_parts.h"

// Splits the input into six parts for the variables that vary and keeps the rest fixed and valid,
// so inputs get past the path and token checks and reach the parsing. A refusal ends the run
// quietly; an accepted record is checked and then sent through the writer and the reader once
// more.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrova::cli::kilo;
  // Set up once on the first input and shared by all later ones. The token file has to exist, with
  // mode 0600, before any load, because the reader refuses a missing file or a wider mode.
  static const std::string dir = [] {
    char tmpl[] = "/tmp/kilo-shim-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) __builtin_trap();
    std::ofstream(std::string(tmpl) + "/broker-token") << "kvbr_fuzz\n";
    ::chmod((std::string(tmpl) + "/broker-token").c_str(), 0600);
    KiloDesktopInstallDirSeam().Set([] { return std::string("/A/Kilo.app"); });
    return std::string(tmpl);
  }();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> env = {
      {"KESTROVA_KILO_DESKTOP_BIN", "/A/Kilo.app/Contents/Resources/kilo/darwin-x64/bin/kilo"},
      {"KESTROVA_KILO_DESKTOP_BROKER_BASE", "http://127.0.0.1:1"},
      {"KESTROVA_KILO_DESKTOP_MCP_COMMAND", "/k"},
      {"KESTROVA_KILO_DESKTOP_XDG_CONFIG", dir + "/xdg-config"},
      {"KESTROVA_KILO_DESKTOP_XDG_DATA", dir + "/xdg-data"},
      {"KESTROVA_KILO_DESKTOP_SESSION_DIR", dir},
      {"KESTROVA_KILO_DESKTOP_BROKER_TOKEN_FILE", dir + "/broker-token"},
  };
  for (const char* name : {"KESTROVA_KILO_DESKTOP_MODEL", "KESTROVA_KILO_DESKTOP_MODELS",
                           "KESTROVA_KILO_DESKTOP_MCP_ARGS", "KESTROVA_KILO_DESKTOP_CAPABILITIES",
                           "KESTROVA_KILO_DESKTOP_WORKSPACE", "KESTROVA_KILO_DESKTOP_SCOPE"}) {
    // The order of the names decides which part of the input each variable gets, so reordering
    // them changes what a saved input means.
    env[name] = std::string(kestrova::lib::testing::CutFuzzPart(in));
  }
  // The returned function holds a reference to the map, so the map must outlive it; both calls
  // below pass named maps. An absent name gives nullopt, which is not the same as an empty value.
  auto lookup = [](const std::map<std::string, std::string>& from) {
    return [&from](std::string_view name) -> std::optional<std::string> {
      auto it = from.find(std::string(name));
      if (it == from.end()) return std::nullopt;
      return it->second;
    };
  };
  KiloDesktopShimConfig got;
  if (!loadKiloDesktopShimConfig(lookup(env), &got)) return 0;
  if (got.Models.empty() || got.Models.front() != got.Model) __builtin_trap();
  // Every model is trimmed text, as the configuration's JSON names it.
  for (const std::string& m : got.Models) {
    if (m.empty() || kestrova::lib::base::TrimSpace(m) != m) __builtin_trap();
    if (!kestrova::lib::base::IsValidUtf8(m)) __builtin_trap();
  }
  // An empty command means an LLM-only launch, the one form that may come without arguments.
  if (!got.MCPCommand.empty() && got.MCPArgs.empty()) __builtin_trap();

  auto written = kiloDesktopEnvironment("/k", got.XDGConfig, got.XDGData, got);
  if (!written) __builtin_trap();
  std::map<std::string, std::string> again_env;
  for (const std::string& e : *written) {
    const size_t eq = e.find('=');
    // Splits at the first '=' only: "A=b=c" becomes "A" and "b=c".
    again_env[e.substr(0, eq)] = eq == std::string::npos ? "" : e.substr(eq + 1);
  }
  KiloDesktopShimConfig again;
  if (!loadKiloDesktopShimConfig(lookup(again_env), &again)) __builtin_trap();
  KiloDesktopShimConfig want = got;
  // The reader puts the default model in front of the listed ones, and got.Models already starts
  // with it. Each round trip therefore adds one copy: {"a", "b"} comes back as {"a", "a", "b"}.
  want.Models.insert(want.Models.begin(), got.Model);
  if (!(again == want)) __builtin_trap();
  return 0;
}
