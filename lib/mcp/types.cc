/*
 * Turns MCP records into JSON and back, and assembles the JSON-RPC envelopes that carry them.
 * Writers add members in a fixed order and leave out optional ones that are unset or empty.
 * Readers check the outer shape and the few members a record cannot do without, and let an
 * optional member of the wrong type fall back to a default. Where a record has both a copying and
 * a moving overload, the copying one passes a copy to the moving one, so the conversion is written
 * once.
 */
#include "lib/mcp/types.h"

#include <algorithm>

#include <fmt/format.h>

#include "lib/mcp/json_reader.h"

namespace kestrova::lib::mcp {

using base::Error;
using base::Fail;
using base::Result;

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference. Its first entry repeats kLatestProtocolVersion by hand; change both together.
const std::vector<std::string>& SupportedProtocolVersions() {
  static const std::vector<std::string> kVersions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                     "2024-11-05"};
  return kVersions;
}

bool IsSupportedProtocolVersion(std::string_view version) {
  const auto& v = SupportedProtocolVersions();
  return std::find(v.begin(), v.end(), version) != v.end();
}

Result<Json> ParseJson(std::string_view text) { return internal::ReadJson(text); }

namespace {

// Absent, of another type and truly empty all come back as "", so a caller that needs the member
// tests for empty: a tool whose name is 5 is refused as having no name.
std::string StringMember(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Nothing is coerced: 1 or "true" counts as unset, which keeps an unset hint distinct from an
// explicit false.
std::optional<bool> BoolMember(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

Json ToJson(const RpcError& e) {
  Json j = {{"code", e.code}, {"message", e.message}};
  if (e.data) j["data"] = *e.data;
  return j;
}

Error ToError(const RpcError& e) { return Error::WithPayload(e.message, e); }

// Member order follows the SDK: a request is the method and params, then
// "jsonrpc" and "id"; a result puts "result" first; an error "jsonrpc" first.
namespace {

// An object with room for `n` members, built by appending names known to
// be distinct (the map's own insert scans for a duplicate each time).
class ObjectBuilder {
 public:
  // `n` is a capacity, not a limit: a further Add still works but may reallocate the list.
  explicit ObjectBuilder(size_t n) : j_(Json::object()) { List().reserve(n); }
  // No duplicate check is made here: adding a name twice would put two members of that name on the
  // wire.
  ObjectBuilder& Add(std::string_view key, Json value) {
    List().emplace_back(std::string(key), std::move(value));
    return *this;
  }
  // Leaves j_ null, so the builder is spent: a later Add would throw in List(), which needs an
  // object.
  Json Done() { return std::move(j_); }

 private:
  // Refers to the vector underneath the ordered map; appending through it is what bypasses the
  // map's scan for an equal key.
  Json::object_t::Container& List() { return j_.get_ref<Json::object_t&>(); }
  Json j_;
};

}  // namespace

Json MakeRequest(const Json& id, std::string_view method, std::optional<Json> params) {
  ObjectBuilder b(4);
  b.Add("method", method);
  // Without params the member is absent, not null.
  if (params) b.Add("params", std::move(*params));
  return b.Add("jsonrpc", "2.0").Add("id", id).Done();
}

// Carries no id, which in JSON-RPC marks a message that gets no answer.
Json MakeNotification(std::string_view method, std::optional<Json> params) {
  ObjectBuilder b(3);
  b.Add("method", method);
  if (params) b.Add("params", std::move(*params));
  return b.Add("jsonrpc", "2.0").Done();
}

Json MakeResult(const Json& id, Json result) {
  return ObjectBuilder(3)
      .Add("result", std::move(result))
      .Add("jsonrpc", "2.0")
      .Add("id", id)
      .Done();
}

// `id` may be null when the request's own id could not be read. A parse error then gives
// {"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}}.
Json MakeErrorResponse(const Json& id, const RpcError& e) {
  return ObjectBuilder(3).Add("jsonrpc", "2.0").Add("id", id).Add("error", ToJson(e)).Done();
}

Tool NewTool(std::string name, std::string description) {
  Tool t;
  t.name = std::move(name);
  t.description = std::move(description);
  t.input_schema = Json{{"type", "object"}};
  t.annotations = ToolAnnotations{.read_only_hint = false,
                                  .destructive_hint = true,
                                  .idempotent_hint = false,
                                  .open_world_hint = true};
  return t;
}

Json ToJson(const Tool& t) {
  Json j = Json::object();
  j["name"] = t.name;
  if (!t.description.empty()) j["description"] = t.description;
  Json schema = t.input_schema;
  // The raw text replaces input_schema only if it parses to an object; otherwise input_schema
  // stays in force.
  if (!t.raw_input_schema.empty()) {
    if (auto parsed = ParseJson(t.raw_input_schema); parsed && parsed->is_object()) {
      schema = std::move(*parsed);
    }
  }
  // Guarantees an object on the wire: a null or list schema becomes {"type":"object"}, while an
  // empty object passes unchanged.
  if (!schema.is_object()) schema = Json{{"type", "object"}};
  j["inputSchema"] = std::move(schema);
  if (t.annotations) {
    const ToolAnnotations& a = *t.annotations;
    Json aj = Json::object();
    if (!a.title.empty()) aj["title"] = a.title;
    // Tests whether the hint is set, not its value, so an explicit false is written too.
    if (a.read_only_hint) aj["readOnlyHint"] = *a.read_only_hint;
    if (a.destructive_hint) aj["destructiveHint"] = *a.destructive_hint;
    if (a.idempotent_hint) aj["idempotentHint"] = *a.idempotent_hint;
    if (a.open_world_hint) aj["openWorldHint"] = *a.open_world_hint;
    j["annotations"] = std::move(aj);
  }
  if (t.meta) j["_meta"] = *t.meta;
  return j;
}

// Fails only for a non-object or a missing name. A schema that is not an object leaves the default
// empty one, and raw_input_schema stays empty.
Result<Tool> ToolFromJson(const Json& j) {
  if (!j.is_object()) return Fail("tool is not an object");
  Tool t;
  t.name = StringMember(j, "name");
  if (t.name.empty()) return Fail("tool has no name");
  t.description = StringMember(j, "description");
  if (auto it = j.find("inputSchema"); it != j.end() && it->is_object()) {
    t.input_schema = *it;
  }
  if (auto it = j.find("annotations"); it != j.end() && it->is_object()) {
    ToolAnnotations a;
    a.title = StringMember(*it, "title");
    a.read_only_hint = BoolMember(*it, "readOnlyHint");
    a.destructive_hint = BoolMember(*it, "destructiveHint");
    a.idempotent_hint = BoolMember(*it, "idempotentHint");
    a.open_world_hint = BoolMember(*it, "openWorldHint");
    t.annotations = a;
  }
  if (auto it = j.find("_meta"); it != j.end()) t.meta = *it;
  return t;
}

Content TextContent(std::string text) {
  Content c;
  c.type = "text";
  c.text = std::move(text);
  return c;
}

Json ToJson(const Content& c) { return ToJson(Content(c)); }

// For text items the `text` field wins over the copy in `raw`: raw
// {"type":"text","text":"a","annotations":{}} with text "b" goes out with "b" and its annotations.
// Other items go out as `raw`, so a changed `type` has no effect on them unless `raw` is null.
Json ToJson(Content&& c) {
  if (c.type == "text") {
    // Keep members such as annotations from the item as it was received.
    if (!c.raw.is_object())
      return ObjectBuilder(2).Add("type", "text").Add("text", std::move(c.text)).Done();
    Json j = std::move(c.raw);
    j["text"] = std::move(c.text);
    return j;
  }
  if (!c.raw.is_null()) return std::move(c.raw);
  return Json{{"type", c.type}};
}

Content ContentFromJson(const Json& j) { return ContentFromJson(Json(j)); }

// Never fails. A value that is not an object keeps the default type "text" with empty text; an
// object without a type gets type "".
Content ContentFromJson(Json&& j) {
  Content c;
  if (j.is_object()) {
    c.type = StringMember(j, "type");
    if (c.type == "text") c.text = StringMember(j, "text");
  }
  // Must come last, since the members above are read from `j` before it is emptied.
  c.raw = std::move(j);
  return c;
}

CallToolResult TextResult(std::string text) {
  CallToolResult r;
  r.content.push_back(TextContent(std::move(text)));
  return r;
}

// The failure travels inside an ordinary result, unlike MakeErrorResponse, which answers the
// request itself with an error.
CallToolResult ErrorResult(std::string text) {
  CallToolResult r = TextResult(std::move(text));
  r.is_error = true;
  return r;
}

Json ToJson(const CallToolResult& r) { return ToJson(CallToolResult(r)); }

Json ToJson(CallToolResult&& r) {
  Json content = Json::array();
  content.get_ref<Json::array_t&>().reserve(r.content.size());
  for (Content& c : r.content) content.push_back(ToJson(std::move(c)));
  ObjectBuilder b(4);
  // Written even when empty, as [], whereas a false is_error is left out and reads back as false.
  b.Add("content", std::move(content));
  if (r.structured_content) b.Add("structuredContent", std::move(*r.structured_content));
  if (r.is_error) b.Add("isError", true);
  if (r.meta) b.Add("_meta", std::move(*r.meta));
  return b.Done();
}

Result<CallToolResult> CallToolResultFromJson(const Json& j) {
  return CallToolResultFromJson(Json(j));
}

// Missing content gives an empty list, but content of another type is an error. Single items are
// not checked.
Result<CallToolResult> CallToolResultFromJson(Json&& j) {
  if (!j.is_object()) return Fail("call-tool result is not an object");
  CallToolResult r;
  if (auto it = j.find("content"); it != j.end()) {
    if (!it->is_array()) return Fail("call-tool result content is not a list");
    r.content.reserve(it->size());
    for (Json& c : *it) r.content.push_back(ContentFromJson(std::move(c)));
  }
  r.is_error = BoolMember(j, "isError").value_or(false);
  if (auto it = j.find("structuredContent"); it != j.end()) r.structured_content = std::move(*it);
  if (auto it = j.find("_meta"); it != j.end()) r.meta = std::move(*it);
  return r;
}

Json ToJson(const Prompt& p) {
  Json j = Json::object();
  j["name"] = p.name;
  if (!p.description.empty()) j["description"] = p.description;
  if (!p.arguments.empty()) {
    Json args = Json::array();
    for (const PromptArgument& a : p.arguments) {
      Json aj = Json::object();
      aj["name"] = a.name;
      if (!a.description.empty()) aj["description"] = a.description;
      if (a.required) aj["required"] = true;
      args.push_back(std::move(aj));
    }
    j["arguments"] = std::move(args);
  }
  return j;
}

// `messages` is written even when empty; a description is not.
Json ToJson(const GetPromptResult& r) {
  Json j = Json::object();
  if (!r.description.empty()) j["description"] = r.description;
  Json messages = Json::array();
  for (const PromptMessage& m : r.messages) {
    messages.push_back(Json{{"role", m.role}, {"content", ToJson(m.content)}});
  }
  j["messages"] = std::move(messages);
  return j;
}

Json ToJson(const InitializeRequest& r) {
  Json j = Json::object();
  j["protocolVersion"] = r.protocol_version;
  j["capabilities"] = r.capabilities.is_object() ? r.capabilities : Json::object();
  j["clientInfo"] = Json{{"name", r.client_info.name}, {"version", r.client_info.version}};
  return j;
}

Result<InitializeRequest> InitializeRequestFromJson(const Json& j) {
  if (!j.is_object()) return Fail("initialize params are not an object");
  InitializeRequest r;
  // Overwrites the record's default version, so a request that names none yields "" and not the
  // latest version.
  r.protocol_version = StringMember(j, "protocolVersion");
  if (auto it = j.find("capabilities"); it != j.end() && it->is_object()) {
    r.capabilities = *it;
  }
  if (auto it = j.find("clientInfo"); it != j.end() && it->is_object()) {
    r.client_info.name = StringMember(*it, "name");
    r.client_info.version = StringMember(*it, "version");
  }
  return r;
}

Json ToJson(const InitializeResult& r) {
  Json j = Json::object();
  j["protocolVersion"] = r.protocol_version;
  j["capabilities"] = r.capabilities.is_object() ? r.capabilities : Json::object();
  j["serverInfo"] = Json{{"name", r.server_info.name}, {"version", r.server_info.version}};
  if (!r.instructions.empty()) j["instructions"] = r.instructions;
  return j;
}

Result<InitializeResult> InitializeResultFromJson(const Json& j) {
  if (!j.is_object()) return Fail("initialize result is not an object");
  InitializeResult r;
  r.protocol_version = StringMember(j, "protocolVersion");
  // Stricter than the request reader: a result without a version is refused.
  if (r.protocol_version.empty()) return Fail("initialize result has no protocol version");
  if (auto it = j.find("capabilities"); it != j.end() && it->is_object()) {
    r.capabilities = *it;
  }
  if (auto it = j.find("serverInfo"); it != j.end() && it->is_object()) {
    r.server_info.name = StringMember(*it, "name");
    r.server_info.version = StringMember(*it, "version");
  }
  r.instructions = StringMember(j, "instructions");
  return r;
}

Result<ListToolsResult> ListToolsResultFromJson(const Json& j) {
  if (!j.is_object()) return Fail("tools/list result is not an object");
  auto it = j.find("tools");
  if (it == j.end() || !it->is_array()) return Fail("tools/list result has no tool list");
  ListToolsResult r;
  for (const Json& tj : *it) {
    // One malformed tool fails the whole page; no partial list is returned.
    ASSIGN_OR_RETURN(Tool t, ToolFromJson(tj), "tools/list result");
    r.tools.push_back(std::move(t));
  }
  r.next_cursor = StringMember(j, "nextCursor");
  return r;
}

}  // namespace kestrova::lib::mcp
