/*
 * Checks each JSON-RPC line sent to the Codex app-server and forwards it unchanged, forwards it
 * rewritten, or refuses it with an error. RewriteRequest first strips unreviewed fields, then
 * checks the guard's own settings, then looks the method up in one static table that maps it to a
 * rule function. Before the rule runs, CheckParamPaths tests the path members of the params. The
 * rule then returns a Verdict: nothing, a replacement line, or an error. Members are held as raw
 * JSON text, so values a rule does not touch are carried over as they were. A method absent from
 * the table is refused.
 */
#include "cli/codexdesktop/guard.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "lib/base/quote.h"

namespace kestrova::cli::codexdesktop {
namespace {

using lib::base::Error;
using lib::base::Fail;
using lib::base::Ok;
using lib::base::Result;
using lib::base::Status;
namespace json = ::kestrova::lib::json;
namespace caps = ::kestrova::runtimecaps;

// These reasons start with a verb because CodexDesktopDenial::Text puts them straight after the
// quoted method name.
constexpr char kNoNativeShell[] =
    "is disabled: the client settings give this session no native shell";
constexpr char kNoFilesystem[] = "is disabled: the client settings give this session no filesystem";
constexpr char kReadOnlyFilesystem[] =
    "is disabled: the client settings give this session a read-only filesystem";
constexpr char kNotReviewed[] = "is not one Kestrova has reviewed";

// Configuration keys a config write may not touch, compared with the
// lower-cased first segment of its key path: those that set the session's
// limits, and every key that names a program to run, a file or folder to read
// or write, an endpoint or a model. The suffixes catch such keys of a newer
// Codex by their name.
enum class KeyMatch { kExact, kPrefix, kSuffix };
struct ProtectedKey {
  std::string_view text;
  // An entry without a kind matches the whole segment only, so {"tools"} does not match
  // "tools_extra".
  KeyMatch match = KeyMatch::kExact;
};
// Entries must be written in lower case, since the segment is lower-cased before the comparison
// and an entry with a capital would match nothing. Some names are covered twice, such as
// "log_dir", which the "_dir" suffix also matches; the exact entry keeps it protected if the
// suffix is changed.
constexpr ProtectedKey kProtectedConfigKeys[] = {
    // The session's limits.
    {"permissions"},
    {"default_permissions"},
    {"model"},
    {"model_provider"},
    {"model_providers"},
    {"model_catalog_json"},
    {"approval_policy"},
    {"profile"},
    {"profiles"},
    {"sandbox_mode"},
    {"sandbox_workspace_write"},
    {"shell_environment_policy"},
    {"developer_instructions"},
    {"mcp_servers"},
    {"projects"},
    {"web_search"},
    {"chatgpt_base_url"},
    {"openai_base_url"},
    {"otel"},
    {"experimental_realtime_", KeyMatch::kPrefix},
    // Programs to run, and who approves what they do.
    {"notify"},
    {"js_repl_node_path"},
    {"js_repl_node_module_dirs"},
    {"hooks"},
    {"plugins"},
    {"marketplaces"},
    {"agents"},
    {"approvals_reviewer"},
    {"apps"},
    {"computer_use"},
    {"browser_use"},
    // Files and folders.
    {"model_instructions_file"},
    {"experimental_compact_prompt_file"},
    {"log_dir"},
    {"sqlite_home"},
    {"skills"},
    // Endpoints.
    {"experimental_thread_store_endpoint"},
    {"experimental_thread_store"},
    {"mcp_oauth_callback_url"},
    {"mcp_oauth_callback_port"},
    {"tools"},
    {"client_search_provider"},
    // Models.
    {"review_model"},
    {"memories"},
    // By name.
    {"_file", KeyMatch::kSuffix},
    {"_path", KeyMatch::kSuffix},
    {"_dir", KeyMatch::kSuffix},
    {"_dirs", KeyMatch::kSuffix},
    {"_home", KeyMatch::kSuffix},
    {"_command", KeyMatch::kSuffix},
    {"_url", KeyMatch::kSuffix},
    {"_endpoint", KeyMatch::kSuffix},
    {"_model", KeyMatch::kSuffix},
};

// Expects a segment already cut from its key path and lower-cased, as CheckConfigKey does.
// "foo_url" is caught by the suffix "_url" and "experimental_realtime_x" by the prefix, while
// "foo_url_x" matches nothing.
bool ProtectedConfigKey(std::string_view segment) {
  return std::ranges::any_of(kProtectedConfigKeys, [segment](const ProtectedKey& key) {
    switch (key.match) {
      case KeyMatch::kExact: return segment == key.text;
      case KeyMatch::kPrefix: return segment.starts_with(key.text);
      case KeyMatch::kSuffix: return segment.ends_with(key.text);
    }
    // Reached only for a value outside the enumerators; each of the three cases above returns.
    return false;
  });
}

// Reviewed methods that pass unchanged.
constexpr std::string_view kPassThrough[] = {
    "initialize",
    "initialized",
    "account/bedrock/checkGovCloudRequirements",
    "account/bedrock/discover",
    "account/gatewayOAuth/cancel",
    "account/gatewayOAuth/read",
    "account/login/cancel",
    "account/logout",
    "account/rateLimitResetCredit/consume",
    "account/rateLimits/read",
    "account/read",
    "account/securitySetup/read",
    "account/sendAddCreditsNudgeEmail",
    "account/usage/read",
    "account/workspaceMessages/read",
    "getAuthStatus",
    "userVerification/cancel",
    "userVerification/delete",
    "userVerification/enroll",
    "userVerification/status",
    "userVerification/verify",
    "accountSession/list",
    "accountSession/switch",
    "app/installed",
    "app/list",
    "app/read",
    "collaborationMode/list",
    "configRequirements/read",
    "experimentalFeature/enablement/set",
    "experimentalFeature/list",
    "modelProvider/capabilities/read",
    "modelProvider/list",
    "permissionProfile/list",
    "server/diagnostics",
    "windowsSandbox/readiness",
    "environment/info",
    "environment/status",
    "externalAgentConfig/import/readHistories",
    "externalAgentConfig/import/recordHistory",
    "mcpServer/event/stream/stop",
    "mcpServerStatus/list",
    "plugin/share/list",
    "plugin/skill/read",
    "remoteControl/client/list",
    "remoteControl/pairing/status",
    "remoteControl/status/read",
    "thread/realtime/appendAudio",
    "thread/realtime/appendSpeech",
    "thread/realtime/appendText",
    "thread/realtime/list",
    "thread/realtime/listVoices",
    "thread/realtime/stop",
    "fuzzyFileSearch/sessionStop",
    "fuzzyFileSearch/sessionUpdate",
    "getConversationSummary",
    "gitDiffToRemote",
    "memory/reset",
    "memory/status",
    "project/create",
    "project/delete",
    "project/import",
    "project/list",
    "project/move",
    "project/read",
    "project/update",
    "review/start",
    "rollout/compress",
    "thread/archive",
    "thread/attachment/add",
    "thread/attachment/list",
    "thread/attachment/remove",
    "thread/attachmentOwner/list",
    "thread/compact/start",
    "thread/decrement_elicitation",
    "thread/delete",
    "thread/goal/clear",
    "thread/goal/get",
    "thread/goal/set",
    "thread/guardianReview",
    "thread/increment_elicitation",
    "thread/inject_items",
    "thread/items/list",
    "thread/items/read",
    "thread/list",
    "thread/loaded/list",
    "thread/memory/read",
    "thread/memoryMode/set",
    "thread/metadata/update",
    "thread/name/set",
    "thread/prepareApprovedPlan",
    "thread/queue/add",
    "thread/queue/delete",
    "thread/queue/list",
    "thread/queue/reorder",
    "thread/queue/start",
    "thread/queue/update",
    "thread/read",
    "thread/readState/update",
    "thread/revert",
    "thread/rollback",
    "thread/sample",
    "thread/sample/cancel",
    "thread/search",
    "thread/search/cancel",
    "thread/search/stream",
    "thread/search/stream/cancel",
    "thread/searchOccurrences",
    "thread/section/move",
    "thread/timeline/list",
    "thread/turns/list",
    "thread/unarchive",
    "thread/unsubscribe",
    "threadSection/create",
    "threadSection/delete",
    "threadSection/list",
    "threadSection/update",
    "turn/interrupt",
    "turn/steer",
};

// Methods refused whatever they carry.
constexpr std::string_view kDisabled[] = {
    "config/mcpServer/reload",
    "mcpServer/oauth/login",
    "environment/add",
    "skills/config/write",
    "marketplace/add",
    "marketplace/remove",
    "marketplace/upgrade",
    "plugin/install",
    "plugin/uninstall",
    "plugin/share/save",
    "plugin/share/updateTargets",
    "plugin/share/checkout",
    "plugin/share/delete",
    "externalAgentConfig/import",
    "remoteControl/enable",
    "remoteControl/disable",
    "remoteControl/pairing/start",
    "remoteControl/client/revoke",
    "windowsSandbox/setupStart",
    "thread/approveGuardianDeniedAction",
    "thread/shellCommand",
    "process/spawn",
    "account/bedrock/setup",
    "plugin/reconcile",
    "mcpServer/event/stream/start",
    "thread/realtime/start",
    "account/gatewayOAuth/login",
    "process/writeStdin",
    "process/kill",
    "process/resizePty",
    "thread/prediction/request",
    "account/gcp/setup",
    "modelProvider/config/write",
    "modelProvider/default/set",
};

// Methods that pass unchanged only while the native shell is allowed.
constexpr std::string_view kNativeShell[] = {"command/exec/write",
                                             "command/exec/resize",
                                             "command/exec/terminate",
                                             "thread/backgroundTerminals/clean",
                                             "thread/backgroundTerminals/list",
                                             "thread/backgroundTerminals/terminate"};

using Use = CodexDesktopPathUse;
// One path a file method must carry. PathRule requires the member to be a string, so unlike a
// ParamPath it may be neither missing nor null.
struct PathField {
  std::string_view name;
  // Passed on to ValidateWorkspacePath: true accepts a path that does not exist yet, such as the
  // target of a write or a copy.
  bool allow_missing;
  // kChange marks a path the method modifies, which PathRule refuses outright while the filesystem
  // is read-only.
  Use use = Use::kRead;
};
struct PathMethod {
  std::string_view method;
  std::vector<PathField> fields;  // checked in this order
};
// The list is built on first use and never freed, so the references and views MethodTable takes
// from it stay valid until the process ends. Adding an entry here also registers the method with
// PathRule.
const std::vector<PathMethod>& PathMethods() {
  static const auto* methods = new std::vector<PathMethod>{
      {"fs/readFile", {{"path", true}}},
      {"fs/writeFile", {{"path", true, Use::kChange}}},
      {"fs/createDirectory", {{"path", true, Use::kChange}}},
      {"fs/getMetadata", {{"path", false}}},
      {"fs/readDirectory", {{"path", false}}},
      {"fs/remove", {{"path", false, Use::kChange}}},
      {"fs/copy", {{"sourcePath", false}, {"destinationPath", true, Use::kChange}}},
      {"fs/watch", {{"path", false}}},
  };
  return *methods;
}

// Rich-client methods that name folders (ValidateRichClientPaths checks them).
constexpr std::string_view kRichClientMethods[] = {
    "fuzzyFileSearch",       "fuzzyFileSearch/sessionStart",
    "skills/extraRoots/set", "hooks/list",
    "plugin/list",           "plugin/read",
    "skills/list",           "plugin/search",
    "plugin/installed",      "externalAgentConfig/detect"};

// Path members of the other methods: a working folder, a session file, an
// image or file of the input, a project root, a file the app-server writes.
// Each is checked as the file methods' paths are; a member that is missing or
// null names nothing.
enum class PathShape {
  kText,        // a text
  kTextOrList,  // a text or a list of texts
  kObjects,     // a list of objects, each of which may hold the path in `inner`
};
// One member of a method's params that may hold paths, with the way to dig them out.
// ParamPathTexts reads `shape` and `inner`; CheckParamPaths uses the rest.
struct ParamPath {
  std::string_view member;
  PathShape shape = PathShape::kText;
  // Read only for kObjects; the other shapes ignore it.
  std::string_view inner = "";
  bool allow_missing = false;
  Use use = Use::kRead;
  // A mention of an app or a plugin names it by a URI ("app://..."), no file.
  bool uri_ok = false;
};
struct ParamPathMethod {
  std::string_view method;
  std::vector<ParamPath> paths;
  // For a method no reviewed field list names, the members it may carry: a
  // request holding any other is refused, since no one has looked at it.
  std::vector<std::string_view> members = {};
};
// Shared by the methods that carry user input, so that starting, steering and queueing a turn
// treat its items alike. An item without a path, such as plain text, is skipped.
constexpr ParamPath kInputPaths = {
    .member = "input", .shape = PathShape::kObjects, .inner = "path", .uri_ok = true};
// An entry here adds checks only; the method still needs a rule in MethodTable. `members` counts
// only for a pass-through method that neither reviewed field list holds, and for such a method an
// empty `members` refuses every member. An entry with empty `paths` serves just to name the
// allowed members.
const std::vector<ParamPathMethod>& ParamPathMethods() {
  static const auto* methods = new std::vector<ParamPathMethod>{
      {"gitDiffToRemote", {{"cwd"}}, {"cwd"}},
      {"getConversationSummary", {{"rolloutPath"}}, {"conversationId", "rolloutPath"}},
      {"getAuthStatus", {}, {"includeToken", "refreshToken"}},
      {"thread/search/cancel", {}, {"requestId"}},
      {"thread/search/stream/cancel", {}, {"requestId"}},
      {"thread/search/stream",
       {},
       {"archived", "currentAccountOnly", "cursor", "includeAttachedThreads", "limit", "searchTerm",
        "sortDirection", "sortKey", "sourceKinds"}},
      {"thread/realtime/list",
       {},
       {"afterPosition", "cursor", "eventId", "fromObservedAtMs", "limit", "order",
        "requiredThroughPosition", "sessionId", "snapshotEnd", "threadId", "toObservedAtMs"}},
      {"thread/list", {{.member = "cwd", .shape = PathShape::kTextOrList, .allow_missing = true}}},
      {"permissionProfile/list", {{"cwd"}}},
      {"project/create", {{.member = "roots", .shape = PathShape::kObjects, .inner = "path"}}},
      {"project/import", {{.member = "roots", .shape = PathShape::kObjects, .inner = "path"}}},
      {"project/update", {{.member = "roots", .shape = PathShape::kObjects, .inner = "path"}}},
      {"thread/prepareApprovedPlan",
       {{.member = "attachmentPath", .allow_missing = true, .use = Use::kChange}}},
      {"turn/start", {kInputPaths}},
      {"turn/steer", {kInputPaths}},
      {"thread/queue/add", {kInputPaths}},
      {"thread/queue/update", {kInputPaths}},
      {"feedback/save", {{.member = "savePath", .allow_missing = true, .use = Use::kChange}}},
  };
  return *methods;
}

// ---- small helpers on raw members ----

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The member exists and is not the JSON null.
bool PresentNotNull(const json::RawObject& o, std::string_view name) {
  auto it = o.members.find(std::string(name));
  // An empty raw value counts as absent too, which covers an entry that operator[] created without
  // a value.
  return it != o.members.end() && !it->second.empty() && !json::IsNull(it->second);
}

// The text a raw value holds, or none when it is no JSON text.
std::optional<std::string> TextOf(std::string_view raw) {
  // The kind is tested first, so ParseValue only runs on values that look like a text. Numbers,
  // objects and null all end up as none.
  if (json::KindOf(raw) != json::RawKind::kString) return std::nullopt;
  auto v = json::ParseValue(raw);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Missing and not a text give the same none. RequiredString keeps the two apart where the error
// should say which it was.
std::optional<std::string> MemberText(const json::RawObject& o, std::string_view name) {
  auto it = o.members.find(std::string(name));
  if (it == o.members.end()) return std::nullopt;
  return TextOf(it->second);
}

// The object a raw value holds, or none when it holds another kind.
std::optional<json::RawObject> ObjectOf(std::string_view raw) {
  if (json::KindOf(raw) != json::RawKind::kObject) return std::nullopt;
  auto object = json::ParseRawObject(raw);
  // ParseRawObject can succeed with `null` set, which must not pass for an object without members.
  if (!object || object->null) return std::nullopt;
  return std::move(*object);
}

// The result is raw JSON with its quotes, the form RawObject members hold. Storing a bare text in
// a member would make the encoded request malformed.
std::string JSONString(std::string_view s) { return json::Quote(s); }

// Both errors are plain failures, not denials, so AsCodexDesktopDenial does not report them as a
// refusal by the guard.
Result<std::string> RequiredString(const json::RawObject& o, std::string_view name) {
  auto it = o.members.find(std::string(name));
  if (it == o.members.end()) {
    return Fail("protected Codex app-server request requires string field " +
                lib::base::Quote(name));
  }
  std::optional<std::string> text = TextOf(it->second);
  if (!text) {
    return Fail("protected Codex app-server request field " + lib::base::Quote(name) +
                " must be a string");
  }
  return *text;
}

// One request line, decoded.
struct Request {
  // A view of the caller's text, which must outlive the request.
  std::string_view line;
  std::string method;
  // The whole request with raw member values. EncodeRequest starts from it, so members such as the
  // id survive a rewrite.
  json::RawObject object;
};

// Absent, null and non-object params all fail here, so a rule that calls this first can edit
// members freely. The returned object is a separate copy; edits reach the output only through
// EncodeRequest.
Result<json::RawObject> ProtectedParams(const Request& req) {
  auto it = req.object.members.find("params");
  std::optional<json::RawObject> params;
  if (it != req.object.members.end()) params = ObjectOf(it->second);
  if (!params) return Fail("protected Codex app-server request params must be an object");
  return std::move(*params);
}

// The request with `params` put back, as the line to forward.
Result<std::string> EncodeRequest(const Request& req, const json::RawObject& params) {
  ASSIGN_OR_RETURN(std::string encoded, json::EncodeRawObject(params),
                   "encode Codex app-server request params");
  // A copy, because the request is const; only "params" is replaced and every other member keeps
  // its raw value.
  json::RawObject out = req.object;
  out.members["params"] = std::move(encoded);
  ASSIGN_OR_RETURN(std::string line, json::EncodeRawObject(out), "encode Codex app-server request");
  return line;
}

// ---- the verdict of one rule ----

// Forward unchanged (none), forward rewritten (a line), or an error: a denial
// or a failure.
using Verdict = Result<std::optional<std::string>>;
using Rule = Verdict (*)(const CodexDesktopRPCGuard&, const Request&);

// The empty optional tells ApplyMethodTable to return the line it was given, byte for byte, with
// no decoding and encoding in between.
Verdict Unchanged() { return std::optional<std::string>(); }
// Turns the Result of EncodeRequest into a Verdict, so an encoding failure stays an error and is
// never mistaken for an unchanged line.
Verdict Rewritten(Result<std::string> line) {
  if (!line) return Fail(line.error());
  return std::optional<std::string>(std::move(*line));
}
// Refusals go through here so that the error carries a CodexDesktopDenial payload. A plain Fail
// would read as a broken request rather than a policy decision.
Verdict Deny(const Request& req, std::string reason) {
  return Fail(CodexDesktopDenialError({.Method = req.method, .Reason = std::move(reason)}));
}

bool FilesystemDisabled(const CodexDesktopRPCGuard& g) {
  // The constant is caps::kDisabled, a capability value, not the kDisabled method list above.
  return g.Capabilities.Filesystem == caps::kDisabled;
}
bool FilesystemReadOnly(const CodexDesktopRPCGuard& g) {
  return g.Capabilities.Filesystem == caps::kReadOnly;
}
bool NativeShell(const CodexDesktopRPCGuard& g) {
  return caps::CodexNativeShellAllowed(g.Capabilities);
}
bool NativeTools(const CodexDesktopRPCGuard& g) {
  return caps::NativeClientToolsEnabled(g.Capabilities);
}

// ---- sanitising ----

std::string DeveloperInstructions(const CodexDesktopRPCGuard& g, const json::RawObject& params) {
  // A null or non-text member counts as no instructions of the application's own.
  std::optional<std::string> own = MemberText(params, "developerInstructions");
  // The guard's text comes first and the application's follows after a blank line, untrimmed. With
  // "A" in the guard and "B" in the request the result is "A", an empty line, then "B"; a request
  // holding only blanks yields just "A".
  if (own && !TrimBlanks(*own).empty()) return g.Instructions + "\n\n" + *own;
  return g.Instructions;
}

// An absent member gives an empty string, which is not valid JSON. ResolveModel then finds no text
// in it and falls back to the session's model, so callers need no separate test for absence.
std::string RawMember(const json::RawObject& o, std::string_view name) {
  auto it = o.members.find(std::string(name));
  return it == o.members.end() ? std::string() : it->second;
}

// Edits the params of a request that opens a thread, in place. Members are either overwritten with
// session values or erased, whatever the request held, so the outcome does not depend on the
// application having sent them.
void SanitizeThreadRequest(const CodexDesktopRPCGuard& g, std::string_view method,
                           json::RawObject& p) {
  // For a governed session the model is always written, even when the request named none. An
  // ungoverned session keeps the member as it came, including its absence.
  if (!g.ModelUngoverned) p.members["model"] = g.ResolveModel(RawMember(p, "model"));
  p.members["modelProvider"] = JSONString(kCodexDesktopModelProvider);
  p.members["cwd"] = JSONString(g.Workspace);
  // Without guard instructions the member is left alone, so the application's own text, if it sent
  // one, goes through unchanged.
  if (!g.Instructions.empty()) {
    p.members["developerInstructions"] = JSONString(DeveloperInstructions(g, p));
  }
  // Erased for all three opening methods, since each would let the request bring its own roots,
  // approval policy, sandbox, permissions or config beside the values set above.
  for (const char* name : {"allowProviderModelFallback", "runtimeWorkspaceRoots", "approvalPolicy",
                           "sandbox", "permissions", "config"}) {
    p.members.erase(name);
  }
  if (method == "thread/start") {
    p.members.erase("selectedCapabilityRoots");
    p.members.erase("dynamicTools");
    // With native client tools the member is dropped, so the request names no environments at all.
    // Without them it is set to an explicit empty list, which is a different statement from
    // leaving it out.
    if (NativeTools(g)) {
      p.members.erase("environments");
    } else {
      p.members["environments"] = "[]";
    }
  } else {
    // MethodTable sends only thread/resume and thread/fork down this branch. An added opening
    // method would also land here unless it gets a branch of its own.
    for (const char* name :
         {"path", "experimentalPredictionMode", "experimentalDisablePredictionMcp"}) {
      p.members.erase(name);
    }
  }
}

// The collaboration mode nests a second model inside its settings. It gets the same treatment as
// the top-level model; otherwise a request could name one model outside and another inside.
Status SanitizeCollaborationMode(const CodexDesktopRPCGuard& g, json::RawObject& p) {
  if (!PresentNotNull(p, "collaborationMode")) return Ok();
  std::optional<json::RawObject> mode = ObjectOf(p.members["collaborationMode"]);
  if (!mode) return Fail("codex app-server collaboration mode must be an object");
  // When "settings" is missing, operator[] inserts an empty value, which is no object, so the
  // request fails on the next line just as it does for settings of a wrong kind.
  std::optional<json::RawObject> settings = ObjectOf(mode->members["settings"]);
  if (!settings) return Fail("codex app-server collaboration settings must be an object");
  if (!g.ModelUngoverned) {
    settings->members["model"] = g.ResolveModel(RawMember(*settings, "model"));
  }
  // The innermost object is encoded first: settings go into the mode here, and only then is the
  // mode encoded into the params. In the other order the new model would be lost.
  ASSIGN_OR_RETURN(mode->members["settings"], json::EncodeRawObject(*settings),
                   "encode Codex app-server collaboration settings");
  ASSIGN_OR_RETURN(p.members["collaborationMode"], json::EncodeRawObject(*mode),
                   "encode Codex app-server collaboration mode");
  return Ok();
}

// Shared by turn/start and thread/settings/update. The two differ only in the roots and in how
// "environments" is treated, which `turn_start` selects.
Status SanitizeTurnOrSettings(const CodexDesktopRPCGuard& g, json::RawObject& p, bool turn_start) {
  if (!g.ModelUngoverned) p.members["model"] = g.ResolveModel(RawMember(p, "model"));
  p.members["cwd"] = JSONString(g.Workspace);
  // A turn start always drops "environments", even when native tools are off; the explicit empty
  // list is written only for thread settings.
  if (turn_start) {
    p.members.erase("runtimeWorkspaceRoots");
    p.members.erase("environments");
  } else if (NativeTools(g)) {
    p.members.erase("environments");
  } else {
    p.members["environments"] = "[]";
  }
  for (const char* name : {"approvalPolicy", "sandboxPolicy", "permissions"}) p.members.erase(name);
  // The one step that can fail. On an error the caller returns before encoding, so the half-edited
  // params are discarded.
  return SanitizeCollaborationMode(g, p);
}

// ---- configuration writes ----

// A refusal reason, or none when the edit may be written.
std::optional<std::string> CheckConfigKey(const CodexDesktopRPCGuard& g,
                                          const json::RawObject& edit) {
  // `edit` is either one element of a batch or the whole params of a single write; both hold
  // "keyPath" and "value".
  std::optional<std::string> key = MemberText(edit, "keyPath");
  if (!key) return "has no config key path";
  // The bare key "model" is the one protected key that may be written, and only with a model the
  // session may use. A null or empty value is refused as well. The comparison is case-sensitive
  // and unquoted, so "Model" or a quoted form falls through and is refused below as protected.
  if (TrimBlanks(*key) == "model") {
    std::optional<std::string> value = MemberText(edit, "value");
    if (value && !value->empty() && g.UsableModel(*value)) return std::nullopt;
    return "sets a model this session may not use";
  }
  std::string_view first = *key;
  // Without a dot, find gives npos and substr keeps the whole key.
  first = first.substr(0, first.find('.'));
  // Blanks go before the quotes, since a leading blank would hide the quote from the loop below.
  // For a key path written as "MCP_Servers".x.command, with the quotes part of the path, the cut
  // leaves "MCP_Servers", the quotes come off, and lower-casing gives mcp_servers, which is
  // refused.
  first = TrimBlanks(first);
  while (!first.empty() && first.front() == '"') first.remove_prefix(1);
  while (!first.empty() && first.back() == '"') first.remove_suffix(1);
  std::string segment(first);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes of non-ASCII text can be where char is signed.
  for (char& c : segment) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Reached by paths such as ".x" or a pair of quotes with nothing in it, where no name is left to
  // compare.
  if (segment.empty()) return "has an empty config key path";
  if (ProtectedConfigKey(segment)) {
    return "writes protected config key " + lib::base::Quote(segment);
  }
  return std::nullopt;
}

constexpr char kUserConfigOnly[] = "may only write the user config.toml";

// ---- the path members of other methods ----

// The texts a path member holds, or none when it has another shape.
std::optional<std::vector<std::string>> ParamPathTexts(std::string_view raw, const ParamPath& p) {
  std::vector<std::string> out;
  // An empty list and none mean different things to the caller: the list says there is nothing to
  // check, while none says the shape is wrong and leads to a denial.
  if (raw.empty() || json::IsNull(raw)) return out;
  if (p.shape != PathShape::kObjects) {
    // A single text is accepted for both kText and kTextOrList; only the latter goes on to try a
    // list.
    if (auto text = TextOf(raw)) return std::vector<std::string>{*text};
    if (p.shape == PathShape::kText) return std::nullopt;
  }
  if (json::KindOf(raw) != json::RawKind::kArray) return std::nullopt;
  auto elements = json::RawElements(raw);
  if (!elements) return std::nullopt;
  for (std::string_view element : *elements) {
    // Each element must be a text; one of another kind spoils the whole list, so no entry goes
    // unchecked.
    if (p.shape == PathShape::kTextOrList) {
      std::optional<std::string> text = TextOf(element);
      if (!text) return std::nullopt;
      out.push_back(std::move(*text));
      continue;
    }
    std::optional<json::RawObject> item = ObjectOf(element);
    if (!item) return std::nullopt;
    auto inner = item->members.find(std::string(p.inner));
    // An object without the inner member names no file and is skipped. For input holding one item
    // without "path" and one with "path" set to "/w/a.png", the result is just "/w/a.png".
    if (inner == item->members.end() || json::IsNull(inner->second)) continue;
    std::optional<std::string> text = TextOf(inner->second);
    if (!text) return std::nullopt;
    out.push_back(std::move(*text));
  }
  return out;
}

// Methods in either list have their members filtered by CodexDesktopFilterFields before the rules
// run, so they need no member check in CheckParamPaths.
bool ReviewedByAList(std::string_view method) {
  return CodexDesktopFixedFieldLists().contains(method) ||
         CodexDesktopMergedFieldLists().contains(method);
}

// Refuses a request whose path members reach outside the workspace, or that
// carries members nobody reviewed; none when it may go on to its rule.
Verdict CheckParamPaths(const CodexDesktopRPCGuard& g, const Request& req, bool pass_through) {
  const auto& methods = ParamPathMethods();
  auto m = std::ranges::find(methods, std::string_view(req.method), &ParamPathMethod::method);
  // When `listed` is false, `m` is the end iterator and must not be dereferenced; the tests below
  // keep to that.
  const bool listed = m != methods.end();
  // Only pass-through methods are held to this, since PassRule never looks at the params. A method
  // with a rule of its own is left to that rule.
  const bool unreviewed = pass_through && !ReviewedByAList(req.method);
  if (!listed && !unreviewed) return Unchanged();
  auto raw = req.object.members.find("params");
  // Absent or null params hold no path and no unreviewed member. Whether the method may do without
  // them is for its rule to decide.
  if (raw == req.object.members.end() || json::IsNull(raw->second)) return Unchanged();
  std::optional<json::RawObject> params = ObjectOf(raw->second);
  if (!params) {
    if (unreviewed) return Deny(req, "has parameters Kestrova has not reviewed");
    return Unchanged();  // the method's rule decides on a params that is no object
  }
  if (unreviewed) {
    for (const auto& [name, value] : params->members) {
      // `!listed` has to come first, as it keeps `m` from being dereferenced at the end of the
      // table. For gitDiffToRemote, if no field list holds it, "cwd" passes and a member "x" is
      // refused.
      if (!listed || std::ranges::find(m->members, name) == m->members.end()) {
        return Deny(req, "has parameters Kestrova has not reviewed");
      }
    }
  }
  // Needed before the loop, which reads the paths through `m`.
  if (!listed) return Unchanged();
  for (const ParamPath& p : m->paths) {
    auto it = params->members.find(std::string(p.member));
    if (it == params->members.end()) continue;
    const std::string refusal =
        std::string(p.member) + " is not an existing path inside the workspace";
    std::optional<std::vector<std::string>> paths = ParamPathTexts(it->second, p);
    if (!paths) return Deny(req, refusal);
    // Refused only when a path is actually given. feedback/save with a null "savePath" gets past
    // this test on a read-only filesystem.
    if (!paths->empty() && p.use == Use::kChange && FilesystemReadOnly(g)) {
      return Deny(req, kReadOnlyFilesystem);
    }
    for (const std::string& path : *paths) {
      if (p.uri_ok && !path.starts_with('/') && path.find("://") != std::string::npos) continue;
      if (!g.ValidateWorkspacePath(path, p.allow_missing, p.use)) return Deny(req, refusal);
    }
  }
  return Unchanged();
}

// ---- the rules ----

Verdict PassRule(const CodexDesktopRPCGuard&, const Request&) { return Unchanged(); }

Verdict DisabledRule(const CodexDesktopRPCGuard&, const Request& req) {
  return Deny(req, "is disabled");
}

Verdict NativeShellRule(const CodexDesktopRPCGuard& g, const Request& req) {
  if (NativeShell(g)) return Unchanged();
  return Deny(req, kNoNativeShell);
}

// Always sends a re-encoded line, even if the request already held the session's values.
Verdict ThreadOpeningRule(const CodexDesktopRPCGuard& g, const Request& req) {
  ASSIGN_OR_RETURN(json::RawObject p, ProtectedParams(req));
  SanitizeThreadRequest(g, req.method, p);
  return Rewritten(EncodeRequest(req, p));
}

Verdict PathRule(const CodexDesktopRPCGuard& g, const Request& req) {
  // Tested before the params are read, so a session without a filesystem gets this reason even for
  // a malformed request.
  if (FilesystemDisabled(g)) return Deny(req, kNoFilesystem);
  ASSIGN_OR_RETURN(json::RawObject p, ProtectedParams(req));
  const auto& methods = PathMethods();
  // The lookup cannot miss, because MethodTable registers PathRule only for the entries of
  // PathMethods.
  auto m = std::ranges::find(methods, std::string_view(req.method), &PathMethod::method);
  for (const PathField& field : m->fields) {
    // Checked per field, in list order. On a read-only filesystem fs/copy therefore validates its
    // source first, and a bad "sourcePath" is reported before the read-only reason for
    // "destinationPath".
    if (field.use == Use::kChange && FilesystemReadOnly(g)) return Deny(req, kReadOnlyFilesystem);
    ASSIGN_OR_RETURN(std::string path, RequiredString(p, field.name));
    if (!g.ValidateWorkspacePath(path, field.allow_missing, field.use)) {
      return Deny(req, std::string(field.name) + " is not an existing path inside the workspace");
    }
  }
  return Unchanged();
}

Verdict RichClientRule(const CodexDesktopRPCGuard& g, const Request& req) {
  if (FilesystemDisabled(g)) return Deny(req, kNoFilesystem);
  ASSIGN_OR_RETURN(json::RawObject p, ProtectedParams(req));
  Status checked = g.ValidateRichClientPaths(req.method, p);
  if (checked) return Unchanged();
  // Only an error about a path becomes a denial that names the field. Others, such as a decoding
  // failure, are passed on as they are.
  if (const auto* path = checked.error().As<CodexDesktopPathError>()) {
    return Deny(req, path->Field + " is not an existing path inside the workspace");
  }
  return Fail(checked.error());
}

// Checks only that the session has a filesystem; the params are not examined.
Verdict FsUnwatchRule(const CodexDesktopRPCGuard& g, const Request& req) {
  if (FilesystemDisabled(g)) return Deny(req, kNoFilesystem);
  return Unchanged();
}

Verdict ModelListRule(const CodexDesktopRPCGuard&, const Request& req) {
  // Unlike most rules this one allows a request without params, so the test must come before
  // ProtectedParams, which would fail on it.
  if (!PresentNotNull(req.object, "params")) return Unchanged();
  ASSIGN_OR_RETURN(json::RawObject p, ProtectedParams(req));
  // erase returns the number of members removed. Zero means there is nothing to change, and the
  // original line is kept rather than re-encoded.
  if (!p.members.erase("modelProvider")) return Unchanged();
  return Rewritten(EncodeRequest(req, p));
}

Verdict TurnStartRule(const CodexDesktopRPCGuard& g, const Request& req) {
  ASSIGN_OR_RETURN(json::RawObject p, ProtectedParams(req));
  RETURN_IF_ERROR(SanitizeTurnOrSettings(g, p, /*turn_start=*/true));
  return Rewritten(EncodeRequest(req, p));
}

Verdict ThreadSettingsRule(const CodexDesktopRPCGuard& g, const Request& req) {
  ASSIGN_OR_RETURN(json::RawObject p, ProtectedParams(req));
  RETURN_IF_ERROR(SanitizeTurnOrSettings(g, p, /*turn_start=*/false));
  return Rewritten(EncodeRequest(req, p));
}

Verdict RunningTurnSettingsRule(const CodexDesktopRPCGuard& g, const Request& req) {
  ASSIGN_OR_RETURN(json::RawObject p, ProtectedParams(req));
  // The model is resolved only if the request sets one. Filling it in otherwise, as turn/start
  // does, would turn an update of some other setting into a change of model.
  if (PresentNotNull(p, "model") && !g.ModelUngoverned) {
    p.members["model"] = g.ResolveModel(p.members["model"]);
  }
  p.members.erase("environments");
  return Rewritten(EncodeRequest(req, p));
}

Verdict ConfigReadRule(const CodexDesktopRPCGuard& g, const Request& req) {
  ASSIGN_OR_RETURN(json::RawObject p, ProtectedParams(req));
  // Set whether or not the request named a folder, so configuration is read for the session's
  // workspace.
  p.members["cwd"] = JSONString(g.Workspace);
  return Rewritten(EncodeRequest(req, p));
}

Verdict CommandExecRule(const CodexDesktopRPCGuard& g, const Request& req) {
  if (!NativeShell(g)) return Deny(req, kNoNativeShell);
  ASSIGN_OR_RETURN(json::RawObject p, ProtectedParams(req));
  // The request's own sandbox policy is dropped and the session's permission profile is written
  // below, so the profile is the one that reaches the app-server.
  p.members.erase("sandboxPolicy");
  p.members["cwd"] = JSONString(g.Workspace);
  p.members["permissionProfile"] = JSONString(kCodexDesktopPermissionProfile);
  return Rewritten(EncodeRequest(req, p));
}

// "savePath" has already been validated by CheckParamPaths, which also refuses it on a read-only
// filesystem. This rule adds the test for no filesystem at all and drops the extra log files.
Verdict FeedbackSaveRule(const CodexDesktopRPCGuard& g, const Request& req) {
  if (FilesystemDisabled(g)) return Deny(req, kNoFilesystem);
  ASSIGN_OR_RETURN(json::RawObject p, ProtectedParams(req));
  p.members.erase("extraLogFiles");
  return Rewritten(EncodeRequest(req, p));
}

Verdict FeedbackUploadRule(const CodexDesktopRPCGuard&, const Request& req) {
  ASSIGN_OR_RETURN(json::RawObject p, ProtectedParams(req));
  p.members.erase("extraLogFiles");
  return Rewritten(EncodeRequest(req, p));
}

Verdict ConfigValueWriteRule(const CodexDesktopRPCGuard& g, const Request& req) {
  ASSIGN_OR_RETURN(json::RawObject p, ProtectedParams(req));
  // Any non-null "filePath" is refused without looking at where it points; leaving it out or
  // sending null is accepted.
  if (PresentNotNull(p, "filePath")) return Deny(req, kUserConfigOnly);
  if (auto reason = CheckConfigKey(g, p)) return Deny(req, *reason);
  return Unchanged();
}

Verdict ConfigBatchWriteRule(const CodexDesktopRPCGuard& g, const Request& req) {
  ASSIGN_OR_RETURN(json::RawObject p, ProtectedParams(req));
  if (PresentNotNull(p, "filePath")) return Deny(req, kUserConfigOnly);
  auto edits = p.members.find("edits");
  if (edits == p.members.end()) return Deny(req, "has malformed edits");
  // A null list holds no edits and passes, whereas a missing "edits" member is refused above.
  if (json::IsNull(edits->second)) return Unchanged();
  if (json::KindOf(edits->second) != json::RawKind::kArray) return Deny(req, "has malformed edits");
  auto elements = json::RawElements(edits->second);
  if (!elements) return Deny(req, "has malformed edits");
  // All elements are decoded before any key is checked, so a malformed element anywhere is
  // reported ahead of a protected key in an earlier one.
  std::vector<json::RawObject> decoded;
  for (std::string_view element : *elements) {
    // A null element decodes as an edit without members.
    std::optional<json::RawObject> edit =
        json::IsNull(element) ? json::RawObject{} : ObjectOf(element);
    if (!edit) return Deny(req, "has malformed edits");
    decoded.push_back(std::move(*edit));
  }
  // The first refused edit denies the whole batch; nothing is filtered out. A null element fails
  // here too, for want of a key path.
  for (const json::RawObject& edit : decoded) {
    if (auto reason = CheckConfigKey(g, edit)) return Deny(req, *reason);
  }
  return Unchanged();
}

Verdict LoginStartRule(const CodexDesktopRPCGuard&, const Request& req) {
  ASSIGN_OR_RETURN(json::RawObject p, ProtectedParams(req));
  // A missing or non-text type becomes an empty string, which does not match the prefix, so the
  // request passes.
  std::string type = MemberText(p, "type").value_or("");
  // A prefix test, so any longer type name that begins this way is refused as well.
  if (type.starts_with("amazonBedrock")) {
    return Deny(req, "with type " + lib::base::Quote(type) + " is disabled");
  }
  return Unchanged();
}

// Serves both MCP methods in the table. The server name must match exactly, and the request is
// re-encoded only if it carried an "environmentId" to remove.
Verdict MCPServerRule(const CodexDesktopRPCGuard&, const Request& req) {
  ASSIGN_OR_RETURN(json::RawObject p, ProtectedParams(req));
  ASSIGN_OR_RETURN(std::string server, RequiredString(p, "server"));
  if (server != kCodexDesktopMCPServer) {
    return Deny(req, "targets disallowed MCP server " + lib::base::Quote(server));
  }
  if (!p.members.erase("environmentId")) return Unchanged();
  return Rewritten(EncodeRequest(req, p));
}

// Every method the guard knows, with its rule. No method is in two tables.
const std::unordered_map<std::string_view, Rule>& MethodTable() {
  // Built once, on first use, by the lambda and never freed. The keys are views into string
  // literals, so they stay valid as long as the table does.
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string_view, Rule>;
    auto add = [t](std::string_view method, Rule rule) {
      // emplace keeps the first entry and reports the duplicate, which would otherwise be ignored
      // and leave a method under a rule its later table did not intend.
      bool fresh = t->emplace(method, rule).second;
      if (!fresh) std::abort();  // a method in two tables is a broken build
    };
    for (std::string_view m : kPassThrough) add(m, PassRule);
    for (std::string_view m : kDisabled) add(m, DisabledRule);
    for (std::string_view m : {"thread/start", "thread/resume", "thread/fork"}) {
      add(m, ThreadOpeningRule);
    }
    for (std::string_view m : kNativeShell) add(m, NativeShellRule);
    for (const PathMethod& m : PathMethods()) add(m.method, PathRule);
    for (std::string_view m : kRichClientMethods) add(m, RichClientRule);
    add("fs/unwatch", FsUnwatchRule);
    add("model/list", ModelListRule);
    add("turn/start", TurnStartRule);
    add("config/read", ConfigReadRule);
    add("command/exec", CommandExecRule);
    add("feedback/save", FeedbackSaveRule);
    add("feedback/upload", FeedbackUploadRule);
    add("config/batchWrite", ConfigBatchWriteRule);
    add("config/value/write", ConfigValueWriteRule);
    add("account/login/start", LoginStartRule);
    add("mcpServer/tool/call", MCPServerRule);
    add("mcpServer/resource/read", MCPServerRule);
    add("turn/settings/update", RunningTurnSettingsRule);
    add("thread/settings/update", ThreadSettingsRule);
    return t;
  }();
  return *table;
}

// Recognises a capabilities struct that was never filled in: a single set field, even the schema
// version alone, makes it non-empty. A new field in the struct should be added here as well.
bool CapabilitiesEmpty(const caps::RuntimeCapabilities& c) {
  return c.SchemaVersion == 0 && c.Preset.empty() && c.Filesystem.empty() && c.Shell.empty() &&
         c.Network.empty() && c.Browser.empty() && c.Environment.empty() && !c.Skills &&
         !c.Subagents && caps::Items(c.AllowedTools).empty() &&
         caps::Items(c.BlockedTools).empty() && caps::Items(c.AllowedCommands).empty() &&
         caps::Items(c.BlockedCommands).empty() && c.AdditionalInstructions.empty();
}

}  // namespace

std::string CodexDesktopDenial::Text() const {
  return "Codex app-server method " + lib::base::Quote(Method) + " " + Reason;
}

Error CodexDesktopDenialError(CodexDesktopDenial denial) {
  // The text is built before the denial is moved into the payload; the other order would read a
  // moved-from method and reason.
  std::string text = denial.Text();
  return Error::WithPayload(std::move(text), std::move(denial));
}

const CodexDesktopDenial* AsCodexDesktopDenial(const Error& err) {
  return err.As<CodexDesktopDenial>();
}

Result<CodexDesktopFilteredLine> CodexDesktopFilterFields(std::string_view line) {
  // The result starts as the input line, so each early return below forwards it untouched. Lines
  // that do not decode or have no method are left for ApplyMethodTable to judge.
  CodexDesktopFilteredLine out{.Line = std::string(line)};
  auto request = json::ParseRawObject(line);
  if (!request || request->null) return out;
  std::optional<std::string> method = MemberText(*request, "method");
  if (!method || method->empty()) return out;
  ASSIGN_OR_RETURN(out.Drop, CodexDesktopDropUnreviewedFields(*method, *request));
  // With nothing dropped the original bytes are kept; encoding happens only when a field was
  // removed.
  if (!out.Drop) return out;
  ASSIGN_OR_RETURN(out.Line, json::EncodeRawObject(*request), "encode Codex app-server request");
  return out;
}

// Run before any rule, because rules write the model and workspace into requests without testing
// them again.
Status CodexDesktopRPCGuard::CheckGuard() const {
  // An ungoverned session needs no model, since its rules leave the model member alone.
  if (!ModelUngoverned && Model.empty()) return Fail("codex app-server model is empty");
  if (!IsCleanAbsolutePath(Workspace)) {
    return Fail("codex app-server workspace must be absolute and cleaned");
  }
  if (CapabilitiesEmpty(Capabilities)) return Fail("codex app-server capabilities are missing");
  return Ok();
}

// Skips the field filter, so it is meant for a line whose fields have already been reviewed. Use
// RewriteRequest for a line straight from the application.
Result<std::string> CodexDesktopRPCGuard::RewriteReviewed(std::string_view line) const {
  RETURN_IF_ERROR(CheckGuard());
  return ApplyMethodTable(line);
}

Result<std::string> CodexDesktopRPCGuard::ApplyMethodTable(std::string_view line) const {
  Request req{.line = line};
  ASSIGN_OR_RETURN(req.object, json::ParseRawObject(line), "decode Codex app-server request");
  // A JSON null decodes without an error, so it has to be turned away separately.
  if (req.object.null) return Fail("codex app-server request must be an object");
  auto method = req.object.members.find("method");
  // A response of the application to a request of the app-server.
  if (method == req.object.members.end()) return std::string(line);
  std::optional<std::string> name = TextOf(method->second);
  if (!name) return Fail("codex app-server request method must be a string");
  req.method = *name;
  const auto& table = MethodTable();
  // The match is exact and case-sensitive.
  auto rule = table.find(req.method);
  if (rule == table.end()) {
    return Fail(CodexDesktopDenialError({.Method = req.method, .Reason = kNotReviewed}));
  }
  // Runs before the rule, which may rely on listed paths being valid. Pass-through is recognised
  // by the function pointer, so a method that merely forwards must use PassRule itself to get the
  // check for unreviewed members.
  RETURN_IF_ERROR(CheckParamPaths(*this, req, rule->second == PassRule));
  ASSIGN_OR_RETURN(std::optional<std::string> rewritten, rule->second(*this, req));
  // A rule that changed nothing gives no line, and the input is returned as it came.
  return rewritten ? std::move(*rewritten) : std::string(line);
}

Result<CodexDesktopRewrite> CodexDesktopRPCGuard::RewriteRequest(std::string_view line) const {
  // Filtering comes first so that the rules see the line without its unreviewed fields. It also
  // means a filter error is reported ahead of one from CheckGuard.
  ASSIGN_OR_RETURN(CodexDesktopFilteredLine filtered, CodexDesktopFilterFields(line));
  RETURN_IF_ERROR(CheckGuard());
  ASSIGN_OR_RETURN(std::string out, ApplyMethodTable(filtered.Line));
  return CodexDesktopRewrite{.Line = std::move(out), .Drop = std::move(filtered.Drop)};
}

bool CodexDesktopRPCGuard::UsableModel(std::string_view name) const {
  // An empty name is never usable, not even in an ungoverned session.
  if (name.empty()) return false;
  if (ModelUngoverned || name == Model) return true;
  return std::ranges::find(AllowedModels, name) != AllowedModels.end();
}

// Takes and returns raw JSON, ready to store in a member. With Model "a" and "b" in AllowedModels,
// a request for "b" keeps "b", while "c", null or an absent value all become "a". An unusable
// model is replaced silently, not refused; only config writes refuse one.
std::string CodexDesktopRPCGuard::ResolveModel(std::string_view raw) const {
  std::optional<std::string> requested = TextOf(raw);
  if (requested && UsableModel(*requested)) return JSONString(*requested);
  return JSONString(Model);
}

}  // namespace kestrova::cli::codexdesktop
