// Bad input in the time and duration errors is double-quoted with each byte
// outside printable ASCII as \xNN. Shared by the duration and time parsers.
#ifndef KESTROVA_LIB_BASE_TIME_QUOTE_H_
#define KESTROVA_LIB_BASE_TIME_QUOTE_H_

#include <string>
#include <string_view>

namespace kestrova::lib::base::internal {

std::string TimeQuote(std::string_view s);

}  // namespace kestrova::lib::base::internal

#endif  // KESTROVA_LIB_BASE_TIME_QUOTE_H_
