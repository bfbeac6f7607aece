// Records of the Model Context Protocol as they travel on the wire: JSON-RPC
// messages, tools, call results, prompts and the initialize exchange. Each
// record converts to and from JSON with members in the order the official
// TypeScript SDK writes them.
//
//   Tool t = NewTool("echo", "Echo a text");
//   Json wire = ToJson(t);   // {"name":"echo","description":...,"inputSchema":...}
//
// The records are plain values; they are safe to copy between threads.
#ifndef KESTROVA_LIB_MCP_TYPES_H_
#define KESTROVA_LIB_MCP_TYPES_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"
#include "lib/base/result.h"

namespace kestrova::lib::mcp {

// Insertion-ordered JSON, so members go out in the order they were set.
using Json = nlohmann::ordered_json;

inline constexpr std::string_view kLatestProtocolVersion = "2025-11-25";
// Versions a server accepts and echoes; the newest first.
const std::vector<std::string>& SupportedProtocolVersions();
bool IsSupportedProtocolVersion(std::string_view version);

// JSON-RPC 2.0 error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// The error member of a JSON-RPC error response. An Error returned by a
// client for a server's error answer carries this as its payload.
struct RpcError {
  int code = kInternalError;
  std::string message;
  std::optional<Json> data;
};
Json ToJson(const RpcError& e);
// An Error whose text is the message and whose payload is `e`.
base::Error ToError(const RpcError& e);

// Messages. Ids are kept as JSON (a number or a text).
Json MakeRequest(const Json& id, std::string_view method, std::optional<Json> params);
Json MakeNotification(std::string_view method, std::optional<Json> params);
Json MakeResult(const Json& id, Json result);
Json MakeErrorResponse(const Json& id, const RpcError& e);

struct Implementation {
  std::string name;
  std::string version;
};

struct ToolAnnotations {
  std::string title;  // omitted when empty
  std::optional<bool> read_only_hint;
  std::optional<bool> destructive_hint;
  std::optional<bool> idempotent_hint;
  std::optional<bool> open_world_hint;
};

struct Tool {
  std::string name;
  std::string description;
  // The schema as an object; ignored when raw_input_schema is set.
  Json input_schema = Json::object();
  // Schema text written as it stands (kept from a cache or another server).
  std::string raw_input_schema;
  std::optional<ToolAnnotations> annotations;
  std::optional<Json> meta;  // "_meta"
};

// A tool with an input schema of type "object" without properties and the
// protocol's default hints: read-only false, destructive true, idempotent
// false, open-world true.
Tool NewTool(std::string name, std::string description);

Json ToJson(const Tool& t);
base::Result<Tool> ToolFromJson(const Json& j);

// One content item. Text items are read into `text`; every item keeps its
// JSON in `raw`, which is what goes back on the wire for non-text items.
struct Content {
  std::string type = "text";
  std::string text;
  Json raw;
};
Content TextContent(std::string text);
Json ToJson(const Content& c);
Json ToJson(Content&& c);
Content ContentFromJson(const Json& j);
Content ContentFromJson(Json&& j);

struct CallToolResult {
  std::vector<Content> content;
  bool is_error = false;
  std::optional<Json> structured_content;
  std::optional<Json> meta;
};
// A result with one text item, without or with the error flag.
CallToolResult TextResult(std::string text);
CallToolResult ErrorResult(std::string text);
Json ToJson(const CallToolResult& r);
// The same, moving the items out of `r`.
Json ToJson(CallToolResult&& r);
base::Result<CallToolResult> CallToolResultFromJson(const Json& j);
// The same, moving the items out of `j` instead of copying them.
base::Result<CallToolResult> CallToolResultFromJson(Json&& j);

class ServerSession;

struct CallToolRequest {
  std::string name;
  Json arguments = Json::object();
  std::optional<Json> meta;
  // Set by the server for handlers: the session the call came in on.
  std::shared_ptr<ServerSession> session;
};

struct PromptArgument {
  std::string name;
  std::string description;
  bool required = false;
};

struct Prompt {
  std::string name;
  std::string description;
  std::vector<PromptArgument> arguments;
};
Json ToJson(const Prompt& p);

struct PromptMessage {
  std::string role = "user";
  Content content;
};

struct GetPromptRequest {
  std::string name;
  std::map<std::string, std::string> arguments;
  std::shared_ptr<ServerSession> session;
};

struct GetPromptResult {
  std::string description;
  std::vector<PromptMessage> messages;
};
Json ToJson(const GetPromptResult& r);

struct InitializeRequest {
  std::string protocol_version{kLatestProtocolVersion};
  Json capabilities = Json::object();
  Implementation client_info;
};
Json ToJson(const InitializeRequest& r);
base::Result<InitializeRequest> InitializeRequestFromJson(const Json& j);

struct InitializeResult {
  std::string protocol_version;
  Json capabilities = Json::object();
  Implementation server_info;
  std::string instructions;  // omitted when empty
};
Json ToJson(const InitializeResult& r);
base::Result<InitializeResult> InitializeResultFromJson(const Json& j);

struct ListToolsResult {
  std::vector<Tool> tools;
  std::string next_cursor;  // empty on the last page
};
base::Result<ListToolsResult> ListToolsResultFromJson(const Json& j);

// URL-mode elicitation: the server asks the client to send its user to `url`.
struct ElicitUrlRequest {
  std::string message;
  std::string elicitation_id;
  std::string url;
};

struct ElicitResult {
  std::string action;  // "accept", "decline" or "cancel"
  std::optional<Json> content;
};

// Arrays and objects nest at most this deep in a text ParseJson reads, as in
// lib/json's reader: deeper values would exhaust the stack of the code that
// copies or writes them.
inline constexpr int kMaxJsonDepth = 10000;

// Parses one JSON text; a failure names the parser's complaint.
base::Result<Json> ParseJson(std::string_view text);

}  // namespace kestrova::lib::mcp

#endif  // KESTROVA_LIB_MCP_TYPES_H_
