/*
 * Scans JSON text for objects that repeat a member name, and measures where the first JSON value
 * of a text ends. RefuseRepeatedMembers drives a SAX parse whose callbacks keep a stack of open
 * objects plus the last key seen. A callback that returns false stops the parse, and the reason
 * stays in the finder until the caller turns it into a Status. FirstValueEnd works on its own: it
 * counts brackets and validates nothing, so it depends on the first value being valid JSON.
 */
#include "internal/artifact/strict_json.h"

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/quote.h"
#include "lib/json/json.h"

namespace kestrova::artifact::internal {

namespace json = ::kestrova::lib::json;

namespace {

// Tracks the member names of every open object; stops at the first repeat.
class RepeatFinder : public json::Value::json_sax_t {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    // The platforms map is read with exact keys; every other object is a
    // record whose names match in any case.
    open_.push_back({.exact = open_.size() == 1 && last_key_ == "platforms"});
    return true;
  }
  bool key(string_t& name) override {
    std::string folded = name;
    if (!open_.back().exact) {
      for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
    }
    // Saved before the move on the next line empties `folded`; start_object reads it to learn
    // which member the new object belongs to.
    last_key_ = folded;
    // With {"Ref":1,"ref":2} both names fold to "ref", the second insert fails, and the spelling
    // of the second one is reported.
    if (!open_.back().names.insert(std::move(folded)).second) {
      repeated_ = name;
      return false;
    }
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const json::Value::exception& e) override {
    error_ = e.what();
    return false;
  }

  const std::optional<std::string>& repeated() const { return repeated_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  struct Open {
    bool exact = false;
    std::set<std::string> names;
  };
  std::vector<Open> open_;
  std::string last_key_;
  std::optional<std::string> repeated_;
  std::optional<std::string> error_;
};

}  // namespace

lib::base::Status RefuseRepeatedMembers(std::string_view text) {
  RepeatFinder finder;
  try {
    json::Value::sax_parse(text.begin(), text.end(), &finder, json::Value::input_format_t::json,
                           /*strict=*/false);
  } catch (const std::exception& e) {
    return lib::base::Fail(std::string("unreadable JSON: ") + e.what());
  }
  // A repeat stops the parse without a parse_error call, so the finder's fields tell the outcome
  // and the result of sax_parse is not needed.
  if (finder.repeated()) {
    return lib::base::Fail("repeated member " + lib::base::Quote(*finder.repeated()));
  }
  // Text the record reader took but this one cannot read (invalid UTF-8)
  // could hide a repeat after it: refused.
  if (finder.error()) return lib::base::Fail("unreadable JSON: " + *finder.error());
  return {};
}

// For two spaces followed by {"a":"}"} and more text this returns 11: the brace inside the string
// is skipped, and the outer one brings the depth back to 0.
size_t FirstValueEnd(std::string_view text) {
  size_t i = 0;
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
    ++i;
  int depth = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        // Steps over the escaped character, so \" does not end the string.
        if (text[i] == '\\') ++i;
      }
      if (depth == 0) return i + 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    } else if (depth == 0) {
      // A bare literal or number: up to the next delimiter.
      size_t j = i;
      while (j < text.size() && text[j] != ' ' && text[j] != '\t' && text[j] != '\n' &&
             text[j] != '\r' && text[j] != ',' && text[j] != ']' && text[j] != '}' &&
             text[j] != '{' && text[j] != '[' && text[j] != '"')
        ++j;
      return j;
    }
  }
  return text.size();
}

}  // namespace kestrova::artifact::internal
