// Property lists for the managed Claude Desktop profile: values, their
// conversion from decoded JSON, and the XML encoding an MDM uploads.
//
//   ASSIGN_OR_RETURN(PlistValue dict, PlistFromJSON(profile_json));
//   ASSIGN_OR_RETURN(std::string xml, EncodeXMLPlist(dict));
//
// The encoding is fixed: one tab per level, dictionary keys in ascending
// byte order, "<array/>" and "<dict/>" for empty containers, one final line
// break. That is also what Python's plistlib writes with sorted keys, so a
// rendering read and written back by it comes out byte for byte the same.
#ifndef KESTROVA_CLI_CLAUDE_DESKTOP_MANAGED_H_
#define KESTROVA_CLI_CLAUDE_DESKTOP_MANAGED_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "lib/base/result.h"
#include "lib/json/json.h"

namespace kestrova::cli {

struct PlistValue;
using PlistArray = std::vector<PlistValue>;
// std::string orders by unsigned bytes, the order the encoding needs.
using PlistDict = std::map<std::string, PlistValue, std::less<>>;
struct PlistValue {
  std::variant<bool, int64_t, double, std::string, PlistArray, PlistDict> value;
};

// Objects become dictionaries and arrays arrays, with null members and
// elements dropped; integral numbers that fit become integers, others
// reals. A failing member is "<key>: <cause>".
lib::base::Result<PlistValue> PlistFromJSON(const lib::json::Value& value);

// Fails for a text that XML cannot carry as it is (control characters,
// carriage returns, invalid UTF-8), a real that is not finite, or nesting
// deeper than 64 levels.
lib::base::Result<std::string> EncodeXMLPlist(const PlistValue& value);

}  // namespace kestrova::cli

#endif  // KESTROVA_CLI_CLAUDE_DESKTOP_MANAGED_H_
