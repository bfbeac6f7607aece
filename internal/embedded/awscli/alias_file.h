// The aws CLI's alias file, read as the aws CLI reads it: Python's
// configparser (RawConfigParser, strict, "=" and ":" delimiters, "#" and ";"
// full-line comments, empty lines kept in values, a DEFAULT section merged
// into every other) over the file decoded as strict UTF-8 with universal
// line ends, option names lowered by str.lower.
//
//   ASSIGN_OR_RETURN(std::vector<AliasCommand> aliases, ReadAliasFile(text));
//   for (const AliasCommand& a : aliases) ... a.words == {"ec2", "wait", "pwn"}
//
// A text the aws CLI cannot parse (no section header, a line that is no
// option, a duplicate, bad UTF-8) is an error, as the aws CLI stops on it.
#ifndef KESTROVA_INTERNAL_EMBEDDED_AWSCLI_ALIAS_FILE_H_
#define KESTROVA_INTERNAL_EMBEDDED_AWSCLI_ALIAS_FILE_H_

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace kestrova::embedded::awscli {

namespace base = ::kestrova::lib::base;

// The words a command begins with when the aws CLI expands an alias: the
// alias name alone for "[toplevel]", or "[command ec2 wait]"'s words then the
// name. Every word is in FoldWord's form.
struct AliasCommand {
  std::vector<std::string> words;
};

base::Result<std::vector<AliasCommand>> ReadAliasFile(std::string_view text);

// A word with letter case folded (Unicode lower case, U+0130 as "i" and a
// combining dot as str.lower gives it, final sigma as sigma), so a command
// word and an alias name that the aws CLI would take as one compare equal.
// Bytes that are no UTF-8 are kept.
std::string FoldWord(std::string_view word);

}  // namespace kestrova::embedded::awscli

#endif  // KESTROVA_INTERNAL_EMBEDDED_AWSCLI_ALIAS_FILE_H_
