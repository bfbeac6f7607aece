// Checks of JSON texts that this folder reads under a signature, shared by
// its files only.
#ifndef KESTROVA_INTERNAL_ARTIFACT_STRICT_JSON_H_
#define KESTROVA_INTERNAL_ARTIFACT_STRICT_JSON_H_

#include <cstddef>
#include <string_view>

#include "lib/base/result.h"

namespace kestrova::artifact::internal {

// Refuses an object that names one member twice ("repeated member \"name\"", the name
// double-quoted with backslash escapes),
// at any depth of the first JSON value in `text`. Names are compared after
// decoding escapes and folding ASCII case (except the keys of the manifest's
// "platforms" map), since the record reader matches names case-insensitively: two readers that keep
// a different one of the two must never be handed the same signed bytes. What follows the first
// value is not looked at. Run it after the record reader accepted the text:
// anything this stricter parser cannot read (invalid UTF-8) is refused too.
lib::base::Status RefuseRepeatedMembers(std::string_view text);

// The length of the first JSON value of a text whose first value is valid
// JSON (leading white space included).
size_t FirstValueEnd(std::string_view text);

}  // namespace kestrova::artifact::internal

#endif  // KESTROVA_INTERNAL_ARTIFACT_STRICT_JSON_H_
