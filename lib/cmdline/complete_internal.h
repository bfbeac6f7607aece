// Shell completion answers, computed inside the program for the scripts
// that CompletionScript writes. Only command.cc and completion.cc use this.
#ifndef KESTROVA_LIB_CMDLINE_COMPLETE_INTERNAL_H_
#define KESTROVA_LIB_CMDLINE_COMPLETE_INTERNAL_H_

#include <string_view>

#include "lib/cmdline/command.h"

namespace kestrova::lib::cmdline {

// "prog __complete <words...> <word being completed>" prints one choice a
// line ("value\tdescription"), then ":<directive>". The NoDesc form leaves
// descriptions out.
inline constexpr std::string_view kCompleteCmd = "__complete";
inline constexpr std::string_view kCompleteNoDescCmd = "__completeNoDesc";

class CompletionEngine {
 public:
  // The choices for the last of `words`, the others being what precedes it.
  static Completions Compute(Command& root, const Args& words);
  // Writes the answer of Compute to the command's output stream.
  static void Answer(Command& complete_cmd, const Args& words, bool no_descriptions);
};

}  // namespace kestrova::lib::cmdline

#endif  // KESTROVA_LIB_CMDLINE_COMPLETE_INTERNAL_H_
