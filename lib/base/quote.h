// Double-quoted with backslash escapes, the form messages use for names and values:
// printable text kept (non-ASCII too), control characters as \n \t ... or
// \xNN, invalid UTF-8 bytes as \xNN, other non-printable runes as \uNNNN or
// \UNNNNNNNN.
//
//   Fail("unknown tool " + Quote(name));   // unknown tool "rm\n-rf"
#ifndef KESTROVA_LIB_BASE_QUOTE_H_
#define KESTROVA_LIB_BASE_QUOTE_H_

#include <string>
#include <string_view>

namespace kestrova::lib::base {

std::string Quote(std::string_view s);

// A rune or a byte quoted for a message: the rune in single
// quotes, escaped as Quote escapes it but with "'" escaped and '"' not
// ('x', '\'', '"', '\x01', 'é').
std::string QuoteRune(char32_t r);

}  // namespace kestrova::lib::base

#endif  // KESTROVA_LIB_BASE_QUOTE_H_
