// Objects whose member values stay as their exact original text (a map
// from name to raw member text): for editing JSON that has no full
// schema (other programs' settings files, protocol lines) without touching
// the members left alone. Numbers keep their text as written.
//
//   ASSIGN_OR_RETURN(json::RawObject obj, json::ParseRawObject(line));
//   obj.members["model"] = json::Quote("fast");
//   ASSIGN_OR_RETURN(std::string out, json::EncodeRawObject(obj));  // sorted by name
#ifndef KESTROVA_LIB_JSON_RAW_H_
#define KESTROVA_LIB_JSON_RAW_H_

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/result.h"
#include "lib/json/json.h"

namespace kestrova::lib::json {

struct RawObject {
  // Decoded member name -> exact text of its value (no white space around
  // it). A repeated name: the last one wins. Sorted by byte, which is also
  // the order EncodeRawObject writes.
  std::map<std::string, std::string> members;
  // The text was the literal null (no members, no error).
  bool null = false;
};

// Reads one object (or null) leniently: repeated names accepted,
// invalid UTF-8 accepted. Another kind of value fails with
// "json: cannot unmarshal array into Go value of type map[string]json.RawMessage".
base::Result<RawObject> ParseRawObject(std::string_view text);

// Marshal of the map: members sorted by name, each value compacted
// (and HTML-escaped when options.escape_html). A null RawObject gives "null";
// an empty value text is written as null. A value text that is not valid
// JSON fails.
base::Result<std::string> EncodeRawObject(const RawObject& object,
                                          const WriteOptions& options = {});

enum class RawKind { kInvalid, kNull, kBool, kNumber, kString, kArray, kObject };
// The kind of the value a raw text holds, judged by its first byte after
// white space (the text is assumed valid, as ParseRawObject leaves it).
RawKind KindOf(std::string_view raw);
// True for the literal null, white space around it allowed.
bool IsNull(std::string_view raw);

// The members of an object text in document order, repeated names kept:
// decoded name and the exact text of the value (views into `text`). For a
// walker that decides member by member what to keep.
base::Result<std::vector<std::pair<std::string, std::string_view>>> RawMembers(
    std::string_view text);
// The elements of an array text as exact texts (views into `text`).
base::Result<std::vector<std::string_view>> RawElements(std::string_view text);

// The value of a raw text as an nlohmann value (Parse).
base::Result<Value> ParseValue(std::string_view raw);

}  // namespace kestrova::lib::json

#endif  // KESTROVA_LIB_JSON_RAW_H_
