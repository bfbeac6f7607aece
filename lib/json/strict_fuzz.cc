// The strict reader on any bytes, against a record of a few members with
// nested records, lists and maps, in its strict and lenient modes, under the
// 32 MiB cap the sync bundle has. An input that starts with "PAD\n" is the
// rest padded with blanks to one byte over the cap, which must be refused.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/json/json.h"
#include "lib/json/strict.h"

namespace json = ::kestrova::lib::json;

namespace {

constexpr size_t kCap = size_t{32} << 20;

const json::Shape& shape() {
  using json::Shape;
  static const Shape* s = [] {
    Shape runtime =
        Shape::Record("fuzz.Runtime", {{"kind", Shape::String()}, {"port", Shape::Integer("int")}});
    Shape tool = Shape::Record("fuzz.Tool", {{"name", Shape::String()},
                                             {"schema", Shape::Object()},
                                             {"tags", Shape::ArrayOf(Shape::String())}});
    Shape server = Shape::Record("fuzz.Server", {{"runtime", runtime},
                                                 {"tools", Shape::ArrayOf(tool)},
                                                 {"env", Shape::MapOf(Shape::String())},
                                                 {"weight", Shape::Number()},
                                                 {"on", Shape::Bool()},
                                                 {"extra", Shape::Any()}});
    return new Shape(Shape::Record("fuzz.Bundle",
                                   {{"version", Shape::Integer()},
                                    {"servers", Shape::ArrayOf(server)},
                                    {"matrix", Shape::ArrayOf(Shape::ArrayOf(Shape::Number()))}}));
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string padded;
  bool over = in.starts_with("PAD\n");
  if (over) {
    padded.assign(in.substr(4));
    padded.resize(std::max(padded.size(), kCap + 1), ' ');
    in = padded;
  }
  json::StrictOptions strict{.max_bytes = kCap};
  json::StrictOptions lenient = json::Lenient();
  lenient.max_bytes = kCap;

  auto v = json::DecodeStrict(in, shape(), strict);
  auto o = json::DecodeOrdered(in, shape(), strict);
  auto l = json::DecodeOrdered(in, shape(), lenient);
  if (over && (v || o || l)) __builtin_trap();
  if (v.has_value() != o.has_value()) __builtin_trap();
  if (!v) {
    if (v.error().Message() != o.error().Message()) __builtin_trap();
    return 0;
  }
  // What the strict mode accepts, the lenient one accepts; both are JSON.
  if (!l || !json::Check(in)) __builtin_trap();
  auto text = json::Marshal(*v);
  auto sorted = json::Write(*o, {.sort_keys = true});
  if (!text || !sorted || *text != *sorted) __builtin_trap();
  // The result reads back under the same shape.
  auto again = json::DecodeStrict(*text, shape(), strict);
  if (!again || json::Marshal(*again) != *text) __builtin_trap();
  return 0;
}
