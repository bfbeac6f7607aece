/*
 * Builds the environment and the argument list of the sign-in run with functions that share no
 * state. Args puts the ConfigOverrides pairs after the subcommand; Environment filters what it is
 * given and stands on its own.
 */
#include "internal/codexlogin/codexlogin.h"

#include <string_view>

namespace kestrova::codexlogin {
namespace {

constexpr std::string_view kKept[] = {"HOME", "LANG",  "LC_ALL", "LOGNAME",
                                      "PATH", "SHELL", "TMPDIR", "USER"};

// Port 9 (discard) on loopback: the sign-in must never reach a model.
constexpr std::string_view kNowhere = "http://127.0.0.1:9/v1";

}  // namespace

std::vector<std::string> Environment(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const auto& entry : env) {
    // Without '=' find returns npos and substr takes the whole entry, so a bare "PATH" is kept.
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    bool keep = name.starts_with("LC_");
    // Compares whole names, so LANGUAGE does not pass as LANG.
    for (std::string_view k : kKept) keep = keep || name == k;
    if (keep) out.push_back(entry);
  }
  return out;
}

std::vector<std::string> ConfigOverrides() {
  auto setting = [](std::string_view key, std::string_view value) {
    // The value is not escaped, so it must hold no quote or backslash; those below do not.
    return std::string(key) + "=\"" + std::string(value) + "\"";
  };
  return {"-c", setting("cli_auth_credentials_store", "file"),
          "-c", setting("permissions.kestrova-active.extends", ":read-only"),
          "-c", setting("model_providers.kestrova_codex.name", "Kestrova (sign-in only)"),
          "-c", setting("model_providers.kestrova_codex.base_url", kNowhere)};
}

std::vector<std::string> Args() {
  std::vector<std::string> args = {"login"};
  for (auto& a : ConfigOverrides()) args.push_back(std::move(a));
  return args;
}

}  // namespace kestrova::codexlogin
