// Percent-encoding of URLs: QueryEscape (space as "+", everything
// but letters, digits and - _ . ~ escaped), PathEscape (one path segment:
// also keeps $ & + : = @), their unescaping with an "invalid URL escape"
// error, and application/x-www-form-urlencoded bodies of ordered pairs.
//
//   std::string body = FormEncode({{"grant_type", "refresh_token"},
//                                  {"refresh_token", token}});
#ifndef KESTROVA_LIB_BASE_PERCENT_H_
#define KESTROVA_LIB_BASE_PERCENT_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/result.h"

namespace kestrova::lib::base {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);
// "+" becomes a space.
Result<std::string> QueryUnescape(std::string_view s);
// "+" stays.
Result<std::string> PathUnescape(std::string_view s);

// "k1=v1&k2=v2" in the given order, each part QueryEscape'd. (Callers that
// want the pairs sorted by key sort them first.)
std::string FormEncode(const FormPairs& pairs);
// Pairs in order of appearance, as url.ParseQuery reads them: empty parts
// skipped, a part without "=" has an empty value, a ";" in a key is an
// error ("invalid semicolon separator in query"), as is a bad escape.
Result<FormPairs> FormDecode(std::string_view s);
// The same reading with bad pairs dropped instead of failing.
FormPairs FormDecodeLenient(std::string_view s);

}  // namespace kestrova::lib::base

#endif  // KESTROVA_LIB_BASE_PERCENT_H_
