// What a built-in provider's tools are written with: readers of the call's
// arguments that give the fixed refusal texts, builders of results and of
// input schemas, and the table through which a provider registers its
// tools as plain functions instead of one handler class each.
//
//   RegisterTools(*this, {
//       {.Name = "hash", .Description = "Hash a string.",
//        .InputSchema = ObjectSchema({{"input", Prop("string", "The string to hash")}}, {"input"}),
//        .Execute = [](const base::Context&, const Json& a) -> base::Result<mcp::CallToolResult> {
//          ASSIGN_OR_REFUSE(std::string input, RequireString(a, "input"));
//          return TextResult(Digest(input));
//        },
//        .Preview = FixedPreview("Will hash the input")},
//   });
//
// Readers take the call's arguments as they came: anything that is not a
// JSON object reads as an empty one, and a value of the wrong type as an
// absent one. Only the Require readers refuse; their texts are the ones
// agents see.
// Everything here is stateless and safe from any thread.
#ifndef KESTROVA_INTERNAL_EMBEDDED_TOOLKIT_H_
#define KESTROVA_INTERNAL_EMBEDDED_TOOLKIT_H_

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/embedded/embedded.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/json/json.h"
#include "lib/mcp/types.h"

namespace kestrova::embedded {

namespace json = ::kestrova::lib::json;

// --- Arguments -------------------------------------------------------------

// The text of a required argument: "missing required argument: <key>" when
// it is absent, "argument <key> must be a non-empty string" when it is not a
// JSON string or is empty. The text is not trimmed.
base::Result<std::string> RequireString(const Json& args, std::string_view key);
// The same test with the texts of the Google Cloud tools: "<key> parameter
// is required" when absent, "<key> must be a non-empty string" when not a
// JSON string or empty. A text of blanks passes.
base::Result<std::string> RequireParameter(const Json& args, std::string_view key);
// The text when it is a JSON string and not empty; otherwise nothing, so the
// tool's default applies.
std::optional<std::string> OptionalString(const Json& args, std::string_view key);
// The text when it is a JSON string (empty included), else "": what a
// preview prints for a value it cannot use.
std::string StringArg(const Json& args, std::string_view key);
// Set only by the JSON value true; the text "true" and 1 are not.
bool Flag(const Json& args, std::string_view key);
// The string elements of a JSON array, in order; other elements are skipped.
std::vector<std::string> StringList(const Json& args, std::string_view key);
// A JSON number as it came.
std::optional<double> Number(const Json& args, std::string_view key);
// A JSON number with its fraction dropped toward zero, held to the range of
// int64 (NaN reads as 0).
std::optional<int64_t> Integer(const Json& args, std::string_view key);

// The strict readers of the Kubernetes tools, with their texts:
// RequireText tells a wrong type ("argument <key> must be a string", a null
// included) from an empty text ("argument <key> must not be empty").
base::Result<std::string> RequireText(const Json& args, std::string_view key);
// Integer, or "missing required argument: <key>" / "argument <key> must be
// an integer" (a text "8080" included); no range test.
base::Result<int64_t> RequireInt(const Json& args, std::string_view key);
// StringList, or "missing required argument: <key>" when it holds no text.
base::Result<std::vector<std::string>> RequireStringList(const Json& args, std::string_view key);
// An object of texts: "argument <key> values must be strings" for a member
// of another type, "argument <key> must be an object with string values"
// for anything but an object.
base::Result<std::vector<std::pair<std::string, std::string>>> RequireStringMap(
    const Json& args, std::string_view key);

// Assigns the value of a step that yields base::Result<T>, or returns its
// error's text as the error result of the tool call:
//   ASSIGN_OR_REFUSE(std::string name, RequireString(a, "name"));
// For handlers returning mcp::CallToolResult or base::Result of it.
#define ASSIGN_OR_REFUSE(lhs, expr) \
  ASSIGN_OR_REFUSE_IMPL_(KESTROVA_CONCAT_(kestrova_refuse_, __LINE__), lhs, expr)
#define ASSIGN_OR_REFUSE_IMPL_(tmp, lhs, expr)                                  \
  auto tmp = (expr);                                                            \
  if (!tmp.has_value()) {                                                       \
    return ::kestrova::lib::mcp::ErrorResult(std::move(tmp).error().Message()); \
  }                                                                             \
  lhs = std::move(tmp).value()

// --- Results ---------------------------------------------------------------

using mcp::ErrorResult;  // one text item, error flag set
using mcp::TextResult;   // one text item

// One text item with the error flag as given.
mcp::CallToolResult TextResult(std::string text, bool is_error);

struct JsonResultOptions {
  bool is_error = false;
  // Numbers as a float64 would print (decoded JSON of unknown shape).
  bool float64_numbers = false;
};
// The value as JSON with a two-space indent and "<", ">", "&" escaped, as
// the one text item. Fails only when the value cannot be written:
// "failed to marshal result: <cause>".
base::Result<mcp::CallToolResult> JsonResult(const json::Value& value,
                                             JsonResultOptions options = {});
base::Result<mcp::CallToolResult> JsonResult(const json::OrderedValue& value,
                                             JsonResultOptions options = {});

// "[a b c]": a list as previews and messages print it.
std::string ListText(const std::vector<std::string>& items);

// --- Schemas ---------------------------------------------------------------

// {"type": type, "description": description}
Json Prop(std::string_view type, std::string_view description);
// An array of strings.
Json StringArrayProp(std::string_view description);
// {"properties": {...}, "required": [...]}, properties in the given order
// and "required" only when not empty; RegisterTool adds "type": "object".
Json ObjectSchema(std::initializer_list<std::pair<std::string, Json>> properties,
                  std::vector<std::string> required = {});

// --- Registration ----------------------------------------------------------

// A tool's code. It reports every failure the tool decides as an error
// result; an error value means the call itself broke.
using ExecuteFn =
    std::function<base::Result<mcp::CallToolResult>(const base::Context&, const Json&)>;
// The one-line confirmation text; runs nothing and cannot fail.
using PreviewFn = std::function<std::string(const Json&)>;

// One row of a provider's tool table: its definition and its code.
struct ToolSpec {
  std::string Name;
  std::string Description;
  Json InputSchema;
  bool Destructive = false;
  bool ReadOnly = false;
  ExecuteFn Execute;
  PreviewFn Preview;
};

// Registers each row in order with RegisterTool. A row without Preview
// previews as the empty text.
void RegisterTools(BaseProvider& p, std::vector<ToolSpec> table);

// A preview that is always `text`.
PreviewFn FixedPreview(std::string text);

// Start and Stop of a provider that has nothing to start: the status becomes
// "running" or "stopped" with an empty error text. Never fail.
base::Status MarkRunning(BaseProvider& p);
base::Status MarkStopped(BaseProvider& p);

}  // namespace kestrova::embedded

#endif  // KESTROVA_INTERNAL_EMBEDDED_TOOLKIT_H_
