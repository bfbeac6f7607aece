// Each step is compiled as "def __step__(): <code>" and run on an
// interpreter thread of its own; the caller's context cancels it through a
// callback that is disarmed, under a lock, before the thread goes away.
#include "internal/skills/runtime.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/base/quote.h"
#include "lib/json/json.h"
#include "lib/starlark/starlark.h"

namespace kestrova::skills {
namespace {

namespace sl = lib::starlark;
using lib::base::Context;
using lib::base::Fail;
using lib::base::Quote;
using lib::base::Wrap;
using mcp::Json;

// Shared by the conversions in both directions, so nesting is reported in the same words whichever
// side the value came from.
Error TooDeep() { return Error(fmt::format("value nested deeper than {} levels", kMaxValueDepth)); }

// --- JSON text to Starlark, numbers read from their text ---

class JSONReader {
 public:
  explicit JSONReader(std::string_view s) : s_(s) {}

  // Reads one value from the start and does not look at what follows it: "1 2" gives 1. A number
  // that could not be converted is reported only here, after the whole value has parsed, so a
  // syntax error anywhere in the value takes precedence over it.
  Result<sl::Value> ReadFirst() {
    skipSpace();
    auto v = value(0);
    if (!v) return Fail(Wrap(v.error(), "json parse"));
    if (number_error_) return Fail(*number_error_);
    return v;
  }

 private:
  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  // Describes the byte at i_, so callers must leave i_ on the offending character. At the end of
  // the text there is no such byte, and what is dropped in favour of the end-of-input message.
  Error syntax(std::string_view what) const {
    if (i_ >= s_.size()) return Error("unexpected end of JSON input");
    return Error(fmt::format("invalid character {} {}",
                             lib::base::QuoteRune(static_cast<unsigned char>(s_[i_])), what));
  }

  Result<sl::Value> value(int depth) {
    // The outermost value has depth 0 and each object or array adds one. The check comes before
    // any recursion, so hostile or runaway nesting ends in an error and not in an exhausted stack.
    if (depth > kMaxValueDepth) return Fail(TooDeep());
    if (i_ >= s_.size()) return Fail(syntax(""));
    char c = s_[i_];
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"') {
      ASSIGN_OR_RETURN(std::string str, string());
      return sl::MakeString(std::move(str));
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    for (auto [word, v] : {std::pair<std::string_view, sl::Value>{"true", sl::Value::Bool(true)},
                           {"false", sl::Value::Bool(false)},
                           {"null", sl::Value::None()}}) {
      // Only the prefix is compared. In [truex] the word true is accepted here, and the array loop
      // then rejects the x because it is neither a comma nor a closing bracket.
      if (s_.substr(i_, word.size()) == word) {
        i_ += word.size();
        return v;
      }
    }
    return Fail(syntax("looking for beginning of value"));
  }

  Result<sl::Value> object(int depth) {
    ++i_;
    sl::Value d = sl::MakeDict();
    skipSpace();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return d;
    }
    for (;;) {
      skipSpace();
      if (i_ >= s_.size() || s_[i_] != '"')
        return Fail(syntax("looking for beginning of object key string"));
      ASSIGN_OR_RETURN(std::string key, string());
      skipSpace();
      if (i_ >= s_.size() || s_[i_] != ':') return Fail(syntax("after object key"));
      ++i_;
      skipSpace();
      ASSIGN_OR_RETURN(sl::Value v, value(depth + 1));
      RETURN_IF_ERROR(sl::DictSet(d, sl::MakeString(std::move(key)), v));
      skipSpace();
      // After a comma the loop insists on another key, so {"a":1,} is an error. The empty object
      // was handled before the loop for the same reason.
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        return d;
      }
      return Fail(syntax("after object key:value pair"));
    }
  }

  Result<sl::Value> array(int depth) {
    ++i_;
    std::vector<sl::Value> elems;
    skipSpace();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return sl::MakeList({});
    }
    for (;;) {
      skipSpace();
      ASSIGN_OR_RETURN(sl::Value v, value(depth + 1));
      elems.push_back(std::move(v));
      skipSpace();
      // A comma must be followed by a value: in [1,] the next call to value() meets the bracket
      // and fails.
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        return sl::MakeList(std::move(elems));
      }
      return Fail(syntax("after array element"));
    }
  }

  // Expects a code point that is not a surrogate and is at most 0x10FFFF; string() replaces lone
  // surrogates before calling. For U+00E9 the second branch writes 0xC0 | 3 = 0xC3 and then 0x80 |
  // 0x29 = 0xA9.
  static void appendUTF8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Reads exactly four hex digits of either case, most significant first: 00e9 gives 233. i_ and
  // *out change only when all four are valid, so on failure the caller still stands at the first
  // digit.
  bool hex4(uint32_t* out) {
    if (i_ + 4 > s_.size()) return false;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_ + k];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= c - '0';
      else if (c >= 'a' && c <= 'f')
        v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v |= c - 'A' + 10;
      else
        return false;
    }
    i_ += 4;
    *out = v;
    return true;
  }

  // Enters with i_ on the opening quote and leaves it just past the closing one. Bytes outside
  // escapes are copied as they are, without a check that they form valid UTF-8.
  Result<std::string> string() {
    ++i_;
    std::string out;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return out;
      }
      // The cast matters where char is signed: bytes of 0x80 and above would be negative there,
      // and non-ASCII text would be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return Fail(syntax("in string literal"));
      if (c != '\\') {
        out += c;
        ++i_;
        continue;
      }
      ++i_;
      // Text that ends right after a backslash leaves the loop and gets the end-of-input error
      // below.
      if (i_ >= s_.size()) break;
      char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!hex4(&cp)) return Fail(syntax("in \\u hexadecimal character escape"));
          if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
            size_t save = i_;
            i_ += 2;
            uint32_t lo;
            if (hex4(&lo) && lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              i_ = save;
              cp = 0xFFFD;
            }
          } else if (cp >= 0xD800 && cp < 0xE000) {
            // A low half without a high half before it has no character of its own and becomes the
            // replacement character.
            cp = 0xFFFD;
          }
          appendUTF8(out, cp);
          break;
        }
        // i_ already passed the escape letter; stepping back makes the error name that letter.
        default: --i_; return Fail(syntax("in string escape code"));
      }
    }
    return Fail(Error("unexpected end of JSON input"));
  }

  // Checks the JSON number grammar first and converts afterwards, so NumberFromText gets text of a
  // known shape from here.
  Result<sl::Value> number() {
    size_t start = i_;
    if (s_[i_] == '-') ++i_;
    auto digits = [&] {
      size_t b = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ > b;
    };
    // A leading zero stands alone. In [012] the number is 0, and the array loop then fails on the
    // 1.
    if (i_ < s_.size() && s_[i_] == '0')
      ++i_;
    else if (!digits())
      return Fail(syntax("in numeric literal"));
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return Fail(syntax("after decimal point in numeric literal"));
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return Fail(syntax("in exponent of numeric literal"));
    }
    std::string text(s_.substr(start, i_ - start));
    auto v = NumberFromText(text);
    if (!v) {
      // Keeps the first conversion error and lets parsing go on with None as a placeholder. The
      // placeholder does not reach the caller, since ReadFirst fails whenever this is set.
      if (!number_error_) number_error_ = v.error();
      return sl::Value::None();
    }
    return *v;
  }

 public:
  // The decimal point alone decides the kind: 1.0 becomes a float and 1 an int. An exponent
  // without a point, such as 1e3, takes the integer path, where from_chars stops at the e and the
  // text is refused as invalid syntax. Whole numbers beyond 64 signed bits, such as
  // 9223372036854775808, are refused as out of range and are not rounded.
  static Result<sl::Value> NumberFromText(const std::string& text) {
    if (text.find('.') != std::string::npos)
      return sl::Value::Float(std::strtod(text.c_str(), nullptr));
    int64_t n = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc::result_out_of_range)
      return Fail(
          fmt::format("invalid json number {}: strconv.ParseInt: parsing {}: value out of range",
                      Quote(text), Quote(text)));
    // from_chars accepts a valid prefix, so the end pointer must be compared too; otherwise 1e3
    // would pass as 1.
    if (ec != std::errc() || p != text.data() + text.size())
      return Fail(
          fmt::format("invalid json number {}: strconv.ParseInt: parsing {}: invalid syntax",
                      Quote(text), Quote(text)));
    return sl::Value::Int(n);
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
  // Conversion error held back until the syntax of the whole value is known to be good.
  std::optional<Error> number_error_;
};

// The plain text of a decoded value, the text a non-text dictionary key
// takes: <nil>, true, 12, 1.5, [a b], map[k:v].
std::string GoText(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "<nil>";
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float: {
      // If the JSON formatter refuses the number, the plain fmt form is used, so a key always gets
      // some text.
      auto t = lib::json::FormatFloat(v.get<double>());
      return t ? *t : fmt::format("{}", v.get<double>());
    }
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::array: {
      std::string out = "[";
      // Nested values use the same form: [1,[2,3]] becomes [1 [2 3]]. Strings are not quoted, so
      // the text cannot be parsed back reliably.
      for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + GoText(v[i]);
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it, first = false)
        out += (first ? "" : " ") + it.key() + ":" + GoText(it.value());
      return out + "]";
    }
    default: return v.dump();
  }
}

// Recursive worker behind GoToStarlark, which starts it at depth 0. An error in any element
// abandons the whole conversion.
Result<sl::Value> GoToStarlarkDepth(const Json& v, int depth) {
  if (depth > kMaxValueDepth) return Fail(TooDeep());
  switch (v.type()) {
    case Json::value_t::null: return sl::Value::None();
    case Json::value_t::boolean: return sl::Value::Bool(v.get<bool>());
    case Json::value_t::number_integer: return sl::Value::Int(v.get<int64_t>());
    // The JSON library stores parsed non-negative integers as unsigned, so ordinary small numbers
    // come here too. Only values above INT64_MAX go through decimal text, which keeps them exact
    // where a cast would turn them negative. The text is all digits, which is why the parse result
    // is dereferenced unchecked.
    case Json::value_t::number_unsigned: {
      auto u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(INT64_MAX)) return sl::Value::Int(static_cast<int64_t>(u));
      return *sl::ParseInt(std::to_string(u));
    }
    case Json::value_t::number_float: return sl::Value::Float(v.get<double>());
    case Json::value_t::string: return sl::MakeString(v.get<std::string>());
    case Json::value_t::array: {
      std::vector<sl::Value> elems;
      for (const auto& e : v) {
        ASSIGN_OR_RETURN(sl::Value x, GoToStarlarkDepth(e, depth + 1));
        elems.push_back(std::move(x));
      }
      return sl::MakeList(std::move(elems));
    }
    case Json::value_t::object: {
      sl::Value d = sl::MakeDict();
      for (auto it = v.begin(); it != v.end(); ++it) {
        ASSIGN_OR_RETURN(sl::Value x, GoToStarlarkDepth(it.value(), depth + 1));
        RETURN_IF_ERROR(sl::DictSet(d, sl::MakeString(it.key()), x));
      }
      return d;
    }
    // Reached by the library's binary and discarded kinds, which JSON text has no form for.
    default: return Fail(fmt::format("type {} has no Starlark conversion", v.type_name()));
  }
}

// Recursive worker behind StarlarkToGo. With ints_as_floats set, whole numbers inside lists,
// tuples and dictionary values become doubles too, because the flag is passed down.
Result<Json> StarlarkToGoDepth(const sl::Value& v, bool ints_as_floats, int depth) {
  if (depth > kMaxValueDepth) return Fail(TooDeep());
  if (v.IsNone()) return Json(nullptr);
  if (v.IsBool()) return Json(v.BoolValue());
  if (v.IsInt()) {
    if (auto n = v.ToInt64()) {
      if (ints_as_floats) return Json(static_cast<double>(*n));
      return Json(*n);
    }
    // The integer does not fit in 64 signed bits. It becomes its decimal text, which keeps every
    // digit, or the nearest double when doubles were asked for.
    std::string text = v.Str();
    if (ints_as_floats) return Json(std::strtod(text.c_str(), nullptr));
    return Json(text);
  }
  if (v.IsFloat()) return Json(v.FloatValue());
  if (const std::string* s = v.StringValue()) return Json(*s);
  // JSON has one sequence type, so a tuple and a list with the same elements give the same array,
  // and a round trip turns tuples into lists.
  if (v.IsList() || v.IsTuple()) {
    const auto& elems = v.IsList() ? v.As<sl::ListObj>()->elems : v.As<sl::TupleObj>()->elems;
    Json out = Json::array();
    for (const auto& e : elems) {
      ASSIGN_OR_RETURN(Json x, StarlarkToGoDepth(e, ints_as_floats, depth + 1));
      out.push_back(std::move(x));
    }
    return out;
  }
  if (v.IsDict()) {
    Json out = Json::object();
    std::optional<Error> err;
    sl::DictForEach(v, [&](const sl::Value& k, const sl::Value& x) {
      // The callback returns nothing and so cannot stop the iteration; after the first error the
      // remaining entries are skipped here.
      if (err) return;
      std::string key;
      if (const std::string* s = k.StringValue()) {
        key = *s;
      } else {
        // Keys are converted with whole numbers kept whole, whatever the flag says, so the key 1
        // becomes "1", and the tuple (1, 2) becomes "[1 2]".
        auto kj = StarlarkToGoDepth(k, false, depth + 1);
        if (!kj) return void(err = kj.error());
        key = GoText(*kj);
      }
      auto xj = StarlarkToGoDepth(x, ints_as_floats, depth + 1);
      if (!xj) return void(err = xj.error());
      // Distinct keys can meet in one text, such as 1 and "1"; the entry visited last then wins.
      out[key] = std::move(*xj);
    });
    if (err) return Fail(*err);
    return out;
  }
  // Any other kind, such as a function, is passed on as its printed text and does not fail the
  // conversion.
  return Json(v.Str());
}

// A missing argument passes, which lets callers use this for optional parameters. Required ones
// must be covered by a count check beforehand. The message counts parameters from one.
Status WantString(std::string_view fn, std::span<const sl::Value> args, size_t i) {
  if (i < args.size() && !args[i].IsString())
    return Fail(
        fmt::format("{}: for parameter {}: got {}, want string", fn, i + 1, args[i].Type()));
  return lib::base::Ok();
}

// Same contract as WantString: an omitted argument is accepted, and ConvertArgs then supplies an
// empty object.
Status WantDict(std::string_view fn, std::span<const sl::Value> args, size_t i) {
  if (i < args.size() && !args[i].IsDict())
    return Fail(fmt::format("{}: for parameter {}: got {}, want dict", fn, i + 1, args[i].Type()));
  return lib::base::Ok();
}

// The arguments a step hands to a tool or a skill: text keys, whole numbers
// as doubles (the form an agent's JSON numbers take).
Result<Json> ConvertArgs(std::string_view fn, std::span<const sl::Value> args, size_t i) {
  Json out = Json::object();
  if (i >= args.size()) return out;
  std::optional<Error> err;
  // Expects args[i] to have passed WantDict already. As in StarlarkToGoDepth, the first error is
  // remembered and the remaining entries are skipped.
  sl::DictForEach(args[i], [&](const sl::Value& k, const sl::Value& x) {
    if (err) return;
    std::string key;
    if (const std::string* s = k.StringValue()) {
      key = *s;
    } else {
      auto kj = StarlarkToGo(k);
      if (!kj) return void(err = Wrap(kj.error(), std::string(fn) + ": convert arg key"));
      key = GoText(*kj);
    }
    // Only values are asked for as doubles, so {"n": 2} is handed on with 2.0 while key text is
    // formed separately above.
    auto xj = StarlarkToGo(x, /*ints_as_floats=*/true);
    if (!xj) return void(err = Wrap(xj.error(), std::string(fn) + ": convert arg value"));
    out[key] = std::move(*xj);
  });
  if (err) return Fail(*err);
  return out;
}

std::string StackText(const std::vector<std::string>& stack) {
  std::string out = "[";
  for (size_t i = 0; i < stack.size(); ++i) out += (i ? " " : "") + stack[i];
  return out + "]";
}

}  // namespace

Result<sl::Value> JSONToStarlark(std::string_view text) { return JSONReader(text).ReadFirst(); }

Result<sl::Value> GoToStarlark(const Json& v) { return GoToStarlarkDepth(v, 0); }

Result<Json> StarlarkToGo(const sl::Value& v, bool ints_as_floats) {
  return StarlarkToGoDepth(v, ints_as_floats, 0);
}

// Sorted keys make the text independent of the order in which a step filled its dictionary.
Result<std::string> MarshalJSON(const Json& v) {
  return lib::json::Write(v, {.escape_html = true, .sort_keys = true});
}

// Text is returned bare, without JSON quotes, and None becomes empty text; anything else is
// written as JSON. CallToolResultToStarlark is the reverse step when one skill calls another.
Result<mcp::CallToolResult> StarlarkToCallToolResult(const sl::Value& v) {
  ASSIGN_OR_RETURN(Json j, StarlarkToGo(v), "convert result");
  std::string text;
  if (j.is_string()) {
    text = j.get<std::string>();
  } else if (!j.is_null()) {
    ASSIGN_OR_RETURN(text, MarshalJSON(j), "marshal result");
  }
  return mcp::TextResult(std::move(text));
}

// Looks at the first content item only, and only if it is text. Text that parses as JSON becomes a
// value and the rest stays a string, so the round trip does not preserve types: a nested skill
// returning the string "12" is seen by its caller as the integer 12. Empty text does not parse and
// comes back as an empty string.
sl::Value CallToolResultToStarlark(const mcp::CallToolResult* r) {
  if (!r || r->content.empty() || r->content[0].type != "text") return sl::Value::None();
  auto v = JSONToStarlark(r->content[0].text);
  if (v) return *v;
  return sl::MakeString(r->content[0].text);
}

// Shifts code two spaces so it can serve as a function body. Empty lines stay empty and no newline
// is added at the end: "a\n\nb" becomes "  a\n\n  b".
std::string IndentCode(std::string_view code) {
  std::string out;
  size_t i = 0;
  for (;;) {
    size_t end = code.find('\n', i);
    std::string_view line =
        code.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (!line.empty()) out += "  ";
    out += line;
    // Tested after the line is added, so a last line without a newline is still kept.
    if (end == std::string_view::npos) break;
    out += '\n';
    i = end + 1;
  }
  return out;
}

Runtime::Runtime(std::shared_ptr<ToolDispatcher> dispatch, std::map<std::string, SkillDef> skills,
                 uint64_t max_steps)
    : dispatch_(std::move(dispatch)), skills_(std::move(skills)), max_steps_(max_steps) {}

// Takes the lock exclusively, against the shared lock in dispatcher(). The swap affects skill runs
// that start later, nested ones included; a run under way holds its own reference and keeps the
// old dispatcher alive.
void Runtime::SetDispatcher(std::shared_ptr<ToolDispatcher> dispatch) {
  std::unique_lock lock(mu_);
  dispatch_ = std::move(dispatch);
}

std::shared_ptr<ToolDispatcher> Runtime::dispatcher() const {
  std::shared_lock lock(mu_);
  return dispatch_;
}

// The call stack starts with the skill's own name, so a skill that calls itself directly is
// already refused by call_skill.
Result<mcp::CallToolResult> Runtime::Execute(const Context& ctx, const SkillDef& skill,
                                             const Json& args) const {
  return executeWithStack(ctx, args, {skill.Name}, skill);
}

// Runs the steps in order, each seeing the results of those before it, and returns the value of
// the last. Both Execute and call_skill come through here, so nested runs get their own inputs,
// steps and built-ins and share no variables with the caller. The first failing step ends the run,
// with its ID in the error.
Result<mcp::CallToolResult> Runtime::executeWithStack(const Context& ctx, const Json& args,
                                                      const std::vector<std::string>& stack,
                                                      const SkillDef& skill) const {
  sl::Value inputs = sl::MakeDict();
  // Null arguments mean none were given, and inputs stays an empty dictionary. Any other
  // non-object is refused, because steps expect to look inputs up by name.
  if (!args.is_null()) {
    ASSIGN_OR_RETURN(inputs, GoToStarlark(args), "convert inputs");
    if (!inputs.IsDict()) return Fail("convert inputs: arguments must be an object");
  }
  sl::StringDict predeclared = buildBuiltins(ctx, dispatcher(), stack, skill);
  predeclared["inputs"] = inputs;
  sl::Value steps = sl::MakeDict();
  predeclared["steps"] = steps;
  sl::Value last;
  for (const StepDef& step : skill.Steps) {
    ASSIGN_OR_RETURN(last, executeStep(ctx, step, predeclared), "step " + step.ID);
    // Published only once the step has succeeded. Later steps can reach the value both by the bare
    // step ID and through steps, which also serves IDs that are not valid identifiers.
    predeclared[step.ID] = last;
    RETURN_IF_ERROR(sl::DictSet(steps, sl::MakeString(step.ID), last), "step " + step.ID);
  }
  return StarlarkToCallToolResult(last);
}

Result<sl::Value> Runtime::executeStep(const Context& ctx, const StepDef& step,
                                       const sl::StringDict& predeclared) const {
  // Wrapping the code in a function is what lets a step use return at its top level. The call's
  // value is stored in a global so it can be picked out of the finished module; a step without a
  // return yields None.
  const std::string program =
      "def __step__():\n" + IndentCode(step.Code) + "\n__result__ = __step__()\n";
  sl::Thread thread(step.ID);
  // Each step has a new thread, so the limit applies per step and not to the skill as a whole. A
  // nested skill's steps likewise count on threads of their own.
  thread.SetMaxSteps(max_steps_);
  // The context's callback may fire on another thread at any moment; it
  // reaches the thread only while `alive` is set, and the flag is cleared
  // under the lock before the thread is destroyed.
  struct Watch {
    std::mutex mu;
    sl::Thread* thread;
  };
  // Shared with the callback, which holds its own reference. A callback that runs late therefore
  // still finds a live mutex after this function has returned, and sees the cleared pointer.
  auto watch = std::make_shared<Watch>();
  watch->thread = &thread;
  // Cancelling happens with the lock held, so the thread cannot be destroyed halfway through it:
  // Disarm has to wait for the same lock.
  auto reg = ctx.OnDone([watch, ctx] {
    std::lock_guard lock(watch->mu);
    if (!watch->thread) return;
    auto err = ctx.Err();
    watch->thread->Cancel(err ? err->Message() : "context canceled");
  });
  // Declared after thread and reg, so it is destroyed before them on every way out, including the
  // early return below. Moving it above the thread would leave a time in which the callback could
  // reach a destroyed object.
  struct Disarm {
    Watch& w;
    ~Disarm() {
      std::lock_guard lock(w.mu);
      w.thread = nullptr;
    }
  } disarm{*watch};
  ASSIGN_OR_RETURN(sl::StringDict globals,
                   sl::ExecFile(thread, step.ID + ".star", program, predeclared));
  auto it = globals.find("__result__");
  return it == globals.end() ? sl::Value::None() : it->second;
}

// Built anew for each run because the functions capture that run's context, dispatcher, call stack
// and environment list. call_skill also captures this, so the Runtime must outlive the runs it
// starts.
sl::StringDict Runtime::buildBuiltins(const Context& ctx, std::shared_ptr<ToolDispatcher> dispatch,
                                      const std::vector<std::string>& stack,
                                      const SkillDef& skill) const {
  sl::StringDict d;
  d["call_tool"] = sl::MakeBuiltin(
      "call_tool",
      [ctx, dispatch](sl::Thread&, std::span<const sl::Value> args,
                      const sl::Kwargs& kwargs) -> Result<sl::Value> {
        // The count must be checked first: WantString accepts a missing argument, while the code
        // below dereferences the first two. The third, the arguments dictionary, may be left out.
        RETURN_IF_ERROR(sl::CheckPositional("call_tool", args, kwargs, 2, 3));
        RETURN_IF_ERROR(WantString("call_tool", args, 0));
        RETURN_IF_ERROR(WantString("call_tool", args, 1));
        RETURN_IF_ERROR(WantDict("call_tool", args, 2));
        const std::string server = *args[0].StringValue(), tool = *args[1].StringValue();
        ASSIGN_OR_RETURN(Json targs, ConvertArgs("call_tool", args, 2));
        // Without a dispatcher the call is refused; there is no direct route to a tool from here.
        if (!dispatch)
          return Fail(fmt::format(
              "call_tool: no policy-enforcing tool dispatcher configured; refusing to call {}/{}",
              server, tool));
        ASSIGN_OR_RETURN(mcp::CallToolResult r,
                         dispatch->DispatchSkillToolCall(ctx, server, tool, std::move(targs)),
                         fmt::format("call_tool: {}/{}", server, tool));
        return CallToolResultToStarlark(&r);
      });
  d["call_skill"] = sl::MakeBuiltin(
      "call_skill",
      [this, ctx, stack](sl::Thread&, std::span<const sl::Value> args,
                         const sl::Kwargs& kwargs) -> Result<sl::Value> {
        RETURN_IF_ERROR(sl::CheckPositional("call_skill", args, kwargs, 1, 2));
        RETURN_IF_ERROR(WantString("call_skill", args, 0));
        RETURN_IF_ERROR(WantDict("call_skill", args, 1));
        const std::string name = *args[0].StringValue();
        // Refuses any name already on the stack, not only the immediate caller: with a calling b,
        // a call back to a fails with "[a b] -> a". Since no name can appear twice, nesting is
        // also limited by the number of skills.
        for (const auto& s : stack)
          if (s == name)
            return Fail(fmt::format("call_skill: circular dependency detected: {} -> {}",
                                    StackText(stack), name));
        auto it = skills_.find(name);
        if (it == skills_.end())
          return Fail(fmt::format("call_skill: skill {} not found", Quote(name)));
        ASSIGN_OR_RETURN(Json targs, ConvertArgs("call_skill", args, 1));
        // Works on a copy, so two calls made one after the other by the same step do not see each
        // other's names. Calling the same skill twice in a row is thus no cycle.
        std::vector<std::string> inner = stack;
        inner.push_back(name);
        auto r = executeWithStack(ctx, targs, inner, it->second);
        // A fresh error: the interpreter would otherwise report the nested
        // run's own fault in place of this call's.
        if (!r) return Fail(Error(Wrap(r.error(), "call_skill " + name).Message()));
        return CallToolResultToStarlark(&*r);
      });
  d["env"] = sl::MakeBuiltin(
      "env",
      [allowed = skill.Env](sl::Thread&, std::span<const sl::Value> args,
                            const sl::Kwargs& kwargs) -> Result<sl::Value> {
        RETURN_IF_ERROR(sl::CheckPositional("env", args, kwargs, 1, 1));
        RETURN_IF_ERROR(WantString("env", args, 0));
        const std::string name = *args[0].StringValue();
        // The list is that of the skill being run. A nested skill gets its own list, not its
        // caller's, and a refused name fails the step before the environment is read.
        if (std::find(allowed.begin(), allowed.end(), name) == allowed.end())
          return Fail(fmt::format("env: access to {} not allowed (not in skill env allowlist)",
                                  Quote(name)));
        const char* v = std::getenv(name.c_str());
        // An unset variable and an empty one look the same to the step: both give an empty string.
        return sl::MakeString(v ? v : "");
      });
  d["log"] = sl::MakeBuiltin("log",
                             [](sl::Thread&, std::span<const sl::Value> args,
                                const sl::Kwargs& kwargs) -> Result<sl::Value> {
                               RETURN_IF_ERROR(sl::CheckPositional("log", args, kwargs, 1, 1));
                               RETURN_IF_ERROR(WantString("log", args, 0));
                               // The line is put together first and written in one call, so its
                               // parts are not separated by output from other threads. It goes to
                               // stderr and leaves stdout alone.
                               std::string line = "[skill] " + *args[0].StringValue() + "\n";
                               std::fwrite(line.data(), 1, line.size(), stderr);
                               return sl::Value::None();
                             });
  d["to_json"] = sl::MakeBuiltin(
      "to_json",
      [](sl::Thread&, std::span<const sl::Value> args, const sl::Kwargs&) -> Result<sl::Value> {
        if (args.size() != 1)
          return Fail(fmt::format("to_json: expected 1 argument, got {}", args.size()));
        ASSIGN_OR_RETURN(Json j, StarlarkToGo(args[0]), "to_json");
        ASSIGN_OR_RETURN(std::string text, MarshalJSON(j), "to_json");
        return sl::MakeString(std::move(text));
      });
  d["from_json"] =
      sl::MakeBuiltin("from_json",
                      [](sl::Thread&, std::span<const sl::Value> args,
                         const sl::Kwargs& kwargs) -> Result<sl::Value> {
                        RETURN_IF_ERROR(sl::CheckPositional("from_json", args, kwargs, 1, 1));
                        RETURN_IF_ERROR(WantString("from_json", args, 0));
                        // A parse error is passed on to the step, unlike in
                        // CallToolResultToStarlark, where unparsable text is kept as a string.
                        return JSONToStarlark(*args[0].StringValue());
                      });
  return d;
}

}  // namespace kestrova::skills
