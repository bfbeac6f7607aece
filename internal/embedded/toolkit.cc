/*
 * Turns plain functions into registered tools and gives them checked access to their JSON
 * arguments. RegisterTools wraps each table row in a FuncHandler, whose Execute and Preview
 * forward to the row's functions. Such a function reads its arguments through the readers here,
 * which all reach the JSON through find, directly or by way of another reader. The lenient readers
 * fold an absent value and an unusable one into the same answer, so RequireInt looks the key up
 * itself before it calls one. Results then go back through TextResult or JsonResult.
 */
#include "internal/embedded/toolkit.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

namespace kestrova::embedded {
namespace {

// The member under `key`, or nothing when `args` is no object or lacks it.
const Json* find(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  // The pointer refers into args, so it is good only while args lives and is not changed; the
  // readers copy the value out before returning.
  return it == args.end() ? nullptr : &*it;
}

// Adapts a pair of functions to the ToolHandler interface. Both are const, so a handler keeps the
// behaviour it was registered with.
class FuncHandler final : public ToolHandler {
 public:
  FuncHandler(ExecuteFn execute, PreviewFn preview)
      : execute_(std::move(execute)), preview_(std::move(preview)) {}

  base::Result<mcp::CallToolResult> Execute(const base::Context& ctx, const Json& args) override {
    // Calling an empty std::function throws, so a row without Execute registers normally and fails
    // here, as an error value, when it is called.
    if (!execute_) return base::Fail("tool has no code");
    return execute_(ctx, args);
  }
  std::string Preview(const base::Context&, const Json& args) override {
    return preview_ ? preview_(args) : std::string();
  }

 private:
  const ExecuteFn execute_;
  const PreviewFn preview_;
};

template <typename V>
base::Result<mcp::CallToolResult> jsonResult(const V& value, JsonResultOptions options) {
  base::Result<std::string> text = json::Write(
      value, {.escape_html = true, .indent = true, .float64_numbers = options.float64_numbers});
  if (!text) return base::Fail(base::Error::Wrap(text.error(), "failed to marshal result"));
  return TextResult(std::move(*text), options.is_error);
}

}  // namespace

base::Result<std::string> RequireString(const Json& args, std::string_view key) {
  const Json* v = find(args, key);
  if (v == nullptr) return base::Fail(fmt::format("missing required argument: {}", key));
  // The type test has to come first, since get_ref throws on a value of another type. A null under
  // the key is present, so it gets this text and not the missing one.
  if (!v->is_string() || v->get_ref<const std::string&>().empty()) {
    return base::Fail(fmt::format("argument {} must be a non-empty string", key));
  }
  return v->get<std::string>();
}

base::Result<std::string> RequireParameter(const Json& args, std::string_view key) {
  const Json* v = find(args, key);
  if (v == nullptr) return base::Fail(fmt::format("{} parameter is required", key));
  if (!v->is_string() || v->get_ref<const std::string&>().empty()) {
    return base::Fail(fmt::format("{} must be a non-empty string", key));
  }
  return v->get<std::string>();
}

base::Result<std::string> RequireText(const Json& args, std::string_view key) {
  const Json* v = find(args, key);
  if (v == nullptr) return base::Fail(fmt::format("missing required argument: {}", key));
  if (!v->is_string()) return base::Fail(fmt::format("argument {} must be a string", key));
  if (v->get_ref<const std::string&>().empty())
    return base::Fail(fmt::format("argument {} must not be empty", key));
  return v->get<std::string>();
}

base::Result<int64_t> RequireInt(const Json& args, std::string_view key) {
  // Integer returns nothing both for an absent key and for a wrong type; looking the key up first
  // keeps the two texts apart. A fraction is accepted: 2.9 yields 2.
  if (find(args, key) == nullptr)
    return base::Fail(fmt::format("missing required argument: {}", key));
  std::optional<int64_t> n = Integer(args, key);
  if (!n) return base::Fail(fmt::format("argument {} must be an integer", key));
  return *n;
}

base::Result<std::vector<std::string>> RequireStringList(const Json& args, std::string_view key) {
  // An absent key, a value that is no array, an empty array and an array such as [1, 2] all end up
  // as an empty list and share one text. [1, "a"] passes as just "a".
  std::vector<std::string> out = StringList(args, key);
  if (out.empty()) return base::Fail(fmt::format("missing required argument: {}", key));
  return out;
}

base::Result<std::vector<std::pair<std::string, std::string>>> RequireStringMap(
    const Json& args, std::string_view key) {
  const Json* v = find(args, key);
  if (v == nullptr) return base::Fail(fmt::format("missing required argument: {}", key));
  if (!v->is_object())
    return base::Fail(fmt::format("argument {} must be an object with string values", key));
  std::vector<std::pair<std::string, std::string>> out;
  // One member of another type refuses the whole argument, dropping the pairs gathered so far. An
  // empty object passes and gives an empty list.
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it.value().is_string())
      return base::Fail(fmt::format("argument {} values must be strings", key));
    out.emplace_back(it.key(), it.value().get<std::string>());
  }
  return out;
}

std::optional<std::string> OptionalString(const Json& args, std::string_view key) {
  std::string s = StringArg(args, key);
  if (s.empty()) return std::nullopt;
  return s;
}

std::string StringArg(const Json& args, std::string_view key) {
  const Json* v = find(args, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

bool Flag(const Json& args, std::string_view key) {
  const Json* v = find(args, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::vector<std::string> StringList(const Json& args, std::string_view key) {
  std::vector<std::string> out;
  const Json* v = find(args, key);
  if (v == nullptr || !v->is_array()) return out;
  for (const Json& e : *v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<double> Number(const Json& args, std::string_view key) {
  const Json* v = find(args, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  // A double holds integers exactly only up to 2^53, so 9007199254740993 reads as
  // 9007199254740992; Integer keeps such values whole.
  return v->get<double>();
}

std::optional<int64_t> Integer(const Json& args, std::string_view key) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const Json* v = find(args, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  // This test must precede is_number_integer, which is also true for unsigned values. Read
  // directly as int64_t, 18446744073709551615 would wrap to -1; here it is held to kMax.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    return u > uint64_t(kMax) ? kMax : int64_t(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  // Drops the fraction toward zero, so -2.7 becomes -2. The NaN and range tests below must run
  // before the final cast, because converting a double that int64_t cannot hold is undefined;
  // infinities end at kMax or kMin.
  double d = std::trunc(v->get<double>());
  if (std::isnan(d)) return 0;
  // 2^63 is the first double past the range; -2^63 is still inside it.
  if (d >= 9223372036854775808.0) return kMax;
  if (d < -9223372036854775808.0) return kMin;
  return int64_t(d);
}

mcp::CallToolResult TextResult(std::string text, bool is_error) {
  // The one-argument call picks the mcp overload brought in by the header's using declaration, so
  // this does not call itself.
  return is_error ? ErrorResult(std::move(text)) : TextResult(std::move(text));
}

base::Result<mcp::CallToolResult> JsonResult(const json::Value& value, JsonResultOptions options) {
  return jsonResult(value, options);
}

base::Result<mcp::CallToolResult> JsonResult(const json::OrderedValue& value,
                                             JsonResultOptions options) {
  return jsonResult(value, options);
}

std::string ListText(const std::vector<std::string>& items) {
  // Items are joined without quoting: "a b" alone prints the same as "a" and "b". An empty list
  // prints "[]".
  return fmt::format("[{}]", fmt::join(items, " "));
}

Json Prop(std::string_view type, std::string_view description) {
  return Json{{"type", type}, {"description", description}};
}

Json StringArrayProp(std::string_view description) {
  // The doubled braces around the items value make it an object; with a single pair, nlohmann
  // would build the array ["type", "string"].
  return Json{{"type", "array"}, {"description", description}, {"items", {{"type", "string"}}}};
}

Json ObjectSchema(std::initializer_list<std::pair<std::string, Json>> properties,
                  std::vector<std::string> required) {
  // Starting from an explicit object makes a tool without arguments get "properties": {} and not
  // null.
  Json props = Json::object();
  // Elements of an initializer_list are const, so each schema is copied. A name given twice keeps
  // the later schema.
  for (const auto& [name, schema] : properties) props[name] = schema;
  Json out = Json::object();
  out["properties"] = std::move(props);
  if (!required.empty()) out["required"] = std::move(required);
  return out;
}

void RegisterTools(BaseProvider& p, std::vector<ToolSpec> table) {
  // The table is taken by value, so its rows can be moved from; every row gets a handler of its
  // own, shared by pointer with the provider.
  for (ToolSpec& t : table) {
    p.RegisterTool(ToolDef{.Name = std::move(t.Name),
                           .Description = std::move(t.Description),
                           .InputSchema = std::move(t.InputSchema),
                           .Destructive = t.Destructive,
                           .ReadOnly = t.ReadOnly},
                   std::make_shared<FuncHandler>(std::move(t.Execute), std::move(t.Preview)));
  }
}

PreviewFn FixedPreview(std::string text) {
  // The closure owns its text and returns a fresh copy on each call, whatever the arguments are.
  return [text = std::move(text)](const Json&) { return text; };
}

base::Status MarkRunning(BaseProvider& p) {
  p.SetStatus({std::string(provider::kStateRunning), ""});
  return base::Ok();
}

base::Status MarkStopped(BaseProvider& p) {
  p.SetStatus({std::string(provider::kStateStopped), ""});
  return base::Ok();
}

}  // namespace kestrova::embedded
