// RuntimeView: the part of a governed launch's capability envelope
// (KESTROVA_RUNTIME_CAPABILITIES) that the gateway reads: four modes and the
// flags derived from them, which decide what native capabilities the
// gateway's tools and instructions stand in for.
//
//   ASSIGN_OR_RETURN(RuntimeView view, ResolveRuntimeView(env_text, governed, &std::cerr));
//   gateway::New(mgr, checker, store, {WithRuntimeView(view)});
//
// Plain value; the functions are pure apart from the notice line.
#ifndef KESTROVA_INTERNAL_GATEWAY_RUNTIME_VIEW_H_
#define KESTROVA_INTERNAL_GATEWAY_RUNTIME_VIEW_H_

#include <functional>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace kestrova::gateway {

inline constexpr std::string_view kRuntimeCapabilitiesEnv = "KESTROVA_RUNTIME_CAPABILITIES";

struct RuntimeView {
  std::string Shell;        // "disabled", "kestrova", "native"
  std::string Filesystem;   // "disabled", "read_only", "read_write"
  std::string Network;      // "disabled", "kestrova", "native"
  std::string Environment;  // "scrubbed", "inherit"
  bool NativeShell = false;
  bool NativeFileTools = false;
  bool NativeGitLoop = false;
  bool Exclusive = false;

  // "shell=... filesystem=... network=... environment=... native_shell=true ..."
  std::string String() const;
  bool operator==(const RuntimeView&) const = default;
};

// The view without any envelope: the agent keeps all its own capabilities.
RuntimeView NativeView();
// The view of a governed run without an envelope.
RuntimeView LockedDownView();

// The envelope's text as a view; every failure gives the zero view with
// "invalid KESTROVA_RUNTIME_CAPABILITIES: ...".
lib::base::Result<RuntimeView> ParseRuntimeView(std::string_view text);

// A blank text gives the locked-down view in a governed run (telling `sink`,
// when given) and the native view otherwise; any other text is parsed.
lib::base::Result<RuntimeView> ResolveRuntimeView(
    std::string_view text, bool governed, const std::function<void(std::string_view)>& sink);

}  // namespace kestrova::gateway

#endif  // KESTROVA_INTERNAL_GATEWAY_RUNTIME_VIEW_H_
