// The request guard between Codex Desktop and the real Codex app-server: every
// newline-delimited JSON-RPC line the application sends passes RewriteRequest
// before it may reach the app-server. It is an allow-list: an unknown method is
// refused, a few are refused outright, those that could leave the session's
// limits are rewritten (model, provider, folder, sandbox) or checked (config
// writes, file paths, MCP servers), the rest pass unchanged.
//
//   CodexDesktopRPCGuard guard{.Model = "gpt-5.5", .Workspace = "/w", ...};
//   auto out = guard.RewriteRequest(line);
//   if (!out && AsCodexDesktopDenial(out.error())) reply with an error, go on;
//   else if (!out) stop the relay; else forward out->Line.
//
// A request goes through three named stages, each usable alone by another
// proxy: CodexDesktopFilterFields (unreviewed params members removed),
// CheckGuard (the guard itself is set up), ApplyMethodTable (the method's
// rule decides). The guard is a plain value holding no mutable state; it may be
// called from several threads at once (the model lists have their own lock).
#ifndef KESTROVA_CLI_CODEXDESKTOP_GUARD_H_
#define KESTROVA_CLI_CODEXDESKTOP_GUARD_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/codexdesktop/fields.h"
#include "internal/runtimecaps/capabilities.h"
#include "lib/base/result.h"
#include "lib/json/raw.h"

namespace kestrova::cli::codexdesktop {

class CodexDesktopModelLists;

// A refused request. The relay answers it with a JSON-RPC error and goes on.
struct CodexDesktopDenial {
  std::string Method;
  std::string Reason;
  // Codex app-server method "config/value/write" may only write the user config.toml
  std::string Text() const;
};
// The error a refusal travels as: Text() with the denial as its payload.
lib::base::Error CodexDesktopDenialError(CodexDesktopDenial denial);
// The denial an error carries, or nullptr for a failure.
const CodexDesktopDenial* AsCodexDesktopDenial(const lib::base::Error& err);

// The payload of a path list's failure, "validate Codex app-server path
// field <field>: <cause>", which Is() its cause.
struct CodexDesktopPathError {
  std::string Field;
};

// What a request does with a path it names: reads it, or changes what is there
// (writes, creates, removes, or copies onto it).
enum class CodexDesktopPathUse { kRead, kChange };

// The model provider and permission profile the governed Codex configuration
// defines, and the MCP server name it pins the gateway under.
inline constexpr char kCodexDesktopModelProvider[] = "kestrova_codex";
inline constexpr char kCodexDesktopPermissionProfile[] = "kestrova-active";
inline constexpr char kCodexDesktopMCPServer[] = "kestrova";

// What RewriteRequest forwards: the line (without line end) and the report of
// the members the field filter removed.
struct CodexDesktopRewrite {
  std::string Line;
  std::optional<CodexDesktopFieldDrop> Drop;
};

struct CodexDesktopRPCGuard {
  std::string Model;                       // pinned for the session
  std::vector<std::string> AllowedModels;  // further models it may choose
  std::string Workspace;                   // absolute and clean
  std::string RuntimeDir;                  // the application's runtime folder
  runtimecaps::RuntimeCapabilities Capabilities;
  // The guard log; empty for none. Receives whole lines with their line feed.
  std::function<void(std::string_view)> Events;
  // Pending "model/list" requests; set only when the model is governed.
  std::shared_ptr<CodexDesktopModelLists> ModelLists;
  std::string Instructions;      // the organisation's developer instructions
  bool ModelUngoverned = false;  // governance scope "mcp": no model pinned

  // The three stages in order. A denial comes back as CodexDesktopDenialError;
  // any other error is a failure that stops the relay. When the decision fails
  // or refuses, no field report comes back.
  lib::base::Result<CodexDesktopRewrite> RewriteRequest(std::string_view line) const;

  // Stage 2: the guard is set up (a model unless ungoverned, a clean absolute
  // workspace, a capability envelope that is not wholly empty).
  lib::base::Status CheckGuard() const;
  // Stage 3: the decision on one line by the method table: the line itself,
  // its rewritten form, a denial or a failure.
  lib::base::Result<std::string> ApplyMethodTable(std::string_view line) const;
  // Stages 2 and 3, for a line the field filter has already seen.
  lib::base::Result<std::string> RewriteReviewed(std::string_view line) const;

  // Not empty, and the session may use it: any name while ungoverned, else
  // the pinned model or an allowed one (exact comparison).
  bool UsableModel(std::string_view name) const;
  // A JSON text: the requested model (a raw JSON value) when it is a
  // non-empty text the session may use, else the pinned model.
  std::string ResolveModel(std::string_view raw) const;

  // The workspace path checks: an absolute, clean path that lies, symbolic
  // links resolved, inside the workspace or the runtime folder (with
  // allow_missing, its nearest existing ancestor does), and that neither is,
  // holds nor lies inside a member the application may not reach: the runtime
  // folder itself, its broker secret, its proxy folder and the Codex home with
  // its config.toml; a change may not reach the Codex home's contents nor the
  // folders Codex reads from the workspace as configuration (.codex, .agents).
  lib::base::Status ValidateWorkspacePath(
      const std::string& path, bool allow_missing,
      CodexDesktopPathUse use = CodexDesktopPathUse::kRead) const;
  // A list of such paths in params[member]; an element's failure carries a
  // CodexDesktopPathError.
  lib::base::Status ValidatePathArray(const lib::json::RawObject& params, std::string_view member,
                                      bool required, bool nullable, bool allow_missing) const;
  // The list checks of the rich-client methods that have one.
  lib::base::Status ValidateRichClientPaths(std::string_view method,
                                            const lib::json::RawObject& params) const;

  // One output line of the app-server (with its line feed when it had one):
  // an answer to a noted "model/list" request loses the models this session
  // may not use; any other line comes back as it is.
  std::string FilterModelListLine(std::string_view line) const;
};

// Begins with "/" and equals its lexically cleaned form: no "." or ".."
// element, no doubled or trailing "/" ("/" itself is clean).
bool IsCleanAbsolutePath(std::string_view path);

// Stage 1: the line with the params members no list reviews for its method
// removed (re-encoded only then), and the report. A line that is no object
// or has no method text goes on unchanged.
struct CodexDesktopFilteredLine {
  std::string Line;
  std::optional<CodexDesktopFieldDrop> Drop;
};
lib::base::Result<CodexDesktopFilteredLine> CodexDesktopFilterFields(std::string_view line);

}  // namespace kestrova::cli::codexdesktop

#endif  // KESTROVA_CLI_CODEXDESKTOP_GUARD_H_
