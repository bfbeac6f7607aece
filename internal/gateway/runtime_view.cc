/*
 * Turns the text of a launch envelope into a RuntimeView. The text is decoded as JSON into an
 * Envelope, its four modes are checked against fixed word lists, and the flags are then derived
 * from the modes, the lists and the other members. ResolveRuntimeView stands in front of this: it
 * picks a preset view for blank text and passes other text to ParseRuntimeView. Decoding errors
 * and unsupported modes come back with the same prefix, which names the environment variable. No
 * state is kept between calls.
 */
#include "internal/gateway/runtime_view.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "lib/base/quote.h"
#include "lib/json/json.h"

namespace kestrova::gateway {
namespace {

namespace base = ::kestrova::lib::base;
namespace json = ::kestrova::lib::json;

// Envelope texts are small; a larger one is refused rather than read.
constexpr size_t kMaxEnvelopeBytes = 1 << 20;

// Raw members before any check. An absent mode stays an empty string, which the mode check later
// refuses, while an absent list or flag simply stays empty or false.
struct Envelope {
  std::string filesystem, shell, network, browser, environment;
  bool skills = false, subagents = false;
  std::vector<std::string> allowed_tools, blocked_tools, allowed_commands;
};

std::string Invalid(std::string_view why) {
  return fmt::format("invalid {}: {}", kRuntimeCapabilitiesEnv, why);
}

// Reads one member with the type the envelope declares; a null or absent
// member leaves the default, as a JSON decoder into a record does.
base::Status ReadString(const json::Value& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) {
    return base::Fail(fmt::format("json: cannot unmarshal {} into field {} of type string",
                                  it->type_name(), key));
  }
  out = it->get<std::string>();
  return base::Ok();
}

base::Status ReadBool(const json::Value& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_boolean()) {
    return base::Fail(
        fmt::format("json: cannot unmarshal {} into field {} of type bool", it->type_name(), key));
  }
  out = it->get<bool>();
  return base::Ok();
}

base::Status ReadList(const json::Value& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_array()) {
    return base::Fail(fmt::format("json: cannot unmarshal {} into field {} of type []string",
                                  it->type_name(), key));
  }
  // Elements are appended as they are read, so a failure can leave earlier ones in `out`;
  // DecodeEnvelope then gives up the whole envelope. A null element is refused, although a null
  // member is accepted.
  for (const auto& v : *it) {
    if (!v.is_string()) {
      return base::Fail(fmt::format("json: cannot unmarshal {} into field {} of type string",
                                    v.type_name(), key));
    }
    out.push_back(v.get<std::string>());
  }
  return base::Ok();
}

base::Result<Envelope> DecodeEnvelope(std::string_view text) {
  // Tested before parsing, so an oversized text costs no parse.
  if (text.size() > kMaxEnvelopeBytes) return base::Fail("envelope too large");
  ASSIGN_OR_RETURN(json::Value v, json::Parse(text));
  if (!v.is_object()) {
    return base::Fail(fmt::format("json: cannot unmarshal {} into Go value of type runtimeEnvelope",
                                  v.type_name()));
  }
  Envelope e;
  // The first failing member ends the decoding, so this order decides which error is reported when
  // several members have the wrong type. Members not named here are ignored.
  RETURN_IF_ERROR(ReadString(v, "filesystem", e.filesystem));
  RETURN_IF_ERROR(ReadString(v, "shell", e.shell));
  RETURN_IF_ERROR(ReadString(v, "network", e.network));
  RETURN_IF_ERROR(ReadString(v, "browser", e.browser));
  RETURN_IF_ERROR(ReadBool(v, "skills", e.skills));
  RETURN_IF_ERROR(ReadBool(v, "subagents", e.subagents));
  RETURN_IF_ERROR(ReadString(v, "environment", e.environment));
  RETURN_IF_ERROR(ReadList(v, "allowed_tools", e.allowed_tools));
  RETURN_IF_ERROR(ReadList(v, "blocked_tools", e.blocked_tools));
  RETURN_IF_ERROR(ReadList(v, "allowed_commands", e.allowed_commands));
  return e;
}

// Compares whole strings and is case-sensitive: "bash" does not count as "Bash".
bool Contains(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

}  // namespace

std::string RuntimeView::String() const {
  return fmt::format(
      "shell={} filesystem={} network={} environment={} native_shell={} native_file_tools={} "
      "native_git_loop={} exclusive={}",
      Shell, Filesystem, Network, Environment, NativeShell, NativeFileTools, NativeGitLoop,
      Exclusive);
}

RuntimeView NativeView() {
  return {.Shell = "native",
          .Filesystem = "read_write",
          .Network = "native",
          .Environment = "inherit",
          .NativeShell = true,
          .NativeFileTools = true,
          .NativeGitLoop = true,
          .Exclusive = false};
}

// The flags in both presets are written by hand, yet equal what ParseRuntimeView derives from the
// same modes with empty lists and no extra members. A change to the derivation has to be repeated
// here.
RuntimeView LockedDownView() {
  return {.Shell = "kestrova",
          .Filesystem = "disabled",
          .Network = "kestrova",
          .Environment = "scrubbed",
          .NativeShell = false,
          .NativeFileTools = false,
          .NativeGitLoop = false,
          .Exclusive = true};
}

base::Result<RuntimeView> ParseRuntimeView(std::string_view text) {
  auto env = DecodeEnvelope(text);
  if (!env) return base::Fail(Invalid(env.error().Message()));
  struct Mode {
    const char* key;
    // Refers into `env`, which therefore has to outlive the table.
    const std::string& value;
    std::vector<std::string_view> allowed;
  };
  const std::array<Mode, 4> modes = {{
      {"filesystem", env->filesystem, {"disabled", "read_only", "read_write"}},
      {"shell", env->shell, {"disabled", "kestrova", "native"}},
      {"network", env->network, {"disabled", "kestrova", "native"}},
      {"environment", env->environment, {"scrubbed", "inherit"}},
  }};
  for (const Mode& m : modes) {
    // An empty value is in none of the lists, so an envelope such as {} fails at its first mode,
    // filesystem.
    if (std::find(m.allowed.begin(), m.allowed.end(), m.value) == m.allowed.end()) {
      return base::Fail(
          Invalid(fmt::format("{} mode {} is unsupported", m.key, base::Quote(m.value))));
    }
  }
  RuntimeView v{.Shell = env->shell,
                .Filesystem = env->filesystem,
                .Network = env->network,
                .Environment = env->environment};
  // A block beats both ways of getting the shell. Shell "disabled" with "Bash" among the allowed
  // tools gives true; shell "native" with "Bash" among the blocked tools gives false.
  v.NativeShell = (env->shell == "native" || Contains(env->allowed_tools, "Bash")) &&
                  !Contains(env->blocked_tools, "Bash");
  v.NativeFileTools = env->filesystem != "disabled";
  // Reads NativeShell, so it has to follow that assignment. Shell "kestrova" with filesystem
  // "read_write" still gives true.
  v.NativeGitLoop = v.NativeShell || env->filesystem == "read_write";
  // True when the envelope grants nothing native at all: a single allowed tool or command, or
  // skills alone, makes it false. Blocked tools play no part, and the browser mode matters just
  // here, where any word but "native" passes.
  v.Exclusive = env->filesystem == "disabled" && env->shell != "native" &&
                env->network != "native" && env->browser != "native" && !env->skills &&
                !env->subagents && env->allowed_tools.empty() && env->allowed_commands.empty();
  return v;
}

base::Result<RuntimeView> ResolveRuntimeView(std::string_view text, bool governed,
                                             const std::function<void(std::string_view)>& sink) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  // One character that is not white space is enough to require a valid envelope, governed or not;
  // a malformed text is an error and never falls back to a preset.
  if (first != std::string_view::npos) return ParseRuntimeView(text);
  if (!governed) return NativeView();
  RuntimeView v = LockedDownView();
  // Calling an empty std::function throws, so a caller that wants no notice may pass one.
  if (sink) {
    sink(fmt::format("[serve] governed run without {}; assuming the locked_down view ({})\n",
                     kRuntimeCapabilitiesEnv, v.String()));
  }
  return v;
}

}  // namespace kestrova::gateway
