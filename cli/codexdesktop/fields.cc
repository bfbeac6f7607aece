#include "cli/codexdesktop/fields.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "lib/base/quote.h"
#include "lib/json/strict.h"

namespace kestrova::cli::codexdesktop {
namespace {

using lib::base::Error;
using lib::base::Fail;
using lib::base::Result;
namespace json = ::kestrova::lib::json;

constexpr std::string_view kVersionPrefix = "codex-cli ";

const json::Shape& FieldListShape() {
  static const json::Shape* shape = new json::Shape(json::Shape::Record(
      "main.codexDesktopFieldList",
      {{"cli", json::Shape::String()},
       {"tag", json::Shape::String()},
       {"methods", json::Shape::MapOf(json::Shape::ArrayOf(json::Shape::String()))}}));
  return *shape;
}

Result<CodexDesktopFieldList> ParseFieldList(const CodexDesktopEmbeddedFile& file) {
  auto decoded = json::DecodeStrict(file.text, FieldListShape());
  if (!decoded) return Fail(Error::Wrap(decoded.error(), "parse " + std::string(file.name)));
  CodexDesktopFieldList list;
  const json::Value& v = *decoded;
  if (v.contains("cli") && v["cli"].is_string()) list.CLI = v["cli"].get<std::string>();
  if (v.contains("tag") && v["tag"].is_string()) list.Tag = v["tag"].get<std::string>();
  if (v.contains("methods") && v["methods"].is_object()) {
    for (const auto& [method, fields] : v["methods"].items()) {
      std::vector<std::string>& names = list.Methods[method];
      if (!fields.is_array()) continue;
      for (const json::Value& f : fields) {
        if (f.is_string()) names.push_back(f.get<std::string>());
      }
    }
  }
  return list;
}

}  // namespace

Result<std::map<std::string, CodexDesktopFieldList>> LoadCodexDesktopFieldLists(
    std::span<const CodexDesktopEmbeddedFile> files) {
  std::map<std::string, CodexDesktopFieldList> lists;
  for (const CodexDesktopEmbeddedFile& file : files) {
    ASSIGN_OR_RETURN(CodexDesktopFieldList list, ParseFieldList(file));
    std::string version = list.CLI;
    if (version.starts_with(kVersionPrefix)) version.erase(0, kVersionPrefix.size());
    const std::string expected = "codex-cli-" + version + ".json";
    if (file.name != expected) {
      return Fail(std::string(file.name) + " describes " + lib::base::Quote(list.CLI) +
                  "; expected file name " + expected);
    }
    if (list.Methods.empty()) return Fail(std::string(file.name) + " lists no methods");
    std::string key = list.CLI;
    lists[key] = std::move(list);
  }
  return lists;
}

Result<std::map<std::string, CodexDesktopFieldList>> LoadCodexDesktopFieldLists() {
  return LoadCodexDesktopFieldLists(CodexDesktopEmbeddedFieldFiles());
}

CodexDesktopReviewedSets MergeCodexDesktopFieldLists(
    const std::map<std::string, CodexDesktopFieldList>& lists) {
  CodexDesktopReviewedSets merged;
  for (const auto& [cli, list] : lists) {
    for (const auto& [method, fields] : list.Methods) {
      merged[method].insert(fields.begin(), fields.end());
    }
  }
  return merged;
}

const CodexDesktopReviewedSets& CodexDesktopFixedFieldLists() {
  static const CodexDesktopReviewedSets* fixed = new CodexDesktopReviewedSets{
      {"thread/start",
       {"allowProviderModelFallback",
        "approvalPolicy",
        "approvalsReviewer",
        "baseInstructions",
        "config",
        "cwd",
        "daybreakEnabled",
        "daybreakProgramPropagationEnrolled",
        "developerInstructions",
        "dynamicTools",
        "environments",
        "ephemeral",
        "experimentalRawEvents",
        "historyMode",
        "mockExperimentalField",
        "model",
        "modelProvider",
        "multiAgentMode",
        "permissions",
        "personality",
        "projectId",
        "runtimeWorkspaceRoots",
        "sandbox",
        "selectedCapabilityRoots",
        "serviceName",
        "serviceTier",
        "sessionStartSource",
        "threadSource"}},
      {"thread/resume",
       {"approvalPolicy", "approvalsReviewer", "baseInstructions", "config", "cwd",
        "developerInstructions", "excludeTurns", "history", "initialTurnsPage", "model",
        "modelProvider", "path", "permissions", "personality", "runtimeWorkspaceRoots", "sandbox",
        "serviceTier", "threadId"}},
      {"thread/fork",
       {"approvalPolicy",
        "approvalsReviewer",
        "attachToSource",
        "baseInstructions",
        "beforeTurnId",
        "config",
        "cwd",
        "deferGoalContinuation",
        "developerInstructions",
        "ephemeral",
        "excludeTurns",
        "experimentalDisablePredictionMcp",
        "experimentalPredictionMode",
        "lastTurnId",
        "model",
        "modelProvider",
        "path",
        "permissions",
        "runtimeWorkspaceRoots",
        "sandbox",
        "serviceTier",
        "threadId",
        "threadSource"}},
      {"turn/start",
       {"additionalContext",
        "approvalPolicy",
        "approvalsReviewer",
        "clientUserMessageId",
        "collaborationMode",
        "cwd",
        "cyberAccessProgram",
        "disabledPluginIds",
        "effort",
        "environments",
        "input",
        "model",
        "multiAgentMode",
        "outputSchema",
        "parentTurnId",
        "permissions",
        "personality",
        "responsesapiClientMetadata",
        "responsesapiClientMetadataPatch",
        "rootTurnId",
        "runtimeWorkspaceRoots",
        "sandboxPolicy",
        "serviceTier",
        "serviceTierForTurn",
        "summary",
        "threadId",
        "toolOutput",
        "turnTrigger"}},
      {"thread/settings/update",
       {"approvalPolicy", "approvalsReviewer", "collaborationMode", "cwd", "disabledPluginIds",
        "effort", "environments", "model", "multiAgentMode", "permissions", "personality",
        "sandboxPolicy", "serviceTier", "summary", "threadId"}},
      {"turn/settings/update",
       {"approvalsReviewer", "effort", "environments", "model", "serviceTier", "summary",
        "threadId", "turnId"}},
      {"account/login/start",
       {"accessKeyId", "accessToken", "apiKey", "appBrand", "chatgptAccountId", "chatgptPlanType",
        "codexStreamlinedLogin", "region", "secretAccessKey", "sessionToken", "type",
        "useHostedLoginSuccessPage"}},
      {"command/exec",
       {"command", "cwd", "disableOutputCap", "disableTimeout", "env", "outputBytesCap",
        "permissionProfile", "processId", "sandboxPolicy", "size", "streamStdin",
        "streamStdoutStderr", "timeoutMs", "tty"}},
      {"command/exec/write", {"closeStdin", "deltaBase64", "processId"}},
      {"command/exec/resize", {"processId", "size"}},
      {"command/exec/terminate", {"processId"}},
      {"thread/backgroundTerminals/clean", {"threadId"}},
      {"thread/backgroundTerminals/list", {"cursor", "limit", "threadId"}},
      {"thread/backgroundTerminals/terminate", {"processId", "threadId"}},
      {"feedback/upload",
       {"classification", "extraLogFiles", "includeLogs", "reason", "tags", "threadId"}},
      {"feedback/save",
       {"classification", "extraLogFiles", "includeLogs", "reason", "savePath", "tags",
        "threadId"}},
      {"config/read", {"cwd", "includeLayers"}},
      {"config/value/write", {"expectedVersion", "filePath", "keyPath", "mergeStrategy", "value"}},
      {"config/batchWrite", {"edits", "expectedVersion", "filePath", "reloadUserConfig"}},
      {"mcpServer/tool/call",
       {"_meta", "arguments", "environmentId", "server", "threadId", "tool"}},
      {"mcpServer/resource/read",
       {"_meta", "connectorId", "environmentId", "originCallId", "server", "target", "threadId",
        "uri"}},
      {"model/list", {"cursor", "includeHidden", "limit", "modelProvider"}},
      {"fs/readFile", {"path"}},
      {"fs/writeFile", {"dataBase64", "path"}},
      {"fs/createDirectory", {"path", "recursive"}},
      {"fs/getMetadata", {"path"}},
      {"fs/readDirectory", {"path"}},
      {"fs/remove", {"force", "path", "recursive"}},
      {"fs/copy", {"destinationPath", "recursive", "sourcePath"}},
      {"fs/watch", {"path", "watchId"}},
      {"fs/unwatch", {"watchId"}},
      {"fuzzyFileSearch", {"cancellationToken", "query", "roots"}},
      {"fuzzyFileSearch/sessionStart", {"roots", "sessionId"}},
      {"skills/list", {"cwds", "forceReload"}},
      {"skills/extraRoots/set", {"extraRoots"}},
      {"hooks/list", {"cwds", "threadId"}},
      {"plugin/list", {"cwds", "forceRefetch", "marketplaceKinds"}},
      {"plugin/installed", {"cwds", "installSuggestionPluginNames"}},
      {"plugin/read", {"marketplacePath", "pluginName", "remoteMarketplaceName"}},
      {"plugin/search", {"cursor", "cwds", "limit", "scope", "searchTerm"}},
      {"externalAgentConfig/detect",
       {"cwds", "includeHome", "maxSessionAgeDays", "maxSessions", "migrationSource", "source"}},
  };
  return *fixed;
}

CodexDesktopReviewedSets CodexDesktopFieldListsOrExit(
    std::span<const CodexDesktopEmbeddedFile> files) {
  auto lists = LoadCodexDesktopFieldLists(files);
  if (!lists) {
    std::fprintf(stderr, "codex_desktop_fields: %s\n", lists.error().Message().c_str());
    std::exit(1);
  }
  return MergeCodexDesktopFieldLists(*lists);
}

const CodexDesktopReviewedSets& CodexDesktopMergedFieldLists() {
  static const CodexDesktopReviewedSets* merged =
      new CodexDesktopReviewedSets(CodexDesktopFieldListsOrExit(CodexDesktopEmbeddedFieldFiles()));
  return *merged;
}

std::string CodexDesktopFieldDrop::String() const {
  std::string names = "[";
  for (size_t i = 0; i < Fields.size(); ++i) {
    if (i > 0) names += " ";
    names += lib::base::Quote(Fields[i]);
  }
  return "unreviewed field(s) " + names + "] from Codex app-server method " +
         lib::base::Quote(Method);
}

Result<std::optional<CodexDesktopFieldDrop>> CodexDesktopDropUnreviewedFields(
    std::string_view method, json::RawObject& request, const CodexDesktopReviewedSets& merged) {
  const CodexDesktopReviewedSets& fixed = CodexDesktopFixedFieldLists();
  const std::set<std::string>* reviewed = nullptr;
  if (auto it = fixed.find(method); it != fixed.end()) {
    reviewed = &it->second;
  } else if (auto m = merged.find(method); m != merged.end()) {
    reviewed = &m->second;
  }
  if (reviewed == nullptr) return std::nullopt;
  auto params = request.members.find("params");
  if (params == request.members.end() || json::KindOf(params->second) != json::RawKind::kObject) {
    return std::nullopt;
  }
  auto object = json::ParseRawObject(params->second);
  if (!object) return std::nullopt;
  CodexDesktopFieldDrop drop{.Method = std::string(method)};
  for (auto it = object->members.begin(); it != object->members.end();) {
    if (reviewed->contains(it->first)) {
      ++it;
      continue;
    }
    drop.Fields.push_back(it->first);
    it = object->members.erase(it);
  }
  if (drop.Fields.empty()) return std::nullopt;
  // The members come out of the map in byte order already.
  ASSIGN_OR_RETURN(params->second, json::EncodeRawObject(*object),
                   "encode Codex app-server request params");
  return drop;
}

Result<std::optional<CodexDesktopFieldDrop>> CodexDesktopDropUnreviewedFields(
    std::string_view method, json::RawObject& request) {
  return CodexDesktopDropUnreviewedFields(method, request, CodexDesktopMergedFieldLists());
}

}  // namespace kestrova::cli::codexdesktop
