// A TOML basic string: what a TOML 1.0 reader reads back to the same text,
// for values written into configuration files and `-c key=value` pins.
//
//   text += "model = " + TomlBasicString(model) + "\n";   // model = "gpt-5\u0007"
//
// Pure and thread-safe.
#ifndef KESTROVA_LIB_BASE_TOML_QUOTE_H_
#define KESTROVA_LIB_BASE_TOML_QUOTE_H_

#include <string>
#include <string_view>

namespace kestrova::lib::base {

// `text` in double quotes: `"` and `\` escaped, BS, TAB, LF, FF and CR as
// \b \t \n \f \r, every other control character and DEL as \uXXXX (TOML 1.0
// has no \a, \v or \xNN), each invalid UTF-8 byte as \uFFFD (TOML cannot
// carry it), everything else as it stands.
std::string TomlBasicString(std::string_view text);

}  // namespace kestrova::lib::base

#endif  // KESTROVA_LIB_BASE_TOML_QUOTE_H_
